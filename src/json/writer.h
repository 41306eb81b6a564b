// Writer: the canonical JSON writer. Every JSON text that the system writes,
// hashes or compares comes from here, so its output is fixed byte for byte:
//
//   - no white space between tokens;
//   - strings: \" \\ \b \f \n \r \t; any other character below U+0020 as
//     \u00xx (lower-case hex); "<" ">" "&" as \u003c \u003e \u0026; U+2028 and
//     U+2029 as \u2028 \u2029; everything else as its UTF-8 bytes, except that
//     a byte that does not begin a valid UTF-8 sequence becomes U+FFFD;
//   - integers in decimal (a sign only for negative values);
//   - doubles in their shortest round-trip form (plain decimal notation for
//     magnitudes in [1e-6, 1e21), exponent notation otherwise, as JavaScript
//     prints them); NaN and the infinities, which JSON cannot express, as null;
//   - byte strings as standard base64 with padding.
//
// The writer appends to a caller-owned string and inserts the commas itself;
// the caller is responsible for a well-nested sequence of calls (a Key before
// every value inside an object, none inside an array).
//
// Thread-compatible: one writer per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ow::json {

class Writer {
 public:
  // Appends to *out, which must outlive the writer.
  explicit Writer(std::string* out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name inside an object; the next call writes its value.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Standard base64 with padding, as a JSON string.
  void Bytes(std::span<const uint8_t> b);
  // One complete JSON value, already canonical, inserted verbatim.
  // REQUIRES: `json` is a single valid JSON value.
  void Raw(std::string_view json);

  std::string* out() const { return out_; }

 private:
  void Separate() {
    if (need_comma_) out_->push_back(',');
    need_comma_ = true;
  }

  std::string* out_;
  bool need_comma_ = false;  // a value was completed at the current level
};

// Appends `s` as one escaped, quoted JSON string.
void AppendQuoted(std::string* out, std::string_view s);
// `s` as one escaped, quoted JSON string.
std::string Quote(std::string_view s);

// Appends the canonical text of a double (see above).
void AppendDouble(std::string* out, double v);

}  // namespace ow::json
