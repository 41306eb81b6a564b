/*
 * Answers JSON requests about workspaces under /api/v1/ and /admin/v1/ and, when a network is
 * configured, exchanges provisioned workspaces' changes with it in the background. A handler
 * checks the caller, finds the Workspace, lets it do the work and returns encoded JSON, while
 * errors become replies in ErrorReply. The listener given to a workspace on loading publishes its
 * changes to hub_ and queues an upload; UploadLoop sends, and FollowLoop fetches and merges.
 * ws_mu_ guards the workspace map and up_mu_ the queues shared with those two threads. Where both
 * are held, ws_mu_ is taken first.
 */
#include "server/service.h"

#include <algorithm>
#include <cctype>

#include "appclient/native.h"
#include "json/bind.h"
#include "json/ids.h"
#include "p2p/space/header.h"
#include "privateclient/connection.h"
#include "server/secrets.h"
#include "server/wire.h"
#include "tasks/schema.h"

namespace ow::server {
namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kAdminPrefix = "/admin/v1/";

// Puts the detail in as the cause of a coded error, which is where ErrorReply looks for the
// client's message.
Error Coded(std::string code, std::string detail) {
  return Error::Coded(std::move(code), Error::Plain(std::move(detail)));
}

Error SignInRequired() { return Error::Coded("sign_in_required"); }

template <typename T>
Result<T> DecodeBody(const Request& request) {
  // An empty body is read as an empty object, so a call without one is judged by its missing
  // fields and not as broken JSON.
  Result<T> v = json::Decode<T>(request.body.empty() ? std::string_view("{}") : request.body);
  if (!v.ok()) return Error::Coded("invalid_request", std::move(v).error());
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The token of "Authorization: Bearer <token>", or "".
std::string BearerToken(const Request& request) {
  std::string h = request.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme matches in any case, and a header of 7 characters or fewer has no room for a token.
  // "bearer  abc " passes and, once trimmed, gives "abc".
  if (h.size() <= kBearer.size() || !EqualFold(std::string_view(h).substr(0, 7), kBearer)) {
    return "";
  }
  std::string token = h.substr(kBearer.size());
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.erase(0, 1);
  return token;
}

Reply JsonReply(std::string body) { return Reply{200, "application/json", std::move(body)}; }

}  // namespace

// Returns the first header whose name matches in any case. A missing header and an empty one both
// give "", so callers cannot tell them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Cuts the target at the first '?' or '#': "/api/v1/sync?x=1" gives "/api/v1/sync". The result is
// a view into target and must not outlive the request.
std::string_view Request::Path() const {
  std::string_view t = target;
  size_t q = t.find_first_of("?#");
  return q == std::string_view::npos ? t : t.substr(0, q);
}

// The first coded error in the chain decides code and status; a chain without one is a
// server_error. For Coded("invalid_request", "ttlSeconds out of range") the client gets that code,
// with the detail as message.
Reply ErrorReply(const Error& e) {
  const Error* coded = FirstCoded(e);
  ErrorBody body;
  body.code = coded ? coded->code() : "server_error";
  int status = StatusForCode(body.code);
  // Inner failures of the server stay in its log; the client learns the code.
  if (status != 500) {
    body.message = coded && coded->cause() ? coded->cause()->message() : e.message();
    // A message that only repeats the code tells the client nothing more, so it is left out.
    if (body.message == body.code) body.message.clear();
  }
  return Reply{status, "application/json", json::Encode(body)};
}

// Stops and joins the threads before the members they use are destroyed; destroying a std::thread
// that is still joinable would end the process.
Service::~Service() { (void)Close(); }

Result<std::unique_ptr<Service>> Service::Open(ServiceOptions options, platform::Logger log,
                                               platform::Clock* clock) {
  std::unique_ptr<Service> s(new Service());
  s->options_ = std::move(options);
  s->config_ = tasks::MakeConfig();
  s->log_ = std::move(log);
  // A null clock means the system clock. A given one is kept as a plain pointer, so it must
  // outlive the service.
  s->clock_ = clock ? clock : &platform::SystemClock();
  // Without a network config network_ stays null, no threads start, and the upload and
  // provisioning paths check for that.
  if (!s->options_.network_config.empty()) {
    OW_ASSIGN_OR_RETURN(s->network_,
                        Network::Open(s->options_.network_config, s->options_.peer_key));
    s->log_.Info("member of network " + s->network_->network_id() + " as peer " +
                 s->network_->peer_id());
  }
  OW_ASSIGN_OR_RETURN(s->store_, Store::Open(s->options_.db_path));
  OW_ASSIGN_OR_RETURN(std::vector<std::string> ids, s->store_->WorkspaceIds());
  // Held until Open returns, so a worker started below waits in FindWorkspace until the setup is
  // done. It is released before s is destroyed on an early return.
  std::lock_guard lock(s->ws_mu_);
  for (const std::string& id : ids) {
    Result<Workspace*> ws = s->LoadWorkspaceLocked(id);
    // One workspace that does not load fails the whole opening, rather than leaving a server that
    // answers unknown_workspace for it.
    if (!ws.ok()) {
      return Error::Plain("loading workspace " + id + " failed", std::move(ws).error());
    }
  }
  // Filled before anything follows or uploads, because QueueUpload and NoteHeads drop workspaces
  // that are not in provisioned_.
  if (s->network_) {
    std::lock_guard up(s->up_mu_);
    for (const auto& [id, ws] : s->workspaces_) {
      if (ws->row().provisioned_at != 0) s->provisioned_.insert(id);
    }
  }
  if (s->network_) {
    // The Service lives on the heap, so this pointer stays good when the unique_ptr is moved out
    // to the caller.
    Service* raw = s.get();
    // Must exist before the threads start: FollowLoop and FollowWorkspace use subscriptions_
    // without a null check.
    s->subscriptions_ = std::make_unique<NetworkFollower>(
        s->network_.get(),
        [raw](const std::string& ws, const std::vector<std::string>& heads) {
          raw->NoteHeads(ws, heads);
        },
        s->log_.WithCategory("follow"));
    for (const auto& [id, ws] : s->workspaces_) {
      if (ws->row().provisioned_at != 0) s->FollowWorkspace(ws->row());
    }
    s->uploader_ = std::thread([raw] { raw->UploadLoop(); });
    s->follower_ = std::thread([raw] { raw->FollowLoop(); });
  }
  s->log_.Info("opened " + s->options_.db_path.string() + " with " + std::to_string(ids.size()) +
               " workspaces");
  return s;
}

// Marks a workspace as having changes to send. It does nothing without a network or before
// provisioning; Native queues the workspace itself once it is provisioned, which picks up changes
// dropped here.
void Service::QueueUpload(const std::string& workspace) {
  if (!network_) return;
  std::lock_guard lock(up_mu_);
  if (!provisioned_.contains(workspace)) return;
  up_queue_.insert(workspace);
  up_cv_.notify_all();  // the follower waits on it too
}

// Sends queued workspaces one at a time. uploaded_ holds how many leading entries of a workspace's
// change list the network has: with 3 recorded and 5 in the tree, the entries at index 3 and 4 are
// sent and 5 is recorded.
void Service::UploadLoop() {
  std::unique_lock lock(up_mu_);
  for (;;) {
    up_cv_.wait(lock, [&] { return up_stop_ || !up_queue_.empty(); });
    if (up_stop_) return;
    std::string id = *up_queue_.begin();
    // Taken off the queue before the work starts, so a change stored during the upload queues the
    // workspace again instead of being lost.
    up_queue_.erase(up_queue_.begin());
    size_t done = uploaded_[id];
    // The network call may last up to provision_timeout. Holding up_mu_ through it would block
    // QueueUpload, and with it whoever is storing a change, and FindWorkspace would take ws_mu_ in
    // the wrong order.
    lock.unlock();
    Result<void> r = [&]() -> Result<void> {
      OW_ASSIGN_OR_RETURN(Workspace * ws, FindWorkspace(id));
      const WorkspaceRow& row = ws->row();
      OW_ASSIGN_OR_RETURN(objecttree::PrivKey owner, objecttree::PrivKey::Decode(row.owner_key));
      OW_ASSIGN_OR_RETURN(Workspace::TreeCopy tree, ws->Tree());
      // A count beyond the list would put the start iterator past the end, so everything is sent
      // instead.
      if (done > tree.changes.size()) done = 0;
      std::vector<objecttree::RawChangeWithId> fresh(tree.changes.begin() + done,
                                                     tree.changes.end());
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options_.provision_timeout);
      Result<void> sent = network_->Upload(ctx, owner, p2p::space::SpaceIdOf(row.space_header),
                                           row.id, fresh, tree.heads);
      cancel();
      OW_RETURN_IF_ERROR(sent);
      done = tree.changes.size();
      return Ok();
    }();
    lock.lock();
    if (r.ok()) {
      // Native may have recorded a count while the lock was free. The larger one stays: if it
      // noted 10 and this upload reached 8, the result is 10.
      uploaded_[id] = std::max(uploaded_[id], done);
    } else {
      // Sent whole next time: a node may lack what this upload built on.
      uploaded_[id] = 0;
      log_.Warning("uploading " + id + " to the network failed: " + r.error().message());
    }
  }
}

// Needs subscriptions_, so it is called only where a network is present. A key that cannot be
// decoded costs this workspace its subscription, with a warning, but does not stop the caller.
void Service::FollowWorkspace(const WorkspaceRow& row) {
  auto owner = objecttree::PrivKey::Decode(row.owner_key);
  if (!owner.ok()) {
    log_.Warning("cannot follow " + row.id + ": " + owner.error().message());
    return;
  }
  subscriptions_->Follow(row.id, p2p::space::SpaceIdOf(row.space_header), *owner);
}

// Called with the heads the network announces. If the workspace already has them all there is
// nothing to fetch; an empty list skips that test and asks for a fetch anyway.
void Service::NoteHeads(const std::string& workspace, const std::vector<std::string>& heads) {
  if (!heads.empty()) {
    // Its own uploads come back announced: nothing to ask for.
    auto ws = FindWorkspace(workspace);
    if (!ws.ok()) return;
    const std::vector<std::string> have = (*ws)->Heads();
    if (std::all_of(heads.begin(), heads.end(), [&](const std::string& h) {
          return std::find(have.begin(), have.end(), h) != have.end();
        })) {
      return;
    }
  }
  // Taken only after FindWorkspace has released ws_mu_, so the two locks are not nested here.
  std::lock_guard lock(up_mu_);
  if (!provisioned_.contains(workspace)) return;
  follow_wanted_.insert(workspace);
  up_cv_.notify_all();
}

// Fetches announced workspaces as they are noted and, once per follow_period, those without a
// subscription too. Announcements made during a fetch gather in follow_wanted_ for the next round.
void Service::FollowLoop() {
  std::unique_lock lock(up_mu_);
  auto next_poll = std::chrono::steady_clock::now() + options_.follow_period;
  for (;;) {
    up_cv_.wait_until(lock, next_poll, [&] { return up_stop_ || !follow_wanted_.empty(); });
    if (up_stop_) return;
    std::set<std::string> ids;
    // Takes the whole batch and leaves the shared set empty in one step under the lock.
    ids.swap(follow_wanted_);
    lock.unlock();
    // Tested on every wake and not just on a timeout, so a steady flow of announcements cannot put
    // off the poll.
    if (std::chrono::steady_clock::now() >= next_poll) {
      // The fallback: workspaces whose subscription is down.
      for (std::string& id : subscriptions_->Unsubscribed()) ids.insert(std::move(id));
      next_poll = std::chrono::steady_clock::now() + options_.follow_period;
    }
    // Each workspace has its own result: a failure is logged and the rest of the batch goes on.
    for (const std::string& id : ids) {
      Result<void> r = [&]() -> Result<void> {
        OW_ASSIGN_OR_RETURN(Workspace * ws, FindWorkspace(id));
        const WorkspaceRow& row = ws->row();
        OW_ASSIGN_OR_RETURN(objecttree::PrivKey owner, objecttree::PrivKey::Decode(row.owner_key));
        auto [ctx, cancel] =
            Context::WithTimeout(Context::Background(), options_.provision_timeout);
        // The workspace's own heads tell the network what it already has; an empty answer means
        // there is nothing to merge.
        auto fresh = network_->Fetch(ctx, owner, p2p::space::SpaceIdOf(row.space_header), row.id,
                                     ws->Heads());
        cancel();
        if (!fresh.ok()) return std::move(fresh).error();
        if (fresh->empty()) return Ok();
        return ws->MergeFromNetwork(std::move(*fresh));
      }();
      if (!r.ok())
        log_.Warning("following " + id + " on the network failed: " + r.error().message());
    }
    lock.lock();
  }
}

Result<void> Service::Close() {
  {
    std::lock_guard lock(up_mu_);
    // Set under the lock, so a worker cannot test the condition, miss this change and then sleep
    // through the notification.
    up_stop_ = true;
    up_cv_.notify_all();
  }
  // No more announcements, then the workers.
  if (subscriptions_) subscriptions_->Close();
  // A worker sees up_stop_ only when it waits again, so this can last as long as the work in hand.
  // The joinable checks cover an Open that failed before starting threads and a second Close from
  // the destructor.
  if (uploader_.joinable()) uploader_.join();
  if (follower_.joinable()) follower_.join();
  hub_.Shutdown();
  // Null when Open failed before the store was opened. The store closes last because the
  // workspaces used by the workers hold a pointer to it.
  if (!store_) return Ok();
  return store_->Close();
}

int64_t Service::NowMillis() { return clock_->NowMillis(); }

// The caller must hold ws_mu_. A workspace already loaded is returned as it is, so there is one
// Workspace, and one listener, per id.
Result<Workspace*> Service::LoadWorkspaceLocked(const std::string& id) {
  auto it = workspaces_.find(id);
  if (it != workspaces_.end()) return it->second.get();
  ChangeListener listener = [this](const std::string& ws, uint64_t cursor) {
    hub_.PublishChange(ws, cursor);
    QueueUpload(ws);
  };
  OW_ASSIGN_OR_RETURN(std::unique_ptr<Workspace> ws,
                      Workspace::Load(config_, store_.get(), id, std::move(listener)));
  Workspace* raw = ws.get();
  workspaces_.emplace(id, std::move(ws));
  return raw;
}

// The pointer is used after the lock is gone. That works because the map owns the workspaces by
// unique_ptr and nothing here erases an entry; code that removes workspaces would have to change
// this.
Result<Workspace*> Service::FindWorkspace(std::string_view id) {
  std::lock_guard lock(ws_mu_);
  auto it = workspaces_.find(id);
  if (it == workspaces_.end()) return Error::Coded("unknown_workspace");
  return it->second.get();
}

// The header is optional: without it the check passes, and only a different name is refused.
Result<void> Service::CheckNamespace(const Request& request) const {
  std::string ns = request.Header("X-Sync-Namespace");
  if (!ns.empty() && ns != config_.namespace_name) {
    return Coded("namespace_mismatch", "this server holds " + config_.namespace_name);
  }
  return Ok();
}

// Turns the bearer token into its owner and workspace. The store is asked by hash, not by the
// token itself. A missing token, an unknown one and one whose workspace is not loaded all give the
// same error.
Result<Service::Caller> Service::Authenticate(const Request& request) {
  std::string token = BearerToken(request);
  if (token.empty()) return SignInRequired();
  Caller caller;
  caller.token_hash = HashSecret(token);
  OW_ASSIGN_OR_RETURN(std::optional<TokenOwner> owner, store_->LookupToken(caller.token_hash));
  if (!owner) return SignInRequired();
  caller.owner = std::move(*owner);
  Result<Workspace*> ws = FindWorkspace(caller.owner.workspace);
  if (!ws.ok()) return SignInRequired();
  caller.workspace = *ws;
  OW_RETURN_IF_ERROR(CheckNamespace(request));
  return caller;
}

// Tests a request's credentials without running it. True means they were checked and accepted,
// false that the path needs no token here, as with login, and an error that they were refused. The
// handlers repeat their own checks, so they do not depend on this call.
Result<bool> Service::Admit(const Request& request, bool admin) {
  if (admin) {
    if (!request.loopback_peer) return Error::Coded("forbidden");
    // An unset admin_token closes the admin API. BearerToken gives "" for a missing header, which
    // could otherwise match it.
    if (options_.admin_token.empty() || !SecretsEqual(BearerToken(request), options_.admin_token)) {
      return Error::Coded("unauthorized");
    }
    return true;
  }
  std::string_view path = request.Path();
  if (!path.starts_with(kApiPrefix)) return false;
  std::string_view name = path.substr(kApiPrefix.size());
  if (name != "sync" && name != "checkpoint" && name != "native" && name != "events") {
    return false;
  }
  OW_RETURN_IF_ERROR(Authenticate(request));
  return true;
}

// A failed lookup counts as not live, so a store error does not keep a token valid.
bool Service::TokenLive(const std::string& token_hash) {
  Result<std::optional<TokenOwner>> owner = store_->LookupToken(token_hash);
  return owner.ok() && owner->has_value();
}

Reply Service::HandleApi(const Request& request) {
  std::string_view path = request.Path();
  // Stays the answer for paths that match no branch below.
  Result<std::string> body = Error::Coded("not_found");
  if (path == "/.well-known/ostrelo-sync") {
    if (request.method != "GET" && request.method != "HEAD") {
      body = Error::Coded("method_not_allowed");
    } else if (options_.sync_origin.empty()) {
      body = Error::Coded("not_found");
    } else {
      body = json::Encode(Discovery{options_.sync_origin});
    }
  } else if (path.starts_with(kApiPrefix)) {
    std::string_view name = path.substr(kApiPrefix.size());
    if (name == "events") {
      body = Coded("invalid_request", "the event stream is a GET with Accept: text/event-stream");
    } else if (name != "login" && name != "sync" && name != "checkpoint" && name != "native") {
      body = Error::Coded("not_found");
    } else if (request.method != "POST") {
      body = Error::Coded("method_not_allowed");
    } else if (name == "login") {
      body = Login(request);
    } else if (name == "sync") {
      body = SyncCall(request);
    } else if (name == "checkpoint") {
      body = Checkpoint(request);
    } else {
      body = Native(request);
    }
  }
  if (body.ok()) return JsonReply(std::move(*body));
  Reply reply = ErrorReply(body.error());
  // Refusals such as a missing sign-in are left out of the log; malformed requests and server
  // failures go in.
  if (reply.status >= 500 || reply.status == 400) {
    log_.Warning(request.method + " " + std::string(path) + ": " + body.error().message());
  }
  return reply;
}

// Trades a sign-in code for a new token. The store gets only the hashes of both, so this reply is
// the one place the token itself is handed out.
Result<std::string> Service::Login(const Request& request) {
  OW_RETURN_IF_ERROR(CheckNamespace(request));
  OW_ASSIGN_OR_RETURN(LoginRequest in, DecodeBody<LoginRequest>(request));
  // The code must be normalized just as in AdminIssueCode, or the two hashes would differ and no
  // code could be redeemed.
  std::string code = NormalizeCode(in.code);
  if (code.empty()) return Error::Coded("invalid_code");
  std::string token = NewToken();
  OW_ASSIGN_OR_RETURN(TokenOwner owner,
                      store_->RedeemCode(HashSecret(code), HashSecret(token), NowMillis()));
  OW_ASSIGN_OR_RETURN(Workspace * ws, FindWorkspace(owner.workspace));
  LoginResponse out;
  out.token = std::move(token);
  // Devices may ask for the private network once the workspace has a space on it.
  out.native = network_ != nullptr && !ws->row().space_header.empty();
  OW_ASSIGN_OR_RETURN(out.bundle, ws->BundleFor(owner.user));
  log_.Info("sign-in of " + owner.user + " to " + owner.workspace);
  return json::Encode(out);
}

// Returns an empty string with room for size bytes, reusing the kept buffer that fits most
// closely. With capacities of 2, 4 and 8 MB kept and 3 MB asked for, the 4 MB one is taken. Sizes
// below kMinKept skip the pool and its lock.
std::string AnswerBuffers::Take(size_t size) {
  if (size >= kMinKept) {
    std::lock_guard lock(mu_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= size && (best == kept_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != kept_.end()) {
      std::string text = std::move(*best);
      kept_.erase(best);
      // clear() drops the old answer but leaves the capacity, which is the point of keeping the
      // buffer.
      text.clear();
      return text;
    }
  }
  std::string text;
  text.reserve(size);
  return text;
}

void AnswerBuffers::Give(std::string&& text) {
  // Buffers too small to be worth keeping or too large to hold on to are refused; the string is
  // then still the caller's.
  if (text.capacity() < kMinKept || text.capacity() > kMaxKept) return;
  // Declared before the lock and so destroyed after it: a buffer that is not kept is freed with
  // mu_ already released.
  std::string given = std::move(text);
  std::lock_guard lock(mu_);
  if (kept_.size() < kKept) {
    kept_.push_back(std::move(given));
    return;
  }
  // Full: the new one replaces the smallest kept one if it is larger.
  auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() < given.capacity()) *smallest = std::move(given);
}

size_t AnswerBuffers::kept() {
  std::lock_guard lock(mu_);
  return kept_.size();
}

Result<std::string> Service::SyncCall(const Request& request) {
  OW_ASSIGN_OR_RETURN(Caller caller, Authenticate(request));
  OW_ASSIGN_OR_RETURN(SyncRequest in, DecodeBody<SyncRequest>(request));
  OW_ASSIGN_OR_RETURN(SyncResponse out, caller.workspace->Sync(in));
  // The changes' base64 is nearly all of a pull's answer: sized beforehand,
  // the text is not grown (copied and faulted in again) megabyte by megabyte.
  size_t size = 256;
  for (const auto& change : out.packet.changes) {
    // Base64 turns each started group of 3 bytes into 4 characters: 1000 bytes give 1002 / 3 * 4 =
    // 1336. The added constants leave room for the JSON around them; too low an estimate only
    // makes the string grow.
    size += (change.raw_change.size() + 2) / 3 * 4 + change.id.size() + 32;
  }
  for (const auto* ids : {&out.packet.heads, &out.ack, &out.need}) {
    for (const std::string& id : *ids) size += id.size() + 4;
  }
  std::string body = answers_.Take(size);
  json::Writer writer(&body);
  json::EncodeTo(writer, out);
  return body;
}

// Returns the workspace's digest along with the caller's nonce, which ties the answer to this
// request.
Result<std::string> Service::Checkpoint(const Request& request) {
  OW_ASSIGN_OR_RETURN(Caller caller, Authenticate(request));
  OW_ASSIGN_OR_RETURN(CheckpointRequest in, DecodeBody<CheckpointRequest>(request));
  if (in.nonce.empty() || in.nonce.size() > 128) {
    return Coded("invalid_request", "nonce must hold 1 to 128 bytes");
  }
  CheckpointResponse out;
  out.nonce = in.nonce;
  out.ns = caller.workspace->ns();
  out.workspace = caller.workspace->id();
  OW_ASSIGN_OR_RETURN(out.digest, caller.workspace->Digest());
  return json::Encode(out);
}

// Registers the workspace's space and tree on the network, records that, and returns a connection
// description signed with the owner key. Nothing is marked as provisioned unless registering
// succeeded.
Result<std::string> Service::Native(const Request& request) {
  OW_ASSIGN_OR_RETURN(Caller caller, Authenticate(request));
  const WorkspaceRow& row = caller.workspace->row();
  // Without a network, or for a workspace made before it (its root names no
  // space), there is nothing to offer.
  if (!network_ || row.space_header.empty()) return Error::Coded("not_found");
  p2p::space::RawSpaceHeaderWithId header{row.space_header,
                                          p2p::space::SpaceIdOf(row.space_header)};
  OW_ASSIGN_OR_RETURN(objecttree::PrivKey owner, objecttree::PrivKey::Decode(row.owner_key));
  // A copy taken before the network call. Its size is what uploaded_ records below, so changes
  // stored later count as unsent.
  OW_ASSIGN_OR_RETURN(Workspace::TreeCopy tree, caller.workspace->Tree());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options_.provision_timeout);
  Result<void> registered =
      network_->Register(ctx, owner, header, row.acl, tree.changes, tree.heads);
  cancel();
  if (!registered.ok()) {
    log_.Warning("provisioning " + row.id + " failed: " + registered.error().message());
    return Error::Coded("network_unavailable", std::move(registered).error());
  }
  privateclient::Connection c;
  c.version = 1;
  c.ns = row.ns;
  c.network_id = network_->network_id();
  c.space_id = header.id;
  c.tree_id = row.id;
  c.owner = owner.GetPublic().Account();
  c.members = row.members;
  // The owner key is the workspace's own; it speaks for its first user.
  c.members[c.owner] = row.users.front().name;
  OW_RETURN_IF_ERROR(privateclient::validate(c));
  OW_RETURN_IF_ERROR(store_->MarkProvisioned(row.id, NowMillis()));
  {
    std::lock_guard lock(up_mu_);
    // Must come before FollowWorkspace and QueueUpload, which have no effect for a workspace
    // missing from this set. If the copy held 5 changes and 2 more came in during the call, the
    // upload queued below starts at index 5.
    provisioned_.insert(row.id);
    uploaded_[row.id] = tree.changes.size();
  }
  FollowWorkspace(row);
  // Anything stored while the call ran.
  QueueUpload(row.id);
  appclient::Provision out;
  out.network_config =
      json::Bytes(network_->config_bytes().begin(), network_->config_bytes().end());
  out.network_id = c.network_id;
  out.owner = c.owner;
  out.workspace = json::RawJSON{json::Encode(privateclient::Sign(c, owner))};
  log_.Info("provisioned " + row.id + " in space " + header.id);
  return json::Encode(out);
}

// The grant carries the token's hash, the form TokenLive takes, so the token can be checked again
// while the stream is open.
Result<StreamGrant> Service::AuthorizeEvents(const Request& request) {
  if (request.method != "GET") return Error::Coded("method_not_allowed");
  OW_ASSIGN_OR_RETURN(Caller caller, Authenticate(request));
  return StreamGrant{caller.owner.workspace, caller.token_hash};
}

// --- admin API ---

Reply Service::HandleAdmin(const Request& request) {
  std::string_view path = request.Path();
  Result<std::string> body = Error::Coded("not_found");
  // Tests the peer address, then the token, then the path, so a caller without admin rights cannot
  // learn which endpoints exist.
  if (!request.loopback_peer) {
    body = Error::Coded("forbidden");
  } else if (options_.admin_token.empty() ||
             !SecretsEqual(BearerToken(request), options_.admin_token)) {
    body = Error::Coded("unauthorized");
  } else if (!path.starts_with(kAdminPrefix)) {
    body = Error::Coded("not_found");
  } else if (request.method != "POST") {
    body = Error::Coded("method_not_allowed");
  } else {
    std::string_view name = path.substr(kAdminPrefix.size());
    if (name == "workspaces") {
      body = AdminCreateWorkspace(request);
    } else if (name == "codes") {
      body = AdminIssueCode(request);
    } else if (name == "revoke") {
      body = AdminRevoke(request);
    } else if (name == "operations") {
      body = AdminWrite(request);
    } else if (name == "records") {
      body = AdminRecords(request);
    } else if (name == "workspace") {
      body = AdminWorkspace(request);
    }
  }
  if (body.ok()) return JsonReply(std::move(*body));
  Reply reply = ErrorReply(body.error());
  log_.Warning("admin " + request.method + " " + std::string(path) + ": " + body.error().message());
  return reply;
}

Result<std::string> Service::AdminCreateWorkspace(const Request& request) {
  OW_ASSIGN_OR_RETURN(CreateWorkspaceRequest in, DecodeBody<CreateWorkspaceRequest>(request));
  OW_ASSIGN_OR_RETURN(WorkspaceRow row,
                      NewWorkspace(config_, in.users, NowMillis(), network_ != nullptr));
  // Stored first, because LoadWorkspaceLocked loads the workspace from the store by its id.
  OW_RETURN_IF_ERROR(store_->CreateWorkspace(row));
  {
    std::lock_guard lock(ws_mu_);
    OW_RETURN_IF_ERROR(LoadWorkspaceLocked(row.id));
  }
  CreateWorkspaceResponse out;
  out.workspace = row.id;
  out.ns = row.ns;
  for (const UserRow& u : row.users) {
    OW_ASSIGN_OR_RETURN(objecttree::PrivKey key, objecttree::PrivKey::Decode(u.key));
    OW_ASSIGN_OR_RETURN(objecttree::PrivKey web, objecttree::PrivKey::Decode(u.web_key));
    // Only the public accounts of the two keys leave the server; the private keys stay in the row.
    out.users.push_back(AdminUser{u.name, key.GetPublic().Account(), web.GetPublic().Account()});
  }
  log_.Info("created workspace " + row.id + " with " + std::to_string(row.users.size()) + " users");
  return json::Encode(out);
}

Result<std::string> Service::AdminIssueCode(const Request& request) {
  OW_ASSIGN_OR_RETURN(IssueCodeRequest in, DecodeBody<IssueCodeRequest>(request));
  OW_ASSIGN_OR_RETURN(Workspace * ws, FindWorkspace(in.workspace));
  if (!ws->HasUser(in.user)) return Error::Coded("unknown_user");
  // Zero means the default lifetime. The range check applies to that too, and comes before the
  // multiplication below: 600 seconds add 600000 to the millisecond clock.
  int64_t ttl = in.ttl_seconds == 0 ? options_.code_ttl.count() : in.ttl_seconds;
  if (ttl < 1 || ttl > options_.max_code_ttl.count()) {
    return Coded("invalid_request", "ttlSeconds out of range");
  }
  IssueCodeResponse out;
  out.code = NewSignInCode();
  int64_t now = NowMillis();
  out.expires_at = now + ttl * 1000;
  OW_RETURN_IF_ERROR(store_->PutCode(HashSecret(NormalizeCode(out.code)), in.workspace, in.user,
                                     now, out.expires_at));
  log_.Info("issued a sign-in code for " + in.user + " of " + in.workspace);
  return json::Encode(out);
}

// A token, if given, takes precedence over the workspace and user.
Result<std::string> Service::AdminRevoke(const Request& request) {
  OW_ASSIGN_OR_RETURN(RevokeRequest in, DecodeBody<RevokeRequest>(request));
  std::vector<std::string> revoked;
  int64_t now = NowMillis();
  if (!in.token.empty()) {
    OW_ASSIGN_OR_RETURN(revoked, store_->RevokeToken(HashSecret(in.token), now));
  } else if (!in.workspace.empty() && !in.user.empty()) {
    OW_ASSIGN_OR_RETURN(revoked, store_->RevokeUser(in.workspace, in.user, now));
  } else {
    return Coded("invalid_request", "name a token, or a workspace and a user");
  }
  // The store is updated first, so a client whose stream ends here cannot sign in again with the
  // same token.
  size_t streams = hub_.Revoke(revoked);
  log_.Info("revoked " + std::to_string(revoked.size()) + " tokens, ending " +
            std::to_string(streams) + " event streams");
  return json::Encode(RevokeResponse{int64_t(revoked.size())});
}

Result<std::string> Service::AdminWrite(const Request& request) {
  OW_ASSIGN_OR_RETURN(WriteRequest in, DecodeBody<WriteRequest>(request));
  OW_ASSIGN_OR_RETURN(Workspace * ws, FindWorkspace(in.workspace));
  OW_ASSIGN_OR_RETURN(WriteResponse out, ws->Write(in.user, in.operations));
  return json::Encode(out);
}

Result<std::string> Service::AdminWorkspace(const Request& request) {
  // Shares the request type of AdminRecords, as the workspace id is all it needs.
  OW_ASSIGN_OR_RETURN(RecordsRequest in, DecodeBody<RecordsRequest>(request));
  OW_ASSIGN_OR_RETURN(Workspace * ws, FindWorkspace(in.workspace));
  // Read afresh from the store: Native records provisioning there by id, without touching the row
  // held by the loaded Workspace.
  OW_ASSIGN_OR_RETURN(WorkspaceRow row, store_->LoadWorkspace(ws->id()));
  WorkspaceStatus out;
  out.workspace = row.id;
  if (!row.space_header.empty()) out.space_id = p2p::space::SpaceIdOf(row.space_header);
  out.provisioned = row.provisioned_at != 0;
  out.provisioned_at = row.provisioned_at;
  return json::Encode(out);
}

Result<std::string> Service::AdminRecords(const Request& request) {
  OW_ASSIGN_OR_RETURN(RecordsRequest in, DecodeBody<RecordsRequest>(request));
  OW_ASSIGN_OR_RETURN(Workspace * ws, FindWorkspace(in.workspace));
  OW_ASSIGN_OR_RETURN(RecordsResponse out, ws->Records());
  return json::Encode(out);
}

}  // namespace ow::server
