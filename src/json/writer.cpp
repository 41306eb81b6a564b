/*
 * Turns values into canonical JSON text by appending to the caller's string. Each value method
 * first calls Separate, which writes a comma if one is due and marks the next one as due. The
 * Begin methods and Key then clear that mark, and the End methods set it again. Strings and member
 * names share AppendQuoted; doubles go through AppendDouble.
 */
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "json/encoding.h"
#include "json/utf8.h"

namespace ow::json {

namespace {

// 0: copied as is; 1: ASCII that is escaped; 2: first byte of a multi-byte
// sequence (or an invalid byte).
constexpr auto kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"", 2);
      return;
    case '\\':
      out->append("\\\\", 2);
      return;
    case '\b':
      out->append("\\b", 2);
      return;
    case '\f':
      out->append("\\f", 2);
      return;
    case '\n':
      out->append("\\n", 2);
      return;
    case '\r':
      out->append("\\r", 2);
      return;
    case '\t':
      out->append("\\t", 2);
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(esc, 6);
    }
  }
}

}  // namespace

// Works in runs: the bytes from run up to i have been accepted but not yet copied. Every
// replacement first flushes that run, then moves run past the bytes it replaced, so text without
// replacements is copied by the single append at the end.
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  const char* p = s.data();
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    const uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out->append(p + run, i - run);
      AppendEscape(out, c);
      run = ++i;
      continue;
    }
    const size_t len = UTF8SequenceLength(s.substr(i));
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so masking the lowest bit matches both. Testing
    // len first keeps the reads at i + 1 and i + 2 inside the text.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
      out->append(p + run, i - run);
      out->append(static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      run = i += 3;
    } else if (len == 0) {
      out->append(p + run, i - run);
      out->append("\xEF\xBF\xBD", 3);
      run = ++i;
    } else {
      i += len;
    }
  }
  out->append(p + run, n - run);
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

void AppendDouble(std::string* out, double v) {
  if (!std::isfinite(v)) {
    out->append("null", 4);
    return;
  }
  // Both zeros are "0", as JavaScript prints them: "-0" would read back as
  // the integer 0 and be written differently the second time.
  if (v == 0) {
    out->push_back('0');
    return;
  }
  // The shortest digits that round-trip, then laid out the way JavaScript
  // prints numbers.
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7".
    const size_t n = end - buf;
    // to_chars writes at least two exponent digits. In this branch only negative exponents can
    // have a padding zero, as the positive ones start at 21.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --end;
    }
    out->append(buf, end - buf);
    return;
  }
  const char* p = buf;
  if (*p == '-') out->push_back(*p++);
  const char* e = std::find(p, static_cast<const char*>(end), 'e');
  std::string digits;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits.push_back(*q);
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped.
  std::from_chars(e + 1 + (e[1] == '+'), end, exp);
  if (digits == "0") {
    out->push_back('0');
    return;
  }
  // Examples: 0.00125 has digits 125 and point -2, giving "0." + "00" + "125"; 1500 has digits 15
  // and point 4, giving "15" + "00"; 12.5 has digits 125 and point 2, giving "12" + "." + "5".
  const int point = exp + 1;  // digits before the decimal point
  const int len = static_cast<int>(digits.size());
  if (point <= 0) {
    out->append("0.", 2);
    out->append(static_cast<size_t>(-point), '0');
    out->append(digits);
  } else if (point >= len) {
    out->append(digits);
    out->append(static_cast<size_t>(point - len), '0');
  } else {
    out->append(digits, 0, point);
    out->push_back('.');
    out->append(digits, point);
  }
}

void Writer::BeginObject() {
  Separate();
  out_->push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_->push_back('}');
  // The closed object is itself a finished value in its parent, so setting the flag restores the
  // right state without a stack of levels.
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_->push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_->push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view name) {
  // Separate is not used here because it would leave the flag set, and the value would then get a
  // comma after the colon.
  if (need_comma_) out_->push_back(',');
  AppendQuoted(out_, name);
  out_->push_back(':');
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  Separate();
  // The longest int64, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_->append(buf, end - buf);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_->append(buf, end - buf);
}

void Writer::Double(double v) {
  Separate();
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  Separate();
  if (v) {
    out_->append("true", 4);
  } else {
    out_->append("false", 5);
  }
}

void Writer::Null() {
  Separate();
  out_->append("null", 4);
}

void Writer::Bytes(std::span<const uint8_t> b) {
  Separate();
  out_->push_back('"');
  // The base64 alphabet has no character that needs escaping, so the text goes between the quotes
  // directly.
  AppendBase64(out_, b);
  out_->push_back('"');
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_->append(json);
}

}  // namespace ow::json
