// ObjectTree: a workspace's tree of signed, encrypted changes over a
// TreeStorage and an AclList.
//
// Locking rule: the tree does no locking of its own. Every caller that reads
// or changes a tree holds its exclusive lock for the whole operation
// (Lock()/Unlock(), or std::lock_guard on mutex()); every engine and replica
// operation holds it while it reads or changes the tree. Listener calls run
// inside AddRawChanges and Rebuild, that is under the caller's lock, so a
// listener must not take the lock again.
//
// Order: iteration is a deterministic causal order: parents before children,
// and among changes that are ready at the same time the smaller change id
// (bytewise) first. Two trees holding the same changes iterate identically,
// whatever order the changes arrived in. Models produced by a decoder are
// cached per change, so iterating again does not decode twice.
//
// Heads are the changes no other stored change names as a parent, sorted by id.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/raw_change.h"
#include "objecttree/tree_storage.h"

namespace ow::objecttree {

class ObjectTree;

// Told of changes that reached the tree from outside (Update) and of a
// re-read of the storage (Rebuild). Runs under the tree lock.
class TreeListener {
 public:
  virtual ~TreeListener() = default;
  virtual Result<void> Update(ObjectTree& tree) = 0;
  virtual Result<void> Rebuild(ObjectTree& tree) = 0;
};

// Receives the notification that would otherwise go to the listener at once,
// to run it later (e.g. on another thread, which then takes the tree lock).
using DeferredUpdater = std::function<void(std::function<void()> notify)>;

// Turns decrypted change data into a model; the result is kept with the change.
using ChangeDecoder = std::function<Result<std::any>(std::span<const uint8_t> data)>;
// Returns true to go on, false to stop; an error stops and is returned.
using ChangeVisitor = std::function<Result<bool>(const Change& change)>;

struct AddResult {
  std::vector<std::string> old_heads;
  std::vector<std::string> heads;
  std::vector<std::string> added;  // ids of the changes stored by this call, in order
};

// A change that DecodeAndVerify has accepted against a tree's root and access
// list, with the raw form it came in.
struct VerifiedChange {
  RawChangeWithId raw;
  Change change;
};

class ObjectTree {
 public:
  // Reads the storage: the root must decode, belong to `acl`, and every stored
  // change must verify (signers checked against the access-list head each
  // change names) and have its parents stored. The signatures of the changes
  // whose add sequence is 1 to `verified_through` were verified on this
  // device before and are not checked again (SignatureCheck::kVerifiedBefore).
  static Result<std::unique_ptr<ObjectTree>> Build(std::shared_ptr<TreeStorage> storage,
                                                   std::shared_ptr<AclList> acl,
                                                   uint64_t verified_through = 0);
  ~ObjectTree();
  ObjectTree(const ObjectTree&) = delete;
  ObjectTree& operator=(const ObjectTree&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  std::mutex& mutex() { return mu_; }

  // REQUIRES for everything below: the tree lock is held.

  // The root change's id.
  const std::string& Id() const { return root_id_; }
  // The raw root change.
  RawChangeWithId Header() const;
  RootInfo RootData() const { return root_info_; }
  const std::vector<std::string>& Heads() const { return heads_; }
  bool HasChanges(const std::vector<std::string>& ids) const;
  std::shared_ptr<AclList> Acl() const { return acl_; }
  TreeStorage& Storage() { return *storage_; }
  size_t Size() const { return changes_.size(); }

  // Fails "missing change <id>".
  Result<Change> GetChange(std::string_view id) const;
  // The stored change itself (decrypted data and model included), or nullptr.
  // Valid until the tree changes.
  const Change* FindChange(std::string_view id) const;

  // Iteration decodes each change's data once, with the first decoder given:
  // its result becomes the change's model and the tree then lets go of the
  // decrypted data (GetChange and FindChange give it empty from then on).

  // The model of change `id`, made by `decoder` when the change has none yet
  // (as iterating over it would); nullptr for the root. Fails "missing change
  // <id>" and with the decoder's error. Needs no iteration order.
  Result<const std::any*> Decode(std::string_view id, const ChangeDecoder& decoder);

  // Decodes ahead, on several threads, the changes among `ids` that have no
  // model yet, so that Decode and the iterations find them done. Only worth
  // it for many changes or much data; with little it decodes nothing. A
  // change that fails to decode is left as it was (Decode reports its error
  // when asked). `decoder` must be safe to call on several threads at once.
  void DecodeAhead(std::span<const std::string> ids, const ChangeDecoder& decoder);

  // Visits the root and every change after it in the tree's order.
  Result<void> IterateRoot(const ChangeDecoder& decoder, const ChangeVisitor& visit);
  // Visits `id` and every change after it in the tree's order.
  Result<void> IterateFrom(std::string_view id, const ChangeDecoder& decoder,
                           const ChangeVisitor& visit);

  // A new change signed by args.key on the current heads; it becomes the only
  // head. `model`, when set, is what the decoder makes of args.data: it is
  // kept as the change's model, so the data is never decoded. Errors leave
  // the tree unchanged.
  Result<AddResult> AddContent(const ContentArgs& args, std::any model = {});
  // Verifies each change against the root (the signer must be a writer now),
  // skips known ones and stores those whose parents are present, in causal
  // order. Changes whose parents are missing are left out. Tells the listener
  // (or the deferred updater) when something was added. A change that fails
  // verification fails the whole call and nothing is stored.
  Result<AddResult> AddRawChanges(const std::vector<RawChangeWithId>& changes);
  // The same for changes the caller has already verified against this tree
  // (a merge checks each change before it decides to add it): nothing is
  // verified twice.
  Result<AddResult> AddVerifiedChanges(std::vector<VerifiedChange> changes);
  // Re-reads the storage and tells the listener Rebuild.
  Result<void> Rebuild();

  // Not owned; must outlive its registration (set nullptr to unregister).
  void SetListener(TreeListener* listener) { listener_ = listener; }
  // A null updater makes notifications run at once.
  void SetDeferredUpdater(DeferredUpdater updater) { updater_ = std::move(updater); }
  void ClearDeferredUpdater() { updater_ = nullptr; }

 private:
  struct Node;
  ObjectTree() = default;
  Result<void> Load();
  void Notify(bool rebuild);
  const std::vector<Node*>& Order();
  Result<void> Visit(size_t from, const ChangeDecoder& decoder, const ChangeVisitor& visit);
  Result<void> DecodeNode(Node& node, const ChangeDecoder& decoder);

  std::mutex mu_;
  std::shared_ptr<TreeStorage> storage_;
  std::shared_ptr<AclList> acl_;
  std::string root_id_;
  RootInfo root_info_;
  RawChangeWithId header_;
  uint64_t verified_through_ = 0;  // see Build
  std::unordered_map<std::string, std::unique_ptr<Node>> changes_;
  std::vector<std::string> heads_;
  std::string last_order_id_;
  std::vector<Node*> order_;  // cached iteration order; empty when stale
  std::unordered_map<std::string, size_t> position_;
  TreeListener* listener_ = nullptr;
  DeferredUpdater updater_;
};

}  // namespace ow::objecttree
