// SharedOptional<T>: an optional value that copies share, in one pointer.
//
// It behaves as std::optional<T> with value semantics: a copy is equal to its
// source and changing one never changes the other (the first change through
// a non-const accessor of a shared value copies it first). Copies only count
// a reference, so a value that many objects hold (the device that made a
// thousand edits) is kept once, and an absent one costs a null pointer
// instead of the space of a T inside every holder.
//
// A present value equal to an empty T (for types with empty(), such as
// vectors) made by emplace() with no arguments or by assigning an empty T is
// one process-wide value: present-but-empty lists cost no allocation.
//
//   SharedOptional<std::vector<int>> a;  // absent
//   a.emplace();                         // present and empty, no allocation
//   a->push_back(1);                     // now its own
//   auto b = a;                          // shares a's vector
//   b->push_back(2);                     // b copies first; a is still {1}
//
// Copies may be used and destroyed on different threads (the count is
// atomic); one object is thread-compatible.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace ow {

template <typename T>
class SharedOptional {
 public:
  using value_type = T;

  SharedOptional() = default;
  SharedOptional(std::nullopt_t) {}                      // NOLINT: implicit as optional's
  SharedOptional(T value) { Assign(std::move(value)); }  // NOLINT: implicit as optional's
  SharedOptional(const std::optional<T>& value) {        // NOLINT: implicit
    if (value) Assign(*value);
  }
  SharedOptional(const SharedOptional& other) : block_(other.block_) { Ref(); }
  SharedOptional(SharedOptional&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedOptional& operator=(const SharedOptional& other) {
    if (block_ != other.block_) {
      other.Ref();
      Unref();
      block_ = other.block_;
    }
    return *this;
  }
  SharedOptional& operator=(SharedOptional&& other) noexcept {
    if (this != &other) {
      Unref();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  SharedOptional& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  SharedOptional& operator=(T value) {
    Assign(std::move(value));
    return *this;
  }
  ~SharedOptional() { Unref(); }

  bool has_value() const { return block_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  const T& operator*() const { return block_->value; }
  const T* operator->() const { return &block_->value; }
  const T& value() const { return block_->value; }
  // Mutable access makes the value this object's own first.
  T& operator*() { return Own(); }
  T* operator->() { return &Own(); }
  T& value() { return Own(); }

  void reset() {
    Unref();
    block_ = nullptr;
  }
  // With no arguments, for a type with empty(), the value becomes the
  // shared empty one and nothing is returned (a reference to change it
  // would have to copy it first: use operator-> for that).
  template <typename... Args>
  decltype(auto) emplace(Args&&... args) {
    if constexpr (sizeof...(Args) == 0 && kHasEmpty) {
      Unref();
      block_ = EmptyBlock();
    } else {
      Block* fresh = new Block{T(std::forward<Args>(args)...)};
      Unref();
      block_ = fresh;
      return (fresh->value);
    }
  }

  // True when both hold the same block (equal without comparing values).
  bool SharesWith(const SharedOptional& other) const { return block_ == other.block_; }

  friend bool operator==(const SharedOptional& a, const SharedOptional& b) {
    if (a.block_ == b.block_) return true;
    if (a.block_ == nullptr || b.block_ == nullptr) return false;
    return a.block_->value == b.block_->value;
  }
  friend bool operator==(const SharedOptional& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const SharedOptional& a, const T& b) { return a.has_value() && *a == b; }

 private:
  static constexpr bool kHasEmpty = requires(const T& t) {
    { t.empty() } -> std::convertible_to<bool>;
  };

  struct Block {
    T value;
    std::atomic<uint32_t> refs{1};
  };

  // The shared empty value; its count is never touched.
  static Block* EmptyBlock() {
    static Block* empty = new Block{T()};
    return empty;
  }
  bool IsEmptyBlock() const {
    if constexpr (kHasEmpty) return block_ == EmptyBlock();
    return false;
  }

  void Assign(T value) {
    if constexpr (kHasEmpty) {
      if (value.empty()) {
        Unref();
        block_ = EmptyBlock();
        return;
      }
    }
    Block* fresh = new Block{std::move(value)};
    Unref();
    block_ = fresh;
  }
  T& Own() {
    if (IsEmptyBlock() || block_->refs.load(std::memory_order_acquire) != 1) {
      Block* copy = new Block{block_->value};
      Unref();
      block_ = copy;
    }
    return block_->value;
  }
  void Ref() const {
    if (block_ != nullptr && !IsEmptyBlock()) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref() {
    if (block_ == nullptr || IsEmptyBlock()) return;
    if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  }

  Block* block_ = nullptr;
};

}  // namespace ow
