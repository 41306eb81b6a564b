// SyncTracker: the sync health shown to the user. Is the data here confirmed
// to be the server's, when was the server last reached, when did a sync last
// succeed?
//
// The transport client owns one tracker: Begin() starts a check, Complete()
// ends it, Invalidate() withdraws confirmation whenever local data changes,
// and Snapshot() gives the status to show for a client state. Confirmation
// is tied to a proof built from the exact state that was confirmed (origin,
// user, workspace and the records' digest), so it lapses by itself as soon
// as any of them differs. A check that overlapped an Invalidate() cannot
// confirm: Begin() hands out the invalidation generation, and Complete()
// confirms only when it is still current.
//
// The status is kept in "sync-health.json" (written with AtomicJSON after
// every Complete) so that the contact and success times survive restarts;
// only those two are read back. The tracker never fails: an unreadable file
// starts a fresh status, an unwritable one leaves the status in memory.
//
// Thread-safe: every operation takes the tracker's lock (Complete holds it
// while writing the file). Lock order: taken inside the client's locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "json/bind.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "synccore/model.h"

namespace ow::synccore {

// The name of the health file in the sync directory.
inline constexpr char kSyncHealthFile[] = "sync-health.json";

// The sync health flags and times; also the content of the health file.
struct SyncStatus {
  bool checked = false;         // a check has completed
  bool confirmed = false;       // the last check confirmed the local state
  bool supported = false;       // the server supports the check used
  int64_t last_attempt_at = 0;  // start of the last check, Unix ms
  int64_t last_contact_at = 0;  // last check that reached a connected server, Unix ms
  int64_t last_success_at = 0;  // last confirmed check, Unix ms

  bool operator==(const SyncStatus&) const = default;
};

// What a transport client reports about its replica.
struct ClientState {
  SyncStatus status;  // zero from the HTTP client; the transport client lays the tracker's over it
  bool authenticated = false;  // a workspace is connected
  std::string user;            // the bundle's user name
  std::string workspace;       // identifier of the workspace's root change
  std::string origin;          // the server origin
  int64_t pending = 0;         // local changes not yet acknowledged; -1 when unknown
  std::vector<Record> records;
};

// The proof of a state: origin, user, workspace and RecordsDigest of the
// records, each but the last followed by a newline.
std::string SyncProof(const ClientState& state);
// The same proof from the state's identity and the records' digest
// (`state.records` is not read), for callers that can digest the records
// where they lie instead of handing over a copy.
std::string SyncProof(const ClientState& state, std::string_view digest);

class SyncTracker {
 public:
  // `path` is the health file; empty means none. Reads the file once and
  // takes over only its "lastContactAt" and "lastSuccessAt".
  explicit SyncTracker(std::filesystem::path path, platform::Clock& clock = platform::SystemClock(),
                       platform::Files& files = platform::PosixFiles());
  SyncTracker(const SyncTracker&) = delete;
  SyncTracker& operator=(const SyncTracker&) = delete;

  // Records the start of a check; returns the generation to hand to
  // Complete().
  uint64_t Begin();

  // Records the end of a check. `matched`: server and client agreed;
  // `supported`: the server supports the check; `result`: the check's
  // failure, if any; `state`: the client state after the check.
  void Complete(uint64_t generation, bool matched, bool supported, const Result<void>& result,
                const ClientState& state);
  // Complete() with the RecordsDigest of the state's records given instead
  // of the records (`state.records` is not read).
  void Complete(uint64_t generation, bool matched, bool supported, const Result<void>& result,
                const ClientState& state, std::string_view digest);

  // Withdraws confirmation; checks begun before cannot confirm.
  void Invalidate();

  // The status to show for `state`: `checked` always true; `confirmed` only
  // when the last check confirmed exactly this state.
  SyncStatus Snapshot(const ClientState& state) const;
  // Snapshot() with the RecordsDigest of the state's records given instead of
  // the records (`state.records` is not read).
  SyncStatus Snapshot(const ClientState& state, std::string_view digest) const;

  // Whether Snapshot() would look at the records at all: false while nothing
  // is confirmed, so a caller may skip digesting them.
  bool NeedsDigest() const;

 private:
  const std::filesystem::path path_;
  platform::Clock& clock_;
  platform::Files& files_;

  mutable std::mutex mu_;
  SyncStatus status_;        // GUARDED_BY(mu_)
  uint64_t generation_ = 0;  // GUARDED_BY(mu_)
  std::string proof_;        // GUARDED_BY(mu_)
};

// A tracker over `path` with the system clock and files.
std::unique_ptr<SyncTracker> NewSyncTracker(std::filesystem::path path);

}  // namespace ow::synccore

template <>
struct ow::json::Binding<ow::synccore::SyncStatus> {
  using T = ow::synccore::SyncStatus;
  static constexpr auto fields = std::make_tuple(
      Member("checked", &T::checked), Member("confirmed", &T::confirmed),
      Member("supported", &T::supported), Member("lastAttemptAt", &T::last_attempt_at),
      Member("lastContactAt", &T::last_contact_at), Member("lastSuccessAt", &T::last_success_at));
};
