// SharedText: an immutable text whose copies share one buffer.
//
// The records of a workspace repeat the same texts many times over: every
// version of a field carries the identifier, value and source of the
// operation that wrote it, and every copy of a view carries them again. A
// SharedText is one pointer; copying it takes a reference instead of copying
// the bytes, so those repetitions cost eight bytes each. The empty text
// allocates nothing.
//
// It reads like a std::string_view (it converts to one implicitly, compares
// bytewise with texts of every kind, is hashed like one) and is made from any
// text implicitly, since a value type must be easy to fill in. The bytes are
// always followed by a NUL, so c_str() is free.
//
// Thread-safety: a SharedText is never changed in place; distinct objects may
// be used from any thread, even when they share a buffer (the reference count
// is atomic). One object is thread-compatible like any value.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace ow {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text) : rep_(Make(text)) {}                      // NOLINT: implicit
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT
  SharedText(const SharedText& other) : rep_(other.rep_) { Ref(); }
  SharedText(SharedText&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  SharedText& operator=(const SharedText& other) {
    if (rep_ != other.rep_) {
      other.Ref();
      Unref();
      rep_ = other.rep_;
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      Unref();
      rep_ = std::exchange(other.rep_, nullptr);
    }
    return *this;
  }
  SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
  SharedText& operator=(const std::string& text) { return *this = SharedText(text); }
  SharedText& operator=(const char* text) { return *this = SharedText(text); }
  ~SharedText() { Unref(); }

  std::string_view view() const {
    return rep_ == nullptr ? std::string_view() : std::string_view(rep_->bytes(), rep_->size);
  }
  operator std::string_view() const { return view(); }  // NOLINT: implicit
  std::string str() const { return std::string(view()); }

  const char* data() const { return rep_ == nullptr ? "" : rep_->bytes(); }
  const char* c_str() const { return data(); }
  size_t size() const { return rep_ == nullptr ? 0 : rep_->size; }
  size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  char operator[](size_t i) const { return rep_->bytes()[i]; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }

  // True when both share one buffer (or are both the empty text).
  bool SharesWith(const SharedText& other) const { return rep_ == other.rep_; }
  void clear() { *this = SharedText(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  // A buffer is this header followed by the bytes and a NUL.
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  };

  static Rep* Make(std::string_view text) {
    if (text.empty()) return nullptr;
    if (text.size() >= UINT32_MAX - sizeof(Rep)) throw std::bad_alloc();
    void* memory = std::malloc(sizeof(Rep) + text.size() + 1);
    if (memory == nullptr) throw std::bad_alloc();
    Rep* rep = ::new (memory) Rep{{1}, static_cast<uint32_t>(text.size())};
    char* bytes = static_cast<char*>(memory) + sizeof(Rep);
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    return rep;
  }
  void Ref() const {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref() {
    if (rep_ != nullptr && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      rep_->~Rep();
      std::free(rep_);
    }
  }

  Rep* rep_ = nullptr;
};

}  // namespace ow

template <>
struct std::hash<ow::SharedText> {
  size_t operator()(const ow::SharedText& t) const noexcept {
    return std::hash<std::string_view>()(t.view());
  }
};
