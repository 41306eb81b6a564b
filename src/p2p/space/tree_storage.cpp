/*
 * Builds a tree's in-memory copy from a root or from what the space has stored, and then extends
 * both together. Create and Load fill mem_; AddAll numbers the changes itself, because the space
 * is written before mem_ gets to assign anything.
 */
#include "p2p/space/tree_storage.h"

#include <map>

#include "objecttree/errors.h"

namespace ow::p2p::space {

Result<std::shared_ptr<SpaceTreeStorage>> SpaceTreeStorage::Create(
    std::shared_ptr<SpaceStorage> space, const objecttree::RawChangeWithId& root) {
  std::shared_ptr<SpaceTreeStorage> s(new SpaceTreeStorage());
  s->space_ = std::move(space);
  s->mem_ = objecttree::MemoryStorage::ForRoot(root);
  std::vector<objecttree::StoredChange> changes;
  for (const auto& [id, c] : s->mem_.changes) changes.push_back(c);
  OW_RETURN_IF_ERROR(
      s->space_->AddTreeChanges(root.id, changes, {s->mem_.head_ids, s->mem_.snapshot}));
  return s;
}

Result<std::shared_ptr<SpaceTreeStorage>> SpaceTreeStorage::Load(
    std::shared_ptr<SpaceStorage> space, const std::string& tree_id) {
  OW_ASSIGN_OR_RETURN(auto heads, space->GetTreeHeads(tree_id));
  if (!heads) return Error::Plain("tree is not stored");
  OW_ASSIGN_OR_RETURN(auto changes, space->TreeChanges(tree_id));
  std::shared_ptr<SpaceTreeStorage> s(new SpaceTreeStorage());
  s->space_ = std::move(space);
  s->mem_.root_id = tree_id;
  s->mem_.head_ids = heads->heads;
  s->mem_.snapshot = heads->snapshot;
  for (auto& c : changes) {
    // Numbering resumes from the highest stored sequence: after loading 1, 2 and 5, the next new
    // change gets 6.
    s->mem_.seq = std::max(s->mem_.seq, c.add_seq);
    std::string id = c.id;
    s->mem_.changes.emplace(std::move(id), std::move(c));
  }
  return s;
}

Result<void> SpaceTreeStorage::AddAll(std::vector<objecttree::StoredChange> changes,
                                      std::vector<std::string> heads, std::string snapshot) {
  // The same add sequences MemoryStorage::AddAll gives: kept for stored
  // changes, the next ones in call order for new ones.
  uint64_t seq = mem_.seq;
  // Covers an id that occurs twice in one batch. With mem_.seq at 7 and A stored as 3, the batch
  // A, B, B, C gets 3, 8, 8, 9.
  std::map<std::string, uint64_t> given;
  for (auto& c : changes) {
    auto it = mem_.changes.find(c.id);
    if (it != mem_.changes.end()) {
      c.add_seq = it->second.add_seq;
    } else if (auto g = given.find(c.id); g != given.end()) {
      c.add_seq = g->second;
    } else {
      c.add_seq = ++seq;
      given.emplace(c.id, c.add_seq);
    }
  }
  // seq is a local count, so when this write fails mem_.seq is untouched and the next batch starts
  // from the same number.
  OW_RETURN_IF_ERROR(space_->AddTreeChanges(mem_.root_id, changes, {heads, snapshot}));
  return mem_.AddAll(std::move(changes), std::move(heads), std::move(snapshot));
}

Result<void> SpaceTreeStorage::Delete() {
  return Error::Plain(objecttree::errors::kDeletionDisabled);
}

}  // namespace ow::p2p::space
