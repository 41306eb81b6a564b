// Arbitrary bytes through the reader: parsing and binding never crash, and
// whatever decodes survives encode -> decode unchanged, byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/bind.h"
#include "json/testdata/record_shapes.h"
#include "json/utf8.h"
#include "json/value.h"

namespace fuzz {

using ow::json::shapes::Record;
using ow::json::shapes::Source;
using ow::json::shapes::Version;

// Every member type the binding supports.
struct Doc {
  // Each of these defaults is what a member keeps when the input doesn't set it, so an absent
  // member compares equal after a round trip.
  std::vector<Record> records;
  int64_t changes = 0;
  uint64_t u = 0;
  int32_t i = 0;
  uint8_t b = 0;
  bool flag = false;
  std::optional<std::vector<std::string>> replaces;
  std::optional<int16_t> small;
  double d = 0;
  std::map<std::string, ow::json::RawJSON> extra;
  ow::json::Bytes bytes;
  ow::json::RawJSON raw;
  std::string user;
  // Compares member by member, so a field added to Doc joins the round-trip check without further
  // work here.
  bool operator==(const Doc&) const = default;
};

}  // namespace fuzz

namespace ow::json {
// A field needs an entry here as well as in Doc: left out, it would hold its default on both
// sides, compare equal and go untested.
template <>
struct Binding<fuzz::Doc> {
  // Only small and raw carry kOmitEmpty, so the round trip covers members bound with and without
  // that option.
  static constexpr auto fields = std::make_tuple(
      Member("records", &fuzz::Doc::records), Member("changes", &fuzz::Doc::changes),
      Member("u", &fuzz::Doc::u), Member("i", &fuzz::Doc::i), Member("b", &fuzz::Doc::b),
      Member("flag", &fuzz::Doc::flag), Member("d", &fuzz::Doc::d),
      Member("replaces", &fuzz::Doc::replaces), Member("small", &fuzz::Doc::small, kOmitEmpty),
      Member("extra", &fuzz::Doc::extra), Member("bytes", &fuzz::Doc::bytes),
      Member("raw", &fuzz::Doc::raw, kOmitEmpty), Member("user", &fuzz::Doc::user));
};
}  // namespace ow::json

namespace {

// Aborting is how a failed check becomes a finding: the fuzzing engine treats the abort as a crash
// and keeps the input that caused it.
[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Kept beyond the next block, because its verdict and value are also the reference for FromValue
  // below.
  ow::Result<fuzz::Doc> doc = ow::json::Decode<fuzz::Doc>(text);
  // A refused input is no finding; the round trip has something to compare only when decoding
  // succeeds.
  if (doc.ok()) {
    const std::string once = ow::json::Encode(*doc);
    if (!ow::json::ValidUTF8(once)) Die("encoded text is not UTF-8", once);
    ow::Result<fuzz::Doc> again = ow::json::Decode<fuzz::Doc>(once);
    if (!again.ok()) Die("re-decoding failed", once + "\n" + again.error().message());
    if (!(*again == *doc)) Die("re-decoded document differs", once);
    // Compared with the first encoding and not with the input, since JSON allows many spellings of
    // one document, such as extra spaces between tokens.
    if (ow::json::Encode(*again) != once) Die("second encoding differs", once);
  }

  ow::Result<ow::json::Value> value = ow::json::Value::Parse(text);
  // Two ways into the same reader must give the same verdict on every text, whether they accept or
  // refuse it.
  if (value.ok() != ow::json::Decode<ow::json::Value>(text).ok()) {
    Die("Value::Parse and Decode<Value> disagree", std::string(text));
  }
  if (value.ok()) {
    const std::string once = ow::json::ToJSON(*value);
    ow::Result<ow::json::Value> again = ow::json::Value::Parse(once);
    if (!again.ok()) Die("re-parsing failed", once);
    // Kinds may settle on the first rewrite (1.0 is written as 1), the text may not.
    if (ow::json::ToJSON(*again) != once) Die("second rendering differs", once);
    // Binding from the parsed tree agrees with binding from the text.
    ow::Result<fuzz::Doc> from_value = ow::json::FromValue<fuzz::Doc>(*value);
    if (from_value.ok() != doc.ok()) Die("FromValue and Decode disagree", std::string(text));
    // Both results are known to be good at this point, as the verdicts were found equal one line
    // earlier.
    if (doc.ok() && !(*from_value == *doc)) Die("FromValue result differs", std::string(text));
  }
  return 0;
}
