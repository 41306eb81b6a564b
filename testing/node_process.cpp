/*
 * Forks and execs the node binary, tracks the child by `pid` and reaps it in Stop, after which
 * Start may run again.
 */
#include "testing/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ow::testing {

void NodeProcess::Start() {
  std::vector<std::string> argv = {binary, "--config", config.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid = fork();
  if (pid == 0) {
    // Linux ties this signal to the thread that forked, so Start belongs on a thread that outlives
    // the node.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(binary.c_str(), raw.data());
    // A failed exec shows only in Stop, as wait status 32512 (127 * 256).
    _exit(127);
  }
}

int NodeProcess::Stop(int sig) {
  // Passing 0 or -1 to kill() would signal many processes instead of one.
  if (pid <= 0) return -1;
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
  return status;
}

std::string NodeProcess::Log() const {
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ow::testing
