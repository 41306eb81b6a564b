// Result<T>: a value or an Error. [[nodiscard]]: a returned failure may not be
// silently dropped. Result<void> carries success or an Error.
//
//   Result<int> Parse(std::string_view s);
//   OW_ASSIGN_OR_RETURN(int n, Parse(text));
//   OW_RETURN_IF_ERROR(Store(n));
//
// Accessing value() of a failed result (or error() of a successful one) is a
// programming error and aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace ow {

namespace internal {
[[noreturn]] void ResultAccessFailed(const char* what, const Error* e);
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result<T>>)
      Result(U&& u)
      : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    Check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(v_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(v_));
  }
  const Error& error() const& {
    if (ok()) internal::ResultAccessFailed("error() of a successful Result", nullptr);
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (ok()) internal::ResultAccessFailed("error() of a successful Result", nullptr);
    return std::get<1>(std::move(v_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

 private:
  void Check() const {
    if (!ok()) internal::ResultAccessFailed("value() of a failed Result", &std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) internal::ResultAccessFailed("value() of a failed Result", &*e_);
  }
  const Error& error() const& {
    if (ok()) internal::ResultAccessFailed("error() of a successful Result", nullptr);
    return *e_;
  }
  Error&& error() && {
    if (ok()) internal::ResultAccessFailed("error() of a successful Result", nullptr);
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace ow

#define OW_CONCAT_INNER_(a, b) a##b
#define OW_CONCAT_(a, b) OW_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define OW_RETURN_IF_ERROR(expr)                                \
  do {                                                          \
    auto&& ow_result_ = (expr);                                 \
    if (!ow_result_.ok()) return std::move(ow_result_).error(); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define OW_ASSIGN_OR_RETURN(lhs, expr) \
  OW_ASSIGN_OR_RETURN_IMPL_(OW_CONCAT_(ow_result_, __LINE__), lhs, expr)
#define OW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
