/*
 * Keeps a tree's changes in a map by id, beside its heads, snapshot and a counter that numbers
 * additions, and converts them to and from JSON. AddAll hands out the numbers, and an index sorted
 * by them serves ChangesAfter, VisitBySeq and Release. Release drops bytes that a source can
 * supply again; Find, Get and the visitors fetch them back through WithBytes. The index holds
 * pointers into the map, so it belongs to one object and is never copied.
 */
#include "objecttree/memory_storage.h"

#include <algorithm>

#include "objecttree/errors.h"
#include "objecttree/lexid.h"

namespace ow::objecttree {
namespace {

// The storage's form without its changes: "changes" is null.
struct StorageFields {
  std::string root_id;
  std::vector<std::string> head_ids;
  std::string snapshot;
  std::optional<std::map<std::string, StoredChange>> changes;
  uint64_t seq = 0;
};

}  // namespace
}  // namespace ow::objecttree

template <>
struct ow::json::Binding<ow::objecttree::StorageFields> {
  using T = ow::objecttree::StorageFields;
  static constexpr auto fields = std::make_tuple(
      Member("rootId", &T::root_id), Member("heads", &T::head_ids),
      Member("snapshot", &T::snapshot), Member("changes", &T::changes), Member("seq", &T::seq));
};

namespace ow::objecttree {

// The index is left out because its pointers lead into the other object's map. source_ has to come
// along: released changes are copied without their bytes and can only be read through it.
MemoryStorage::MemoryStorage(const MemoryStorage& other)
    : root_id(other.root_id),
      head_ids(other.head_ids),
      snapshot(other.snapshot),
      changes(other.changes),
      seq(other.seq),
      source_(other.source_),
      released_through_(other.released_through_) {}

MemoryStorage& MemoryStorage::operator=(const MemoryStorage& other) {
  if (this != &other) {
    root_id = other.root_id;
    head_ids = other.head_ids;
    snapshot = other.snapshot;
    changes = other.changes;
    seq = other.seq;
    source_ = other.source_;
    released_through_ = other.released_through_;
    // Assigning `changes` may destroy or reuse the entries that the old pointers lead to.
    ResetSeqIndex();
  }
  return *this;
}

namespace {
// The id breaks ties between equal add_seq values, which keeps the order fixed.
bool BySeq(const StoredChange* a, const StoredChange* b) {
  return a->add_seq != b->add_seq ? a->add_seq < b->add_seq : a->id < b->id;
}
}  // namespace

void MemoryStorage::ResetSeqIndex() const {
  by_seq_.clear();
  // Otherwise this holds the map's size when the index was built; no map reaches SIZE_MAX, so it
  // marks the index as absent.
  by_seq_for_size_ = SIZE_MAX;
}

// Sorts again only when the index is out of date. The reference leads to by_seq_ itself, so a
// later AddAll can change it under the caller.
const std::vector<const StoredChange*>& MemoryStorage::SeqIndex() const {
  if (!SeqIndexCurrent()) {
    by_seq_.clear();
    by_seq_.reserve(changes.size());
    for (const auto& [id, c] : changes) by_seq_.push_back(&c);
    std::sort(by_seq_.begin(), by_seq_.end(), BySeq);
    by_seq_for_size_ = changes.size();
  }
  return by_seq_;
}

std::vector<const StoredChange*> MemoryStorage::ChangesAfter(uint64_t after) const {
  SeqIndex();
  // The binary search relies on the order by add_seq. With 1, 2, 4 and `after` 2, only the change
  // numbered 4 is returned.
  auto first = std::partition_point(by_seq_.begin(), by_seq_.end(),
                                    [&](const StoredChange* c) { return c->add_seq <= after; });
  return {first, by_seq_.end()};
}

// The root is its own snapshot, its own tree and the only head. It takes the first order id, and
// seq is not advanced for it.
MemoryStorage MemoryStorage::ForRoot(const RawChangeWithId& root) {
  MemoryStorage s;
  s.root_id = root.id;
  s.snapshot = root.id;
  s.head_ids = {root.id};
  StoredChange c;
  c.raw_change = root.raw_change;
  c.id = root.id;
  c.snapshot_id = root.id;
  c.order_id = OrderIds().First();
  c.change_size = static_cast<int64_t>(root.raw_change.size());
  c.tree_id = root.id;
  s.changes.emplace(root.id, std::move(c));
  return s;
}

std::string MemoryStorage::ToJSON(bool with_changes) const {
  if (with_changes) return json::Encode(*this);
  StorageFields f{root_id, head_ids, snapshot, std::nullopt, seq};
  return json::Encode(f);
}

Result<MemoryStorage> MemoryStorage::FromJSON(std::string_view text) {
  return json::Decode<MemoryStorage>(text);
}

namespace {
// A change that really is empty has change_size 0 and does not count as released, so nothing is
// fetched for it.
bool Released(const StoredChange& c) { return c.raw_change.empty() && c.change_size > 0; }
}  // namespace

bool MemoryStorage::Resident() const {
  return std::none_of(changes.begin(), changes.end(),
                      [](const auto& entry) { return Released(entry.second); });
}

size_t MemoryStorage::Release(std::shared_ptr<const RawChangeSource> source, uint64_t up_to) {
  if (!source) return 0;
  source_ = std::move(source);
  size_t released = 0;
  // Starting behind released_through_ spares repeated calls the changes already passed. With
  // changes 1 to 5 and `up_to` 3, this call passes 1 to 3 and the next begins at 4.
  for (const StoredChange* seen : ChangesAfter(released_through_)) {
    if (seen->add_seq > up_to) break;
    auto it = changes.find(seen->id);
    StoredChange& c = it->second;
    released_through_ = c.add_seq;
    // The root keeps its bytes. The mark has already moved, so skipped changes are not looked at
    // again.
    if (c.id == root_id || c.raw_change.empty()) continue;
    // clear() would keep the capacity; swapping with an empty vector gives the memory back.
    std::vector<uint8_t>().swap(c.raw_change);
    ++released;
  }
  return released;
}

// The result points to `c` when its bytes are present and to `filled` otherwise, so both must
// outlive its use. `filled` is written only once the bytes have been read and their size matches.
Result<const StoredChange*> MemoryStorage::WithBytes(const StoredChange& c,
                                                     StoredChange* filled) const {
  if (!Released(c)) return &c;
  const std::string missing = std::string(errors::kMissingChangePrefix) + c.id;
  if (!source_) return Error::Plain(missing);
  Result<std::vector<uint8_t>> bytes = source_->Read(c.id);
  if (!bytes.ok()) return Error::Plain(missing, bytes.error());
  if (bytes->size() != static_cast<uint64_t>(c.change_size)) {
    return Error::Plain(missing, Error::Plain("stored bytes differ in size"));
  }
  *filled = c;
  filled->raw_change = std::move(*bytes);
  return filled;
}

Result<const StoredChange*> MemoryStorage::Find(std::string_view id, StoredChange* scratch) const {
  auto it = changes.find(std::string(id));
  if (it == changes.end()) {
    return Error::Plain(std::string(errors::kMissingChangePrefix) + std::string(id));
  }
  return WithBytes(it->second, scratch);
}

Result<StoredChange> MemoryStorage::Get(std::string_view id) const {
  StoredChange filled;
  OW_ASSIGN_OR_RETURN(const StoredChange* c, Find(id, &filled));
  if (c == &filled) return filled;
  return *c;
}

bool MemoryStorage::Has(std::string_view id) const { return changes.count(std::string(id)) > 0; }

Result<void> MemoryStorage::GetAfterOrder(std::string_view order,
                                          const StoredChangeVisitor& visit) const {
  std::vector<const StoredChange*> picked;
  for (const auto& [id, c] : changes) {
    // A change exactly at `order` is included.
    if (c.order_id >= order) picked.push_back(&c);
  }
  std::sort(picked.begin(), picked.end(), [](const StoredChange* a, const StoredChange* b) {
    return a->order_id != b->order_id ? a->order_id < b->order_id : a->id < b->id;
  });
  // One scratch serves the whole loop, so a visitor must not keep the pointer or reference after
  // it returns. Answering false ends the visit with success; an error is passed on.
  StoredChange filled;
  for (const StoredChange* c : picked) {
    OW_ASSIGN_OR_RETURN(const StoredChange* whole, WithBytes(*c, &filled));
    OW_ASSIGN_OR_RETURN(bool go_on, visit(*whole));
    if (!go_on) break;
  }
  return Ok();
}

Result<void> MemoryStorage::VisitBySeq(const StoredChangeVisitor& visit) const {
  // A copy: the visitor may add changes.
  std::vector<const StoredChange*> all = SeqIndex();
  StoredChange filled;
  // Map entries do not move on insertion, so the copied pointers stay valid. Changes added during
  // the visit are not part of this pass.
  for (const StoredChange* c : all) {
    OW_ASSIGN_OR_RETURN(const StoredChange* whole, WithBytes(*c, &filled));
    OW_ASSIGN_OR_RETURN(bool go_on, visit(*whole));
    if (!go_on) break;
  }
  return Ok();
}

Result<void> MemoryStorage::AddAll(std::vector<StoredChange> added, std::vector<std::string> heads,
                                   std::string new_snapshot) {
  // Asked before the loop, because insertions change the map size that the index is tied to.
  bool indexed = SeqIndexCurrent();
  for (auto& c : added) {
    // One search finds the change or the place for it.
    auto it = changes.lower_bound(c.id);
    if (it != changes.end() && it->first == c.id) {
      // A known id keeps its number and is overwritten in place, so its index entry stays right.
      c.add_seq = it->second.add_seq;
      it->second = std::move(c);
    } else {
      c.add_seq = ++seq;
      // Copied out first, since `c` is moved into the map by the same call.
      std::string id = c.id;
      auto placed = changes.emplace_hint(it, std::move(id), std::move(c));
      // A sequence counter set below stored changes would break the order.
      if (indexed && (by_seq_.empty() || by_seq_.back()->add_seq < placed->second.add_seq)) {
        by_seq_.push_back(&placed->second);
      } else {
        indexed = false;
      }
    }
  }
  if (indexed) {
    by_seq_for_size_ = changes.size();
  } else {
    ResetSeqIndex();
  }
  head_ids = std::move(heads);
  snapshot = std::move(new_snapshot);
  return Ok();
}

Result<void> MemoryStorage::Delete() { return Error::Plain(errors::kDeletionDisabled); }

}  // namespace ow::objecttree
