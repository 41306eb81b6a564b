/*
 * Runs a program with pipes on its standard input and output and talks to it line by line. Start()
 * builds the pipes and the environment and spawns the child; Write() and ReadLine() then carry the
 * data, with unread output kept in buffer_. Wait() stores the exit status in status_, which Kill()
 * and the destructor consult so that a child already collected is left alone.
 */
#include "helper/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace ow::helper {
namespace {

Error OsError(const char* what, int err) {
  return Error::Plain(what, Error::Plain(std::strerror(err)));
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env,
                                                          const std::string& stderr_path) {
  if (argv.empty()) return Error::Plain("no program");
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile. The copies made
  // by dup2 below do not carry the flag, so the child keeps them.
  if (::pipe2(in, O_CLOEXEC) != 0) return OsError("pipe failed", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return OsError("pipe failed", err);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // The child gets its three standard streams and nothing else: a listening
  // socket or a database of this process left open without FD_CLOEXEC would
  // otherwise live on in it (and keep a restarted server off its port).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // An entry of `env` replaces the inherited one of the same name (getenv
  // would find the first of two).
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view inherited(*e);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
      return name_of(mine) == name_of(inherited);
    });
    if (!replaced) env_strings.emplace_back(inherited);
  }
  for (const std::string& e : env) env_strings.push_back(e);
  std::vector<char*> envp, args;
  // These pointers lead into env_strings and argv_copy, so both must be complete before this step
  // and stay unchanged until the spawn.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  int rc =
      ::posix_spawn(&child->pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  // The parent then closes the child's ends. If out[1] stayed open here, ReadLine() would never
  // see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so errno is not used.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return OsError("spawn failed", rc);
  }
  child->in_ = in[1];
  child->out_ = out[0];
  return child;
}

ChildProcess::~ChildProcess() {
  // A child still running is killed and then waited for, so that it does not stay behind as a
  // zombie.
  if (pid_ > 0 && !status_) {
    Kill();
    (void)Wait(std::chrono::seconds(10));
  }
  CloseInput();
  if (out_ >= 0) ::close(out_);
}

Result<void> ChildProcess::Write(std::string_view bytes) {
  if (in_ < 0) return Error::Plain("input closed");
  // A pipe may take only part of the bytes, so the rest is offered again until nothing is left.
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write failed", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Returns one line without its newline and keeps what follows: after reading "a\nb" it returns "a"
// and "b" waits in buffer_. An empty result means the time ran out, the output ended or poll
// failed.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    // Rounded up, and the pipe looked at even when the time is up: what the
    // child already wrote is read however short the timeout (a truncated
    // 1 ms used to give up before reading anything).
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error counts as the end of the output as well.
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) {
    ::close(in_);
    // Marks the input as closed, so a second call does nothing and Write() reports an error.
    in_ = -1;
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be collected only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, and death by SIGKILL, signal 9, gives 137, as in a shell.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so even a timeout of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill(int sig) {
  // Once the child is collected, the system may give its id to another process, which must not get
  // the signal.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

}  // namespace ow::helper
