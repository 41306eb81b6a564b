// JsonStream: an incremental JSON reader over a byte source, holding only a
// bounded window of the text (64 KiB unless told; it grows only to hold one
// number token longer than that). The caller walks the document with
// pull calls (BeginObject / NextMember, BeginArray / NextElement, Read*,
// Skip); everything it does not read is still validated, so a text either
// reads completely or fails.
//
// What it accepts is what the lenient reader of ow_json accepts for a text
// that is valid UTF-8 throughout: RFC 8259 syntax, nesting at most 1024
// levels, one value and nothing but whitespace after it; a lone UTF-16
// surrogate escape reads as U+FFFD; an integer beyond the 64-bit ranges reads
// as a double; a number whose magnitude overflows a double is an error.
//
// Every call returns false on an error; the first error sticks and every
// later call fails with it. Errors are plain ("json: ...") except those of
// the source, which pass through. Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ow::widgets {

// Where a JsonStream's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `dst`; 0 at the end of the data.
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
};

// A text in memory, handed out at most `max_read` bytes at a time (tests use
// tiny reads to put every token across a window boundary).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view text, size_t max_read = SIZE_MAX)
      : rest_(text), max_read_(max_read) {}
  Result<size_t> Read(char* dst, size_t n) override;

 private:
  std::string_view rest_;
  size_t max_read_;
};

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

struct JsonNumber {
  // kInt: fits int64; kUint: above int64, fits uint64; kDouble: a fraction,
  // an exponent, or an integer beyond 64 bits.
  enum class Kind { kInt, kUint, kDouble };
  Kind kind = Kind::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

class JsonStream {
 public:
  static constexpr size_t kDefaultWindow = 64 << 10;
  static constexpr int kMaxDepth = 1024;

  // REQUIRES: `source` outlives the stream.
  explicit JsonStream(ByteSource* source, size_t window = kDefaultWindow);
  ~JsonStream();
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  // The type of the next value, from its first byte (the value is not read).
  bool Peek(JsonType* type);

  // Reads '{'. Then NextMember gives each key in turn (the caller reads or
  // skips its value) and sets *end instead at the closing brace.
  bool BeginObject();
  // `key` stays valid until the next call.
  bool NextMember(std::string_view* key, bool* end);
  // Reads '['. Then NextElement stops before each element and sets *end at
  // the closing bracket.
  bool BeginArray();
  bool NextElement(bool* end);

  // The next value, which must have the type; a value of another type is
  // left unread and the call fails with "json: not a <type>" (see
  // TypeMismatch()), which the caller may treat as a decode error.
  bool ReadString(std::string* out);
  bool ReadBool(bool* out);
  bool ReadNumber(JsonNumber* out);
  // Reads any value, keeping nothing.
  bool Skip();
  // Succeeds when only whitespace is left.
  bool Finish();

  // Where in the text the next unread byte is.
  uint64_t Offset() const { return base_ + pos_; }

  const Error& error() const;
  bool ok() const { return !error_; }

 private:
  bool Fail(std::string what);
  bool Fill(size_t want);
  // Skips whitespace; at the end of the text pos_ == end_ afterwards.
  bool SkipSpace() {
    if (pos_ < end_ && !IsSpace(buf_[pos_])) return true;
    return SkipSpaceSlow();
  }
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  bool SkipSpaceSlow();
  bool Expect(char c);
  bool ScanString(std::string* out, bool keep);
  bool ReadKey(std::string_view* key);
  bool Escape(std::string* out, bool keep);
  bool Literal(std::string_view word);
  bool Number(JsonNumber* out);
  bool Close(char closer, bool* end, bool* first);

  ByteSource* source_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;      // next byte to read
  size_t end_ = 0;      // end of the bytes in the window
  size_t checked_ = 0;  // bytes before this one are known to be valid UTF-8
  bool eof_ = false;
  uint64_t base_ = 0;  // offset in the text of buf_[0]
  int depth_ = 0;
  // One byte per open container: whether it is an object, whether it has
  // had an element yet. Index depth_ - 1 is the innermost.
  uint8_t open_[kMaxDepth] = {};
  std::string key_;
  std::optional<Error> error_;
};

}  // namespace ow::widgets
