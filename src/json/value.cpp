/*
 * Builds, reads and writes a JSON value tree stored in a variant. Parse copies a Document's nodes
 * into a tree that owns its data, and ToJSON walks such a tree into a Writer. The typed getters do
 * not report a wrong kind but return false, zero or an empty value, so a caller who must tell the
 * difference checks the kind first. Alternatives are picked by index, so the numbers here must
 * follow the order of Storage.
 */
#include "json/value.h"

#include <limits>

#include "json/bind.h"
#include "json/node.h"

namespace ow::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

Value Value::OfBool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
Value Value::OfInt(int64_t i) { return Value(Storage(std::in_place_index<2>, i)); }
// Whatever fits int64_t is stored as kInt, so equal integers get one form: 5 becomes kInt, and
// 9223372036854775808 is the first to stay kUint.
Value Value::OfUint(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return OfInt(static_cast<int64_t>(u));
  }
  return Value(Storage(std::in_place_index<3>, u));
}
Value Value::OfDouble(double d) { return Value(Storage(std::in_place_index<4>, d)); }
Value Value::OfString(std::string s) {
  return Value(Storage(std::in_place_index<5>, std::move(s)));
}
Value Value::OfArray(Array a) { return Value(Storage(std::in_place_index<6>, std::move(a))); }
Value Value::OfObject(Object o) { return Value(Storage(std::in_place_index<7>, std::move(o))); }

Result<Value> Value::Parse(std::string_view text) {
  internal::Document doc;
  OW_ASSIGN_OR_RETURN(internal::Node root, doc.Parse(text));
  // The nodes point into doc's parser, so the tree has to be built before doc is destroyed on
  // return.
  return root.ToValue();
}

bool Value::as_bool() const { return is_bool() && std::get<1>(v_); }

// A kUint gives 0 here, as OfUint keeps that kind for values too large for int64_t; a double gives
// 0 as well.
int64_t Value::as_int() const { return is_int() ? std::get<2>(v_) : 0; }

uint64_t Value::as_uint() const {
  if (is_uint()) return std::get<3>(v_);
  // Without the sign test, -1 would turn into 18446744073709551615.
  if (is_int() && std::get<2>(v_) >= 0) return static_cast<uint64_t>(std::get<2>(v_));
  return 0;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
double Value::as_double() const {
  switch (kind()) {
    case Kind::kDouble:
      return std::get<4>(v_);
    case Kind::kInt:
      return static_cast<double>(std::get<2>(v_));
    case Kind::kUint:
      return static_cast<double>(std::get<3>(v_));
    default:
      return 0;
  }
}

const std::string& Value::as_string() const {
  // Static, so that the returned reference stays valid after the call when there is no string to
  // refer to.
  static const std::string kEmpty;
  return is_string() ? std::get<5>(v_) : kEmpty;
}

const Value::Array& Value::as_array() const {
  static const Array kEmpty;
  return is_array() ? std::get<6>(v_) : kEmpty;
}

const Value::Object& Value::as_object() const {
  static const Object kEmpty;
  return is_object() ? std::get<7>(v_) : kEmpty;
}

Value::Array* Value::mutable_array() { return is_array() ? &std::get<6>(v_) : nullptr; }

Value::Object* Value::mutable_object() { return is_object() ? &std::get<7>(v_) : nullptr; }

const Value* Value::Find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const Object& o = std::get<7>(v_);
  // Searching from the back makes the last of several matching members win: in {"a":1,"a":2}, "a"
  // finds 2.
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (internal::EqualFoldASCII(it->first, name)) return &it->second;
  }
  return nullptr;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Members go out
// in stored order, duplicates included.
void WriteValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(v.as_bool());
      return;
    case Kind::kInt:
      w.Int(v.as_int());
      return;
    case Kind::kUint:
      w.Uint(v.as_uint());
      return;
    case Kind::kDouble:
      w.Double(v.as_double());
      return;
    case Kind::kString:
      w.String(v.as_string());
      return;
    case Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.as_array()) WriteValue(w, e);
      w.EndArray();
      return;
    case Kind::kObject:
      w.BeginObject();
      for (const auto& [k, e] : v.as_object()) {
        w.Key(k);
        WriteValue(w, e);
      }
      w.EndObject();
      return;
  }
}

std::string ToJSON(const Value& v) {
  std::string out;
  Writer w(&out);
  WriteValue(w, v);
  return out;
}

}  // namespace ow::json
