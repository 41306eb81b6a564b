// NodeSpaces: the spaces a tree node holds, one "space.sqlite" per space
// under "<data dir>/spaces/<space id>/", opened on first use and kept open.
//
// A space is served only while this node is one of its responsible tree
// nodes (Get fails with status 7 kNotResponsible otherwise). Each space's
// messages go out through the node's stream pool to the peers subscribed to
// it and to its other responsible tree nodes, so that every accepted head
// update reaches them.
//
// The access list of a space changes only by records of the space's consensus
// log: pushed by a consensus node when the log accepts them (TakeAclRecord),
// or fetched from the log (FollowAcl) when a peer or a change's author is not
// a member of the list held, when a pushed record does not follow the head
// held, and when head sync finds another node's list differs. Every record
// is verified against the list held, as the consensus log verifies it,
// before it is stored.
//
// Thread-safe. Close closes every space; idempotent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/keys.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/space/space.h"
#include "p2p/space/stream_sync.h"
#include "p2p/stream_pool.h"

namespace ow::node {

inline constexpr char kAclNotFollowed[] = "access list does not follow the consensus log";

// The records of a space's consensus log after `after_id` (from a consensus
// node).
using AclSource = std::function<Result<std::vector<objecttree::RawAclRecordWithId>>(
    const std::string& space_id, const std::string& after_id)>;

class NodeSpaces {
 public:
  // After a fetch that brought nothing, the log is not asked again for the
  // same space for this long (unless a pushed record needs it).
  static constexpr std::chrono::milliseconds kFollowIdle{1000};

  NodeSpaces(std::filesystem::path dir, objecttree::PrivKey key, std::string self_peer_id,
             const p2p::nodeconf::Nodes* nodes, p2p::StreamPool* pool,
             p2p::space::Subscriptions* subscriptions, AclSource acl_source = nullptr);
  ~NodeSpaces();

  // The open space; fails kNotResponsible (status 7), kStorageMissing (5).
  Result<p2p::space::Space*> Get(const std::string& space_id);
  // Creates a pushed space; the same header again succeeds.
  Result<void> Create(const p2p::space::RawSpaceHeaderWithId& header,
                      const std::vector<objecttree::RawAclRecordWithId>& acl);
  // The spaces on disk this node is responsible for.
  std::vector<std::string> Ids();
  // The space's other responsible tree nodes.
  std::vector<std::string> PeerNodes(const std::string& space_id) const;
  // Brings the space's access list up to its consensus log; returns whether
  // records were added. `force` skips the idle wait.
  Result<bool> FollowAcl(p2p::space::Space& space, bool force = false);
  // A record the consensus log accepted: added when it follows the head
  // held, otherwise the log is asked for what the list lacks. Fails when
  // the record is still not part of the list.
  Result<void> TakeAclRecord(const std::string& space_id,
                             const objecttree::RawAclRecordWithId& record);
  void Close();

 private:
  struct Entry {
    std::unique_ptr<p2p::space::StreamPoolSender> sender;
    std::unique_ptr<p2p::space::Space> space;
  };
  std::filesystem::path PathOf(const std::string& space_id) const;
  std::unique_ptr<p2p::space::StreamPoolSender> SenderFor(const std::string& space_id);
  p2p::space::SpaceOptions OptionsFor(const std::string& space_id, p2p::space::SyncSender* sender);

  struct Follow {
    std::mutex mu;                                     // one fetch per space at a time
    std::chrono::steady_clock::time_point idle_until;  // GUARDED_BY(mu)
  };
  std::shared_ptr<Follow> FollowOf(const std::string& space_id);

  const std::filesystem::path dir_;
  const objecttree::PrivKey key_;
  const std::string self_;
  const p2p::nodeconf::Nodes* nodes_;
  p2p::StreamPool* pool_;
  p2p::space::Subscriptions* subscriptions_;
  const AclSource acl_source_;

  std::mutex mu_;
  std::map<std::string, Entry> open_;                      // GUARDED_BY(mu_)
  bool closed_ = false;                                    // GUARDED_BY(mu_)
  std::map<std::string, std::shared_ptr<Follow>> follow_;  // GUARDED_BY(mu_)
};

}  // namespace ow::node
