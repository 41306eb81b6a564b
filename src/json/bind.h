// Binding of plain structs to canonical JSON.
//
// Specialise Binding<T> next to the struct, listing its members in the order
// they are written:
//
//   template <>
//   struct ow::json::Binding<Operation> {
//     static constexpr auto fields = std::make_tuple(
//         Member("id", &Operation::id), Member("record", &Operation::record),
//         Member("source", &Operation::source, kOmitEmpty));
//   };
//
// Member types:
//   std::string and SharedText; bool; every integer type (range-checked on decode; a JSON
//   number written with a fraction or an exponent is a type error for an
//   integer); double and float; std::optional<U> and SharedOptional<U> (null
//   when absent);
//   std::vector<U> (always [] when empty); std::optional<std::vector<U>> (null
//   when absent, [] when empty); std::map<std::string, U> and FlatMap<K, U>
//   (keys in bytewise order; of repeated keys the last wins); nested bound structs; Bytes (standard
//   base64 text); RawJSON (any JSON value kept as its canonical compact text, written back
//   verbatim); Value.
//
// kOmitEmpty leaves a member out when it is "empty": an absent optional, an
// empty string, vector, map or Bytes, an empty RawJSON, a null Value, false, or
// a zero number. Nested structs are never left out.
//
// Decoding is lenient: member names match without regard to ASCII letter case;
// unknown members are ignored; a repeated member takes its last value; null
// leaves a member as it is, except that it empties an optional, a vector, a
// map or Bytes (their "absent" state); invalid UTF-8 inside strings becomes
// U+FFFD. A value of the wrong type is a plain error naming the member by its
// path, e.g.
//   json: cannot decode string into "interval" (int)
//   json: cannot decode number 1.5 into "records[2].fields.due[0].n" (int64)
// Malformed text and trailing non-space text are plain errors. DecodeInto
// leaves the members that the text does not mention untouched; a nested
// struct, optional, vector or map that the text mentions is decoded afresh.
//
// All functions are thread-safe for distinct outputs.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/flat_map.h"
#include "base/result.h"
#include "base/shared_optional.h"
#include "base/shared_text.h"
#include "json/encoding.h"
#include "json/node.h"
#include "json/value.h"
#include "json/writer.h"

namespace ow::json {

// Specialised next to each bound struct (see above).
template <typename T>
struct Binding;

enum MemberFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,  // leave the member out when it is empty
};

template <typename C, typename M>
struct MemberDef {
  std::string_view name;
  M C::*ptr;
  unsigned flags;
};

template <typename C, typename M>
constexpr MemberDef<C, M> Member(std::string_view name, M C::*ptr, unsigned flags = kNoFlags) {
  return MemberDef<C, M>{name, ptr, flags};
}

// A byte string, written as standard base64 text with padding.
using Bytes = std::vector<uint8_t>;

// A member kept as JSON text: decoded as the value's canonical compact text,
// encoded verbatim. Empty text stands for an absent value and encodes as null.
struct RawJSON {
  std::string text;  // one valid JSON value, or empty
  bool operator==(const RawJSON&) const = default;
};

template <typename T>
std::string Encode(const T& v);
template <typename T>
void EncodeTo(Writer& w, const T& v);
template <typename T>
Result<T> Decode(std::string_view text);
template <typename T>
Result<void> DecodeInto(std::string_view text, T* out);
template <typename T>
Result<T> FromValue(const Value& v);
template <typename T>
Result<void> FromValueInto(const Value& v, T* out);

// ---------------------------------------------------------------------------
// Implementation.

namespace internal {

template <typename T>
concept Bound = requires {
  Binding<T>::fields;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <typename U>
struct IsOptional<SharedOptional<U>> : std::true_type {};
template <typename T>
struct IsSharedOptional : std::false_type {};
template <typename U>
struct IsSharedOptional<SharedOptional<U>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename U, typename A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename U, typename C, typename A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <typename K, typename U>
struct IsStringMap<FlatMap<K, U>> : std::true_type {};

template <typename T>
struct IsFlatMap : std::false_type {};
template <typename K, typename U>
struct IsFlatMap<FlatMap<K, U>> : std::true_type {};

template <typename T>
constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// One step of the path to a value, for error messages; lives on the stack.
struct PathSeg {
  const PathSeg* parent;
  std::string_view name;  // member name or map key; empty for an index
  size_t index;
  bool is_index;
};

// "records[2].fields.due[0].n"
std::string RenderPath(const PathSeg* path);
// json: cannot decode <kind> into "<path>" (<type>)
Error TypeError(Kind got, const PathSeg* path, std::string_view type);
// json: cannot decode number <number> into "<path>" (<type>)
Error NumberError(std::string_view number, const PathSeg* path, std::string_view type);
Error Base64Error(const PathSeg* path);
std::string IntText(int64_t v);
std::string UintText(uint64_t v);
std::string DoubleText(double v);

inline constexpr unsigned char kLowerASCII[256] = {
#define OW_L(i) static_cast<unsigned char>((i) >= 'A' && (i) <= 'Z' ? (i) + 32 : (i))
#define OW_L4(i) OW_L(i), OW_L(i + 1), OW_L(i + 2), OW_L(i + 3)
#define OW_L16(i) OW_L4(i), OW_L4(i + 4), OW_L4(i + 8), OW_L4(i + 12)
    OW_L16(0),   OW_L16(16),  OW_L16(32),  OW_L16(48),  OW_L16(64),  OW_L16(80),
    OW_L16(96),  OW_L16(112), OW_L16(128), OW_L16(144), OW_L16(160), OW_L16(176),
    OW_L16(192), OW_L16(208), OW_L16(224), OW_L16(240),
#undef OW_L16
#undef OW_L4
#undef OW_L
};

// ASCII case-insensitive equality.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && kLowerASCII[static_cast<unsigned char>(a[i])] !=
                            kLowerASCII[static_cast<unsigned char>(b[i])]) {
      return false;
    }
  }
  return true;
}

template <typename T>
constexpr std::string_view IntegerName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    if constexpr (sizeof(T) == 8) return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    if constexpr (sizeof(T) == 8) return "uint64";
  }
}

template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedText>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (kIsInteger<T>)
    return IntegerName<T>();
  else if constexpr (std::is_same_v<T, double>)
    return "double";
  else if constexpr (std::is_same_v<T, float>)
    return "float";
  else if constexpr (std::is_same_v<T, Bytes>)
    return "base64 bytes";
  else if constexpr (IsOptional<T>::value)
    return TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value)
    return "array";
  else if constexpr (IsStringMap<T>::value)
    return "object";
  else
    return "object";
}

// A Node-like view of a Value, so that FromValue shares the decoding code.
class ValueNode {
 public:
  explicit ValueNode(const Value& v) : v_(&v) {}
  Kind kind() const { return v_->kind(); }
  bool is_null() const { return v_->is_null(); }
  bool bool_value() const { return v_->as_bool(); }
  int64_t int_value() const { return v_->as_int(); }
  uint64_t uint_value() const { return v_->as_uint(); }
  double double_value() const { return v_->as_double(); }
  std::string_view string_value() const { return v_->as_string(); }
  size_t size_hint() const {
    return v_->is_array() ? v_->as_array().size() : v_->as_object().size();
  }
  template <typename F>
  Result<void> ForEachElement(F&& f) const {
    for (const Value& e : v_->as_array()) OW_RETURN_IF_ERROR(f(ValueNode(e)));
    return Ok();
  }
  template <typename F>
  Result<void> ForEachMember(F&& f) const {
    for (const auto& [k, e] : v_->as_object()) OW_RETURN_IF_ERROR(f(k, ValueNode(e)));
    return Ok();
  }
  void AppendCanonical(std::string* out) const {
    Writer w(out);
    WriteValue(w, *v_);
  }
  Value ToValue() const { return *v_; }

 private:
  const Value* v_;
};

template <typename N, typename T>
Result<void> DecodeStruct(const N& n, T* out, const PathSeg* path);

template <typename N, typename U>
Result<void> DecodeValue(const N& n, U* out, const PathSeg* path) {
  if constexpr (std::is_same_v<U, Value>) {
    *out = n.ToValue();
    return Ok();
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    if (n.is_null()) return Ok();
    out->text.clear();
    n.AppendCanonical(&out->text);
    return Ok();
  } else {
    const Kind k = n.kind();
    if (k == Kind::kNull) {
      if constexpr (IsOptional<U>::value) {
        out->reset();
      } else if constexpr (IsVector<U>::value || IsStringMap<U>::value) {
        out->clear();
      }
      return Ok();
    }
    if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, SharedText>) {
      if (k != Kind::kString) return TypeError(k, path, "string");
      *out = n.string_value();
      return Ok();
    } else if constexpr (std::is_same_v<U, bool>) {
      if (k != Kind::kBool) return TypeError(k, path, "bool");
      *out = n.bool_value();
      return Ok();
    } else if constexpr (kIsInteger<U>) {
      using L = std::numeric_limits<U>;
      if (k == Kind::kInt) {
        const int64_t v = n.int_value();
        if constexpr (std::is_signed_v<U>) {
          if (v < static_cast<int64_t>(L::min()) || v > static_cast<int64_t>(L::max())) {
            return NumberError(IntText(v), path, IntegerName<U>());
          }
        } else {
          if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(L::max())) {
            return NumberError(IntText(v), path, IntegerName<U>());
          }
        }
        *out = static_cast<U>(v);
        return Ok();
      }
      if (k == Kind::kUint) {
        const uint64_t v = n.uint_value();
        if (v > static_cast<uint64_t>(L::max())) {
          return NumberError(UintText(v), path, IntegerName<U>());
        }
        *out = static_cast<U>(v);
        return Ok();
      }
      if (k == Kind::kDouble)
        return NumberError(DoubleText(n.double_value()), path, IntegerName<U>());
      return TypeError(k, path, IntegerName<U>());
    } else if constexpr (std::is_floating_point_v<U>) {
      if (k == Kind::kDouble) {
        *out = static_cast<U>(n.double_value());
      } else if (k == Kind::kInt) {
        *out = static_cast<U>(n.int_value());
      } else if (k == Kind::kUint) {
        *out = static_cast<U>(n.uint_value());
      } else {
        return TypeError(k, path, TypeName<U>());
      }
      return Ok();
    } else if constexpr (std::is_same_v<U, Bytes>) {
      if (k != Kind::kString) return TypeError(k, path, TypeName<U>());
      Result<std::vector<uint8_t>> b = Unbase64(n.string_value());
      if (!b.ok()) return Base64Error(path);
      *out = std::move(b).value();
      return Ok();
    } else if constexpr (IsSharedOptional<U>::value) {
      // Decoded aside, so that a value shared with copies is never changed
      // and an empty list stays the shared empty one.
      typename U::value_type value{};
      OW_RETURN_IF_ERROR(DecodeValue(n, &value, path));
      *out = std::move(value);
      return Ok();
    } else if constexpr (IsOptional<U>::value) {
      out->emplace();
      return DecodeValue(n, &**out, path);
    } else if constexpr (IsVector<U>::value) {
      if (k != Kind::kArray) return TypeError(k, path, "array");
      out->clear();
      out->reserve(n.size_hint());
      size_t index = 0;
      return n.ForEachElement([&](const N& child) -> Result<void> {
        PathSeg seg{path, {}, index++, true};
        return DecodeValue(child, &out->emplace_back(), &seg);
      });
    } else if constexpr (IsFlatMap<U>::value) {
      // Gathered in text order and sorted once: inserting key by key would
      // be quadratic in the number of members.
      if (k != Kind::kObject) return TypeError(k, path, "object");
      typename U::Entries entries;
      OW_RETURN_IF_ERROR(n.ForEachMember([&](std::string_view key, const N& child) -> Result<void> {
        PathSeg seg{path, key, 0, false};
        auto& e = entries.emplace_back(typename U::key_type(key), typename U::mapped_type{});
        return DecodeValue(child, &e.second, &seg);
      }));
      *out = U::FromUnsorted(std::move(entries));
      return Ok();
    } else if constexpr (IsStringMap<U>::value) {
      if (k != Kind::kObject) return TypeError(k, path, "object");
      out->clear();
      return n.ForEachMember([&](std::string_view key, const N& child) -> Result<void> {
        PathSeg seg{path, key, 0, false};
        auto [it, inserted] = out->try_emplace(std::string(key));
        if (!inserted) it->second = typename U::mapped_type{};
        return DecodeValue(child, &it->second, &seg);
      });
    } else if constexpr (Bound<U>) {
      return DecodeStruct(n, out, path);
    } else {
      static_assert(sizeof(U) == 0, "json: member type without a binding");
    }
  }
}

template <typename N, typename T, typename M>
bool TryMember(const MemberDef<T, M>& m, std::string_view key, const N& child, T* out,
               const PathSeg* path, Result<void>* result) {
  if (!EqualFoldASCII(key, m.name)) return false;
  PathSeg seg{path, m.name, 0, false};
  M* field = &(out->*m.ptr);
  if constexpr (Bound<M>) {
    if (!child.is_null()) *field = M{};
  }
  *result = DecodeValue(child, field, &seg);
  return true;
}

template <typename N, typename T>
Result<void> DecodeStruct(const N& n, T* out, const PathSeg* path) {
  const Kind k = n.kind();
  if (k == Kind::kNull) return Ok();
  if (k != Kind::kObject) return TypeError(k, path, "object");
  return n.ForEachMember([&](std::string_view key, const N& child) -> Result<void> {
    Result<void> r;
    std::apply([&](const auto&... m) { (TryMember(m, key, child, out, path, &r) || ...); },
               Binding<T>::fields);
    return r;
  });
}

template <typename U>
bool IsEmpty(const U& v) {
  if constexpr (IsOptional<U>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, SharedText> ||
                       IsVector<U>::value || IsStringMap<U>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<U, Value>) {
    return v.is_null();
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == U{};
  } else {
    return false;
  }
}

template <typename U>
void EncodeValue(Writer& w, const U& v);

template <typename T, typename M>
void EncodeMember(Writer& w, const T& obj, const MemberDef<T, M>& m) {
  const M& v = obj.*m.ptr;
  if ((m.flags & kOmitEmpty) && IsEmpty(v)) return;
  w.Key(m.name);
  EncodeValue(w, v);
}

template <typename U>
void EncodeValue(Writer& w, const U& v) {
  if constexpr (std::is_same_v<U, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<U, SharedText>) {
    w.String(v.view());
  } else if constexpr (std::is_same_v<U, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInteger<U> && std::is_signed_v<U>) {
    w.Int(v);
  } else if constexpr (kIsInteger<U>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<U, Bytes>) {
    w.Bytes(v);
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (std::is_same_v<U, Value>) {
    WriteValue(w, v);
  } else if constexpr (IsOptional<U>::value) {
    if (v.has_value()) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<U>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<U>::value) {
    if constexpr (!IsFlatMap<U>::value) {
      static_assert(std::is_same_v<typename U::key_compare, std::less<std::string>> ||
                        std::is_same_v<typename U::key_compare, std::less<>>,
                    "json: maps are written in bytewise key order");
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e);
    }
    w.EndObject();
  } else if constexpr (Bound<U>) {
    w.BeginObject();
    std::apply([&](const auto&... m) { (EncodeMember(w, v, m), ...); }, Binding<U>::fields);
    w.EndObject();
  } else {
    static_assert(sizeof(U) == 0, "json: member type without a binding");
  }
}

}  // namespace internal

template <typename T>
void EncodeTo(Writer& w, const T& v) {
  internal::EncodeValue(w, v);
}

template <typename T>
std::string Encode(const T& v) {
  std::string out;
  Writer w(&out);
  internal::EncodeValue(w, v);
  return out;
}

template <typename T>
Result<void> DecodeInto(std::string_view text, T* out) {
  internal::Document doc;
  OW_ASSIGN_OR_RETURN(internal::Node root, doc.Parse(text));
  if constexpr (internal::Bound<T>) {
    return internal::DecodeStruct(root, out, nullptr);
  } else {
    return internal::DecodeValue(root, out, nullptr);
  }
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T v{};
  OW_RETURN_IF_ERROR(DecodeInto(text, &v));
  return v;
}

template <typename T>
Result<void> FromValueInto(const Value& v, T* out) {
  internal::ValueNode root(v);
  if constexpr (internal::Bound<T>) {
    return internal::DecodeStruct(root, out, nullptr);
  } else {
    return internal::DecodeValue(root, out, nullptr);
  }
}

template <typename T>
Result<T> FromValue(const Value& v) {
  T out{};
  OW_RETURN_IF_ERROR(FromValueInto(v, &out));
  return out;
}

}  // namespace ow::json
