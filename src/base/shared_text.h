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

  // Never a null pointer, even for the empty text (as std::string's), so
  // that the bytes may be handed to memcpy and the like whatever the size.
  std::string_view view() const {
    return rep_ == nullptr ? std::string_view("", 0) : std::string_view(rep_->bytes(), rep_->size);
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

  // An empty text that lives as long as the program, for functions that
  // return a reference to a text they may not have.
  static const SharedText& Empty() {
    static const SharedText* const empty = new SharedText();
    return *empty;
  }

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
  // Texts live in blocks: a reference count, then one text (a text made on
  // its own) or many (an Arena's). Each text is a Rep, its bytes and a NUL;
  // `back` leads from the Rep to its block.
  struct Block {
    std::atomic<uint32_t> refs;
    uint32_t unused;
  };
  struct Rep {
    uint32_t size;
    uint32_t back;  // bytes from the block's start to this Rep
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    Block* block() const {
      return reinterpret_cast<Block*>(reinterpret_cast<char*>(const_cast<Rep*>(this)) - back);
    }
  };
  static_assert(sizeof(Block) == 8 && sizeof(Rep) == 8);

  static Rep* Place(char* at, Block* block, std::string_view text) {
    Rep* rep = ::new (at) Rep{static_cast<uint32_t>(text.size()),
                              static_cast<uint32_t>(at - reinterpret_cast<char*>(block))};
    char* bytes = at + sizeof(Rep);
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    return rep;
  }
  static Block* NewBlock(size_t bytes) {
    void* memory = std::malloc(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return ::new (memory) Block{{1}, 0};
  }
  static void Release(Block* block) {
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block->~Block();
      std::free(block);
    }
  }
  static Rep* Make(std::string_view text) {
    if (text.empty()) return nullptr;
    if (text.size() >= UINT32_MAX - sizeof(Block) - sizeof(Rep)) throw std::bad_alloc();
    Block* block = NewBlock(sizeof(Block) + sizeof(Rep) + text.size() + 1);
    return Place(reinterpret_cast<char*>(block) + sizeof(Block), block, text);
  }
  // Takes over one reference the caller holds on `rep`'s block.
  struct Adopt {};
  SharedText(Rep* rep, Adopt) : rep_(rep) {}

  void Ref() const {
    if (rep_ != nullptr) rep_->block()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref() {
    if (rep_ != nullptr) Release(rep_->block());
  }

  friend class SharedTextArena;

  Rep* rep_ = nullptr;
};

// Makes many short texts in a few shared blocks instead of one allocation
// each: for texts made together and dropped together, such as the texts of one
// decoded change. A block is freed when the arena and every text in it are
// gone, so one long-lived text keeps its whole block. Texts longer than a
// quarter of a block get a block of their own. Thread-compatible; the texts
// it makes are ordinary SharedTexts.
class SharedTextArena {
 public:
  explicit SharedTextArena(size_t block_bytes = 16384) : block_bytes_(block_bytes) {}
  ~SharedTextArena() {
    if (block_ != nullptr) SharedText::Release(block_);
  }
  SharedTextArena(const SharedTextArena&) = delete;
  SharedTextArena& operator=(const SharedTextArena&) = delete;

  SharedText Make(std::string_view text) {
    if (text.empty()) return SharedText();
    // Reps stay 8-byte aligned: each takes its header, bytes and NUL, rounded up.
    const size_t need = (sizeof(SharedText::Rep) + text.size() + 1 + 7) & ~size_t{7};
    if (4 * need > block_bytes_) return SharedText(text);
    if (block_ == nullptr || static_cast<size_t>(end_ - next_) < need) {
      if (block_ != nullptr) SharedText::Release(block_);
      block_ = SharedText::NewBlock(block_bytes_);
      next_ = reinterpret_cast<char*>(block_) + sizeof(SharedText::Block);
      end_ = reinterpret_cast<char*>(block_) + block_bytes_;
    }
    SharedText::Rep* rep = SharedText::Place(next_, block_, text);
    next_ += need;
    block_->refs.fetch_add(1, std::memory_order_relaxed);
    return SharedText(rep, SharedText::Adopt{});
  }

 private:
  size_t block_bytes_;
  SharedText::Block* block_ = nullptr;  // the arena holds one reference
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace ow

template <>
struct std::hash<ow::SharedText> {
  size_t operator()(const ow::SharedText& t) const noexcept {
    return std::hash<std::string_view>()(t.view());
  }
};
