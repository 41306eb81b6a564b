// ChildProcess: a program started with pipes on its standard input and
// output, driven line by line. Used to run the helper as the companion does
// (tests, the demo, whole-program benchmarks) and to run the sync server.
//
// Thread-compatible: one thread drives a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ow::helper {

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with `argv`. `env` entries ("NAME=value") are
  // added to this process's environment, replacing inherited ones of the
  // same name. The child inherits no descriptors but its standard streams. Standard error goes to
  // `stderr_path` (appended), or to /dev/null when empty.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env = {},
                                                     const std::string& stderr_path = "");
  // Kills a child that is still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `bytes` to the child's standard input.
  Result<void> Write(std::string_view bytes);
  // The next line of standard output without its line feed; nullopt when
  // none arrived within `timeout` or the output ended. What the child wrote
  // before the call is read whatever the timeout, 0 included.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Closes the child's standard input (the helper's stop signal).
  void CloseInput();
  // Waits for the child to end: its exit status, 128 + signal number when a
  // signal ended it, nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends `sig` (SIGKILL by default).
  void Kill(int sig = 9);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace ow::helper
