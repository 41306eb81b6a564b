#include "synccore/client.h"

#include <algorithm>
#include <future>
#include <set>
#include <system_error>
#include <utility>

#include "json/encoding.h"
#include "synccore/errors.h"
#include "synccore/events.h"
#include "synccore/origin.h"

namespace ow::synccore {
namespace {

// New stored changes between two renewals of the "verified" mark.
constexpr uint64_t kMarkVerifiedEvery = 256;

// The credential-store entry of one sync database: the two secrets of its
// identity, as canonical JSON {"token": text, "key": base64}.
struct StoredSecrets {
  std::string token;
  json::Bytes key;
};

}  // namespace
}  // namespace ow::synccore

template <>
struct ow::json::Binding<ow::synccore::StoredSecrets> {
  using T = ow::synccore::StoredSecrets;
  static constexpr auto fields =
      std::make_tuple(Member("token", &T::token), Member("key", &T::key));
};

namespace ow::synccore {

// Symbolic links are resolved so that one database has one entry however it
// is reached.
std::string CredentialName(const std::filesystem::path& directory) {
  // weakly_canonical accepts a path whose last parts do not exist, so a name can be formed without
  // the database file. If resolving fails, the name falls back to the absolute path tidied by text
  // alone.
  std::filesystem::path db_path = directory / kDatabaseFile;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(db_path, ec);
  if (ec) p = std::filesystem::absolute(db_path, ec).lexically_normal();
  return p.string();
}

Result<void> ForgetCredentials(const std::filesystem::path& directory,
                               platform::CredentialStore& store) {
  return store.Remove(CredentialName(directory));
}

// Takes a prefix and never skips ahead, so the order of the identifiers is kept. Sizes 600000 and
// 500000 give 1, because their sum 1100000 exceeds 1048576. A first change of 2000000 is still
// kept, alone, since otherwise it would block everything behind it for good.
size_t OfferCount(const std::vector<std::string>& ids,
                  const std::function<size_t(const std::string&)>& size_of) {
  size_t total = 0;
  size_t kept = 0;
  for (const std::string& id : ids) {
    if (kept == kMaxOfferChanges) break;
    size_t size = size_of(id);
    if (kept > 0 && total + size > kMaxOfferBytes) break;
    total += size;
    ++kept;
  }
  return kept;
}

Result<std::unique_ptr<HttpSyncClient>> HttpSyncClient::New(const std::filesystem::path& directory,
                                                            Config config, ClientOptions options) {
  OW_RETURN_IF_ERROR(config.Validate());
  std::unique_ptr<HttpSyncClient> c(new HttpSyncClient());
  c->config_ = std::move(config);
  c->directory_ = directory;
  c->credentials_ =
      options.credentials
          ? std::move(options.credentials)
          : std::shared_ptr<platform::CredentialStore>(platform::SecretServiceStore());
  c->clock_ = options.clock ? options.clock : &platform::SystemClock();
  c->http_ = std::make_unique<CurlClient>(options.http);

  std::filesystem::path db_path = directory / kDatabaseFile;
  OW_ASSIGN_OR_RETURN(c->db_, OpenDatabase(db_path));
  c->credential_name_ = CredentialName(directory);
  if (Result<void> loaded = c->Load(); !loaded.ok()) {
    std::ignore = c->db_->Close();
    c->db_.reset();
    c->closed_ = true;
    c->close_result_ = Ok();
    return std::move(loaded).error();
  }
  return c;
}

HttpSyncClient::~HttpSyncClient() { std::ignore = Close(); }

Result<void> HttpSyncClient::Load() {
  std::lock_guard lock(mu_);
  Result<std::string> row = db_->GetText(kIdentityKey);
  if (!row.ok()) {
    if (IsNoRows(row.error())) return Ok();  // nobody signed in yet
    return std::move(row).error();
  }
  Identity state;
  OW_RETURN_IF_ERROR(json::DecodeInto(*row, &state));

  // The credential store answers over D-Bus, from another process: the
  // stored changes are read meanwhile (if the answer turns out to be no
  // secrets, that read was for nothing, and the outcome is the same).
  auto load_secret = [store = credentials_, name = credential_name_] { return store->Load(name); };
  std::future<Result<std::optional<std::string>>> asked;
  try {
    asked = std::async(std::launch::async, load_secret);
  } catch (const std::system_error&) {
    // No thread to spare: ask after reading.
  }
  Result<objecttree::MemoryStorage> storage = db_->Load();
  Result<std::optional<std::string>> answer = asked.valid() ? asked.get() : load_secret();
  OW_ASSIGN_OR_RETURN(std::optional<std::string> secret, std::move(answer));
  if (secret) {
    StoredSecrets secrets;
    if (Result<void> d = json::DecodeInto(*secret, &secrets); !d.ok()) {
      return Error::Plain("credential entry of the sync database is unreadable", d.error());
    }
    stored_secrets_ = json::Encode(secrets);
    state.token = std::move(secrets.token);
    state.bundle.key = std::move(secrets.key);
  }
  // A database written by this client never holds the secrets itself; without
  // the store's entry the workspace cannot be used, and the user must sign in
  // again (the disconnect removes the directory).
  if (state.token.empty() || state.bundle.key.empty()) {
    return Error::Coded(kSignInRequired,
                        Error::Plain("the credential store holds no secrets for this workspace"));
  }

  OW_ASSIGN_OR_RETURN(objecttree::MemoryStorage stored, std::move(storage));
  OW_ASSIGN_OR_RETURN(engine_, OpenLocked(std::move(stored), state.bundle));
  state_ = std::move(state);
  return Ok();
}

Result<std::unique_ptr<Engine>> HttpSyncClient::OpenFromFileLocked(const Bundle& bundle) {
  OW_ASSIGN_OR_RETURN(objecttree::MemoryStorage storage, db_->Load());
  return OpenLocked(std::move(storage), bundle);
}

Result<std::unique_ptr<Engine>> HttpSyncClient::OpenLocked(objecttree::MemoryStorage storage,
                                                           const Bundle& bundle) {
  // A mark that is missing, unreadable or not this account's vouches for
  // nothing: every signature is then checked.
  // One pass over the ids checks the mark and, continued past it, starts the
  // marker that later renewals extend.
  VerifiedMarker marker(bundle.key, storage.root_id);
  VerifiedMark mark;
  uint64_t verified = 0;
  if (db_->Get(kVerifiedKey, &mark).ok() && mark.seq > 0) {
    marker.Add(storage, mark.seq);
    verified = marker.Vouches(mark);
  }
  OW_ASSIGN_OR_RETURN(std::unique_ptr<Engine> engine,
                      Engine::Open(config_, std::move(storage), bundle, verified));
  verified_seq_ = verified;
  // Opening verified the rest.
  marker.Add(engine->storage());
  marker_ = std::move(marker);
  ReleaseStoredLocked(*engine);
  return engine;
}

std::optional<VerifiedMarker> HttpSyncClient::RenewedMarkerLocked(const Engine& engine,
                                                                  uint64_t from_seq) {
  const objecttree::MemoryStorage& storage = engine.storage();
  if (storage.seq < from_seq) return std::nullopt;
  std::optional<VerifiedMarker> marker = marker_;
  // Another root (a first sign-in) or another history starts over.
  if (!marker || !marker->Add(storage)) {
    marker.emplace(engine.bundle().key, storage.root_id);
    marker->Add(storage);
  }
  return marker;
}

Result<void> HttpSyncClient::CommitLocked(Engine& engine, const MetaValues& meta, bool outbox,
                                          const std::vector<std::string>& acknowledged) {
  // Every change an engine holds was verified or written here. The mark says
  // so for the file once enough new ones have come, in the commit that
  // stores them; Close marks the rest.
  std::optional<VerifiedMarker> marker =
      RenewedMarkerLocked(engine, verified_seq_ + kMarkVerifiedEvery);
  MetaValues marked;
  if (marker) {
    marked = meta;
    marked[std::string(kVerifiedKey)] = json::Encode(marker->Mark());
  }
  OW_RETURN_IF_ERROR(db_->Commit(engine, marker ? marked : meta, outbox, acknowledged));
  if (marker) {
    verified_seq_ = marker->seq();
    marker_ = std::move(marker);
  }
  ReleaseStoredLocked(engine);
  return Ok();
}

void HttpSyncClient::ReleaseStoredLocked(Engine& engine) {
  if (!stored_bytes_) {
    Result<std::shared_ptr<const objecttree::RawChangeSource>> source = db_->ChangeSource();
    if (!source.ok()) return;  // the bytes stay in memory
    stored_bytes_ = std::move(*source);
  }
  engine.ReleaseStored(stored_bytes_);
}

Result<std::string> HttpSyncClient::IdentityRowLocked(const Identity& state) {
  std::string secrets = json::Encode(StoredSecrets{state.token, state.bundle.key});
  if (secrets != stored_secrets_) {
    OW_RETURN_IF_ERROR(credentials_->Store(credential_name_, secrets));
    stored_secrets_ = std::move(secrets);
  }
  Identity row = state;
  row.token.clear();
  row.bundle.key.clear();
  return json::Encode(row);
}

Result<void> HttpSyncClient::FreshEngineLocked() {
  if (stale_error_) {
    OW_RETURN_IF_ERROR(ReloadLocked());
  }
  return Ok();
}

Result<void> HttpSyncClient::ReloadLocked() {
  Result<void> reloaded = [&]() -> Result<void> {
    OW_ASSIGN_OR_RETURN(engine_, OpenFromFileLocked(state_.bundle));
    return Ok();
  }();
  ++generation_;
  if (reloaded.ok()) {
    stale_error_.reset();
  } else {
    stale_error_ = reloaded.error();
  }
  return reloaded;
}

void HttpSyncClient::RestoreLocked(uint64_t seq) {
  if (engine_ && engine_->storage().seq == seq) return;  // nothing was added
  std::ignore = ReloadLocked();
}

Result<void> HttpSyncClient::CheckOpenLocked() const {
  if (closed_) return Error::Plain(kClientClosed);
  return Ok();
}

ApiTarget HttpSyncClient::TargetLocked() const {
  return ApiTarget{state_.origin, state_.token, config_.namespace_name};
}

Result<void> HttpSyncClient::Connect(const Context& ctx, std::string_view origin,
                                     std::string_view code) {
  OW_ASSIGN_OR_RETURN(std::string normalized, validOrigin(origin));
  std::lock_guard sync_lock(syncing_);
  std::lock_guard lock(mu_);
  OW_RETURN_IF_ERROR(CheckOpenLocked());
  if (engine_ && normalized != state_.origin) return Error::Coded(kIdentityMismatch);
  if (engine_) OW_RETURN_IF_ERROR(FreshEngineLocked());

  // The server redeems the one-time code at once; a store that cannot keep
  // the token afterwards would leave the user with a spent code. Ask first.
  OW_RETURN_IF_ERROR(credentials_->CheckWritable(credential_name_));

  LoginResponse login;
  ApiTarget target{normalized, "", config_.namespace_name};
  OW_RETURN_IF_ERROR(
      request(ctx, *http_, target, "login", LoginRequest{std::string(code)}, &login));
  if (login.token.empty()) return Error::Coded(kInvalidResponse);

  std::optional<objecttree::MemoryStorage> storage;
  if (engine_) {
    const Bundle& old = engine_->bundle();
    const Bundle& got = login.bundle;
    if (got.root.id.empty() || got.root.raw_change.empty() || got.root.id != old.root.id ||
        got.user != old.user || got.key != old.key) {
      return Error::Coded(kIdentityMismatch);
    }
    storage = engine_->storage();
  }
  OW_ASSIGN_OR_RETURN(std::unique_ptr<Engine> next_engine,
                      Engine::Open(config_, std::move(storage), login.bundle));

  Identity next = state_;
  next.origin = normalized;
  next.token = std::move(login.token);
  next.bundle = std::move(login.bundle);
  next.native_available = login.native;
  OW_ASSIGN_OR_RETURN(std::string row, IdentityRowLocked(next));
  OW_RETURN_IF_ERROR(CommitLocked(*next_engine, {{kIdentityKey, std::move(row)}}, false, {}));
  engine_ = std::move(next_engine);
  ++generation_;
  state_ = std::move(next);
  return Ok();
}

Result<std::vector<std::string>> HttpSyncClient::OfferLocked() {
  std::vector<std::string> candidates;
  if (!state_.recovery.empty()) {
    candidates.assign(state_.recovery.begin(),
                      state_.recovery.begin() + std::min(state_.recovery.size(), kMaxOfferChanges));
  } else {
    OW_ASSIGN_OR_RETURN(candidates, db_->Pending());
  }
  const objecttree::MemoryStorage& storage = engine_->storage();
  // An identifier without a stored change counts as empty here; building the
  // packet then fails "missing change".
  candidates.resize(OfferCount(candidates, [&](const std::string& id) -> size_t {
    auto it = storage.changes.find(id);
    return it == storage.changes.end() ? 0 : static_cast<size_t>(it->second.change_size);
  }));
  return candidates;
}

Result<void> HttpSyncClient::Sync(const Context& ctx) {
  std::lock_guard sync_lock(syncing_);
  std::unique_lock lock(mu_);
  OW_RETURN_IF_ERROR(CheckOpenLocked());
  if (!engine_) return Error::Coded(kSignInRequired);

  for (int round = 0; round < kMaxSyncRounds; ++round) {
    OW_RETURN_IF_ERROR(ctx.Err());
    OW_RETURN_IF_ERROR(FreshEngineLocked());
    OW_ASSIGN_OR_RETURN(std::vector<std::string> offer, OfferLocked());
    SyncRequest req;
    OW_ASSIGN_OR_RETURN(req.packet, engine_->PacketIDs(offer));
    req.cursor = state_.cursor;
    req.feed = state_.feed;
    req.after = state_.after;
    ApiTarget target = TargetLocked();

    SyncResponse resp;
    lock.unlock();
    Result<void> called = request(ctx, *http_, target, "sync", req, &resp);
    lock.lock();
    OW_RETURN_IF_ERROR(called);

    if (!resp.need.empty()) {
      // The server lacks history: remember what to send, oldest first, and
      // start the feed over once it has it.
      OW_ASSIGN_OR_RETURN(std::vector<std::string> ancestors, engine_->AncestorIDs(resp.need));
      if (ancestors.empty()) return Error::Coded(kInvalidAncestor);
      Identity next = state_;
      next.recovery = std::move(ancestors);
      next.cursor = 0;
      next.after.clear();
      OW_ASSIGN_OR_RETURN(std::string row, IdentityRowLocked(next));
      OW_RETURN_IF_ERROR(db_->PutText(kIdentityKey, row));
      state_ = std::move(next);
      continue;
    }

    std::set<std::string_view> offered(offer.begin(), offer.end());
    for (const std::string& id : resp.ack) {
      if (!offered.contains(id)) return Error::Coded(kInvalidAck);
    }
    std::set<std::string_view> acked(resp.ack.begin(), resp.ack.end());
    Identity next = state_;
    next.cursor = resp.cursor;
    next.feed = resp.feed;
    next.after = resp.after;
    std::erase_if(next.recovery, [&](const std::string& id) { return acked.contains(id); });
    if (resp.restarted) {
      // The server's store is not the one the cursor was from (restored from
      // an older copy, or replaced): what it acknowledged before may be gone.
      // The replica's heads are offered again, in the same commit as the new
      // cursor; the server asks for whatever history of theirs it lacks.
      for (const std::string& head : engine_->storage().head_ids) {
        if (std::find(next.recovery.begin(), next.recovery.end(), head) == next.recovery.end()) {
          next.recovery.push_back(head);
        }
      }
    }

    OW_RETURN_IF_ERROR(FreshEngineLocked());
    uint64_t seq = engine_->storage().seq;
    Result<void> merged = [&]() -> Result<void> {
      OW_RETURN_IF_ERROR(MergeWithAncestorsLocked(ctx, *engine_, resp.packet, 0));
      OW_ASSIGN_OR_RETURN(std::string row, IdentityRowLocked(next));
      return CommitLocked(*engine_, {{kIdentityKey, std::move(row)}}, false, resp.ack);
    }();
    ++generation_;
    if (!merged.ok()) {
      RestoreLocked(seq);
      return std::move(merged).error();
    }
    state_ = std::move(next);

    if (!resp.more && db_->PendingCount() == 0 && state_.recovery.empty()) return Ok();
  }
  return Error::Coded(kSyncIncomplete);
}

Result<void> HttpSyncClient::FetchAncestorsLocked(const Context& ctx, Engine& engine,
                                                  const std::vector<std::string>& ids, int depth) {
  if (depth > kMaxAncestorDepth) return Error::Coded(kHistoryLimit);
  ApiTarget target = TargetLocked();
  for (size_t start = 0; start < ids.size(); start += kMaxNeedIDs) {
    size_t end = std::min(ids.size(), start + kMaxNeedIDs);
    SyncRequest req;
    req.cursor = state_.cursor;
    req.need.emplace(ids.begin() + start, ids.begin() + end);
    SyncResponse resp;
    OW_RETURN_IF_ERROR(request(ctx, *http_, target, "sync", req, &resp));
    OW_RETURN_IF_ERROR(MergeWithAncestorsLocked(ctx, engine, resp.packet, depth + 1));
  }
  return Ok();
}

Result<void> HttpSyncClient::MergeWithAncestorsLocked(const Context& ctx, Engine& engine,
                                                      synccore::Packet& packet, int depth) {
  // A packet whose history is all here merges in one pass; otherwise the
  // missing parents come first and the packet is merged again.
  OW_ASSIGN_OR_RETURN(std::vector<std::string> missing, engine.MergeOrMissing(packet));
  if (missing.empty()) return Ok();
  OW_RETURN_IF_ERROR(FetchAncestorsLocked(ctx, engine, missing, depth));
  return engine.Merge(std::move(packet));
}

Result<void> HttpSyncClient::Apply(const std::vector<Operation>& operations) {
  std::lock_guard lock(mu_);
  OW_RETURN_IF_ERROR(CheckOpenLocked());
  if (!engine_) return Error::Coded(kSignInRequired);
  OW_RETURN_IF_ERROR(FreshEngineLocked());
  uint64_t seq = engine_->storage().seq;
  Result<void> applied = engine_->ApplyBatch(operations);
  if (applied.ok()) applied = CommitLocked(*engine_, {}, true, {});
  ++generation_;
  if (!applied.ok()) RestoreLocked(seq);
  return applied;
}

ClientState HttpSyncClient::StateLocked() {
  ClientState out;
  if (!engine_) return out;
  out.authenticated = true;
  out.user = engine_->bundle().user;
  out.workspace = engine_->root_id();
  out.origin = state_.origin;
  out.pending = db_->PendingCount();
  return out;
}

Result<ClientState> HttpSyncClient::View() {
  std::lock_guard lock(mu_);
  OW_RETURN_IF_ERROR(CheckOpenLocked());
  if (!engine_) return ClientState{};
  OW_RETURN_IF_ERROR(FreshEngineLocked());
  OW_ASSIGN_OR_RETURN(synccore::View view, engine_->View());
  ClientState out = StateLocked();
  out.records = std::move(view.records);
  return out;
}

Result<ClientState> HttpSyncClient::Status(uint64_t* generation) {
  std::lock_guard lock(mu_);
  OW_RETURN_IF_ERROR(CheckOpenLocked());
  if (engine_) OW_RETURN_IF_ERROR(FreshEngineLocked());
  if (generation != nullptr) *generation = generation_;
  return StateLocked();
}

Result<ClientState> HttpSyncClient::Digest(std::string* digest, uint64_t* generation) {
  std::lock_guard lock(mu_);
  OW_RETURN_IF_ERROR(CheckOpenLocked());
  if (engine_) {
    OW_RETURN_IF_ERROR(FreshEngineLocked());
    OW_ASSIGN_OR_RETURN(*digest, engine_->Digest());
  } else {
    *digest = RecordsDigest({});
  }
  if (generation != nullptr) *generation = generation_;
  return StateLocked();
}

Result<void> HttpSyncClient::WithView(const ViewVisitor& visit) {
  return WithViewJournal([&](const ClientState& state, const std::vector<Record>& records,
                             uint64_t generation,
                             const ChangeJournal*) { visit(state, records, generation); });
}

Result<void> HttpSyncClient::WithViewJournal(const JournalVisitor& visit) {
  std::lock_guard lock(mu_);
  OW_RETURN_IF_ERROR(CheckOpenLocked());
  if (!engine_) {
    visit(ClientState{}, {}, generation_, nullptr);
    return Ok();
  }
  OW_RETURN_IF_ERROR(FreshEngineLocked());
  const ClientState state = StateLocked();
  return engine_->WithViewJournal([&](const synccore::View& view, const ChangeJournal& journal) {
    visit(state, view.records, generation_, &journal);
  });
}

Result<CheckpointResult> HttpSyncClient::Checkpoint(const Context& ctx) {
  ApiTarget target;
  std::string workspace;
  {
    std::lock_guard lock(mu_);
    OW_RETURN_IF_ERROR(CheckOpenLocked());
    if (!engine_) return Error::Coded(kSignInRequired);
    target = TargetLocked();
    workspace = engine_->root_id();
  }
  CheckpointRequest req{RandomID()};
  CheckpointResponse resp;
  Result<void> called = request(ctx, *http_, target, "checkpoint", req, &resp);
  if (!called.ok()) {
    if (CodeOr(called.error(), "") == kNotFound) return CheckpointResult{};
    return std::move(called).error();
  }
  if (resp.nonce != req.nonce || resp.ns != target.ns || resp.workspace != workspace ||
      resp.digest.size() != 64) {
    return Error::Coded(kInvalidResponse);
  }
  if (Result<std::vector<uint8_t>> hex = json::Unhex(resp.digest); !hex.ok()) {
    return Error::Coded(kInvalidResponse, std::move(hex).error());
  }
  return CheckpointResult{std::move(resp), true};
}

Result<void> HttpSyncClient::ProvisionInto(const Context& ctx, const ResponseDecoder& decode) {
  ApiTarget target;
  {
    std::lock_guard lock(mu_);
    OW_RETURN_IF_ERROR(CheckOpenLocked());
    target = TargetLocked();
  }
  if (target.token.empty()) return Error::Coded(kSignInRequired);
  return requestEncoded(ctx, *http_, target, "native", "{}", decode);
}

Result<std::unique_ptr<Engine>> HttpSyncClient::Snapshot() {
  std::lock_guard lock(mu_);
  OW_RETURN_IF_ERROR(CheckOpenLocked());
  if (!engine_) return Error::Coded(kSignInRequired);
  OW_RETURN_IF_ERROR(FreshEngineLocked());
  return engine_->Clone();
}

Result<void> HttpSyncClient::WatchUpdates(const Context& ctx,
                                          const std::function<void()>& callback) {
  ApiTarget target;
  {
    std::lock_guard lock(mu_);
    OW_RETURN_IF_ERROR(CheckOpenLocked());
    target = TargetLocked();
  }
  if (target.token.empty()) return Error::Coded(kSignInRequired);
  return WatchEvents(ctx, target.origin, target.token, target.ns, callback, *clock_);
}

Result<void> HttpSyncClient::Close() {
  std::lock_guard sync_lock(syncing_);
  std::lock_guard lock(mu_);
  if (close_result_) return *close_result_;
  closed_ = true;
  if (engine_ && db_ && !stale_error_) {
    // The mark only spares the next open some work: failing to write it
    // loses nothing, and closing goes on.
    if (auto marker = RenewedMarkerLocked(*engine_, verified_seq_ + 1)) {
      (void)db_->Put(kVerifiedKey, marker->Mark());
    }
  }
  marker_.reset();
  engine_.reset();
  // The reader's connection goes first, so that the database's own is the
  // last one and folds the write-ahead log back into the file as it closes.
  stored_bytes_.reset();
  state_ = Identity{};
  close_result_ = db_ ? db_->Close() : Ok();
  db_.reset();
  if (http_) http_->Close();
  return *close_result_;
}

}  // namespace ow::synccore
