// Nodes: the node-configuration service. Answers, from the current network
// configuration, which tree nodes are responsible for a space, which nodes
// play a role, and where a peer listens (the resolver the connection pool
// dials through).
//
// Responsibility is rendezvous hashing: every tree node scores
// SHA-256(space id || peer id) and the kReplication highest scores (all tree
// nodes when there are fewer) are the space's responsible nodes, best first.
// Devices and nodes compute it alike from the same configuration; reordering
// the document changes nothing, and a joining node takes over only the spaces
// it now scores highest for (about 1/N of them).
//
// Thread-safe: Update swaps the configuration under a lock; readers see the
// old or the new one, never a mix.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p/nodeconf/node_config.h"
#include "p2p/transport.h"

namespace ow::p2p::nodeconf {

inline constexpr size_t kReplication = 3;

// The responsible nodes of `space_id` among `tree_peers` (pure; the order of
// `tree_peers` does not matter; repeated peers count once).
std::vector<std::string> Responsible(std::string_view space_id,
                                     const std::vector<std::string>& tree_peers,
                                     size_t replication = kReplication);

class Nodes {
 public:
  explicit Nodes(NodeConfig config);

  // Replaces the configuration (e.g. with a newer epoch).
  void Update(NodeConfig config);
  NodeConfig Config() const;

  // The tree nodes responsible for `space_id`, highest score first.
  std::vector<std::string> ResponsibleTreeNodes(std::string_view space_id) const;
  bool IsResponsible(std::string_view space_id, std::string_view peer_id) const;
  // The peers whose "types" name `role`, in document order.
  std::vector<std::string> PeersWithRole(std::string_view role) const;
  bool HasRole(std::string_view peer_id, std::string_view role) const;
  // The parsed addresses of `peer_id`, in document order; fails "unknown
  // private network peer" for a peer the configuration does not name, and
  // with ParseAddress's error for an unparsable address.
  Result<std::vector<Address>> Resolve(std::string_view peer_id) const;

 private:
  struct State {
    NodeConfig config;
    std::vector<std::string> tree_peers;
  };
  std::shared_ptr<const State> Snapshot() const;
  static std::shared_ptr<const State> MakeState(NodeConfig config);

  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;  // GUARDED_BY(mu_)
};

}  // namespace ow::p2p::nodeconf
