/*
 * Keeps a projection of one object tree and serves reads and writes from it under the tree's lock.
 * Reads and Apply() first bring the cache up to date with the tree, then copy, lend, digest or
 * extend it. The tree reports its own changes through Update() and Rebuild(), which refresh the
 * same cache and raise the signal.
 */
#include "synccore/replica.h"

#include <mutex>

#include "synccore/errors.h"

namespace ow::synccore {

Result<std::unique_ptr<Replica>> Replica::Attach(const Config& config,
                                                 std::shared_ptr<objecttree::ObjectTree> tree,
                                                 const objecttree::AccountKeys& keys,
                                                 std::string user, Members members) {
  OW_RETURN_IF_ERROR(config.Validate());
  if (!tree || !keys.sign_key.valid() || user.empty()) return Error::Coded(kInvalidIdentity);
  auto member = members.find(keys.sign_key.GetPublic().Account());
  if (member == members.end() || member->second != user) return Error::Coded(kInvalidIdentity);

  std::unique_ptr<Replica> r(new Replica());
  r->config_ = config;
  r->tree_ = std::move(tree);
  r->keys_ = keys;
  r->user_ = std::move(user);
  r->members_ = std::move(members);
  {
    // The lock's scope ends before r can be destroyed on an error return; the destructor takes the
    // same lock.
    std::lock_guard lock(r->tree_->mutex());
    OW_ASSIGN_OR_RETURN(objecttree::RootInfo root, objecttree::DecodeRoot(r->tree_->Header()));
    if (root.change_type != config.namespace_name) return Error::Coded(kNamespaceMismatch);
    // The first fold comes before registration, so a tree that cannot be projected never gets this
    // listener.
    OW_RETURN_IF_ERROR(r->RefreshLocked());
    r->tree_->ClearDeferredUpdater();
    r->tree_->SetListener(r.get());
  }
  r->changes_.Raise();
  return r;
}

Replica::~Replica() {
  if (!tree_) return;
  // Listener calls are made with this lock held, so one in progress ends before the pointer is
  // withdrawn.
  std::lock_guard lock(tree_->mutex());
  tree_->SetListener(nullptr);
}

Result<const View*> Replica::RefreshLocked() {
  return cache_.Update(config_, members_, *tree_, user_);
}

Result<View> Replica::View() {
  std::lock_guard lock(tree_->mutex());
  OW_ASSIGN_OR_RETURN(const synccore::View* view, RefreshLocked());
  return ProjectionCache::CopyView(*view);
}

Result<void> Replica::WithView(const ViewVisitor& visit) {
  std::lock_guard lock(tree_->mutex());
  OW_ASSIGN_OR_RETURN(const synccore::View* view, RefreshLocked());
  visit(*view, cache_.journal());
  return Ok();
}

Result<std::string> Replica::Digest() {
  std::lock_guard lock(tree_->mutex());
  OW_RETURN_IF_ERROR(RefreshLocked());
  return cache_.Digest();
}

Result<void> Replica::Apply(const Context& ctx, const std::vector<Operation>& operations) {
  OW_RETURN_IF_ERROR(ctx.Err());
  bool wrote = false;
  {
    std::lock_guard lock(tree_->mutex());
    OW_RETURN_IF_ERROR(RefreshLocked());
    OW_ASSIGN_OR_RETURN(std::vector<Operation> accepted,
                        cache_.Prepare(config_, user_, operations));
    if (!accepted.empty()) {
      // Checked again because waiting for the lock and folding may have taken long; this is the
      // last point to cancel before the write.
      OW_RETURN_IF_ERROR(ctx.Err());
      OW_RETURN_IF_ERROR(AppendBatch(config_, *tree_, keys_.sign_key, accepted));
      wrote = true;
    }
  }
  // Raised after the lock is released, so a woken consumer can take it to read the view. A batch
  // with nothing left to write returns Ok without a raise.
  if (wrote) changes_.Raise();
  return Ok();
}

Result<void> Replica::Update(objecttree::ObjectTree& tree) {
  if (tree.Id() != tree_->Id()) return Error::Plain(kWrongReplicaTree);
  // A failed fold goes back to the tree as the error, and no change is signalled.
  OW_RETURN_IF_ERROR(RefreshLocked());
  changes_.Raise();
  return Ok();
}

Result<void> Replica::Rebuild(objecttree::ObjectTree& tree) { return Update(tree); }

Result<void> Replica::VerifyLegacy(Engine& engine) {
  // Both sides are folded from scratch and compared where they lie: a copy of
  // every operation into an ordered map, twice, cost more than the folds.
  OW_ASSIGN_OR_RETURN(ProjectionCache legacy, engine.FoldOperations());
  ProjectionCache mine;
  {
    std::lock_guard lock(tree_->mutex());
    OW_ASSIGN_OR_RETURN(mine, FoldTreeOperations(config_, members_, *tree_, user_));
  }
  bool complete = true;
  // The check goes one way: operations only the replica has do not matter. After the first
  // mismatch the remaining ones are skipped.
  legacy.ForEachOperation([&](const Operation& op, std::string_view author) {
    if (!complete) return;
    const Operation* found = mine.FindOperation(op.id);
    complete = found != nullptr && SameOperation(*found, op) && mine.AuthorOf(op.id) == author;
  });
  if (!complete) return Error::Coded(kSyncIncomplete);
  return Ok();
}

}  // namespace ow::synccore
