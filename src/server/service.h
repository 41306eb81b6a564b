// Service: the sync server's protocol core, without sockets.
//
// Answers one parsed HTTP request at a time: the sync API ("/api/v1/login",
// "sync", "checkpoint", "native"), discovery ("/.well-known/ostrelo-sync"),
// the authorisation of an update stream ("/api/v1/events", whose streaming
// the HTTP adapter does), and the admin API ("/admin/v1/...", only through
// HandleAdmin, which the adapter calls for its loopback admin listener).
// docs/sync-server.md describes every call.
//
// Failures are answered with {"code", "message"}; the status comes from the
// code (StatusForCode). Secrets (tokens, sign-in codes, keys) are never
// logged: the store keeps tokens and codes only as SHA-256 hashes.
//
// Thread-safe: any number of threads may call Handle* at once; workspaces
// serialise their own rounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "server/error_codes.h"
#include "server/event_hub.h"
#include "server/network.h"
#include "server/network_follower.h"
#include "server/store.h"
#include "server/workspace.h"
#include "synccore/config.h"

namespace ow::server {

struct ServiceOptions {
  // The SQLite database file (created 0600, its directory 0700).
  std::filesystem::path db_path;
  // What "/.well-known/ostrelo-sync" names as "syncOrigin"; empty answers 404.
  std::string sync_origin;
  // The admin API's bearer token; empty refuses every admin call.
  std::string admin_token;
  // How long a sign-in code lives when the admin call names no lifetime, and
  // the longest lifetime it may name.
  std::chrono::seconds code_ttl{600};
  std::chrono::seconds max_code_ttl{86400};
  // The private network's configuration document and the server's peer key
  // file. Without them no workspace is provisioned ("native" answers
  // "not_found") and new workspaces carry no space.
  std::filesystem::path network_config;
  std::filesystem::path peer_key;
  // How long one provisioning call may take on the network.
  std::chrono::seconds provision_timeout{30};
  // The server hears of native devices' changes from the tree nodes it
  // subscribes to; while a subscription of a workspace is down, it asks
  // the network for that workspace's changes this often instead.
  std::chrono::milliseconds follow_period{5000};
};

// One request as the adapter parsed it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool loopback_peer = false;  // the peer address is 127.0.0.0/8 or ::1

  // The first header with this name (ASCII case-insensitive), or "".
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string_view Path() const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// {"code", "message"} with the status for the error's first code ("server_error"
// when it has none).
Reply ErrorReply(const Error& e);

// What an authorised update stream is bound to.
struct StreamGrant {
  std::string workspace;
  std::string token_hash;
};

// Keeps the text buffers of large answers for later answers to write into:
// a fresh buffer of megabytes is faulted in page by page as it is written, a
// kept one is not. At most kKept buffers of kMinKept to kMaxKept bytes of
// room each. Thread-safe.
class AnswerBuffers {
 public:
  static constexpr size_t kKept = 4;
  static constexpr size_t kMinKept = size_t{256} << 10;
  static constexpr size_t kMaxKept = size_t{16} << 20;

  // An empty text with room for at least `size` bytes: the smallest kept one
  // that is large enough, or a new one.
  std::string Take(size_t size);
  // Takes back a text that is no longer needed (its content is dropped).
  void Give(std::string&& text);
  // How many buffers are kept, for tests.
  size_t kept();

 private:
  std::mutex mu_;
  std::vector<std::string> kept_;  // GUARDED_BY(mu_)
};

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the store and loads every workspace (verifying its tree).
  static Result<std::unique_ptr<Service>> Open(ServiceOptions options, platform::Logger log,
                                               platform::Clock* clock = nullptr);

  // The public listener: sync API and discovery. "/api/v1/events" is not
  // served here (see AuthorizeEvents).
  Reply HandleApi(const Request& request);
  // The admin listener. Refuses peers that are not loopback ("forbidden") and
  // requests without the admin token ("unauthorized").
  Reply HandleAdmin(const Request& request);

  // Decides on a request's headers alone (its body empty, not read yet)
  // whether its body may be read. Admin requests need the loopback peer and
  // the admin token; the sync API calls that need a token ("sync",
  // "checkpoint", "native", "events") need a live one, else they fail as
  // Authenticate does. True: the caller proved a token, its body may be as
  // large as the server allows; false: a call that needs none (sign-in,
  // discovery, unknown paths), whose body the adapter keeps small.
  Result<bool> Admit(const Request& request, bool admin);
  // Checks an update stream's request: GET, a live token, the namespace.
  Result<StreamGrant> AuthorizeEvents(const Request& request);
  // Whether a token (by hash) is still live; false when the store fails.
  bool TokenLive(const std::string& token_hash);

  EventHub& hub() { return hub_; }
  // Where large answers are written; the HTTP layer gives each back once sent.
  AnswerBuffers& answers() { return answers_; }
  const platform::Logger& log() const { return log_; }

  // Ends every update stream and closes the store. Idempotent.
  Result<void> Close();

 private:
  Service() = default;

  Result<std::string> Login(const Request& request);
  Result<std::string> SyncCall(const Request& request);
  Result<std::string> Checkpoint(const Request& request);
  Result<std::string> Native(const Request& request);

  Result<std::string> AdminCreateWorkspace(const Request& request);
  Result<std::string> AdminIssueCode(const Request& request);
  Result<std::string> AdminRevoke(const Request& request);
  Result<std::string> AdminWrite(const Request& request);
  Result<std::string> AdminRecords(const Request& request);
  Result<std::string> AdminWorkspace(const Request& request);

  // The token's owner and its workspace; "sign_in_required" otherwise.
  struct Caller {
    TokenOwner owner;
    std::string token_hash;
    Workspace* workspace = nullptr;
  };
  Result<Caller> Authenticate(const Request& request);
  Result<void> CheckNamespace(const Request& request) const;
  Result<Workspace*> FindWorkspace(std::string_view id);
  Result<Workspace*> LoadWorkspaceLocked(const std::string& id);  // REQUIRES: ws_mu_ held
  int64_t NowMillis();

  ServiceOptions options_;
  synccore::Config config_;
  platform::Logger log_;
  platform::Clock* clock_ = nullptr;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Network> network_;  // null without network settings
  EventHub hub_;
  AnswerBuffers answers_;

  // After provisioning, changes the server stores are uploaded to the
  // space's tree nodes by one worker, so no request waits on the network.
  // A failed upload is retried, whole, with the workspace's next change.
  void QueueUpload(const std::string& workspace);
  void UploadLoop();
  std::mutex up_mu_;
  std::condition_variable up_cv_;
  std::set<std::string> provisioned_;       // GUARDED_BY(up_mu_)
  std::set<std::string> up_queue_;          // GUARDED_BY(up_mu_)
  std::map<std::string, size_t> uploaded_;  // GUARDED_BY(up_mu_): changes on the nodes
  bool up_stop_ = false;                    // GUARDED_BY(up_mu_)
  std::thread uploader_;
  // And what native devices write reaches the server: the tree nodes tell
  // the server's subscriptions (network_follower.h) of every head they
  // accept, and a second worker then asks them for what the workspace's
  // tree holds beyond the server's heads and merges it as an offered packet
  // (the store, the feed and the checkpoint follow). Workspaces with a
  // subscription down are asked every follow_period.
  void FollowLoop();
  // A node announced `heads` of the workspace's tree (none: ask anyway).
  void NoteHeads(const std::string& workspace, const std::vector<std::string>& heads);
  void FollowWorkspace(const WorkspaceRow& row);
  std::set<std::string> follow_wanted_;  // GUARDED_BY(up_mu_)
  std::unique_ptr<NetworkFollower> subscriptions_;
  std::thread follower_;

  std::mutex ws_mu_;
  std::map<std::string, std::unique_ptr<Workspace>, std::less<>> workspaces_;  // GUARDED_BY(ws_mu_)
};

}  // namespace ow::server
