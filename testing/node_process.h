// NodeProcess: one ostrelo-sync-node started by a test as a child that dies
// with the test (PR_SET_PDEATHSIG), its standard error appended to a log.
// Tests stop it with a signal of their choice (SIGKILL for crash tests) and
// may start it again. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ow::testing {

struct NodeProcess {
  std::string binary;             // the ostrelo-sync-node executable
  std::filesystem::path config;   // its node.yaml
  std::filesystem::path log;      // where its standard error goes
  std::vector<std::string> args;  // further arguments after --config
  pid_t pid = -1;

  void Start();
  // Sends `sig` and reaps the process; its wait status, or -1 when none ran.
  int Stop(int sig);
  std::string Log() const;
};

}  // namespace ow::testing
