// Value: a parsed JSON document for dynamic inspection (and for building
// small documents by hand). Numbers keep their kind: an integer that fits
// int64 is kInt, a larger one up to 2^64-1 is kUint, everything else (a
// fraction, an exponent, or an integer beyond 64 bits) is kDouble. Objects
// keep their members in document order, repeats included.
//
// Parsing follows the lenient reader: invalid UTF-8 inside strings and lone
// UTF-16 surrogate escapes become U+FFFD; malformed text, trailing non-space
// text and nesting deeper than 1024 levels are plain errors.
//
// A Value is a regular value type; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/writer.h"

namespace ow::json {

// The kinds of JSON values, shared by Value and the binding layer.
enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

// "null", "bool", "number" (for the three number kinds), "string", "array",
// "object".
std::string_view KindName(Kind k);

class Value {
 public:
  using Kind = json::Kind;
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;

  // Null.
  Value() = default;
  static Value OfBool(bool b);
  static Value OfInt(int64_t i);
  // kInt when `u` fits int64, kUint otherwise.
  static Value OfUint(uint64_t u);
  static Value OfDouble(double d);
  static Value OfString(std::string s);
  static Value OfArray(Array a);
  static Value OfObject(Object o);

  // Parses one JSON text; plain error on malformed JSON.
  static Result<Value> Parse(std::string_view text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_uint() const { return kind() == Kind::kUint; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_number() const { return is_int() || is_uint() || is_double(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors of the matching kind. A mismatched kind yields false, 0 or an
  // empty text/list, except that as_double() converts kInt and kUint.
  bool as_bool() const;
  int64_t as_int() const;
  uint64_t as_uint() const;
  double as_double() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;  // document order

  // The list or member list to change in place; nullptr for other kinds.
  Array* mutable_array();
  Object* mutable_object();

  // The member named `name` (ASCII case-insensitive); the last one when the
  // name repeats. nullptr when absent or when this is not an object.
  const Value* Find(std::string_view name) const;

  // Deep equality (same kinds, same numbers, members in the same order).
  bool operator==(const Value& other) const = default;

 private:
  using Storage =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object>;
  explicit Value(Storage v) : v_(std::move(v)) {}

  Storage v_;
};

// Writes `v` canonically; objects are re-emitted in document order (repeats
// included), strings with the canonical escapes.
void WriteValue(Writer& w, const Value& v);

// The canonical compact text of `v`.
std::string ToJSON(const Value& v);

// Parsers are kept for reuse between decodes (at most two, each sized for
// texts of up to 16 MiB). A long-running program may call this after a burst
// of large documents to give their memory back.
void ReleaseParserMemory();

}  // namespace ow::json
