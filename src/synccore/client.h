// HttpSyncClient: the HTTP transport of one workspace replica.
//
// It signs in with a one-time code, keeps the sign-in state (token, workspace
// bundle, server cursor, recovery list) in the sync database, pushes local
// changes and pulls remote ones in sync rounds, fetches missing ancestors,
// answers the server's requests for history it lacks, asks for the server's
// checkpoint, fetches the native provisioning data and applies local batches.
// It owns the current Engine and the Database; the engine is only ever
// replaced by a copy whose state has been committed first, so the file on
// disk always matches one engine state and a failed step leaves both as they
// were.
//
// Secrets at rest. The bearer token and the private signing key never reach
// the database: the "identity" row holds both as empty values, and the real
// ones live in the injected CredentialStore under one entry per database,
// named after the database file's absolute path. A write of the identity
// whose secrets differ from the entry's (a sign-in, or a row that still held
// them inline) stores them first and fails when the store fails; there is no
// plain-file fallback. Writes that keep them (every sync round) leave the
// store alone: with the Secret Service, a store is a D-Bus call and a
// rewrite of the keyring file, several times as long as a whole round on
// loopback.
//
// Thread-safety and lock order. Two locks, always taken in this order:
//   syncing_  held for the whole of Sync, Connect and Close, so they never
//             overlap;
//   mu_       guards the engine, the identity state and the database.
// Sync releases mu_ only while its own "sync" call is in flight, so View,
// Apply, Checkpoint, Provision and Snapshot can run meanwhile (an Apply that
// lands then is kept: the round merges into a copy of whichever engine is
// current after the call). Checkpoint, Provision and WatchUpdates copy what
// they need under mu_ and call the server without it; ancestor fetching calls
// the server with mu_ held. Every engine operation takes the engine's tree
// lock inside mu_. All public methods may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/bind.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "synccore/bundle.h"
#include "synccore/change_journal.h"
#include "synccore/config.h"
#include "synccore/database.h"
#include "synccore/engine.h"
#include "synccore/http.h"
#include "synccore/model.h"
#include "synccore/packet.h"
#include "synccore/request.h"
#include "synccore/sync_api.h"
#include "synccore/sync_status.h"
#include "synccore/verified_changes.h"

namespace ow::synccore {

// Limits of a sync run.
inline constexpr size_t kMaxOfferChanges = 200;    // changes offered per round
inline constexpr size_t kMaxOfferBytes = 1048576;  // raw bytes offered per round (first kept)
inline constexpr size_t kMaxNeedIDs = 200;         // identifiers asked for per request
inline constexpr int kMaxSyncRounds = 1000;        // rounds of one Sync
inline constexpr int kMaxAncestorDepth = 1000;     // nesting of ancestor fetches

// The meta key of the sign-in state.
inline constexpr char kIdentityKey[] = "identity";
// The plain error of every operation but Close after Close.
inline constexpr char kClientClosed[] = "client closed";

// The sign-in state, stored as canonical JSON under "identity". In the
// database `token` and `bundle.key` are always empty; the credential store
// holds them.
struct Identity {
  bool native_available = false;  // the login offered native sync; not acted on here
  std::string origin;             // normalised origin of the sync server
  std::string token;              // bearer token of the session (secret)
  Bundle bundle;                  // the workspace; bundle.key is a secret
  uint64_t cursor = 0;            // position in the server's change feed
  // Stored changes the server asked for and has not acknowledged yet; worked
  // off before the outbox.
  std::vector<std::string> recovery;
  // Which feed `cursor` is a position of: the server's feed id and the
  // change just before the position (both "" before the first answer, and
  // from servers that send none).
  std::string feed;
  std::string after;
};

// What Checkpoint() found: the server's answer and whether it supports
// checkpoints at all (a 404 means it does not; the answer is then empty).
struct CheckpointResult {
  CheckpointResponse response;
  bool supported = false;
};

// How many of `ids` (in order) one round offers: at most kMaxOfferChanges,
// and only while the running total of their sizes (`size_of`) stays at or
// below kMaxOfferBytes; the first is always kept, however large.
size_t OfferCount(const std::vector<std::string>& ids,
                  const std::function<size_t(const std::string&)>& size_of);

struct ClientOptions {
  // Where the token and signing key are kept. Null: the desktop's Secret
  // Service (platform::SecretServiceStore()).
  std::shared_ptr<platform::CredentialStore> credentials;
  // The HTTP exchanges of the API (30 s each, 8 MiB bodies by default).
  HttpOptions http;
  // The clock the update watcher waits on between reconnections. Null: the
  // system clock. Must outlive the client.
  platform::Clock* clock = nullptr;
};

class HttpSyncClient {
 public:
  // Opens "sync.sqlite" in `directory` (created 0700 when missing) and the
  // stored sign-in state, if any, with its secrets from the credential store.
  // Fails "invalid_config"; with the database's errors; with the credential
  // store's errors ("credential_store_unavailable"); "sign_in_required" when
  // the database names a workspace whose secrets are in neither the store nor
  // the database; with the engine's errors for a stored state it cannot open.
  static Result<std::unique_ptr<HttpSyncClient>> New(const std::filesystem::path& directory,
                                                     Config config, ClientOptions options = {});
  ~HttpSyncClient();
  HttpSyncClient(const HttpSyncClient&) = delete;
  HttpSyncClient& operator=(const HttpSyncClient&) = delete;

  // Signs in with a one-time `code` at `origin`. Repeatable for the same
  // origin, workspace, user and key (refreshes the token and native flag);
  // anything else fails "identity_mismatch". Fails "invalid_origin",
  // "https_required", the request's codes, "invalid_response" (no token) and
  // the engine's, database's and credential store's errors; a failure leaves
  // the client as it was. The credential store is asked whether it can take
  // the secrets before the code is sent, so an unavailable store fails
  // "credential_store_unavailable" with the code still unspent. Holds
  // syncing_ and mu_ throughout.
  Result<void> Connect(const Context& ctx, std::string_view origin, std::string_view code);

  // Runs sync rounds until server and client agree: nothing more to fetch,
  // nothing pending, no recovery list. Every round that succeeds is
  // committed; a failure returns at once and keeps the earlier rounds. Fails
  // "sign_in_required", the request's codes, "invalid_ancestor",
  // "invalid_ack", "history_limit", "sync_incomplete" (after 1000 rounds),
  // the context's error, and the engine's, database's and credential store's
  // errors. Holds syncing_ throughout and mu_ except during its "sync" calls.
  Result<void> Sync(const Context& ctx);

  // Applies a local batch as one signed change and puts it in the outbox, in
  // one database transaction. Fails "sign_in_required" and with the
  // engine's and database's errors; a failure changes nothing. Holds mu_.
  Result<void> Apply(const std::vector<Operation>& operations);

  // The replica's state: zero (with no records) when signed out; the status
  // flags are always zero here. Holds mu_.
  Result<ClientState> View();

  // View() without the records (ClientState::records stays empty): the
  // identity and the pending count only, no copy of the record set. With
  // `generation`, also the records' generation (see WithView). Holds mu_.
  Result<ClientState> Status(uint64_t* generation = nullptr);

  // Status() with the RecordsDigest of the current records in `digest`,
  // taken by the engine where the records lie (no copy of the record set);
  // signed out, the digest of no records. State, digest and `generation`
  // describe the same records. Holds mu_ and the engine's tree lock.
  Result<ClientState> Digest(std::string* digest, uint64_t* generation = nullptr);

  // Lends the state (records empty) and the current records to `visit`
  // without copying them; signed out, the records are an empty list.
  // `generation` changes whenever the records may have changed: two calls
  // that see the same generation see the same records. Holds mu_ and the
  // engine's tree lock throughout: `visit` must not call back into this
  // client or its engine.
  using ViewVisitor = std::function<void(const ClientState& state,
                                         const std::vector<Record>& records, uint64_t generation)>;
  Result<void> WithView(const ViewVisitor& visit);
  // WithView() with the journal of the records' changes (see ChangeJournal);
  // nullptr when signed out.
  using JournalVisitor =
      std::function<void(const ClientState& state, const std::vector<Record>& records,
                         uint64_t generation, const ChangeJournal* journal)>;
  Result<void> WithViewJournal(const JournalVisitor& visit);

  // Asks the server for its checkpoint with a fresh nonce. A server without
  // checkpoints (404, "not_found") gives supported false and no error. Fails
  // "sign_in_required", the request's codes, and "invalid_response" for an
  // answer that does not repeat the nonce, namespace and workspace or whose
  // digest is not 64 hexadecimal digits. Holds mu_ only to copy the state.
  Result<CheckpointResult> Checkpoint(const Context& ctx);

  // Fetches the native provisioning data ("native" with the body {}) and
  // decodes it with `decode`. Fails "sign_in_required" and the request's
  // codes. Holds mu_ only to copy the state.
  Result<void> ProvisionInto(const Context& ctx, const ResponseDecoder& decode);
  template <typename T>
  Result<void> Provision(const Context& ctx, T* destination) {
    return ProvisionInto(
        ctx, [destination](std::string_view text) { return json::DecodeInto(text, destination); });
  }

  // An independent copy of the current engine. Fails "sign_in_required".
  // Holds mu_.
  Result<std::unique_ptr<Engine>> Snapshot();

  // Watches the server's update stream with the stored origin and token,
  // calling `callback` for every announced change (see WatchEvents). Fails
  // "sign_in_required" when signed out. Holds mu_ only to copy the state;
  // runs in the caller's thread until the watcher ends.
  Result<void> WatchUpdates(const Context& ctx, const std::function<void()>& callback);

  // Closes the database and drops the engine. Safe to call more than once;
  // later calls return the first result. Every other operation then fails
  // "client closed". Takes syncing_, then mu_, so it waits for a running
  // Sync or Connect.
  Result<void> Close();

  // The credential-store entry of this client's database.
  const std::string& credential_name() const { return credential_name_; }

 private:
  HttpSyncClient() = default;

  // Loads the stored identity and opens its engine.
  // REQUIRES: called from New() only.
  Result<void> Load();

  // Stores the secrets of `state` in the credential store, unless they are
  // what it already holds for this database, and returns the identity row's
  // JSON without them.
  // REQUIRES: mu_ is held.
  Result<std::string> IdentityRowLocked(const Identity& state);

  // The identifiers to offer this round: recovery list first, else the
  // outbox; cut to kMaxOfferChanges and kMaxOfferBytes (first always kept).
  // REQUIRES: mu_ is held.
  Result<std::vector<std::string>> OfferLocked();

  // Fetches `ids` and their missing ancestors from the server into `engine`.
  // REQUIRES: mu_ is held (the calls are made with it).
  Result<void> FetchAncestorsLocked(const Context& ctx, Engine& engine,
                                    const std::vector<std::string>& ids, int depth);
  // Merges `packet` into `engine`, fetching its missing ancestors first when
  // it has any; the bytes of the changes added are moved out of `packet`.
  // REQUIRES: mu_ is held.
  Result<void> MergeWithAncestorsLocked(const Context& ctx, Engine& engine,
                                        synccore::Packet& packet, int depth);

  // The engine is changed in place and written to the database right after;
  // when a step fails after it changed the engine, the engine is reopened
  // from the database, so that memory never runs ahead of the file. Copying
  // an engine re-verifies every change, which local edits cannot afford.
  // RestoreLocked reopens it when its storage moved past `seq`; a reopening
  // that fails marks the engine stale, and FreshEngineLocked retries before
  // the next use.
  // REQUIRES: mu_ is held.
  void RestoreLocked(uint64_t seq);
  Result<void> ReloadLocked();
  Result<void> FreshEngineLocked();
  // An engine over the database's storage. Every engine the client keeps
  // comes from here or has gone through CommitLocked, so that its storage
  // holds only the bytes the file does not (see ReleaseStoredLocked).
  // REQUIRES: mu_ is held.
  Result<std::unique_ptr<Engine>> OpenFromFileLocked(const Bundle& bundle);
  // An engine over `storage` (read from the file), whose bytes it then lets go.
  Result<std::unique_ptr<Engine>> OpenLocked(objecttree::MemoryStorage storage,
                                             const Bundle& bundle);
  // Once `engine`'s storage has reached add sequence `from_seq`: a marker
  // holding all its changes, whose mark renews the file's (it becomes
  // marker_ once the mark is in the file); else none. REQUIRES: mu_ is held.
  std::optional<VerifiedMarker> RenewedMarkerLocked(const Engine& engine, uint64_t from_seq);
  // db_->Commit, then ReleaseStoredLocked(engine). Every so many new changes
  // the commit also renews the "verified" mark. REQUIRES: mu_ is held.
  Result<void> CommitLocked(Engine& engine, const MetaValues& meta, bool outbox,
                            const std::vector<std::string>& acknowledged);
  // With all of `engine`'s changes in the database: its storage lets go of
  // their bytes and reads them back through stored_bytes_.
  // REQUIRES: mu_ is held.
  void ReleaseStoredLocked(Engine& engine);

  // REQUIRES: mu_ is held.
  Result<void> CheckOpenLocked() const;
  // The state without records. REQUIRES: mu_ is held and the engine fresh.
  ClientState StateLocked();
  ApiTarget TargetLocked() const;

  Config config_;
  std::filesystem::path directory_;
  std::string credential_name_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  platform::Clock* clock_ = nullptr;
  std::unique_ptr<CurlClient> http_;

  std::mutex syncing_;              // held across Sync, Connect and Close
  mutable std::mutex mu_;           // guards what follows
  std::unique_ptr<Database> db_;    // GUARDED_BY(mu_)
  std::unique_ptr<Engine> engine_;  // GUARDED_BY(mu_); null while signed out
  // Reads released changes back; null when its connection could not open,
  // and then the engine keeps every change's bytes.
  std::shared_ptr<const objecttree::RawChangeSource> stored_bytes_;  // GUARDED_BY(mu_)
  // Raised by every step that may change the records (or replace engine_).
  uint64_t generation_ = 1;  // GUARDED_BY(mu_)
  Identity state_;           // GUARDED_BY(mu_)
  // The encoded secrets the credential store holds for this database, as
  // this client last read or wrote them; unset when it holds none or they
  // are not known.
  std::optional<std::string> stored_secrets_;  // GUARDED_BY(mu_)
  std::optional<Error> stale_error_;  // GUARDED_BY(mu_); set while engine_ may be ahead of the file
  // The add sequence up to which the file's "verified" mark vouches for the
  // stored changes (see verified_changes.h).
  uint64_t verified_seq_ = 0;  // GUARDED_BY(mu_)
  // Has taken in the changes up to verified_seq_ or beyond, so that renewing
  // the mark hashes only the changes added since; empty before the first
  // open or mark.
  std::optional<VerifiedMarker> marker_;      // GUARDED_BY(mu_)
  bool closed_ = false;                       // GUARDED_BY(mu_)
  std::optional<Result<void>> close_result_;  // GUARDED_BY(mu_)
};

// The credential-store entry name of the sync database in `directory`: the
// database file's absolute path.
std::string CredentialName(const std::filesystem::path& directory);

// Removes the secrets kept for the sync database in `directory` (no entry is
// success). For the disconnect, after the directory itself was removed.
Result<void> ForgetCredentials(const std::filesystem::path& directory,
                               platform::CredentialStore& store);

// HttpSyncClient::New under the name callers know it by.
inline Result<std::unique_ptr<HttpSyncClient>> NewClient(const std::filesystem::path& directory,
                                                         Config config,
                                                         ClientOptions options = {}) {
  return HttpSyncClient::New(directory, std::move(config), std::move(options));
}

}  // namespace ow::synccore

template <>
struct ow::json::Binding<ow::synccore::Identity> {
  using T = ow::synccore::Identity;
  static constexpr auto fields = std::make_tuple(
      Member("nativeAvailable", &T::native_available, kOmitEmpty), Member("origin", &T::origin),
      Member("token", &T::token), Member("bundle", &T::bundle), Member("cursor", &T::cursor),
      Member("recovery", &T::recovery, kOmitEmpty), Member("feed", &T::feed, kOmitEmpty),
      Member("after", &T::after, kOmitEmpty));
};
