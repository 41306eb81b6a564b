/*
 * Decides which byte sequences are well-formed UTF-8 and repairs text that is not. Replacement
 * asks simdjson first and copies valid text whole; otherwise it walks the text with
 * UTF8SequenceLength, so the two must agree on what is valid.
 */
#include "json/utf8.h"

#include <simdjson.h>

namespace ow::json {

namespace {
inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }
constexpr char kReplacement[] = "\xEF\xBF\xBD";
}  // namespace

size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // continuation byte, or overlong two-byte lead
  if (b0 < 0xE0) return n >= 2 && IsCont(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3) return 0;
    const unsigned char b1 = p[1];
    // The second byte settles both limits: E0 9F BF would be U+07FF, which fits two bytes, and ED
    // A0 80 would be U+D800.
    const bool ok1 = b0 == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)  // no overlong forms
                     : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)  // no surrogates
                                  : IsCont(b1);
    return ok1 && IsCont(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (n < 4) return 0;
    const unsigned char b1 = p[1];
    // Likewise F0 8F BF BF would be U+FFFF, and F4 90 80 80 would be U+110000.
    const bool ok1 = b0 == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)  // no overlong forms
                     : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)  // nothing above U+10FFFF
                                  : IsCont(b1);
    return ok1 && IsCont(p[2]) && IsCont(p[3]) ? 4 : 0;
  }
  return 0;
}

bool ValidUTF8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

size_t CountCodePoints(std::string_view valid_utf8) {
  size_t n = 0;
  for (char c : valid_utf8) n += !IsCont(static_cast<unsigned char>(c));
  return n;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = UTF8SequenceLength(s.substr(i));
    if (len == 0) {
      out.append(kReplacement, 3);
      // Skipping one byte, not the length the lead announces, keeps good text after a broken lead:
      // C3 C3 A9 loses only its first byte.
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace ow::json
