// MemoryStorage: a TreeStorage held in memory, with a JSON form.
//
// JSON (canonical writer, members in this order):
//   {"rootId": text, "heads": [ids], "snapshot": text,
//    "changes": {id: stored change} or null, "seq": unsigned}
// A stored change is {"RawChange": base64, "PrevIds": [ids] or null, "Id",
// "SnapshotCounter", "SnapshotId", "OrderId", "ChangeSize", "TreeId", "AddSeq"}.
//
// A storage whose changes are also kept elsewhere (a database) can let go of
// their bytes: Release() empties `raw_change` of the changes up to an add
// sequence, and Get(), GetAfterOrder() and VisitBySeq() read them back from
// the storage's RawChangeSource when asked. Code that reads `changes`
// directly sees released entries with an empty `raw_change` (and their
// `change_size`); the root is never released.
// Not synchronised (see TreeStorage). Copy() is deep apart from the source,
// which copies share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/raw_change.h"
#include "objecttree/tree_storage.h"

namespace ow::objecttree {

// Where a storage reads back the bytes of the changes it released. Called
// with the storage's user's lock held (the tree lock), so an implementation
// takes no lock that is ever held while that one is taken.
class RawChangeSource {
 public:
  virtual ~RawChangeSource() = default;
  // The raw bytes of the stored change `id`.
  virtual Result<std::vector<uint8_t>> Read(std::string_view id) const = 0;
};

class MemoryStorage final : public TreeStorage {
 public:
  std::string root_id;
  std::vector<std::string> head_ids;
  std::string snapshot;
  std::map<std::string, StoredChange> changes;
  uint64_t seq = 0;  // the last add sequence given out

  MemoryStorage() = default;
  // Copies share nothing; the copy builds its own sequence index when asked.
  MemoryStorage(const MemoryStorage& other);
  MemoryStorage& operator=(const MemoryStorage& other);
  MemoryStorage(MemoryStorage&&) = default;
  MemoryStorage& operator=(MemoryStorage&&) = default;

  // A storage holding only `root` (not verified here): root id, snapshot and
  // single head are its id, seq 0, order id OrderIds().First().
  static MemoryStorage ForRoot(const RawChangeWithId& root);
  std::unique_ptr<MemoryStorage> Copy() const { return std::make_unique<MemoryStorage>(*this); }

  // JSON text; without changes "changes" is null. Released changes are
  // written without their bytes: the full form is for storages that hold
  // them all (Resident()).
  std::string ToJSON(bool with_changes = true) const;
  static Result<MemoryStorage> FromJSON(std::string_view text);

  std::string Id() const override { return root_id; }
  Result<StoredChange> Root() const override { return Get(root_id); }
  std::string CommonSnapshot() const override { return snapshot; }
  Result<StoredChange> Get(std::string_view id) const override;
  bool Has(std::string_view id) const override;
  std::vector<std::string> Heads() const override { return head_ids; }
  Result<void> GetAfterOrder(std::string_view order,
                             const StoredChangeVisitor& visit) const override;
  Result<void> VisitBySeq(const StoredChangeVisitor& visit) const override;
  // The changes whose add sequence is above `seq`, in add order (ties by id).
  // Changes added through AddAll extend an index by add sequence, so asking
  // for the few newest changes costs no walk over all of them; the index is
  // rebuilt when `changes` was edited directly and changed its size.
  // Replacing a change in `changes` directly under a different add sequence
  // must be followed by ResetSeqIndex().
  std::vector<const StoredChange*> ChangesAfter(uint64_t seq) const;
  void ResetSeqIndex() const;
  // Never fails.
  Result<void> AddAll(std::vector<StoredChange> changes, std::vector<std::string> heads,
                      std::string snapshot) override;
  // The stored change `id` with its bytes, copied only when they had to be
  // read back: a pointer into `changes`, or to *scratch. Fails like Get().
  Result<const StoredChange*> Find(std::string_view id, StoredChange* scratch) const;
  // Lets go of the bytes of every change whose add sequence is at most
  // `seq`, apart from the root, and reads them from `source` from now on.
  // Returns the number of changes released. Each call looks only at the
  // changes added since the sequence the last call reached.
  size_t Release(std::shared_ptr<const RawChangeSource> source, uint64_t seq);
  // Whether every change holds its bytes.
  bool Resident() const;
  // Always fails "history deletion is disabled".
  Result<void> Delete() override;
  Result<void> Close() override { return Ok(); }

 private:
  // Whether by_seq_ describes `changes` (built for a map of this size).
  bool SeqIndexCurrent() const { return by_seq_for_size_ == changes.size(); }
  const std::vector<const StoredChange*>& SeqIndex() const;
  // `c` itself when it holds its bytes, else a copy filled from the source
  // in *filled. Fails "missing change <id>" with the source's error as cause.
  Result<const StoredChange*> WithBytes(const StoredChange& c, StoredChange* filled) const;

  // Pointers into `changes`, ascending by (add_seq, id). Map nodes never move,
  // so the pointers stay valid while their changes stay in the map.
  mutable std::vector<const StoredChange*> by_seq_;
  mutable size_t by_seq_for_size_ = SIZE_MAX;
  std::shared_ptr<const RawChangeSource> source_;
  uint64_t released_through_ = 0;  // Release() has seen every change up to this sequence
};

}  // namespace ow::objecttree

// The full form, changes included (ToJSON(false) writes "changes": null).
template <>
struct ow::json::Binding<ow::objecttree::MemoryStorage> {
  using T = ow::objecttree::MemoryStorage;
  static constexpr auto fields = std::make_tuple(
      Member("rootId", &T::root_id), Member("heads", &T::head_ids),
      Member("snapshot", &T::snapshot), Member("changes", &T::changes), Member("seq", &T::seq));
};
