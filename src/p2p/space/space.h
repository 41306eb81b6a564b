// Space: a header, its access list, its trees and its key-value store, kept
// in one SpaceStorage, and the handlers for what the space's peers send.
//
// The same class serves devices (role kDevice: trees are full ObjectTrees,
// the local key a member's) and tree nodes (role kNode: trees are kept as
// raw verified changes; peers must prove an account that is a member of the
// access list, with reader permission or more, unless they are the space's
// other responsible nodes). Writes are
// checked per change (SyncTree) and per record (access list).
//
// Head sync elements: every tree's id with HashOfIds(its heads), "acl" with
// HashOfIds({access list head}), and "kv/<key>" with HashOfIds({entry id})
// for every key-value entry. The set is cached until something changes.
//
// Thread-safe. Lock order: mu_, then a tree's lock. Close is idempotent.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/raw_change.h"
#include "p2p/space/head_sync.h"
#include "p2p/space/header.h"
#include "p2p/space/kv_store.h"
#include "p2p/space/object_sync.h"
#include "p2p/space/space_storage.h"
#include "p2p/space/sync_tree.h"
#include "p2p/stream.h"

namespace ow::p2p::space {

inline constexpr char kAclNotOwners[] = "access list is not the space owner's";
inline constexpr char kOtherSpace[] = "message is for another space";
inline constexpr char kPeerNotMember[] = "peer is not a member of the space";
inline constexpr char kTreeOtherSpace[] = "tree belongs to another space";
inline constexpr char kTreeExists[] = "tree exists";
inline constexpr char kTreeMissing[] = "tree is missing";
inline constexpr char kSpaceClosed[] = "space is closed";

enum class SpaceRole { kDevice, kNode };

class Space;

struct SpaceOptions {
  SpaceRole role = SpaceRole::kDevice;
  // The local identity the access list is opened for (a member's signing
  // key on a device; the node key on a node, which reads no data).
  objecttree::PrivKey local_key;
  SyncSender* sender = nullptr;  // not owned; outlives the space
  // On a node: peers served without an account check, the space's other
  // responsible tree nodes (e.g. Nodes::IsResponsible for this space).
  std::function<bool(std::string_view peer_id)> is_peer_node;
  // On a node: brings the access list up to the consensus log's head (by
  // AddAclRecords) and says whether it added anything. Asked when a peer or a
  // change's author is not a member of the list held, and when head sync
  // finds another node's list differs; null: the list changes only by
  // AddAclRecords.
  std::function<Result<bool>(Space& space)> follow_acl;
};

class Space {
 public:
  // A new space at `path` ("space.sqlite"): the header must verify and the
  // access list's owner must be the header's identity.
  static Result<std::unique_ptr<Space>> Create(
      const std::filesystem::path& path, const RawSpaceHeaderWithId& header,
      const std::vector<objecttree::RawAclRecordWithId>& acl, SpaceOptions options);
  static Result<std::unique_ptr<Space>> Open(const std::filesystem::path& path,
                                             SpaceOptions options);
  ~Space();

  const std::string& Id() const { return id_; }
  std::shared_ptr<objecttree::AclList> Acl() const { return acl_; }
  SpaceStorage& Storage() { return *storage_; }
  KvStore& Kv() { return *kv_; }

  // Verifies the records against the current head, stores them, then
  // applies them. A record that fails leaves everything as it was.
  Result<void> AddAclRecords(const std::vector<objecttree::RawAclRecordWithId>& records);

  // A new tree from its root change: the root must verify, belong to this
  // space's access list and name this space. Fails kTreeExists.
  Result<SyncTree*> CreateTree(const objecttree::RawChangeWithId& root);
  // Fails kTreeMissing.
  Result<SyncTree*> GetTree(const std::string& tree_id);
  std::vector<std::string> TreeIds();

  // Whether the space may be served to `peer` (on a node: a member with
  // reader permission or more, or another responsible node); fails
  // kPeerNotMember.
  Result<void> Authorize(const PeerInfo& peer) { return CheckPeer(peer); }

  Result<std::shared_ptr<const ElementSet>> Elements();
  // The responder's side of head sync, for `peer`.
  Result<HeadSyncMessage> HandleHeadSync(const PeerInfo& peer, const HeadSyncMessage& message);
  // After head sync: asks `peer_id` for every tree that differs (or that
  // only it has) and offers it ours.
  void SyncDifferences(std::string_view peer_id, const std::vector<Difference>& diffs);
  Result<void> HandleMessage(const PeerInfo& peer, const ObjectSyncMessage& message);

  Result<void> Close();

 private:
  explicit Space(SpaceOptions options) : options_(std::move(options)) {}
  Result<void> Load();
  Result<void> CheckPeer(const PeerInfo& peer);
  bool MayRead(const PeerInfo& peer) const;
  // Asks follow_acl, when there is one.
  void FollowAcl();
  Result<std::unique_ptr<SyncTree>> Build(std::shared_ptr<SpaceTreeStorage> storage);
  void Invalidate() { generation_.fetch_add(1); }

  SpaceOptions options_;
  std::string id_;
  std::shared_ptr<SpaceStorage> storage_;
  std::shared_ptr<objecttree::AclList> acl_;
  std::unique_ptr<KvStore> kv_;
  std::atomic<uint64_t> generation_{1};

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<SyncTree>> trees_;  // GUARDED_BY(mu_)
  std::shared_ptr<const ElementSet> elements_;              // GUARDED_BY(mu_)
  uint64_t elements_generation_ = 0;                        // GUARDED_BY(mu_)
  std::mutex acl_mu_;                                       // serialises AddAclRecords
};

}  // namespace ow::p2p::space
