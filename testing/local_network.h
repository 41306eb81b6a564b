// LocalNetwork: a private network of ostrelo-sync-node processes on
// loopback for tests: one coordinator+consensus node and `tree_nodes` tree
// nodes, made with `init-network` under a directory of the test's and
// started as children that die with the test. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/node_process.h"

namespace ow::testing {

class LocalNetwork {
 public:
  // Starts the nodes and waits until each accepts TCP connections.
  static Result<LocalNetwork> Start(const std::string& node_binary,
                                    const std::filesystem::path& dir, int tree_nodes = 2);
  LocalNetwork() = default;
  LocalNetwork(LocalNetwork&&) = default;
  LocalNetwork& operator=(LocalNetwork&&) = default;
  ~LocalNetwork();

  // The network configuration document.
  const std::filesystem::path& config() const { return config_; }
  // The process id of node `i` (0: the coordinator, then the tree nodes).
  pid_t pid(size_t i) const { return nodes_[i].pid; }
  // Stops every node with SIGTERM; safe to repeat.
  void Stop();

  // Node 0 is the coordinator+consensus node, 1 to `tree_nodes` the tree
  // nodes.
  size_t size() const { return nodes_.size(); }
  NodeProcess& node(size_t i) { return nodes_.at(i); }
  // Sends `sig` to node `i` and reaps it (see NodeProcess::Stop).
  int Kill(size_t i, int sig) { return nodes_.at(i).Stop(sig); }
  // Starts node `i` again and waits until it accepts TCP connections.
  Result<void> Restart(size_t i);

 private:
  std::filesystem::path config_;
  std::vector<NodeProcess> nodes_;
  std::vector<uint16_t> ports_;
};

}  // namespace ow::testing
