// Arbitrary strings through the canonical writer: the output is always valid
// UTF-8 and valid JSON, holds none of the characters that must be escaped, and
// reads back as the input with its invalid bytes replaced by U+FFFD.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/bind.h"
#include "json/utf8.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string expected = ow::json::ReplaceInvalidUTF8(s);

  const std::string quoted = ow::json::Quote(s);
  if (!ow::json::ValidUTF8(quoted)) Die("output is not UTF-8", quoted);
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') Die("unescaped character", quoted);
    if (c == 0xE2 && i + 2 < quoted.size() && static_cast<unsigned char>(quoted[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(quoted[i + 2]) & 0xFE) == 0xA8) {
      Die("unescaped U+2028/U+2029", quoted);
    }
  }
  if (quoted != ow::json::Quote(expected)) Die("replacement differs from the writer's", quoted);

  ow::Result<ow::json::Value> back = ow::json::Value::Parse(quoted);
  if (!back.ok()) Die("output is not JSON", quoted + "\n" + back.error().message());
  if (!back->is_string() || back->as_string() != expected) Die("string did not round-trip", quoted);

  // The same string as a member name and inside a map.
  std::map<std::string, std::string> m{{std::string(s), std::string(s)}};
  const std::string obj = ow::json::Encode(m);
  ow::Result<std::map<std::string, std::string>> mback =
      ow::json::Decode<std::map<std::string, std::string>>(obj);
  if (!mback.ok()) Die("map output is not JSON", obj);
  if (mback->size() != 1 || mback->begin()->first != expected ||
      mback->begin()->second != expected) {
    Die("map did not round-trip", obj);
  }

  if (ow::json::CountCodePoints(expected) > expected.size()) Die("code point count", expected);
  return 0;
}
