// Flat open-addressing tables keyed by identifiers, for the projection cache's
// indexes: accepted operations by id, record kinds, field names, and where
// each record of a sorted list stands. Keys are hashed once by the caller
// (HashId) and never erased; a table only grows until it is cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/prefetch.h"
#include "synccore/model.h"

namespace ow::synccore::internal {

// A 64-bit hash of an identifier (the bytes of a string; identifiers are
// random or name-based texts of 16 to 128 bytes). Never 0: the tables below
// mark empty slots with 0.
uint64_t HashId(std::string_view s);

// The slots of the cache's open-addressing tables: entries with a `hash`
// member (an unsigned integer; 0 marks a free slot), linear probing over a
// power-of-two capacity at most three quarters full. The hash is kept in each
// entry, so that a probe looks at a key only when the hashes agree and
// growing never hashes again. No erase: the cache's indexes only grow until
// they are cleared.
template <typename Entry>
class ProbedSlots {
 public:
  using Hash = decltype(Entry::hash);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    entries_.clear();
    size_ = 0;
  }
  // Room for `n` entries without growing.
  void reserve(size_t n) {
    size_t want = 16;
    while (3 * want < 4 * n) want *= 2;
    if (want > entries_.size()) Rehash(want);
  }
  // The entry with `hash` for which match(entry) holds, or nullptr.
  template <typename Match>
  const Entry* Find(Hash hash, Match match) const {
    if (entries_.empty()) return nullptr;
    const size_t mask = entries_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry& e = entries_[i];
      if (e.hash == 0) return nullptr;
      if (e.hash == hash && match(e)) return &e;
    }
  }
  // The matching entry (second false), or a free one given `hash` for the
  // caller to fill in (second true). The pointer stays valid until the next
  // claim.
  template <typename Match>
  std::pair<Entry*, bool> Claim(Hash hash, Match match) {
    if (4 * (size_ + 1) > 3 * entries_.size()) {
      Rehash(entries_.empty() ? 16 : 2 * entries_.size());
    }
    const size_t mask = entries_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Entry& e = entries_[i];
      if (e.hash == 0) {
        e.hash = hash;
        ++size_;
        return {&e, true};
      }
      if (e.hash == hash && match(e)) return {&e, false};
    }
  }
  // Starts loading the slot where a probe for `hash` begins, for a loop that
  // knows its next keys before it looks them up.
  void Prefetch(Hash hash) const {
    if (!entries_.empty()) PrefetchLine(entries_.data() + (hash & (entries_.size() - 1)));
  }
  template <typename F>
  void ForEach(F f) const {
    for (const Entry& e : entries_) {
      if (e.hash != 0) f(e);
    }
  }

 private:
  void Rehash(size_t capacity) {
    std::vector<Entry> old = std::exchange(entries_, std::vector<Entry>(capacity));
    const size_t mask = capacity - 1;
    for (Entry& e : old) {
      if (e.hash == 0) continue;
      size_t i = e.hash & mask;
      while (entries_[i].hash != 0) i = (i + 1) & mask;
      entries_[i] = std::move(e);
    }
  }

  std::vector<Entry> entries_;
  size_t size_ = 0;
};

// A hash table of keys and values over ProbedSlots. Keys are not owned:
// string views must outlive the table. Callers pass the hash, so an
// identifier looked up in several tables is hashed once.
template <typename K, typename V>
class FlatTable {
 public:
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void clear() { slots_.clear(); }
  // Room for `n` keys without growing.
  void reserve(size_t n) { slots_.reserve(n); }
  V* Find(const K& key, uint64_t hash) {
    return const_cast<V*>(std::as_const(*this).Find(key, hash));
  }
  const V* Find(const K& key, uint64_t hash) const {
    const Entry* e = slots_.Find(hash, [&](const Entry& x) { return x.key == key; });
    return e == nullptr ? nullptr : &e->value;
  }
  void Prefetch(uint64_t hash) const { slots_.Prefetch(hash); }
  // The value of `key`, inserted as `value` when absent; second is true when
  // it was inserted. The pointer stays valid until the next insertion.
  std::pair<V*, bool> TryEmplace(const K& key, uint64_t hash, V value) {
    auto [e, fresh] = slots_.Claim(hash, [&](const Entry& x) { return x.key == key; });
    if (fresh) {
      e->key = key;
      e->value = std::move(value);
    }
    return {&e->value, fresh};
  }
  // Calls f(key, hash, value) for every entry, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    slots_.ForEach([&](const Entry& e) { f(e.key, e.hash, e.value); });
  }

 private:
  struct Entry {
    uint64_t hash = 0;
    K key{};
    V value{};
  };
  ProbedSlots<Entry> slots_;
};

// The 32 bits of a hash that tables keeping 32 bits an entry store; never 0,
// which marks a free slot.
inline uint32_t NarrowHash(uint64_t hash) {
  const auto h = static_cast<uint32_t>(hash);
  return h == 0 ? 1 : h;
}

// Positions in a list the caller keeps, by the hash of the key at each
// position, 8 bytes an entry: the key is read from the list (`key_at(i)`)
// instead of being kept beside it. For a fold's own indexes, which hold as
// many entries as the fold has operations.
class PositionTable {
 public:
  bool empty() const { return slots_.empty(); }
  void reserve(size_t n) { slots_.reserve(n); }
  void Prefetch(uint64_t hash) const { slots_.Prefetch(NarrowHash(hash)); }
  // The position whose key is `key`, or nullptr.
  template <typename KeyAt>
  const uint32_t* Find(uint64_t hash, std::string_view key, KeyAt key_at) const {
    const Entry* e =
        slots_.Find(NarrowHash(hash), [&](const Entry& x) { return key_at(x.at) == key; });
    return e == nullptr ? nullptr : &e->at;
  }
  // Adds position `at` of `key` unless the key has one already.
  template <typename KeyAt>
  void Insert(uint64_t hash, std::string_view key, uint32_t at, KeyAt key_at) {
    auto [e, fresh] =
        slots_.Claim(NarrowHash(hash), [&](const Entry& x) { return key_at(x.at) == key; });
    if (fresh) e->at = at;
  }

 private:
  struct Entry {
    uint32_t hash = 0;  // 0: free
    uint32_t at = 0;
  };
  ProbedSlots<Entry> slots_;
};

// An accepted operation with its author and signing account (indexes into
// the cache's interned names); `op` is nullptr for none.
struct OperationEntry {
  const Operation* op = nullptr;
  uint32_t author = 0;
  uint32_t account = 0;
};

// Accepted operations by identifier, 16 bytes an entry (the table holds every
// operation of a workspace): the identifier is read from the operation
// instead of being kept beside it, the hash is kept in 32 bits, and the
// author and account are one index into the few pairs that sign operations.
// A probe reads the operation only when the kept hashes agree.
class OperationTable {
 public:
  size_t size() const { return slots_.size(); }
  void clear() {
    slots_.clear();
    signers_.clear();
  }
  void reserve(size_t n) { slots_.reserve(n); }
  OperationEntry Find(std::string_view id, uint64_t hash) const {
    const Entry* e = slots_.Find(NarrowHash(hash), [&](const Entry& x) { return x.op->id == id; });
    if (e == nullptr) return {};
    return {e->op, signers_[e->signer].first, signers_[e->signer].second};
  }
  void Prefetch(uint64_t hash) const { slots_.Prefetch(NarrowHash(hash)); }
  // Calls f(entry) for every operation, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    slots_.ForEach([&](const Entry& e) {
      f(OperationEntry{e.op, signers_[e.signer].first, signers_[e.signer].second});
    });
  }
  // Adds `value` under its operation's identifier unless one is there.
  void Insert(uint64_t hash, const OperationEntry& value) {
    const std::string_view id = value.op->id;
    auto [e, fresh] =
        slots_.Claim(NarrowHash(hash), [&](const Entry& x) { return x.op->id == id; });
    if (!fresh) return;
    e->op = value.op;
    e->signer = SignerIndex(value.author, value.account);
  }

 private:
  struct Entry {
    const Operation* op = nullptr;
    uint32_t hash = 0;
    uint32_t signer = 0;  // index into signers_
  };
  uint32_t SignerIndex(uint32_t author, uint32_t account) {
    const std::pair<uint32_t, uint32_t> who{author, account};
    // Operations arrive in runs of one signer.
    if (last_ < signers_.size() && signers_[last_] == who) return last_;
    for (size_t i = 0; i < signers_.size(); ++i) {
      if (signers_[i] == who) return last_ = static_cast<uint32_t>(i);
    }
    signers_.push_back(who);
    return last_ = static_cast<uint32_t>(signers_.size() - 1);
  }

  ProbedSlots<Entry> slots_;
  std::vector<std::pair<uint32_t, uint32_t>> signers_;  // author, account
  uint32_t last_ = 0;
};

// Identifier -> V, keyed by views into storage the owner keeps alive.
template <typename V>
using IdTable = FlatTable<std::string_view, V>;

// Where each record of a sorted record list stands, by record id. Entries
// hold only the hash and the slot, and a look-up compares the id in the
// list itself, so a copy of the index is valid for a copy of the list.
// Rebuilt whenever records are inserted or removed (slots move).
class SlotIndex {
 public:
  void Clear() { entries_.clear(); }
  void Build(const std::vector<Record>& records);
  // Follows an insertion into the list: `at` (ascending) are the slots in
  // the list before it where the new records went, the j-th new record now
  // being at at[j] + j. The kept entries are shifted in one pass, without
  // hashing any id again; only the new ids are hashed. Rebuilds when the
  // table would be too full.
  void Insert(const std::vector<Record>& records, const std::vector<uint32_t>& at);
  // The slot of `id` in `records` (the list the index was built from), or -1.
  ptrdiff_t Find(std::string_view id, const std::vector<Record>& records) const;
  // The same with the id's HashId already taken.
  ptrdiff_t Find(std::string_view id, uint64_t hash, const std::vector<Record>& records) const;

 private:
  struct Entry {
    uint64_t hash = 0;  // 0: free
    uint32_t slot = 0;
  };
  std::vector<Entry> entries_;
};

// How many operations ahead a loop over new operations asks for the table
// slots it will probe: enough to keep several loads from memory in flight.
inline constexpr size_t kLookAhead = 8;

}  // namespace ow::synccore::internal
