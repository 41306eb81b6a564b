// SyncTree: a tree of a space that synchronises with the space's peers by
// object-sync messages, and the interface through which it sends them.
//
// Two forms share the protocol:
//   - ForObjectTree (devices): a full ObjectTree. Received changes go through
//     ObjectTree::AddRawChanges, which verifies every one exactly as the
//     engine does (signature, id, tree, the signer's write permission now,
//     decryption) and tells the tree's listener.
//   - ForRawTree (tree nodes, which cannot read the data): the changes as
//     they came, verified by VerifyWithoutData (the same checks without the
//     decryption).
//
// Protocol: a local AddContent stores the change durably, then broadcasts a
// head update (with the change when small). A head update whose heads are
// unknown is answered with a full sync request (after adding the changes it
// carried); one whose heads are known but behind ours is answered with a head
// update of ours. A full sync request is answered with the changes the
// requester lacks (in pieces below the message limit), and with a request of
// our own when the requester has heads we lack. A node's tree broadcasts
// every head change that a peer's message brought. A received change that fails
// verification fails the whole message and nothing of it is stored.
//
// A tree without a sender (nullptr) stores what it is given and sends nothing.
//
// Thread-safe: every operation takes the tree's lock (for ObjectTree, its
// own mutex, which the replica shares) and sends only after releasing it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/object_tree.h"
#include "p2p/space/object_sync.h"
#include "p2p/space/tree_storage.h"

namespace ow::p2p::space {

// The network side of a space's trees.
class SyncSender {
 public:
  virtual ~SyncSender() = default;
  // To every peer that follows the space (responsible nodes on a device,
  // subscribers on a node). Delivery is best effort; it must not block.
  virtual void Broadcast(const ObjectSyncMessage& message) = 0;
  virtual void Send(std::string_view peer_id, const ObjectSyncMessage& message) = 0;
};

// Head updates carry their changes when these add up to at most this.
inline constexpr size_t kSmallChangesBytes = 64 << 10;
// A full sync response is cut into pieces of about this size.
inline constexpr size_t kResponsePieceBytes = 3 << 20;

class SyncTree {
 public:
  static Result<std::unique_ptr<SyncTree>> ForObjectTree(std::string space_id,
                                                         std::shared_ptr<SpaceTreeStorage> storage,
                                                         std::shared_ptr<objecttree::AclList> acl,
                                                         SyncSender* sender);
  static Result<std::unique_ptr<SyncTree>> ForRawTree(std::string space_id,
                                                      std::shared_ptr<SpaceTreeStorage> storage,
                                                      std::shared_ptr<objecttree::AclList> acl,
                                                      SyncSender* sender);
  virtual ~SyncTree() = default;

  const std::string& Id() const { return tree_id_; }
  std::vector<std::string> Heads();
  // The ObjectTree of a device's tree (nullptr for a node's).
  virtual objecttree::ObjectTree* Tree() { return nullptr; }
  // Called (outside the lock) after changes were stored.
  void OnChanged(std::function<void()> fn) { on_changed_ = std::move(fn); }

  // A new change on the current heads: stored, then announced. Device trees
  // only ("tree cannot be written here" otherwise).
  virtual Result<objecttree::AddResult> AddContent(const objecttree::ContentArgs& args);
  // Asks `peer_id` for what we lack and tells it what we have.
  void SyncWith(std::string_view peer_id);
  // Broadcasts our heads, with the head changes when they are small.
  void Announce();

  Result<void> HandleMessage(std::string_view peer_id, const ObjectSyncMessage& message);

 protected:
  SyncTree(std::string space_id, std::shared_ptr<SpaceTreeStorage> storage,
           std::shared_ptr<objecttree::AclList> acl, SyncSender* sender);
  virtual std::mutex& Mutex() = 0;
  // REQUIRES: Mutex() is held.
  virtual Result<void> AddChanges(const std::vector<objecttree::RawChangeWithId>& changes) = 0;
  // REQUIRES: Mutex() is held.
  std::vector<objecttree::RawChangeWithId> Missing(const std::vector<std::string>& their_heads);
  bool HasAll(const std::vector<std::string>& ids) const;
  ObjectSyncMessage Message(ObjectSyncMessage::Kind kind) const;
  void Changed();

  std::string space_id_;
  std::string tree_id_;
  std::shared_ptr<SpaceTreeStorage> storage_;
  std::shared_ptr<objecttree::AclList> acl_;
  SyncSender* sender_;
  std::function<void()> on_changed_;
  bool relay_ = false;  // broadcast what peers sent us (tree nodes)
};

}  // namespace ow::p2p::space
