// ostrelo-sync-node: one node of a private sync network. See docs/sync-node.md.
//
//   ostrelo-sync-node --config node.yaml
//   ostrelo-sync-node init-network --dir DIR <roles>@<host>:<port>...
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "node/node.h"
#include "node/node_options.h"
#include "platform/files.h"
#include "platform/log.h"

namespace {

constexpr char kUsage[] =
    "usage: ostrelo-sync-node --config <node.yaml> [--head-sync-ms <period>]\n"
    "       ostrelo-sync-node init-network --dir <dir> <roles>@<host>:<port>...\n"
    "  roles: a comma-separated list of coordinator, consensus, tree\n";

// Status 1 means that an operation failed; wrong usage returns 2 instead.
int Fail(const std::string& message) {
  std::cerr << "ostrelo-sync-node: " << message << "\n";
  return 1;
}

int InitNetwork(const std::vector<std::string>& args) {
  std::string dir;
  std::vector<ow::node::NodeSpec> nodes;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) {
      dir = args[++i];
    } else {
      ow::Result<ow::node::NodeSpec> node = ow::node::ParseNodeSpec(args[i]);
      if (!node.ok()) return Fail(node.error().message());
      nodes.push_back(std::move(*node));
    }
  }
  if (dir.empty() || nodes.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  ow::Result<std::filesystem::path> path =
      ow::node::InitNetwork(ow::platform::PosixFiles(), dir, nodes);
  if (!path.ok()) return Fail(path.error().message());
  // On success the resulting path is all that this function itself prints to standard output,
  // while usage and errors go to standard error.
  std::cout << path->string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The subcommand is recognized only as the first argument.
  if (!args.empty() && args[0] == "init-network") {
    return InitNetwork({args.begin() + 1, args.end()});
  }
  std::string config;
  int head_sync_ms = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      config = args[++i];
    } else if (args[i] == "--head-sync-ms" && i + 1 < args.size()) {
      // atoi gives 0 for text that is not a number, and the check for a positive value below then
      // leaves the default period in place.
      head_sync_ms = std::atoi(args[++i].c_str());
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "ostrelo-sync-node: unknown argument " << args[i] << "\n" << kUsage;
      return 2;
    }
  }
  if (config.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  // Signals are taken by sigwait below, never by a handler on a random thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This must come before Node::Start, because new threads inherit the signal mask of the thread
  // that creates them. A thread with these signals unblocked could receive SIGTERM with its
  // default action, ending the process without Close. A signal that arrives during startup stays
  // pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, writing to a connection that the peer has closed fails with EPIPE
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<ow::platform::LogSink> sink = ow::platform::StderrSink("ostrelo-sync-node");
  ow::platform::Logger log(sink, "studio.zarvik.ostrelo.sync-node", "node");
  ow::node::NodeRunOptions run;
  run.sink = sink;
  if (head_sync_ms > 0) run.head_sync_period = std::chrono::milliseconds(head_sync_ms);
  ow::Result<std::unique_ptr<ow::node::Node>> node =
      ow::node::Node::Start(ow::platform::PosixFiles(), config, log, run);
  if (!node.ok()) return Fail(node.error().message());
  int sig = 0;
  // The main thread sleeps here while the node runs, until SIGINT or SIGTERM arrives.
  sigwait(&stop_signals, &sig);
  log.Info("stopping");
  // Closing explicitly, rather than leaving it to the destructor, lets a failed shutdown show in
  // the exit status.
  if (ow::Result<void> closed = (*node)->Close(); !closed.ok()) {
    return Fail(closed.error().message());
  }
  return 0;
}
