#include "node/node.h"

#include <algorithm>

#include "objecttree/account_keys.h"
#include "p2p/key_file.h"

namespace ow::node {

namespace fs = std::filesystem;
namespace nc = p2p::nodeconf;

Result<std::unique_ptr<Node>> Node::Start(platform::Files& files, const fs::path& config_path,
                                          const platform::Logger& log) {
  Result<std::string> text = files.ReadFile(config_path);
  if (!text.ok())
    return Error::Plain("cannot read the node configuration", std::move(text).error());
  OW_ASSIGN_OR_RETURN(NodeOptions options,
                      ParseNodeOptions(*text, fs::absolute(config_path).parent_path()));

  std::unique_ptr<Node> node(new Node());
  node->log_ = log;
  Result<objecttree::PrivKey> key = p2p::LoadOrCreateKeyFile(files, options.key_file);
  if (!key.ok()) return Error::Plain("node key", std::move(key).error());
  node->key_ = *key;
  node->peer_id_ = objecttree::PeerIdFromKey(key->GetPublic());

  Result<std::string> network_text = files.ReadFile(options.network);
  if (!network_text.ok()) {
    return Error::Plain("cannot read the network configuration", std::move(network_text).error());
  }
  OW_ASSIGN_OR_RETURN(nc::NodeConfig network, nc::DecodeNodeConfig(*network_text));
  OW_RETURN_IF_ERROR(nc::ValidateNodeConfig(network, network.network_id));
  auto self = std::find_if(network.nodes.begin(), network.nodes.end(),
                           [&](const nc::NodeEntry& e) { return e.peer_id == node->peer_id_; });
  if (self == network.nodes.end()) {
    return Error::Plain("this node (" + node->peer_id_ + ") is not in the network configuration");
  }
  node->roles_ = self->types;
  OW_RETURN_IF_ERROR(platform::MakeDirs(files, options.data_dir, 0700));
  node->network_ = std::move(network);
  node->options_ = std::move(options);

  std::string roles;
  for (const std::string& r : node->roles_) roles += (roles.empty() ? "" : ",") + r;
  log.Info("node " + node->peer_id_ + " of network " + node->network_.network_id + ", roles " +
           roles);
  return node;
}

Node::~Node() { (void)Close(); }

bool Node::HasRole(std::string_view role) const {
  return std::find(roles_.begin(), roles_.end(), role) != roles_.end();
}

Result<void> Node::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  return Ok();
}

}  // namespace ow::node
