// HelperProcess: the ostrelo-widget-helper program as the companion runs it,
// a child process driven over its pipes, with its own data and widget
// directories under a root of the caller's. For end-to-end tests and
// whole-program benchmarks; it reports what it saw instead of asserting, so
// that either can use it.
//
//   HelperProcess h(binary, dir.path(), "a");
//   h.Start();
//   json::Value r = h.Request("c", R"({"id":"c","method":"connect",...})");
//   h.Tick("cmd-1", task, true);
//   h.WaitSnapshot([](const helper::Snapshot& s) { ... });
//
// Waits poll with a deadline; nothing sleeps for correctness. Not
// thread-safe: one thread drives a helper.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "helper/child_process.h"
#include "helper/snapshot.h"
#include "json/value.h"

namespace ow::testing {

class HelperProcess {
 public:
  // `root` / `name` holds "data" and "widgets"; `root` / "<name>.log" gets
  // the program's standard error. `env` is added to the child's environment.
  HelperProcess(std::string binary, const std::filesystem::path& root, const std::string& name,
                std::vector<std::string> env = {});

  Result<void> Start();
  // Closes standard input (the helper's stop signal) and waits: the exit
  // status, -1 on time-out.
  int Stop();
  void Kill(int sig = 9);
  bool running() const { return child_ != nullptr; }

  // The next line as JSON; a null value after the time-out or on a line
  // that is not JSON.
  json::Value Next(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Skips lines until one whose `key` member is the string `value` (an
  // event, or a response id); null after the time-out.
  json::Value NextWhere(const std::string& key, const std::string& value,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes one request line and waits for the response with that id.
  json::Value Request(const std::string& id, const std::string& body);
  // "status", "sync" and "connect" requests; the whole response.
  json::Value Status();
  json::Value Connect(const std::string& origin, const std::string& code);
  // Asks for the status until it reports confirmed; false on time-out.
  bool WaitConfirmed(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The widget snapshot as it is on disk (empty when missing or unreadable).
  helper::Snapshot ReadSnapshot() const;
  // Waits until the snapshot satisfies `pred`.
  bool WaitSnapshot(const std::function<bool(const helper::Snapshot&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Drops a "complete" command file for `task` into the widget directory, as
  // the widget extension does.
  void Tick(const std::string& id, const std::string& task, bool completed) const;

  // Every line read so far, for failure messages.
  std::string Transcript() const;
  // The helper's sync directory and its activation file.
  std::filesystem::path sync_dir() const { return data_ / "sync-v1"; }
  std::filesystem::path activation() const { return sync_dir() / "native-active.json"; }
  bool upgraded() const;
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& widgets() const { return widgets_; }

 private:
  std::string binary_;
  std::filesystem::path data_, widgets_, log_;
  std::vector<std::string> env_;
  std::unique_ptr<helper::ChildProcess> child_;
  std::vector<std::string> lines_;
  int requests_ = 0;
};

// Why a signed-in helper cannot work here, or empty when it can: the helper
// keeps its secrets in the Secret Service, which only a session bus with an
// unlocked keyring provides (./dev test starts one).
std::string CredentialStoreProblem();

// The task with `id` in `s`, or null.
const helper::Task* FindTask(const helper::Snapshot& s, const std::string& id);

}  // namespace ow::testing
