// appclient::Client: the one sync client the helper program holds.
//
// It owns two transports of the same workspace: the HTTP transport
// (synccore::HttpSyncClient), which always exists, and the private-network transport
// (NativeTransport), which exists only once the service has provisioned the
// device for it. It chooses which one serves reads, writes and
// synchronisation, performs the one-way upgrade from HTTP to the private
// network and records it in "native-active.json" so that the next start
// reopens the network directly, keeps the sync health tracker
// ("sync-health.json") informed, and turns changes from either transport into
// one coalescing notification (Changes()).
//
// Threads. Callers come from the helper's request handling, refresh, sync
// tasks and command intake at the same time; one background watcher follows
// the active transport's changes. Lock order, outermost first:
//   checking_  serialises whole health checks (held across their network work);
//   mu_        reader/writer lock over the transports and the client's state:
//              written by Connect (across sign-in and the whole upgrade), by the
//              upgrade step of a sync and by Close; read by View, Apply, the
//              transport step of a sync and the short peeks of a check;
//   the health tracker's own lock, taken inside its calls.
// The transports' own locks are taken inside all of these. The watcher takes
// none of them: it touches only the change queue and the transports.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "appclient/native.h"
#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "synccore/client.h"
#include "synccore/config.h"
#include "synccore/model.h"
#include "synccore/sync_status.h"

namespace ow::appclient {

inline constexpr char kActivationFile[] = "native-active.json";
inline constexpr char kNativeDirectory[] = "native";
// The plain error of every operation but Close, Changes and Done after Close.
inline constexpr char kClientClosed[] = "client closed";
// How long closing the private transport may take.
inline constexpr std::chrono::seconds kNativeCloseTimeout{20};
// After the private replica changed, a forced check keeps asking the
// service's checkpoint until it matches, for at most this long after the
// change: the service learns of the change from the tree nodes a moment
// later than the device.
inline constexpr std::chrono::seconds kConfirmWindow{10};
// How long an upgrade waits for the private tree to hold every operation
// of the HTTP replica (the service passes them on to the tree nodes a moment
// after it took them), asking again with the same growing waits.
inline constexpr std::chrono::seconds kLegacyCatchUp{10};
// The first wait between two such checkpoint calls; it doubles up to
// kConfirmRetryMax.
inline constexpr std::chrono::milliseconds kConfirmRetryFirst{100};
inline constexpr std::chrono::milliseconds kConfirmRetryMax{1000};

struct ClientOptions {
  // Where the HTTP transport keeps its secrets. Null: the desktop's Secret
  // Service.
  std::shared_ptr<platform::CredentialStore> credentials;
  // The HTTP transport's exchanges.
  synccore::HttpOptions http;
  // The clock of the update watcher's back-off, of the waits for the
  // service's checkpoint after a change of the private replica and of the
  // upgrade's wait for the private tree. Null: the system clock.
  platform::Clock* clock = nullptr;
  // Opens the private-network transport. Null: this build has none; the
  // client stays on HTTP.
  std::shared_ptr<NativeNetwork> native;
};

class Client {
 public:
  // Opens the HTTP transport in `directory` ("sync.sqlite"), the health
  // tracker ("sync-health.json") and, when "native-active.json" records a
  // completed upgrade, the private transport; then starts the watcher.
  // Fails with the HTTP transport's errors as they are; with the activation
  // file's read or decoding error; "identity_mismatch" when the file names
  // another workspace than the signed-in one; with the private transport's
  // errors. A failed construction leaves nothing open.
  static Result<std::unique_ptr<Client>> New(const std::filesystem::path& directory,
                                             synccore::Config config, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Signs in over HTTP and, when the service offers it, upgrades to the
  // private network. A sign-in that succeeded still reports a failed upgrade.
  // The upgrade waits up to kLegacyCatchUp for the private tree to hold what
  // the HTTP replica holds ("sync_incomplete" after that). Holds mu_ for
  // writing throughout. `signed_in`, when given, tells whether the HTTP
  // sign-in succeeded (so that a failure is the upgrade's). The next
  // synchronisation reports a refused upgrade too: by its own attempt when
  // the sync path has not tried one in this process, otherwise (once) by
  // returning this refusal.
  Result<void> Connect(const Context& ctx, std::string_view origin, std::string_view code,
                       bool* signed_in = nullptr);

  // The state of the active transport with the health status laid over it.
  // With the private transport: its records, and Pending -1 until a check
  // confirmed them against the service's checkpoint, then 0.
  Result<synccore::ClientState> View();

  // View() without the records: identity, pending count and health status,
  // without copying the record set. Over HTTP a status is computed once per
  // state of the records and of the tracker (the confirmation's digest is
  // the costly part) and reused until either changes.
  Result<synccore::ClientState> Status();

  // Lends View()'s state (records empty) and the active transport's records
  // to `visit`: over HTTP without copying them, holding mu_ and the HTTP
  // transport's locks throughout (`visit` must not call back into this
  // client); with the private transport, its copy of the records.
  using ViewVisitor = std::function<void(const synccore::ClientState& state,
                                         const std::vector<synccore::Record>& records)>;
  Result<void> WithView(const ViewVisitor& visit);
  // WithView() with the journal of the records' changes over HTTP (see
  // synccore::ChangeJournal); nullptr with the private transport or signed
  // out, where the caller reads every record.
  using JournalVisitor = std::function<void(const synccore::ClientState& state,
                                            const std::vector<synccore::Record>& records,
                                            const synccore::ChangeJournal* journal)>;
  Result<void> WithViewJournal(const JournalVisitor& visit);

  // Stores a batch through the active transport; withdraws confirmation.
  Result<void> Apply(const Context& ctx, const std::vector<synccore::Operation>& operations);

  // A health check: Check() synchronises only while on HTTP (the private
  // replica synchronises by itself and is only compared with the service's
  // checkpoint); Sync() always synchronises. Hold checking_ throughout.
  // With the private transport, a forced check that finds the checkpoint
  // differing within kConfirmWindow of the replica's last change asks again,
  // with a growing wait, until the two agree or the window has passed: the
  // service takes what the device wrote from the tree nodes a moment later.
  Result<void> Check(const Context& ctx);
  Result<void> Sync(const Context& ctx);

  // The change queue: raised (coalescing, capacity one) whenever either
  // transport reports a change; closed as soon as Close() begins, so a
  // reader blocked in Changes().Wait() needs no other wake-up.
  Signal& Changes() { return events_; }
  // The client's own context: ends when Close() begins.
  Context Done() const { return ctx_; }

  // Cancels the client's context and the watcher, closes the private
  // transport (within 20 s) and the HTTP transport, and returns both errors
  // joined. A second call returns success.
  Result<void> Close();

 private:
  Client() = default;

  Result<void> CheckHealth(const Context& ctx, bool force);
  // One comparison of the private replica with the service's checkpoint:
  // sets `matched`, `supported`, `last` and `digest`; returns the check's
  // error.
  Result<void> CompareCheckpoint(const Context& ctx, bool* matched, bool* supported,
                                 synccore::ClientState* last, std::string* digest,
                                 std::optional<uint64_t>* records);
  // Notes a change of the private replica (kConfirmWindow starts again).
  void NoteNativeChange();
  Result<void> SyncTransport(const Context& ctx);

  // REQUIRES: mu_ is held for writing (or the client is not shared yet).
  Result<void> UpgradeLocked(const Context& ctx);
  Result<void> OpenNativeLocked(const Context& ctx, const Provision& provision);
  // The state with the private replica's health status and Pending (-1 until
  // a check confirmed the replica, then 0), without its records; `digest`,
  // when given, receives the replica's records digest. REQUIRES: mu_ held, a
  // private transport open.
  Result<synccore::ClientState> NativeStatusLocked(std::string* digest);
  void StartWatchLocked();
  void StopWatchLocked();

  void Notify() { events_.Raise(); }

  // The tracker's calls, each under health_mu_, keeping the status cache
  // current (see HealthCache).
  void InvalidateHealth();
  uint64_t BeginHealth();
  void CompleteHealth(uint64_t generation, bool matched, bool supported, const Result<void>& result,
                      const synccore::ClientState& state, std::string_view digest,
                      std::optional<uint64_t> records);
  // The health status to show for `state` of the HTTP transport, whose
  // records are at generation `generation`: from the cache, or computed from
  // `digest` (their RecordsDigest) when given; nullopt when the digest is
  // needed and missing.
  std::optional<synccore::SyncStatus> HttpHealth(const synccore::ClientState& state,
                                                 uint64_t generation, const std::string* digest);
  // HttpHealth() that digests `records` itself when it must.
  synccore::SyncStatus HttpHealthOf(const synccore::ClientState& state, uint64_t generation,
                                    const std::vector<synccore::Record>& records);
  // View() with the HTTP records' generation (unset with the private
  // transport).
  Result<synccore::ClientState> ViewAt(std::optional<uint64_t>* generation);
  // ViewAt() without the records: their RecordsDigest goes to `digest`. Over
  // HTTP the engine digests the records where they lie, without a copy.
  Result<synccore::ClientState> DigestAt(std::string* digest, std::optional<uint64_t>* generation);
  // Status() of the HTTP transport with the records' generation in `generation`.
  // REQUIRES: mu_ is held (shared) and the private transport is not open.
  Result<synccore::ClientState> HttpStatusLocked(uint64_t* generation);

  synccore::Config config_;
  std::filesystem::path directory_;
  platform::Clock* clock_ = nullptr;
  // Steady time of the private replica's last change, in the clock's ticks
  // since its epoch; kNeverChanged when none happened in this process.
  static constexpr int64_t kNeverChanged = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> native_changed_at_{kNeverChanged};
  std::shared_ptr<NativeNetwork> native_network_;

  std::mutex checking_;  // serialises health checks; before mu_
  std::unique_ptr<synccore::SyncTracker> health_;

  // What is known of the tracker between two of its changes. Every change of
  // the tracker (Invalidate, Begin, Complete) is made under health_mu_ and
  // replaces the cache, so an entry always describes the tracker as it is.
  // Known unconfirmed, the tracker's status does not depend on the records;
  // otherwise `status` holds for the records generation `records` only.
  struct HealthCache {
    bool unconfirmed = false;
    bool has_status = false;
    uint64_t records = 0;
    synccore::SyncStatus status;
  };
  std::mutex health_mu_;      // after mu_ and the HTTP transport's status call
  HealthCache health_cache_;  // GUARDED_BY(health_mu_)
  Signal events_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  std::shared_mutex mu_;
  bool upgrade_attempted_ = false;                    // GUARDED_BY(mu_)
  std::optional<Error> connect_refusal_;              // GUARDED_BY(mu_); until a sync reports it
  std::unique_ptr<synccore::HttpSyncClient> legacy_;  // GUARDED_BY(mu_); set for the client's life
  std::unique_ptr<NativeTransport> native_;           // GUARDED_BY(mu_); null until opened
  CancelFunc watch_cancel_;                           // GUARDED_BY(mu_)
  std::thread watcher_;                               // GUARDED_BY(mu_)
  bool closed_ = false;                               // GUARDED_BY(mu_)
};

}  // namespace ow::appclient
