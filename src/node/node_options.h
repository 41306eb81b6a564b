// The configuration file of one ostrelo-sync-node, and the files that
// `ostrelo-sync-node init-network` writes for a whole local network.
//
//   keyFile: node.key          # the node's peer key, made 0600 on first start
//   dataDir: data              # spaces, logs of the consensus role, ...
//   network: ../network.yaml   # the network configuration document
//   listen:                    # where the node accepts peers
//     - yamux://127.0.0.1:7001
//     - quic://127.0.0.1:7001
//
// Relative paths are taken from the directory of the configuration file.
// Unknown and repeated keys are refused. The node's roles are the "types" of
// its own entry (by peer id) in the network configuration, so devices and
// nodes read them from the same document.
//
// Pure functions, apart from the file writes of InitNetwork; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p/transport.h"
#include "platform/files.h"

namespace ow::node {

struct NodeOptions {
  std::filesystem::path key_file;
  std::filesystem::path data_dir;
  std::filesystem::path network;
  std::vector<p2p::Address> listen;
};

// Reads a node configuration; `base` resolves relative paths. Fails
// "invalid node configuration: <why>".
Result<NodeOptions> ParseNodeOptions(std::string_view yaml, const std::filesystem::path& base);
std::string EncodeNodeOptions(const NodeOptions& options);

// One node of a network to create: its roles and the host and port it
// listens on (TCP for yamux and UDP for QUIC, the same port number).
struct NodeSpec {
  std::vector<std::string> roles;
  std::string host;
  uint16_t port = 0;
};

// "coordinator,consensus@127.0.0.1:7001". Fails "invalid node: <why>".
Result<NodeSpec> ParseNodeSpec(std::string_view text);

// Writes a new network under `dir`: "network.yaml" (its configuration, epoch
// 1), "network.key" (the network's key, whose id the configuration names)
// and for node i (from 1) "node-<i>/node.yaml" with its fresh "node.key".
// Refuses a directory that already holds a network. Returns the path of
// "network.yaml".
Result<std::filesystem::path> InitNetwork(platform::Files& files, const std::filesystem::path& dir,
                                          const std::vector<NodeSpec>& nodes);

}  // namespace ow::node
