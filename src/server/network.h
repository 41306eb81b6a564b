// Network: the server's membership of the private network of sync nodes.
//
// Holds the network configuration document (its bytes, exactly as the nodes
// read them), the server's own peer key and the responsible-node view of that
// configuration. Register makes sure a workspace's space exists on the
// network: a receipt from a coordinator, the space's consensus log, the space
// pushed to each of its responsible tree nodes (header and access list as the
// store holds them), and the tree's changes uploaded unchanged. Every call
// dials as the server's peer, proving the workspace owner's account.
// Registering again is harmless: a log or space that exists is kept.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "objecttree/keys.h"
#include "objecttree/raw_change.h"
#include "p2p/nodeconf/node_config.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/space/header.h"
#include "server/store.h"

namespace ow::server {

// Most bytes of changes one upload message carries (the RPC limit is 4 MiB).
inline constexpr size_t kUploadBudget = size_t{3} << 20;

class Network {
 public:
  // Reads the configuration at `config_path` (it must decode and pass the
  // network's own checks) and the peer key at `peer_key_path`, made with
  // mode 0600 when missing.
  static Result<std::unique_ptr<Network>> Open(const std::filesystem::path& config_path,
                                               const std::filesystem::path& peer_key_path);

  const std::string& network_id() const { return config_.network_id; }
  const std::string& config_bytes() const { return config_bytes_; }
  std::string peer_id() const;
  const objecttree::PrivKey& peer_key() const { return peer_key_; }
  const p2p::nodeconf::Nodes& nodes() const { return *nodes_; }

  // Makes sure the space whose raw header is `header` exists on the network
  // with the access list `acl`, and uploads `changes` (add order, root
  // first) with `heads`. `owner` is the space's owner.
  Result<void> Register(const Context& ctx, const objecttree::PrivKey& owner,
                        const p2p::space::RawSpaceHeaderWithId& header,
                        const std::vector<objecttree::RawAclRecordWithId>& acl,
                        const std::vector<objecttree::RawChangeWithId>& changes,
                        const std::vector<std::string>& heads);

  // The changes of the tree `tree_id` that the first responsible tree node to
  // answer holds beyond `heads` (parents first), as a member proving
  // `owner`'s account. Empty when there are none.
  Result<std::vector<objecttree::RawChangeWithId>> Fetch(const Context& ctx,
                                                         const objecttree::PrivKey& owner,
                                                         const std::string& space_id,
                                                         const std::string& tree_id,
                                                         const std::vector<std::string>& heads);
  // Uploads `changes` (add order; parents on the nodes or among them) of the
  // tree `tree_id` with `heads` to each responsible tree node of the space.
  Result<void> Upload(const Context& ctx, const objecttree::PrivKey& owner,
                      const std::string& space_id, const std::string& tree_id,
                      const std::vector<objecttree::RawChangeWithId>& changes,
                      const std::vector<std::string>& heads);

 private:
  Network() = default;

  std::string config_bytes_;
  p2p::nodeconf::NodeConfig config_;
  std::unique_ptr<p2p::nodeconf::Nodes> nodes_;
  objecttree::PrivKey peer_key_;
};

}  // namespace ow::server
