// SyncServerFixture: the real ostrelo-sync-server, in-process, on 127.0.0.1
// with a temporary database, for tests that need a sync service.
//
//   auto server = SyncServerFixture::Start();
//   ASSERT_THAT(server, IsOk());
//   auto ws = (*server)->CreateWorkspace({"alice"});
//   auto code = (*server)->IssueCode(ws->workspace, "alice");
//   // ... Connect(ctx, (*server)->origin(), *code) with the sync client ...
//   (*server)->Write(ws->workspace, "alice", {op});   // as the web app would
//
// Everything goes through the server's own HTTP listeners (the admin API for
// set-up and "server side" edits), so a test exercises what a deployment
// runs. Link ow_server_testing. Thread-safe except Stop/Restart, which the
// test's main thread calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"
#include "server/http_server.h"
#include "server/service.h"
#include "server/wire.h"
#include "synccore/http.h"
#include "testing/temp_dir.h"

namespace ow::testing {

class SyncServerFixture {
 public:
  struct Options {
    // What "/.well-known/ostrelo-sync" names; empty answers 404.
    std::string sync_origin;
    // Interval of the comments on idle update streams.
    std::chrono::milliseconds keep_alive{15000};
    // Log requests to standard error.
    bool verbose = false;
    // The server's clock (sign-in code expiry); null: the system clock.
    platform::Clock* clock = nullptr;
    // Connection caps of the HTTP server; 0: its defaults.
    size_t max_connections = 0;
    size_t max_connections_per_address = 0;
    // The private network's configuration and the server's peer key file;
    // empty: no network.
    std::filesystem::path network_config;
    std::filesystem::path peer_key;
    // How often the server polls the network for a workspace whose
    // subscription is down; 0: the server's default.
    std::chrono::milliseconds follow_period{0};
  };

  static Result<std::unique_ptr<SyncServerFixture>> Start();
  static Result<std::unique_ptr<SyncServerFixture>> Start(Options options);
  ~SyncServerFixture();

  // "http://127.0.0.1:<port>": the origin a client connects to.
  std::string origin() const;
  // "http://127.0.0.1:<admin port>".
  std::string admin_origin() const;
  const std::string& admin_token() const { return admin_token_; }
  std::filesystem::path db_path() const { return dir_.path() / "server.sqlite"; }
  server::Service& service() { return *service_; }
  server::HttpServer& http() { return *http_; }

  // A new workspace whose users are `users` (each gets its sign-in key and a
  // web device key on the server).
  Result<server::CreateWorkspaceResponse> CreateWorkspace(const std::vector<std::string>& users = {
                                                              "user"});
  // A one-time sign-in code for `user`; ttl 0 takes the server's default.
  Result<std::string> IssueCode(const std::string& workspace, const std::string& user,
                                int64_t ttl_seconds = 0);
  // Revokes one token, or every token of a user; returns how many ended.
  Result<int64_t> RevokeToken(const std::string& token);
  Result<int64_t> RevokeUser(const std::string& workspace, const std::string& user);
  // Writes operations as `user`'s web device (one signed change).
  Result<server::WriteResponse> Write(const std::string& workspace, const std::string& user,
                                      const std::vector<synccore::Operation>& operations);
  // The server's projected records and their digest.
  Result<server::RecordsResponse> Records(const std::string& workspace);

  // One admin call: POST "/admin/v1/<name>" with `body`; the answer's body on
  // 200, otherwise an error carrying the answer's code.
  Result<std::string> Admin(const std::string& name, const std::string& body);

  // Graceful shutdown (idempotent); Restart() then opens the same database
  // again on the same ports.
  void Stop();
  Result<void> Restart();
  // A copy of the stopped-and-restarted server's database at `to` (as an
  // operator's backup), and the server started again on such a copy (as a
  // restore): the database is replaced while the server is stopped.
  Result<void> Backup(const std::filesystem::path& to);
  Result<void> Restore(const std::filesystem::path& from);

 private:
  SyncServerFixture() = default;
  Result<void> Open(uint16_t port, uint16_t admin_port);

  Options options_;
  TempDir dir_;
  std::string admin_token_;
  std::unique_ptr<server::Service> service_;
  std::unique_ptr<server::HttpServer> http_;
  uint16_t port_ = 0;
  uint16_t admin_port_ = 0;
  // The admin answers (a whole workspace's records) may pass the sync API's
  // response cap.
  synccore::CurlClient client_{synccore::HttpOptions{.max_body = size_t{256} << 20}};
};

}  // namespace ow::testing
