// NodeSpaces: the spaces a tree node holds, one "space.sqlite" per space
// under "<data dir>/spaces/<space id>/", opened on first use and kept open.
//
// A space is served only while this node is one of its responsible tree
// nodes (Get fails with status 7 kNotResponsible otherwise). Each space's
// messages go out through the node's stream pool to the peers subscribed to
// it and to its other responsible tree nodes, so that every accepted head
// update reaches them.
//
// Thread-safe. Close closes every space; idempotent.
#pragma once

#include <filesystem>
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

class NodeSpaces {
 public:
  NodeSpaces(std::filesystem::path dir, objecttree::PrivKey key, std::string self_peer_id,
             const p2p::nodeconf::Nodes* nodes, p2p::StreamPool* pool,
             p2p::space::Subscriptions* subscriptions);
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
  void Close();

 private:
  struct Entry {
    std::unique_ptr<p2p::space::StreamPoolSender> sender;
    std::unique_ptr<p2p::space::Space> space;
  };
  std::filesystem::path PathOf(const std::string& space_id) const;
  std::unique_ptr<p2p::space::StreamPoolSender> SenderFor(const std::string& space_id);
  p2p::space::SpaceOptions OptionsFor(const std::string& space_id, p2p::space::SyncSender* sender);

  const std::filesystem::path dir_;
  const objecttree::PrivKey key_;
  const std::string self_;
  const p2p::nodeconf::Nodes* nodes_;
  p2p::StreamPool* pool_;
  p2p::space::Subscriptions* subscriptions_;

  std::mutex mu_;
  std::map<std::string, Entry> open_;  // GUARDED_BY(mu_)
  bool closed_ = false;                // GUARDED_BY(mu_)
};

}  // namespace ow::node
