#include "synccore/config.h"

#include <algorithm>

#include "json/utf8.h"
#include "synccore/errors.h"

namespace ow::synccore {
namespace {

constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the code point at s[*pos] and advances *pos past it. Returns
// kInvalidRune (advancing one byte) for a byte that does not start a valid
// UTF-8 sequence: overlong forms, surrogates and values above U+10FFFF
// included.
char32_t NextRune(std::string_view s, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const size_t i = *pos;
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *pos = i + 1;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    *pos = i + 1;
    return kInvalidRune;
  }
  if (s.size() - i < len) {
    *pos = i + 1;
    return kInvalidRune;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      *pos = i + 1;
      return kInvalidRune;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos = i + 1;
    return kInvalidRune;
  }
  *pos = i + len;
  return cp;
}

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsControlRune(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool IDLengthOk(std::string_view id) {
  return id.size() >= kMinIDBytes && id.size() <= kMaxIDBytes;
}

// The name rules of a Source: not blank, valid UTF-8, at most 64 code points,
// no control character.
bool SourceNameOk(std::string_view name) {
  if (IsBlank(name)) return false;
  size_t count = 0;
  for (size_t pos = 0; pos < name.size();) {
    const char32_t c = NextRune(name, &pos);
    if (c == kInvalidRune || IsControlRune(c)) return false;
    if (++count > kMaxSourceNameCodePoints) return false;
  }
  return true;
}

bool SourceOk(const Source& source, const std::vector<std::string>& platforms) {
  return std::find(platforms.begin(), platforms.end(), source.platform) != platforms.end() &&
         IDLengthOk(source.id) && SourceNameOk(source.name);
}

}  // namespace

bool IsBlank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = NextRune(text, &pos);
    if (c == kInvalidRune || !IsSpaceRune(c)) return false;
  }
  return true;
}

Result<void> Config::Validate() const {
  if (IsBlank(namespace_name) || !validate_operation) return Error::Coded(kInvalidConfig);
  return Ok();
}

Result<void> Config::ValidateOperation(const Operation& op) const {
  if (!IDLengthOk(op.id) || !IDLengthOk(op.record) ||
      (op.replaces && op.replaces->size() > kMaxReplaces)) {
    return Error::Coded(kInvalidOperation);
  }
  if (op.value.size() > kMaxValueBytes || !json::ValidUTF8(op.value)) {
    return Error::Coded(kInvalidValue);
  }
  if (op.source && !SourceOk(*op.source, platforms)) return Error::Coded(kInvalidSource);
  // A config without its operation hook never passes Validate(); refuse rather
  // than let operations through unchecked.
  if (!validate_operation) return Error::Coded(kInvalidConfig);
  return validate_operation(op);
}

Result<void> Config::ValidateRecords(const View& view) const {
  if (!validate_records) return Ok();
  return validate_records(view);
}

}  // namespace ow::synccore
