// Replica: the private-network counterpart of the change engine.
//
// It projects and writes the same operations with the same rules as the
// engine, over a tree that the network keeps in sync with its peers instead
// of over a storage fed by HTTP. The private workspace connection attaches
// one to the workspace tree; the replica registers itself as the tree's
// listener and raises Changes() whenever its content may have changed (a
// capacity-one signal: a burst of changes leaves one waiting raise, and the
// consumer reads the view afresh).
//
// Thread-safety: Attach, View, Apply and VerifyLegacy take the tree's lock;
// Update and Rebuild are the tree's listener calls, made with that lock held,
// and take none. The replica must outlive its registration on the tree.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "objecttree/account_keys.h"
#include "objecttree/object_tree.h"
#include "synccore/config.h"
#include "synccore/engine.h"
#include "synccore/model.h"
#include "synccore/projection_cache.h"

namespace ow::synccore {

inline constexpr char kWrongReplicaTree[] = "wrong replica tree";

class Replica final : public objecttree::TreeListener {
 public:
  // Attaches a replica to `tree`. Fails with the config's error; "invalid_identity"
  // without a tree, a signing key or a user, or when the signing key's account
  // is not `user` in `members`; "namespace_mismatch" for a root of another
  // change type; the fold's errors.
  static Result<std::unique_ptr<Replica>> Attach(const Config& config,
                                                 std::shared_ptr<objecttree::ObjectTree> tree,
                                                 const objecttree::AccountKeys& keys,
                                                 std::string user, Members members);
  ~Replica() override;

  // A copy of the projected view.
  Result<synccore::View> View();
  // Lends the projected view and its change journal to `visit`, under the
  // tree lock (so `visit` must not call back into the replica or the tree).
  using ViewVisitor = std::function<void(const synccore::View&, const ChangeJournal&)>;
  Result<void> WithView(const ViewVisitor& visit);
  // RecordsDigest of the projected records, kept between calls: a call after
  // a change hashes only from the first changed record on.
  Result<std::string> Digest();
  // Writes a local batch as one change, as the engine does; raises Changes()
  // when at least one operation was new.
  Result<void> Apply(const Context& ctx, const std::vector<Operation>& operations);
  // Fails "sync_incomplete" unless every operation of `engine` is in this
  // replica, identical and by the same author.
  Result<void> VerifyLegacy(Engine& engine);
  Signal& Changes() { return changes_; }

  // objecttree::TreeListener. Fail "wrong replica tree" for another tree.
  Result<void> Update(objecttree::ObjectTree& tree) override;
  Result<void> Rebuild(objecttree::ObjectTree& tree) override;

 private:
  Replica() = default;
  // REQUIRES: the tree lock is held.
  Result<const synccore::View*> RefreshLocked();

  Config config_;
  std::shared_ptr<objecttree::ObjectTree> tree_;
  objecttree::AccountKeys keys_;
  std::string user_;
  Members members_;
  ProjectionCache cache_;  // GUARDED_BY(tree_->mutex())
  Signal changes_;
};

}  // namespace ow::synccore
