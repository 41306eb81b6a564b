// Node and Document: the read-only view of a parsed JSON text that the
// binding layer walks. Parsing is done by simdjson into its "tape" (one
// 64-bit word per value, strings in a separate buffer); a Node is a position
// on that tape and every accessor is a couple of loads, so binding a struct
// costs little more than the parse itself.
//
// Tape words (simdjson's documented DOM layout): the top byte is the type
// ('n' 't' 'f' '"' 'l' 'u' 'd' '[' '{' 'r'); for '"' the low 56 bits are the
// offset of the string in the string buffer (a 32-bit little-endian length,
// the bytes, a NUL); 'l' 'u' 'd' are followed by one word holding the int64,
// uint64 or double bits; for '[' and '{' the low 32 bits are the index just
// past the matching ']' or '}'.
//
// A Document borrows a simdjson parser from a small process-wide pool and
// gives it back when destroyed. Nodes stay valid until the Document is
// destroyed or parses again. Thread-compatible; Documents on different
// threads are independent.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace simdjson::dom {
class parser;
}

namespace ow::json::internal {

class Node {
 public:
  Node(const uint64_t* tape, const uint8_t* strings, size_t index)
      : tape_(tape), strings_(strings), i_(index) {}

  Kind kind() const {
    switch (type()) {
      case 't':
      case 'f':
        return Kind::kBool;
      case 'l':
        return Kind::kInt;
      case 'u':
        return Kind::kUint;
      case 'd':
        return Kind::kDouble;
      case '"':
        return Kind::kString;
      case '[':
        return Kind::kArray;
      case '{':
        return Kind::kObject;
      default:
        return Kind::kNull;
    }
  }
  bool is_null() const { return type() == 'n'; }

  // REQUIRES: the matching kind.
  bool bool_value() const { return type() == 't'; }
  int64_t int_value() const { return static_cast<int64_t>(tape_[i_ + 1]); }
  uint64_t uint_value() const { return tape_[i_ + 1]; }
  double double_value() const {
    double d;
    std::memcpy(&d, &tape_[i_ + 1], sizeof d);
    return d;
  }
  std::string_view string_value() const {
    const uint8_t* p = strings_ + (tape_[i_] & kPayloadMask);
    uint32_t len;
    std::memcpy(&len, p, sizeof len);
    return {reinterpret_cast<const char*>(p + 4), len};
  }

  // Number of elements of an array or members of an object (saturates at
  // 0xFFFFFF; a hint for reserving).
  size_t size_hint() const { return (tape_[i_] >> 32) & 0xFFFFFF; }

  // Calls f(const Node&) for every element of an array, stopping at the
  // first failure. REQUIRES: kind() == kArray.
  template <typename F>
  Result<void> ForEachElement(F&& f) const {
    const size_t end = End() - 1;  // the ']' word
    for (size_t i = i_ + 1; i < end;) {
      Node child(tape_, strings_, i);
      OW_RETURN_IF_ERROR(f(child));
      i = child.End();
    }
    return Ok();
  }

  // Calls f(std::string_view name, const Node& value) for every member of an
  // object in document order, stopping at the first failure.
  // REQUIRES: kind() == kObject.
  template <typename F>
  Result<void> ForEachMember(F&& f) const {
    const size_t end = End() - 1;  // the '}' word
    for (size_t i = i_ + 1; i < end;) {
      Node key(tape_, strings_, i);
      Node child(tape_, strings_, i + 1);
      OW_RETURN_IF_ERROR(f(key.string_value(), child));
      i = child.End();
    }
    return Ok();
  }

  // Appends the value's canonical compact text.
  void AppendCanonical(std::string* out) const;
  // The value as a Value tree.
  Value ToValue() const;

 private:
  static constexpr uint64_t kPayloadMask = (uint64_t{1} << 56) - 1;

  char type() const { return static_cast<char>(tape_[i_] >> 56); }
  // The tape index just past this value.
  size_t End() const {
    switch (type()) {
      case '[':
      case '{':
        return static_cast<uint32_t>(tape_[i_]);
      case 'l':
      case 'u':
      case 'd':
        return i_ + 2;
      default:
        return i_ + 1;
    }
  }

  const uint64_t* tape_;
  const uint8_t* strings_;
  size_t i_;
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses `text` (the lenient way: invalid UTF-8, lone surrogate escapes and
  // integers beyond 64 bits are repaired, see value.h) and returns its root.
  Result<Node> Parse(std::string_view text);

 private:
  struct ParserDeleter {
    void operator()(simdjson::dom::parser* p) const;  // back to the pool
  };
  std::unique_ptr<simdjson::dom::parser, ParserDeleter> parser_;
};

}  // namespace ow::json::internal
