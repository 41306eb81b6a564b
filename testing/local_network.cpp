/*
 * Picks a loopback port per node, has the node binary's `init-network` write a configuration for
 * them, then runs one child per node and polls its TCP port until it answers. `nodes_` and
 * `ports_` share an index, which Restart relies on. Stop empties `nodes_`, so a network that was
 * stopped as a whole cannot be restarted.
 */
#include "testing/local_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/ports.h"

namespace ow::testing {
namespace {

bool Accepts(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

Result<void> WaitAccepts(uint16_t port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Accepts(port)) {
    if (std::chrono::steady_clock::now() > until) return Error::Plain("a node did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Ok();
}

}  // namespace

Result<LocalNetwork> LocalNetwork::Start(const std::string& node_binary,
                                         const std::filesystem::path& dir, int tree_nodes) {
  std::vector<uint16_t> ports;
  std::string cmd = node_binary + " init-network --dir " + (dir / "net").string();
  for (int i = 0; i <= tree_nodes; ++i) {
    ports.push_back(::ow::testing::FreeLoopbackPort());
    cmd += (i == 0 ? " coordinator,consensus@127.0.0.1:" : " tree@127.0.0.1:") +
           std::to_string(ports.back());
  }
  if (std::system((cmd + " > /dev/null").c_str()) != 0) return Error::Plain("init-network failed");
  LocalNetwork net;
  net.config_ = dir / "net" / "network.yaml";
  // With `tree_nodes` 2 there are three ports: index 0, the coordinator, uses directory node-1 and
  // index 2 uses node-3.
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::filesystem::path node = dir / "net" / ("node-" + std::to_string(i + 1));
    NodeProcess& p = net.nodes_.emplace_back();
    p.binary = node_binary;
    p.config = node / "node.yaml";
    p.log = node / "stderr.log";
    p.Start();
  }
  net.ports_ = ports;
  // All nodes are started before the first wait, so they come up side by side. If one never
  // answers, Start returns the error and the destructor of `net` stops those already running.
  for (uint16_t port : ports) OW_RETURN_IF_ERROR(WaitAccepts(port));
  return net;
}

Result<void> LocalNetwork::Restart(size_t i) {
  NodeProcess& p = nodes_.at(i);
  // A node that exited by itself keeps its pid here until Kill reaps it, so Kill has to come
  // before Restart.
  if (p.pid > 0) return Error::Plain("node is running");
  p.Start();
  return WaitAccepts(ports_.at(i));
}

LocalNetwork::~LocalNetwork() { Stop(); }

void LocalNetwork::Stop() {
  for (NodeProcess& node : nodes_) node.Stop(SIGTERM);
  nodes_.clear();
}

}  // namespace ow::testing
