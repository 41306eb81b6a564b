// SpaceTreeStorage: a tree's TreeStorage inside its space's SpaceStorage.
//
// The tree's changes are kept in memory (reads never touch the disk) and
// written through: AddAll stores the new changes and heads in one SQLite
// transaction first, and only then changes the copy in memory, so a failed
// commit leaves both as they were and a returned AddAll is on disk.
//
// Not synchronised, like every TreeStorage: the tree's lock covers it.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "objecttree/memory_storage.h"
#include "objecttree/raw_change.h"
#include "objecttree/tree_storage.h"
#include "p2p/space/space_storage.h"

namespace ow::p2p::space {

class SpaceTreeStorage final : public objecttree::TreeStorage {
 public:
  // A new tree holding only `root` (stored at once).
  static Result<std::shared_ptr<SpaceTreeStorage>> Create(std::shared_ptr<SpaceStorage> space,
                                                          const objecttree::RawChangeWithId& root);
  // A stored tree; fails "tree is not stored" when the space has no such tree.
  static Result<std::shared_ptr<SpaceTreeStorage>> Load(std::shared_ptr<SpaceStorage> space,
                                                        const std::string& tree_id);

  std::string Id() const override { return mem_.Id(); }
  Result<objecttree::StoredChange> Root() const override { return mem_.Root(); }
  std::string CommonSnapshot() const override { return mem_.CommonSnapshot(); }
  Result<objecttree::StoredChange> Get(std::string_view id) const override { return mem_.Get(id); }
  bool Has(std::string_view id) const override { return mem_.Has(id); }
  std::vector<std::string> Heads() const override { return mem_.Heads(); }
  Result<void> GetAfterOrder(std::string_view order,
                             const objecttree::StoredChangeVisitor& visit) const override {
    return mem_.GetAfterOrder(order, visit);
  }
  Result<void> VisitBySeq(const objecttree::StoredChangeVisitor& visit) const override {
    return mem_.VisitBySeq(visit);
  }
  Result<void> AddAll(std::vector<objecttree::StoredChange> changes, std::vector<std::string> heads,
                      std::string snapshot) override;
  // Deleting a tree's history is not offered.
  Result<void> Delete() override;
  Result<void> Close() override { return Ok(); }

 private:
  SpaceTreeStorage() = default;
  std::shared_ptr<SpaceStorage> space_;
  objecttree::MemoryStorage mem_;
};

}  // namespace ow::p2p::space
