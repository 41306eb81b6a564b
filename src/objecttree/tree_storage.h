// TreeStorage: where a tree keeps its changes.
//
// A stored change holds the raw bytes and what the tree needs without decoding
// them: previous ids, snapshot counter and id, order id (LexIdGenerator), size,
// tree id and the add sequence the storage gave it (the root has 0). A storage
// is not synchronised: the tree calls it under the tree lock, and other callers
// must serialise their own use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/bind.h"

namespace ow::objecttree {

struct StoredChange {
  std::vector<uint8_t> raw_change;
  std::optional<std::vector<std::string>> prev_ids;  // absent for the root
  std::string id;
  int64_t snapshot_counter = 0;
  std::string snapshot_id;
  std::string order_id;
  int64_t change_size = 0;  // bytes of raw_change
  std::string tree_id;
  uint64_t add_seq = 0;
};

}  // namespace ow::objecttree

// JSON: {"RawChange": base64, "PrevIds": [ids] or null, "Id", "SnapshotCounter",
// "SnapshotId", "OrderId", "ChangeSize", "TreeId", "AddSeq"}.
template <>
struct ow::json::Binding<ow::objecttree::StoredChange> {
  using T = ow::objecttree::StoredChange;
  static constexpr auto fields = std::make_tuple(
      Member("RawChange", &T::raw_change), Member("PrevIds", &T::prev_ids), Member("Id", &T::id),
      Member("SnapshotCounter", &T::snapshot_counter), Member("SnapshotId", &T::snapshot_id),
      Member("OrderId", &T::order_id), Member("ChangeSize", &T::change_size),
      Member("TreeId", &T::tree_id), Member("AddSeq", &T::add_seq));
};

namespace ow::objecttree {

// Returns true to go on, false to stop; an error stops and is returned.
using StoredChangeVisitor = std::function<Result<bool>(const StoredChange&)>;

class TreeStorage {
 public:
  virtual ~TreeStorage() = default;

  // The root change's id.
  virtual std::string Id() const = 0;
  virtual Result<StoredChange> Root() const = 0;
  virtual std::string CommonSnapshot() const = 0;
  // Fails "missing change <id>".
  virtual Result<StoredChange> Get(std::string_view id) const = 0;
  virtual bool Has(std::string_view id) const = 0;
  virtual std::vector<std::string> Heads() const = 0;
  // Every change whose order id is at least `order` (bytewise), ascending by
  // order id, until the visitor stops or fails.
  virtual Result<void> GetAfterOrder(std::string_view order,
                                     const StoredChangeVisitor& visit) const = 0;
  // Every change ascending by add sequence, until the visitor stops or fails.
  virtual Result<void> VisitBySeq(const StoredChangeVisitor& visit) const = 0;
  // Stores the changes (keeping the add sequence of ones already stored,
  // giving new ones the next sequence), then sets heads and common snapshot.
  virtual Result<void> AddAll(std::vector<StoredChange> changes, std::vector<std::string> heads,
                              std::string snapshot) = 0;
  virtual Result<void> Delete() = 0;
  virtual Result<void> Close() = 0;
};

}  // namespace ow::objecttree
