#include "appclient/client.h"

#include <utility>

#include "objecttree/keys.h"
#include "platform/files.h"
#include "synccore/atomic_json.h"
#include "synccore/errors.h"

namespace ow::appclient {

using synccore::ClientState;

Result<std::unique_ptr<Client>> Client::New(const std::filesystem::path& directory,
                                            synccore::Config config, ClientOptions options) {
  synccore::ClientOptions http_options;
  http_options.credentials = options.credentials;
  http_options.http = options.http;
  http_options.clock = options.clock;
  OW_ASSIGN_OR_RETURN(std::unique_ptr<synccore::HttpSyncClient> legacy,
                      synccore::NewClient(directory, config, http_options));

  std::unique_ptr<Client> c(new Client());
  c->config_ = std::move(config);
  c->directory_ = directory;
  c->clock_ = options.clock != nullptr ? options.clock : &platform::SystemClock();
  c->native_network_ = std::move(options.native);
  c->legacy_ = std::move(legacy);
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(Context::Background());
  c->health_ = synccore::NewSyncTracker(directory / synccore::kSyncHealthFile);

  Result<void> opened = [&]() -> Result<void> {
    platform::Files& files = platform::PosixFiles();
    std::filesystem::path path = directory / kActivationFile;
    OW_ASSIGN_OR_RETURN(std::optional<platform::FileInfo> info, files.Stat(path));
    if (!info) return Ok();  // HTTP only
    OW_ASSIGN_OR_RETURN(std::string text, files.ReadFile(path));
    OW_ASSIGN_OR_RETURN(Activation activation, json::Decode<Activation>(text));
    OW_ASSIGN_OR_RETURN(ClientState state, c->legacy_->View());
    if (state.workspace != activation.legacy_workspace) {
      return Error::Coded(synccore::kIdentityMismatch);
    }
    return c->OpenNativeLocked(c->ctx_, activation.provision);
  }();
  if (!opened.ok()) {
    std::ignore = c->Close();
    return std::move(opened).error();
  }
  c->StartWatchLocked();
  return c;
}

// Close does nothing the second time, so an explicit Close before destruction is fine; call it
// yourself to see its errors.
Client::~Client() { std::ignore = Close(); }

// Sets native_ from the provision and the signing key held in the HTTP client's engine. Needs a
// native network, and fails with kNativeUnavailable without one.
Result<void> Client::OpenNativeLocked(const Context& ctx, const Provision& provision) {
  if (!native_network_) return Error::Plain(kNativeUnavailable);
  OW_ASSIGN_OR_RETURN(std::unique_ptr<synccore::Engine> snapshot, legacy_->Snapshot());
  // The device's network identity is new on every open; only the account's
  // signing key is kept.
  objecttree::PrivKey peer = objecttree::AccountKeys::Random().peer_key;
  OW_ASSIGN_OR_RETURN(objecttree::PrivKey sign,
                      objecttree::PrivKey::Decode(snapshot->bundle().key));
  NativeOptions options;
  options.config = config_;
  options.owner = provision.owner;
  options.keys = objecttree::AccountKeys::FromKeys(sign, peer);
  options.workspace = provision.workspace;
  OW_ASSIGN_OR_RETURN(native_, native_network_->Open(ctx, directory_ / kNativeDirectory, provision,
                                                     std::move(options)));
  return Ok();
}

Result<void> Client::UpgradeLocked(const Context& ctx) {
  Provision provision;
  if (Result<void> got = legacy_->Provision(ctx, &provision); !got.ok()) {
    if (CodeOr(got.error(), "sync_failed") == synccore::kNotFound) return Ok();
    return std::move(got).error();
  }
  if (provision.network_id.empty()) return Ok();
  if (!native_network_) return Error::Plain(kNativeUnavailable);
  OW_RETURN_IF_ERROR(native_network_->Verify(provision, config_.namespace_name));
  OW_RETURN_IF_ERROR(legacy_->Sync(ctx));
  OW_ASSIGN_OR_RETURN(ClientState state, legacy_->View());
  if (state.pending != 0) return Error::Coded(synccore::kSyncIncomplete);
  OW_ASSIGN_OR_RETURN(std::unique_ptr<synccore::Engine> snapshot, legacy_->Snapshot());
  OW_RETURN_IF_ERROR(OpenNativeLocked(ctx, provision));

  Result<void> done = native_->VerifyLegacy(*snapshot);
  // The service hands what it took over HTTP to the tree nodes a moment
  // later: a change this device pushed in the sync above may not be in the
  // private tree yet. Look again for a while before refusing the upgrade.
  auto delay = std::chrono::duration_cast<platform::Clock::Duration>(kConfirmRetryFirst);
  const platform::Clock::SteadyTime until = clock_->Steady() + kLegacyCatchUp;
  while (!done.ok() && CodeOr(done.error(), "") == synccore::kSyncIncomplete) {
    const platform::Clock::SteadyTime now = clock_->Steady();
    if (now >= until) break;
    if (!clock_->Sleep(ctx, std::min<platform::Clock::Duration>(delay, until - now)).ok()) break;
    delay = std::min<platform::Clock::Duration>(delay * 2, kConfirmRetryMax);
    done = native_->VerifyLegacy(*snapshot);
  }
  // The copy of the HTTP replica served only the comparison.
  snapshot.reset();
  if (done.ok()) {
    done =
        synccore::AtomicJSON(directory_ / kActivationFile, Activation{provision, state.workspace});
  }
  if (!done.ok()) {
    auto [close_ctx, cancel] = Context::WithTimeout(Context::Background(), kNativeCloseTimeout);
    std::ignore = native_->Close(close_ctx);
    cancel();
    native_.reset();
    return done;
  }
  StartWatchLocked();
  Notify();
  return Ok();
}

// Cancels before joining, or the join could wait for ever. Repeated calls are harmless, since a
// joined or never started thread is not joinable.
void Client::StopWatchLocked() {
  if (watch_cancel_) watch_cancel_();
  watch_cancel_ = nullptr;
  if (watcher_.joinable()) watcher_.join();
}

void Client::StartWatchLocked() {
  StopWatchLocked();
  auto [wctx, cancel] = Context::WithCancel(ctx_);
  watch_cancel_ = cancel;
  NativeTransport* native = native_.get();
  synccore::HttpSyncClient* legacy = legacy_.get();
  watcher_ = std::thread([this, wctx = wctx, native, legacy] {
    if (native) {
      while (native->Changes().Wait(wctx)) {
        NoteNativeChange();
        Notify();
      }
      return;
    }
    // Ends with the context, a refused token (until the next Connect) or a
    // revocation.
    std::ignore = legacy->WatchUpdates(wctx, [this] { Notify(); });
  });
}

Result<void> Client::Connect(const Context& ctx, std::string_view origin, std::string_view code,
                             bool* signed_in) {
  if (signed_in != nullptr) *signed_in = false;
  InvalidateHealth();
  std::unique_lock lock(mu_);
  if (closed_) return Error::Plain(kClientClosed);
  OW_RETURN_IF_ERROR(legacy_->Connect(ctx, origin, code));
  if (signed_in != nullptr) *signed_in = true;
  if (native_) return native_->Reconnect(ctx);
  StartWatchLocked();
  Notify();
  Result<void> upgraded = UpgradeLocked(ctx);
  // A refusal is also what the next synchronisation reports, when the sync
  // path has had its one try already: the caller may answer the sign-in.
  connect_refusal_.reset();
  if (!upgraded.ok()) connect_refusal_ = upgraded.error();
  return upgraded;
}

void Client::InvalidateHealth() {
  std::lock_guard lock(health_mu_);
  health_->Invalidate();
  health_cache_ = HealthCache{};
  health_cache_.unconfirmed = true;
}

// Returns the number that CompleteHealth must be given, which ties a result to its own attempt.
uint64_t Client::BeginHealth() {
  std::lock_guard lock(health_mu_);
  uint64_t generation = health_->Begin();
  // The attempt time changed; whether anything is confirmed did not.
  health_cache_.has_status = false;
  return generation;
}

void Client::CompleteHealth(uint64_t generation, bool matched, bool supported,
                            const Result<void>& result, const ClientState& state,
                            std::string_view digest, std::optional<uint64_t> records) {
  std::lock_guard lock(health_mu_);
  health_->Complete(generation, matched, supported, result, state, digest);
  health_cache_ = HealthCache{};
  // Native mode passes no records generation, so nothing is cached for it and the status is left
  // to the tracker.
  if (!records) return;
  // Shown for the very state the tracker was completed with, the status is
  // confirmed exactly when the tracker is.
  health_cache_.status = health_->Snapshot(state, digest);
  health_cache_.unconfirmed = !health_cache_.status.confirmed;
  health_cache_.has_status = true;
  health_cache_.records = *records;
}

// Returns nothing only if a digest is needed and none was given. With a status cached for
// generation 7, a query at 7 gets it; one at 8 gets nothing until the caller digests the records
// and asks again, which then caches 8. Callers that pass a digest can therefore dereference the
// result.
std::optional<synccore::SyncStatus> Client::HttpHealth(const ClientState& state,
                                                       uint64_t generation,
                                                       const std::string* digest) {
  std::lock_guard lock(health_mu_);
  // Without a confirmation the tracker never looks at the records (a fresh
  // client's tracker holds none either: confirmation is never read back).
  if (health_cache_.unconfirmed || !health_->NeedsDigest()) {
    return health_->Snapshot(state, std::string_view());
  }
  if (health_cache_.has_status && health_cache_.records == generation) {
    return health_cache_.status;
  }
  if (digest == nullptr) return std::nullopt;
  health_cache_.status = health_->Snapshot(state, *digest);
  health_cache_.has_status = true;
  health_cache_.records = generation;
  return health_cache_.status;
}

// Asks without a digest first, because digesting means going through all the records.
synccore::SyncStatus Client::HttpHealthOf(const ClientState& state, uint64_t generation,
                                          const std::vector<synccore::Record>& records) {
  if (std::optional<synccore::SyncStatus> health = HttpHealth(state, generation, nullptr)) {
    return *health;
  }
  std::string digest = synccore::RecordsDigest(records);
  return *HttpHealth(state, generation, &digest);
}

// The generation pointer must not be null: it is read here, and left at the generation the
// returned state belongs to.
Result<ClientState> Client::HttpStatusLocked(uint64_t* generation) {
  OW_ASSIGN_OR_RETURN(ClientState state, legacy_->Status(generation));
  if (std::optional<synccore::SyncStatus> health = HttpHealth(state, *generation, nullptr)) {
    state.status = *health;
    return state;
  }
  // The records changed since the tracker last saw them: the engine digests
  // them once, where they lie.
  std::string digest;
  // Refills state and generation along with the digest, so that the three agree even if records
  // changed after the Status call.
  OW_ASSIGN_OR_RETURN(state, legacy_->Digest(&digest, generation));
  state.status = *HttpHealth(state, *generation, &digest);
  return state;
}

Result<ClientState> Client::NativeStatusLocked(std::string* digest) {
  OW_ASSIGN_OR_RETURN(ClientState state, legacy_->Status());
  // The replica keeps its records digest (only what changed since the last
  // one is hashed), and it is taken only when it can matter.
  std::string own;
  if (digest == nullptr && state.authenticated && health_->NeedsDigest()) digest = &own;
  if (digest != nullptr) {
    OW_ASSIGN_OR_RETURN(*digest, native_->Digest());
    state.status = health_->Snapshot(state, *digest);
  } else {
    state.status = health_->Snapshot(state, std::string_view());
  }
  state.pending = state.status.confirmed ? 0 : -1;
  return state;
}

Result<ClientState> Client::ViewAt(std::optional<uint64_t>* generation) {
  std::shared_lock lock(mu_);
  if (closed_) return Error::Plain(kClientClosed);
  if (native_) {
    OW_ASSIGN_OR_RETURN(ClientState state, NativeStatusLocked(nullptr));
    OW_ASSIGN_OR_RETURN(state.records, native_->Records());
    return state;
  }
  ClientState state;
  uint64_t at = 0;
  OW_RETURN_IF_ERROR(legacy_->WithView(
      [&](const ClientState& s, const std::vector<synccore::Record>& records, uint64_t g) {
        state = s;
        state.records = records;
        at = g;
      }));
  state.status = HttpHealthOf(state, at, state.records);
  if (generation != nullptr) *generation = at;
  return state;
}

Result<ClientState> Client::DigestAt(std::string* digest, std::optional<uint64_t>* generation) {
  std::shared_lock lock(mu_);
  if (closed_) return Error::Plain(kClientClosed);
  if (native_) {
    return NativeStatusLocked(digest);
  }
  uint64_t at = 0;
  OW_ASSIGN_OR_RETURN(ClientState state, legacy_->Digest(digest, &at));
  state.status = *HttpHealth(state, at, digest);
  if (generation != nullptr) *generation = at;
  return state;
}

Result<ClientState> Client::View() { return ViewAt(nullptr); }

Result<ClientState> Client::Status() {
  {
    // The inner block releases mu_ before DigestAt takes it again: locking a shared mutex twice in
    // one thread is undefined. DigestAt repeats the closed and native checks, as either may have
    // changed in between.
    std::shared_lock lock(mu_);
    if (closed_) return Error::Plain(kClientClosed);
    if (!native_) {
      uint64_t at = 0;
      return HttpStatusLocked(&at);
    }
  }
  std::string digest;
  return DigestAt(&digest, nullptr);
}

Result<void> Client::WithView(const ViewVisitor& visit) {
  return WithViewJournal([&](const synccore::ClientState& state,
                             const std::vector<synccore::Record>& records,
                             const synccore::ChangeJournal*) { visit(state, records); });
}

Result<void> Client::WithViewJournal(const JournalVisitor& visit) {
  std::shared_lock lock(mu_);
  if (closed_) return Error::Plain(kClientClosed);
  if (native_) {
    // The replica's records are lent where they lie, with its journal, as
    // the HTTP side lends the engine's.
    OW_ASSIGN_OR_RETURN(ClientState state, NativeStatusLocked(nullptr));
    return native_->WithRecords(
        [&](const std::vector<synccore::Record>& records, const synccore::ChangeJournal* journal) {
          visit(state, records, journal);
        });
  }
  // The health status is settled before the records are lent, so that it
  // comes from the engine's digest; only records that changed in between
  // are digested here.
  uint64_t at = 0;
  OW_ASSIGN_OR_RETURN(ClientState before, HttpStatusLocked(&at));
  return legacy_->WithViewJournal([&](const ClientState& s,
                                      const std::vector<synccore::Record>& records, uint64_t g,
                                      const synccore::ChangeJournal* journal) {
    ClientState state = s;
    state.status = g == at ? before.status : HttpHealthOf(s, g, records);
    visit(state, records, journal);
  });
}

Result<void> Client::Apply(const Context& ctx, const std::vector<synccore::Operation>& operations) {
  InvalidateHealth();
  std::shared_lock lock(mu_);
  if (closed_) return Error::Plain(kClientClosed);
  if (native_) {
    NoteNativeChange();
    return native_->Apply(ctx, operations);
  }
  return legacy_->Apply(operations);
}

void Client::NoteNativeChange() {
  native_changed_at_.store(clock_->Steady().time_since_epoch().count());
}

// The two differ only in native mode, where Check skips the transport; over HTTP both of them
// sync.
Result<void> Client::Check(const Context& ctx) { return CheckHealth(ctx, false); }
Result<void> Client::Sync(const Context& ctx) { return CheckHealth(ctx, true); }

Result<void> Client::SyncTransport(const Context& ctx) {
  Result<void> upgraded = Ok();
  {
    std::unique_lock lock(mu_);
    if (!closed_ && !native_ && !upgrade_attempted_) {
      // The synchronisation path tries the upgrade once per process.
      upgrade_attempted_ = true;
      upgraded = UpgradeLocked(ctx);
      connect_refusal_.reset();
    } else if (!closed_ && !native_ && connect_refusal_) {
      upgraded = std::move(*connect_refusal_);
      connect_refusal_.reset();
    }
  }
  std::shared_lock lock(mu_);
  if (closed_) return Error::Plain(kClientClosed);
  if (native_) return native_->Reconnect(ctx);
  // A refused upgrade leaves HTTP in use: this synchronisation still runs
  // over it, and the refusal is what the check reports.
  Result<void> synced = legacy_->Sync(ctx);
  return upgraded.ok() ? synced : upgraded;
}

Result<void> Client::CheckHealth(const Context& ctx, bool force) {
  std::lock_guard check_lock(checking_);
  uint64_t generation = BeginHealth();
  bool has_native = false;
  {
    std::shared_lock lock(mu_);
    if (closed_) return Error::Plain(kClientClosed);
    has_native = native_ != nullptr;
  }
  Result<void> transport = Ok();
  if (force || !has_native) transport = SyncTransport(ctx);

  std::optional<uint64_t> records;
  std::string digest;
  Result<ClientState> view = DigestAt(&digest, &records);
  {
    std::shared_lock lock(mu_);
    has_native = native_ != nullptr;
  }
  Result<void> result = !transport.ok() ? transport : view.ok() ? Ok() : Result<void>(view.error());
  ClientState last = view.ok() ? *view : ClientState{};
  bool matched = view.ok() && view->pending == 0;
  bool supported = true;

  if (result.ok() && has_native) {
    result = CompareCheckpoint(ctx, &matched, &supported, &last, &digest, &records);
    // The service may not have taken the latest change from the tree nodes
    // yet: ask again while the change is recent. Each new question is a new
    // attempt, so that a write in between does not keep the answer from
    // confirming what the replica holds by then.
    auto delay = std::chrono::duration_cast<platform::Clock::Duration>(kConfirmRetryFirst);
    while (force && result.ok() && supported && !matched) {
      const int64_t changed = native_changed_at_.load();
      if (changed == kNeverChanged) break;
      const platform::Clock::SteadyTime until =
          platform::Clock::SteadyTime(platform::Clock::SteadyTime::duration(changed)) +
          kConfirmWindow;
      const platform::Clock::SteadyTime now = clock_->Steady();
      if (now >= until) break;
      if (!clock_->Sleep(ctx, std::min<platform::Clock::Duration>(delay, until - now)).ok()) break;
      delay = std::min<platform::Clock::Duration>(delay * 2, kConfirmRetryMax);
      generation = BeginHealth();
      result = CompareCheckpoint(ctx, &matched, &supported, &last, &digest, &records);
    }
  }
  CompleteHealth(generation, matched, supported, result, last, digest,
                 has_native ? std::nullopt : records);
  return result;
}

Result<void> Client::CompareCheckpoint(const Context& ctx, bool* matched, bool* supported,
                                       ClientState* last, std::string* digest,
                                       std::optional<uint64_t>* records) {
  Result<synccore::CheckpointResult> checkpoint = legacy_->Checkpoint(ctx);
  if (!checkpoint.ok()) {
    *matched = *supported = false;
    return checkpoint.error();
  }
  *matched = *supported = checkpoint->supported;
  Result<ClientState> view = DigestAt(digest, records);
  Result<void> result = Ok();
  if (view.ok()) {
    *last = *view;
  } else {
    result = view.error();
  }
  if (*supported) *matched = result.ok() && checkpoint->response.digest == *digest;
  return result;
}

Result<void> Client::Close() {
  if (cancel_) cancel_();
  // Readers of the change queue are woken for good before the lock is
  // taken: an operation holding it may take a while, and a reader then
  // needs no second wake-up source (such as polling Done()) to leave.
  events_.Close();
  std::unique_lock lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  StopWatchLocked();
  std::vector<Error> errors;
  if (native_) {
    auto [close_ctx, cancel] = Context::WithTimeout(Context::Background(), kNativeCloseTimeout);
    if (Result<void> r = native_->Close(close_ctx); !r.ok()) errors.push_back(r.error());
    cancel();
    native_.reset();
  }
  if (legacy_) {
    if (Result<void> r = legacy_->Close(); !r.ok()) errors.push_back(r.error());
  }
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return errors[0];
  return Error::Join(std::move(errors));
}

}  // namespace ow::appclient
