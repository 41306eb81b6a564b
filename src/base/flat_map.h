// FlatMap: a map from text keys to values kept as one vector of pairs sorted
// by key (bytewise), for the many small maps that are read far more often
// than they change: a record's fields are about ten entries, and a tree of
// nodes for each costs a node allocation per entry and a pointer chase per
// step of every walk.
//
// The interface is the part of std::map's that such maps need, with the same
// meaning: find, lower_bound, operator[], try_emplace and emplace insert a
// missing key in order (O(n) moves, so building a large map key by key is
// quadratic: use FromUnsorted or InsertSorted for many keys at once), erase
// removes one entry. Unlike std::map, any insertion or removal moves the
// entries after it: iterators, references and pointers to entries or values
// are invalidated by them, as a vector's are.
//
//   FlatMap<SharedText, int> m = FlatMap<SharedText, int>::FromUnsorted({{"b", 2}, {"a", 1}});
//   m["c"] = 3;
//   for (const auto& [key, value] : m) ...  // a, b, c
//
// Key is a text type convertible to std::string_view (std::string,
// SharedText). Thread-compatible.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ow {

template <typename Key, typename Value>
class FlatMap {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using Entries = std::vector<value_type>;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;
  using size_type = size_t;

  FlatMap() = default;
  // As std::map's: of equal keys, the first one listed is kept.
  FlatMap(std::initializer_list<value_type> init) {
    entries_.reserve(init.size());
    for (const value_type& e : init) try_emplace(std::string_view(e.first), e.second);
  }

  // A map of `entries` in any order; of equal keys, the last one is kept
  // (as assigning them one after the other would). O(n log n).
  static FlatMap FromUnsorted(Entries entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const value_type& a, const value_type& b) {
      return std::string_view(a.first) < std::string_view(b.first);
    });
    // Keep the last of each run of equal keys.
    size_t out = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() &&
          std::string_view(entries[i].first) == std::string_view(entries[i + 1].first)) {
        continue;
      }
      if (out != i) entries[out] = std::move(entries[i]);
      ++out;
    }
    entries.erase(entries.begin() + static_cast<ptrdiff_t>(out), entries.end());
    FlatMap m;
    m.entries_ = std::move(entries);
    return m;
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }
  size_t capacity() const { return entries_.capacity(); }

  iterator lower_bound(std::string_view key) { return begin() + LowerIndex(key); }
  const_iterator lower_bound(std::string_view key) const { return begin() + LowerIndex(key); }

  iterator find(std::string_view key) {
    const size_t i = LowerIndex(key);
    return i < entries_.size() && std::string_view(entries_[i].first) == key ? begin() + i : end();
  }
  const_iterator find(std::string_view key) const {
    const size_t i = LowerIndex(key);
    return i < entries_.size() && std::string_view(entries_[i].first) == key ? begin() + i : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  Value& operator[](std::string_view key) { return try_emplace(key).first->second; }
  // As std::map's: std::out_of_range when the key is absent.
  Value& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: no such key");
    return it->second;
  }
  const Value& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: no such key");
    return it->second;
  }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    const size_t i = LowerIndex(key);
    if (i < entries_.size() && std::string_view(entries_[i].first) == key) {
      return {begin() + i, false};
    }
    auto at = entries_.emplace(begin() + i, std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<Args>(args)...));
    return {at, true};
  }
  std::pair<iterator, bool> emplace(Key key, Value value) {
    const size_t i = LowerIndex(key);
    if (i < entries_.size() && std::string_view(entries_[i].first) == std::string_view(key)) {
      return {begin() + i, false};
    }
    return {entries_.emplace(begin() + i, std::move(key), std::move(value)), true};
  }
  std::pair<iterator, bool> insert(value_type entry) {
    return emplace(std::move(entry.first), std::move(entry.second));
  }

  iterator erase(const_iterator at) { return entries_.erase(at); }
  size_t erase(std::string_view key) {
    auto at = find(key);
    if (at == end()) return 0;
    entries_.erase(at);
    return 1;
  }
  // Removes every entry for which pred(entry) holds, in one pass.
  template <typename Pred>
  size_t EraseIf(Pred pred) {
    return std::erase_if(entries_, pred);
  }

  // Adds `added`, sorted by key, without duplicates and with no key already
  // present, in one merge: O(n + m) moves, whatever the number of keys.
  void InsertSorted(Entries added) {
    if (added.empty()) return;
    assert(std::is_sorted(added.begin(), added.end(), KeyLess));
    const size_t mid = entries_.size();
    entries_.reserve(mid + added.size());
    for (value_type& e : added) entries_.push_back(std::move(e));
    std::inplace_merge(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(mid),
                       entries_.end(), KeyLess);
  }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.entries_ == b.entries_; }

  static bool KeyLess(const value_type& a, const value_type& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  }

 private:
  size_t LowerIndex(std::string_view key) const {
    auto at = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
    return static_cast<size_t>(at - entries_.begin());
  }

  Entries entries_;
};

}  // namespace ow
