// Test support for tests that run the real helper program: the real sync
// server with one workspace, and whether the Secret Service the helper keeps
// its secrets in can be reached. Plain C++ on purpose: the server's headers
// do not mix with Qt's keyword macros, so they stay in test_server.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace ow::companion::testing {

// True when an entry can be stored in and removed from the Secret Service:
// the helper cannot connect a workspace without it.
bool KeyringAvailable();

// The sync server on loopback holding one workspace of user "alice" with
// two tasks.
class TestServer {
 public:
  static Result<std::unique_ptr<TestServer>> Start();
  ~TestServer();

  // The origin a client connects to.
  std::string origin() const;
  const std::string& workspace() const { return workspace_; }
  // A fresh one-time sign-in code for alice.
  Result<std::string> Code();
  // Writes a task as the web app would.
  Result<void> AddTask(const std::string& id, const std::string& title);

 private:
  struct Fixture;
  TestServer() = default;

  std::unique_ptr<Fixture> fixture_;
  std::string workspace_;
};

// The argument vector of a running process, program first.
std::vector<std::string> CommandLine(long long pid);

}  // namespace ow::companion::testing
