// MemoryStorage: a TreeStorage held in memory, with a JSON form.
//
// JSON (canonical writer, members in this order):
//   {"rootId": text, "heads": [ids], "snapshot": text,
//    "changes": {id: stored change} or null, "seq": unsigned}
// A stored change is {"RawChange": base64, "PrevIds": [ids] or null, "Id",
// "SnapshotCounter", "SnapshotId", "OrderId", "ChangeSize", "TreeId", "AddSeq"}.
// Not synchronised (see TreeStorage). Copy() is deep; copies share nothing.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/raw_change.h"
#include "objecttree/tree_storage.h"

namespace ow::objecttree {

class MemoryStorage final : public TreeStorage {
 public:
  std::string root_id;
  std::vector<std::string> head_ids;
  std::string snapshot;
  std::map<std::string, StoredChange> changes;
  uint64_t seq = 0;  // the last add sequence given out

  MemoryStorage() = default;
  MemoryStorage(const MemoryStorage&) = default;
  MemoryStorage& operator=(const MemoryStorage&) = default;

  // A storage holding only `root` (not verified here): root id, snapshot and
  // single head are its id, seq 0, order id OrderIds().First().
  static MemoryStorage ForRoot(const RawChangeWithId& root);
  std::unique_ptr<MemoryStorage> Copy() const { return std::make_unique<MemoryStorage>(*this); }

  // JSON text; without changes "changes" is null.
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
  // Never fails.
  Result<void> AddAll(std::vector<StoredChange> changes, std::vector<std::string> heads,
                      std::string snapshot) override;
  // Always fails "history deletion is disabled".
  Result<void> Delete() override;
  Result<void> Close() override { return Ok(); }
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
