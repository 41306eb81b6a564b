#include "widgets/json_stream.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ow::widgets {

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and the
// control characters that must be escaped.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

constexpr bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a code unit; -1 when they are not.
int HexQuad(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = Hex(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void AppendUTF8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Where the bytes [0, n) stop being complete UTF-8 sequences: n, or the start
// of a sequence cut by the end.
size_t CompleteUpTo(const char* p, size_t n) {
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(p[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // Only a byte that can begin a sequence waits for the rest of it; any
    // other byte is checked (and refused) at once.
    size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 1;
    return len > back ? n - back : n;
  }
  return n;
}

enum ContainerBits : uint8_t { kObject = 1, kStarted = 2 };

}  // namespace

Result<size_t> MemorySource::Read(char* dst, size_t n) {
  const size_t k = std::min({n, max_read_, rest_.size()});
  std::memcpy(dst, rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

JsonStream::JsonStream(ByteSource* source, size_t window)
    : source_(source), cap_(std::max<size_t>(window, 64)) {
  buf_.reset(new char[cap_]);
}

JsonStream::~JsonStream() = default;

const Error& JsonStream::error() const {
  static const Error kNone = Error::Plain("json: no error");
  return error_ ? *error_ : kNone;
}

bool JsonStream::Fail(std::string what) {
  if (error_) return false;
  const uint64_t at = base_ + pos_;
  // Invalid UTF-8 anywhere in the text is the verdict, as for a reader
  // that checks the whole text first: the rest is read for it.
  pos_ = end_;
  while (Fill(1) && pos_ < end_) pos_ = end_;
  if (!error_) {
    error_ =
        Error::Plain("json: malformed text", Error::Plain(what + " at byte " + std::to_string(at)));
  }
  return false;
}

// Makes at least `want` unread bytes available unless the text ends first.
// False only on an error of the source or of the UTF-8 check.
bool JsonStream::Fill(size_t want) {
  if (error_) return false;
  if (end_ - pos_ >= want || eof_) return true;
  // Bytes not yet checked stay in the window even when already read: a
  // sequence cut by the end of a read is checked whole with the next one.
  if (const size_t from = std::min(pos_, checked_); from > 0) {
    std::memmove(buf_.get(), buf_.get() + from, end_ - from);
    base_ += from;
    end_ -= from;
    checked_ -= from;
    pos_ -= from;
  }
  want += pos_;
  if (want > cap_) {
    size_t cap = std::max(want, cap_ * 2);
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  while (end_ < want && !eof_) {
    auto n = source_->Read(buf_.get() + end_, cap_ - end_);
    if (!n.ok()) {
      error_ = n.error();
      return false;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
  const size_t upto = eof_ ? end_ : checked_ + CompleteUpTo(buf_.get() + checked_, end_ - checked_);
  if (!simdjson::validate_utf8(buf_.get() + checked_, upto - checked_)) {
    error_ = Error::Plain("text is not valid UTF-8");
    return false;
  }
  checked_ = upto;
  return true;
}

bool JsonStream::SkipSpaceSlow() {
  for (;;) {
    while (pos_ < end_ && IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < end_) return true;
    if (!Fill(1)) return false;
    if (pos_ == end_) return true;  // the end of the text
  }
}

bool JsonStream::Peek(JsonType* type) {
  if (error_) return false;
  if (!SkipSpace()) return false;
  if (pos_ == end_) {
    if (depth_ == 0) {
      if (!error_) error_ = Error::Plain("json: empty text");
      return false;
    }
    return Fail("unexpected end of text");
  }
  switch (buf_[pos_]) {
    case 'n':
      *type = JsonType::kNull;
      return true;
    case 't':
    case 'f':
      *type = JsonType::kBool;
      return true;
    case '"':
      *type = JsonType::kString;
      return true;
    case '[':
      *type = JsonType::kArray;
      return true;
    case '{':
      *type = JsonType::kObject;
      return true;
    default:
      if (buf_[pos_] == '-' || (buf_[pos_] >= '0' && buf_[pos_] <= '9')) {
        *type = JsonType::kNumber;
        return true;
      }
      return Fail("unexpected character");
  }
}

bool JsonStream::BeginObject() {
  JsonType t;
  if (!Peek(&t)) return false;
  if (t != JsonType::kObject) return Fail("not an object");
  if (depth_ == kMaxDepth) {
    if (!error_) error_ = Error::Plain("json: nesting deeper than 1024 levels");
    return false;
  }
  ++pos_;
  open_[depth_++] = kObject;
  return true;
}

bool JsonStream::BeginArray() {
  JsonType t;
  if (!Peek(&t)) return false;
  if (t != JsonType::kArray) return Fail("not a list");
  if (depth_ == kMaxDepth) {
    if (!error_) error_ = Error::Plain("json: nesting deeper than 1024 levels");
    return false;
  }
  ++pos_;
  open_[depth_++] = 0;
  return true;
}

// After the value of an element or member: the closing byte, or a comma
// before the next one.
bool JsonStream::Close(char closer, bool* end, bool* first) {
  if (!SkipSpace()) return false;
  if (pos_ == end_) return Fail("unexpected end of text");
  uint8_t& bits = open_[depth_ - 1];
  *first = !(bits & kStarted);
  if (buf_[pos_] == closer) {
    ++pos_;
    --depth_;
    *end = true;
    return true;
  }
  if (!*first) {
    if (buf_[pos_] != ',') return Fail("expected a comma");
    ++pos_;
    if (!SkipSpace()) return false;
    if (pos_ < end_ && buf_[pos_] == closer) return Fail("comma before the end");
  }
  bits = static_cast<uint8_t>(bits | kStarted);
  *end = false;
  return true;
}

bool JsonStream::NextElement(bool* end) {
  if (error_) return false;
  bool first;
  return Close(']', end, &first);
}

bool JsonStream::NextMember(std::string_view* key, bool* end) {
  if (error_) return false;
  bool first;
  if (!Close('}', end, &first)) return false;
  if (*end) return true;
  if (pos_ == end_) return Fail("unexpected end of text");
  if (buf_[pos_] != '"') return Fail("expected a key");
  return ReadKey(key);
}

bool JsonStream::ReadKey(std::string_view* key) {
  // Most keys are short and plain: read them in place when the whole key
  // and its colon are in the window.
  const char* start = buf_.get() + pos_ + 1;
  const char* limit = buf_.get() + end_;
  const char* p = start;
  while (p < limit && !kStop.stop[static_cast<unsigned char>(*p)]) ++p;
  if (p + 1 < limit && *p == '"' && p[1] == ':') {
    *key = std::string_view(start, static_cast<size_t>(p - start));
    pos_ = static_cast<size_t>(p + 2 - buf_.get());
    return true;
  }
  key_.clear();
  if (!ScanString(&key_, true)) return false;
  if (!SkipSpace()) return false;
  if (pos_ == end_ || buf_[pos_] != ':') return Fail("expected a colon");
  ++pos_;
  *key = key_;
  return true;
}

bool JsonStream::Escape(std::string* out, bool keep) {
  // REQUIRES: buf_[pos_] is the backslash.
  if (!Fill(12)) return false;
  if (end_ - pos_ < 2) return Fail("unterminated string");
  const char c = buf_[pos_ + 1];
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return Fail("invalid escape");
  }
  if (plain) {
    if (keep) out->push_back(plain);
    pos_ += 2;
    return true;
  }
  if (end_ - pos_ < 6) return Fail("invalid escape");
  const int cu = HexQuad(buf_.get() + pos_ + 2);
  if (cu < 0) return Fail("invalid escape");
  uint32_t cp = static_cast<uint32_t>(cu);
  size_t used = 6;
  if (cu >= 0xD800 && cu <= 0xDBFF) {
    int low = -1;
    if (end_ - pos_ >= 12 && buf_[pos_ + 6] == '\\' && buf_[pos_ + 7] == 'u') {
      low = HexQuad(buf_.get() + pos_ + 8);
    }
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<uint32_t>(cu) - 0xD800) << 10) +
           (static_cast<uint32_t>(low) - 0xDC00);
      used = 12;
    } else {
      cp = 0xFFFD;  // a lone high surrogate
    }
  } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
    cp = 0xFFFD;  // a lone low surrogate
  }
  if (keep) AppendUTF8(cp, out);
  pos_ += used;
  return true;
}

bool JsonStream::ScanString(std::string* out, bool keep) {
  // REQUIRES: buf_[pos_] is the opening quote.
  ++pos_;
  for (;;) {
    const char* start = buf_.get() + pos_;
    const char* limit = buf_.get() + end_;
    const char* p = start;
    while (p < limit && !kStop.stop[static_cast<unsigned char>(*p)]) ++p;
    if (keep) out->append(start, static_cast<size_t>(p - start));
    pos_ = static_cast<size_t>(p - buf_.get());
    if (p == limit) {
      if (!Fill(1)) return false;
      if (pos_ == end_) return Fail("unterminated string");
      continue;
    }
    if (*p == '"') {
      ++pos_;
      return true;
    }
    if (*p == '\\') {
      if (!Escape(out, keep)) return false;
      continue;
    }
    return Fail("unescaped control character in a string");
  }
}

bool JsonStream::ReadString(std::string* out) {
  JsonType t;
  if (!Peek(&t)) return false;
  if (t != JsonType::kString) return Fail("not a string");
  out->clear();
  return ScanString(out, true);
}

bool JsonStream::Literal(std::string_view word) {
  if (!Fill(word.size())) return false;
  if (end_ - pos_ < word.size() || std::memcmp(buf_.get() + pos_, word.data(), word.size()) != 0) {
    return Fail("invalid literal");
  }
  pos_ += word.size();
  return true;
}

bool JsonStream::ReadBool(bool* out) {
  JsonType t;
  if (!Peek(&t)) return false;
  if (t != JsonType::kBool) return Fail("not a boolean");
  *out = buf_[pos_] == 't';
  return Literal(*out ? "true" : "false");
}

bool JsonStream::Number(JsonNumber* out) {
  // The token must be whole in the window; it is short unless someone wrote
  // a thousand digits, and then the window grows to hold it.
  size_t n = 0;
  for (;;) {
    while (pos_ + n < end_ && IsNumberChar(buf_[pos_ + n])) ++n;
    if (pos_ + n < end_ || eof_) break;
    if (!Fill(n + 64)) return false;
  }
  const char* s = buf_.get() + pos_;
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (negative) ++i;
  const size_t int_begin = i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (i < n && s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return Fail("invalid number");
  }
  const size_t int_digits = i - int_begin;
  bool integer = true;
  if (i < n && s[i] == '.') {
    integer = false;
    ++i;
    const size_t at = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == at) return Fail("invalid number");
  }
  bool big_exponent = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t at = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == at) return Fail("invalid number");
    big_exponent = i - at > 2;  // |exponent| of 100 or more
  }
  if (i != n) return Fail("invalid number");

  JsonNumber local;
  JsonNumber& v = out ? *out : local;
  if (integer && int_digits <= 20) {
    uint64_t u = 0;
    bool overflow = false;
    for (size_t k = int_begin; k < n; ++k) {
      const auto d = static_cast<uint64_t>(s[k] - '0');
      if (u > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      u = u * 10 + d;
    }
    if (!overflow) {
      if (!negative && u <= static_cast<uint64_t>(INT64_MAX)) {
        v.kind = JsonNumber::Kind::kInt;
        v.i = static_cast<int64_t>(u);
      } else if (!negative) {
        v.kind = JsonNumber::Kind::kUint;
        v.u = u;
      } else if (u <= static_cast<uint64_t>(INT64_MAX) + 1) {
        v.kind = JsonNumber::Kind::kInt;
        v.i = static_cast<int64_t>(0 - u);
      } else {
        overflow = true;
      }
    }
    if (!overflow) {
      pos_ += n;
      return true;
    }
  }
  // A double. Skipped numbers that cannot overflow need no conversion.
  if (!out && !big_exponent && int_digits < 300) {
    pos_ += n;
    return true;
  }
  double d = 0;
  auto r = std::from_chars(s, s + n, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, as the lenient reader has it; too large is
    // an error.
    std::string copy(s, n);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return Fail("number out of range");
  } else if (r.ec != std::errc() || r.ptr != s + n) {
    return Fail("invalid number");
  }
  v.kind = JsonNumber::Kind::kDouble;
  v.d = d;
  pos_ += n;
  return true;
}

bool JsonStream::ReadNumber(JsonNumber* out) {
  JsonType t;
  if (!Peek(&t)) return false;
  if (t != JsonType::kNumber) return Fail("not a number");
  return Number(out);
}

bool JsonStream::Skip() {
  const int outer = depth_;
  do {
    JsonType t;
    if (!Peek(&t)) return false;
    bool ok = true;
    switch (t) {
      case JsonType::kNull:
        ok = Literal("null");
        break;
      case JsonType::kBool:
        ok = Literal(buf_[pos_] == 't' ? "true" : "false");
        break;
      case JsonType::kNumber:
        ok = Number(nullptr);
        break;
      case JsonType::kString:
        ok = ScanString(nullptr, false);
        break;
      case JsonType::kArray:
        ok = BeginArray();
        break;
      case JsonType::kObject:
        ok = BeginObject();
        break;
    }
    if (!ok) return false;
    // Close every container that ends here; stop before the next value.
    while (depth_ > outer) {
      bool end = false;
      if (open_[depth_ - 1] & kObject) {
        std::string_view key;
        if (!NextMember(&key, &end)) return false;
      } else {
        if (!NextElement(&end)) return false;
      }
      if (!end) break;
    }
  } while (depth_ > outer);
  return true;
}

bool JsonStream::Finish() {
  if (!SkipSpace()) return false;
  if (pos_ != end_) return Fail("text after the value");
  return true;
}

}  // namespace ow::widgets
