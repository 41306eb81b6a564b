/*
 * Runs the real sync server inside the test process: Open builds a Service on the database and an
 * HttpServer on top of it, and Stop takes them down in reverse. Restart, Backup and Restore go
 * through Stop and then Open with the remembered ports and admin token, so clients can keep their
 * addresses. The remaining calls are typed wrappers that encode a request, post it through Admin
 * to the admin listener and decode the answer.
 */
#include "testing/server_fixture.h"

#include "base/context.h"
#include "json/bind.h"
#include "json/ids.h"
#include "json/value.h"
#include "platform/log.h"

namespace ow::testing {

Result<std::unique_ptr<SyncServerFixture>> SyncServerFixture::Start() { return Start(Options{}); }

Result<std::unique_ptr<SyncServerFixture>> SyncServerFixture::Start(Options options) {
  std::unique_ptr<SyncServerFixture> f(new SyncServerFixture());
  f->options_ = std::move(options);
  f->admin_token_ = json::RandomHexID(24);
  // Port 0 lets the kernel choose; Open stores the chosen ports for later restarts.
  OW_RETURN_IF_ERROR(f->Open(0, 0));
  return f;
}

SyncServerFixture::~SyncServerFixture() { Stop(); }

Result<void> SyncServerFixture::Open(uint16_t port, uint16_t admin_port) {
  server::ServiceOptions so;
  so.db_path = db_path();
  so.sync_origin = options_.sync_origin;
  so.admin_token = admin_token_;
  so.network_config = options_.network_config;
  so.peer_key = options_.peer_key;
  // Zero keeps the service's own default; the connection limits below work the same way.
  if (options_.follow_period.count() > 0) so.follow_period = options_.follow_period;
  platform::Logger log;
  if (options_.verbose) {
    log = platform::Logger(platform::StderrSink("ostrelo-sync-server"),
                           "studio.zarvik.ostrelo.sync-server", "server");
  }
  OW_ASSIGN_OR_RETURN(service_, server::Service::Open(so, log, options_.clock));
  server::HttpServerOptions ho;
  ho.listen = "127.0.0.1:" + std::to_string(port);
  ho.admin_listen = "127.0.0.1:" + std::to_string(admin_port);
  ho.keep_alive = options_.keep_alive;
  ho.drain_timeout = std::chrono::seconds(10);
  if (options_.max_connections) ho.max_connections = options_.max_connections;
  if (options_.max_connections_per_address) {
    ho.max_connections_per_address = options_.max_connections_per_address;
  }
  Result<std::unique_ptr<server::HttpServer>> http = server::HttpServer::Start(service_.get(), ho);
  // Leaves the fixture without a service, as Stop would, so a later Open starts from a clean
  // state.
  if (!http.ok()) {
    (void)service_->Close();
    service_.reset();
    return std::move(http).error();
  }
  http_ = std::move(*http);
  // If the kernel gave port 41000, Restart passes 41000 back in and origin() stays the same; if
  // another process took it meanwhile, Open fails.
  port_ = http_->port();
  admin_port_ = http_->admin_port();
  return Ok();
}

void SyncServerFixture::Stop() {
  // The HTTP server was given a plain pointer to the service, so it has to be gone before the
  // service closes. The resets let Stop run twice.
  if (http_) http_->Close();
  http_.reset();
  if (service_) (void)service_->Close();
  service_.reset();
  client_.Close();
}

Result<void> SyncServerFixture::Restart() {
  Stop();
  return Open(port_, admin_port_);
}

Result<void> SyncServerFixture::Backup(const std::filesystem::path& to) {
  // Stopped first so that the server does not write to the database during the copy. If the copy
  // fails the server stays down, and Restart can bring it up again.
  Stop();
  std::error_code ec;
  std::filesystem::copy_file(db_path(), to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Error::Plain("backup failed", Error::Plain(ec.message()));
  return Open(port_, admin_port_);
}

Result<void> SyncServerFixture::Restore(const std::filesystem::path& from) {
  Stop();
  std::error_code ec;
  // These are SQLite's write-ahead log and its shared-memory index. Left in place, the old log
  // could be replayed onto the restored file. A missing one is fine: copy_file sets `ec` afresh,
  // so only its own result is tested.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::remove(db_path().string() + suffix, ec);
  }
  std::filesystem::copy_file(from, db_path(), std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) return Error::Plain("restore failed", Error::Plain(ec.message()));
  return Open(port_, admin_port_);
}

std::string SyncServerFixture::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string SyncServerFixture::admin_origin() const {
  return "http://127.0.0.1:" + std::to_string(admin_port_);
}

// Success is status 200 alone. A transport failure becomes "offline"; other answers take the code
// from the error body, or "server_error" without one. For example, a 404 with code "not_found" and
// message "no workspace" gives "not_found" with detail "HTTP 404: no workspace", while a 502 with
// an HTML page gives "server_error" with "HTTP 502".
Result<std::string> SyncServerFixture::Admin(const std::string& name, const std::string& body) {
  synccore::HttpRequest req;
  req.method = "POST";
  req.url = admin_origin() + "/admin/v1/" + name;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + admin_token_}};
  req.body = body;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  Result<synccore::HttpResponse> res = client_.Do(ctx, req);
  cancel();
  if (!res.ok()) return Error::Coded("offline", std::move(res).error());
  if (res->status == 200) return std::move(res->body);
  Result<server::ErrorBody> err = json::Decode<server::ErrorBody>(res->body);
  std::string code = err.ok() && !err->code.empty() ? err->code : "server_error";
  std::string detail = "HTTP " + std::to_string(res->status);
  if (err.ok() && !err->message.empty()) detail += ": " + err->message;
  return Error::Coded(code, Error::Plain(detail));
}

Result<server::CreateWorkspaceResponse> SyncServerFixture::CreateWorkspace(
    const std::vector<std::string>& users) {
  OW_ASSIGN_OR_RETURN(std::string body,
                      Admin("workspaces", json::Encode(server::CreateWorkspaceRequest{users})));
  return json::Decode<server::CreateWorkspaceResponse>(body);
}

Result<std::string> SyncServerFixture::IssueCode(const std::string& workspace,
                                                 const std::string& user, int64_t ttl_seconds) {
  OW_ASSIGN_OR_RETURN(
      std::string body,
      Admin("codes", json::Encode(server::IssueCodeRequest{workspace, user, ttl_seconds})));
  OW_ASSIGN_OR_RETURN(server::IssueCodeResponse out, json::Decode<server::IssueCodeResponse>(body));
  return out.code;
}

// RevokeRequest is filled by position (token, workspace, user) here and in RevokeUser; all three
// are strings, so a swapped order would still compile.
Result<int64_t> SyncServerFixture::RevokeToken(const std::string& token) {
  OW_ASSIGN_OR_RETURN(std::string body,
                      Admin("revoke", json::Encode(server::RevokeRequest{token, "", ""})));
  OW_ASSIGN_OR_RETURN(server::RevokeResponse out, json::Decode<server::RevokeResponse>(body));
  return out.revoked;
}

Result<int64_t> SyncServerFixture::RevokeUser(const std::string& workspace,
                                              const std::string& user) {
  OW_ASSIGN_OR_RETURN(std::string body,
                      Admin("revoke", json::Encode(server::RevokeRequest{"", workspace, user})));
  OW_ASSIGN_OR_RETURN(server::RevokeResponse out, json::Decode<server::RevokeResponse>(body));
  return out.revoked;
}

// Authorized by the admin token with `user` named in the request, so a test can write for a user
// without signing in.
Result<server::WriteResponse> SyncServerFixture::Write(
    const std::string& workspace, const std::string& user,
    const std::vector<synccore::Operation>& operations) {
  OW_ASSIGN_OR_RETURN(
      std::string body,
      Admin("operations", json::Encode(server::WriteRequest{workspace, user, operations})));
  return json::Decode<server::WriteResponse>(body);
}

Result<server::RecordsResponse> SyncServerFixture::Records(const std::string& workspace) {
  OW_ASSIGN_OR_RETURN(std::string body,
                      Admin("records", json::Encode(server::RecordsRequest{workspace})));
  return json::Decode<server::RecordsResponse>(body);
}

}  // namespace ow::testing
