/*
 * Hashes identifiers and keeps a linear-probing index from record id to slot in a sorted list.
 * Build fills the table afresh, Insert shifts the kept slots after records were added, and Find
 * confirms a hash match against the list itself. Callers must pass the list the index currently
 * describes.
 */
#include "synccore/id_tables.h"

#include <algorithm>
#include <cstring>

namespace ow::synccore::internal {

uint64_t HashId(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  // The length goes into the seed because the tail below is padded with zeros: "a" and "a\0" load
  // the same word.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xbf58476d1ce4e5b9ULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94d049bb133111ebULL;
    h ^= h >> 29;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h == 0 ? 1 : h;
}

void SlotIndex::Build(const std::vector<Record>& records) {
  // At most three quarters full, so probes always reach a free entry: 12 records fit in 16, 13
  // take 32.
  size_t capacity = 16;
  while (3 * capacity < 4 * records.size()) capacity *= 2;
  entries_.assign(capacity, Entry{});
  const size_t mask = capacity - 1;
  for (size_t slot = 0; slot < records.size(); ++slot) {
    const uint64_t hash = HashId(records[slot].id);
    size_t i = hash & mask;
    while (entries_[i].hash != 0) i = (i + 1) & mask;
    entries_[i] = {hash, static_cast<uint32_t>(slot)};
  }
}

void SlotIndex::Insert(const std::vector<Record>& records, const std::vector<uint32_t>& at) {
  if (at.empty()) return;
  if (entries_.empty() || 3 * entries_.size() < 4 * records.size()) {
    Build(records);
    return;
  }
  const uint32_t first = at.front();
  for (Entry& e : entries_) {
    if (e.hash == 0 || e.slot < first) continue;
    // Adds the number of new records placed at or before the old slot: with at = {1, 1}, slot 0
    // stays and slot 1 becomes 3.
    e.slot += static_cast<uint32_t>(std::upper_bound(at.begin(), at.end(), e.slot) - at.begin());
  }
  const size_t mask = entries_.size() - 1;
  for (size_t j = 0; j < at.size(); ++j) {
    const uint32_t slot = at[j] + static_cast<uint32_t>(j);
    const uint64_t hash = HashId(records[slot].id);
    size_t i = hash & mask;
    while (entries_[i].hash != 0) i = (i + 1) & mask;
    entries_[i] = {hash, slot};
  }
}

ptrdiff_t SlotIndex::Find(std::string_view id, const std::vector<Record>& records) const {
  return entries_.empty() ? -1 : Find(id, HashId(id), records);
}

ptrdiff_t SlotIndex::Find(std::string_view id, uint64_t hash,
                          const std::vector<Record>& records) const {
  if (entries_.empty()) return -1;
  const size_t mask = entries_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& e = entries_[i];
    if (e.hash == 0) return -1;
    if (e.hash == hash && e.slot < records.size() && records[e.slot].id == id) return e.slot;
  }
}

}  // namespace ow::synccore::internal
