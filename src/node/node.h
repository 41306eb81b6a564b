// Node: one running ostrelo-sync-node: its identity, its configuration, the
// roles it plays and (as they are started) its listeners and services.
//
// Start reads the node's configuration file, its key file (made 0600 on first
// start), the network configuration and its own entry in it; the data
// directory is created 0700. Close stops everything and is safe to repeat;
// the destructor calls it.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "node/node_options.h"
#include "objecttree/keys.h"
#include "p2p/nodeconf/node_config.h"
#include "platform/files.h"
#include "platform/log.h"

namespace ow::node {

class Node {
 public:
  static Result<std::unique_ptr<Node>> Start(platform::Files& files,
                                             const std::filesystem::path& config_path,
                                             const platform::Logger& log);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& peer_id() const { return peer_id_; }
  const std::vector<std::string>& roles() const { return roles_; }
  bool HasRole(std::string_view role) const;
  const p2p::nodeconf::NodeConfig& network() const { return network_; }

  Result<void> Close();

 private:
  Node() = default;

  platform::Logger log_;
  NodeOptions options_;
  objecttree::PrivKey key_;
  std::string peer_id_;
  std::vector<std::string> roles_;
  p2p::nodeconf::NodeConfig network_;

  std::mutex mu_;
  bool closed_ = false;  // GUARDED_BY(mu_)
};

}  // namespace ow::node
