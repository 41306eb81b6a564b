#include "synccore/sync_status.h"

#include "synccore/atomic_json.h"
#include "synccore/engine.h"

namespace ow::synccore {

std::string SyncProof(const ClientState& state) {
  return state.origin + "\n" + state.user + "\n" + state.workspace + "\n" +
         RecordsDigest(state.records);
}

SyncTracker::SyncTracker(std::filesystem::path path, platform::Clock& clock, platform::Files& files)
    : path_(std::move(path)), clock_(clock), files_(files) {
  if (path_.empty()) return;
  Result<std::string> text = files_.ReadFile(path_);
  if (!text.ok()) return;
  SyncStatus stored;
  if (!json::DecodeInto(*text, &stored).ok()) return;
  status_.last_contact_at = stored.last_contact_at;
  status_.last_success_at = stored.last_success_at;
}

uint64_t SyncTracker::Begin() {
  std::lock_guard lock(mu_);
  status_.last_attempt_at = clock_.NowMillis();
  return generation_;
}

void SyncTracker::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  status_.confirmed = false;
}

void SyncTracker::Complete(uint64_t generation, bool matched, bool supported,
                           const Result<void>& result, const ClientState& state) {
  bool reached = result.ok() && state.authenticated;
  // The digest is the costly part; it is taken before the lock.
  std::string proof = reached && matched ? SyncProof(state) : std::string();
  std::lock_guard lock(mu_);
  status_.checked = true;
  status_.supported = supported;
  status_.confirmed = reached && matched && generation == generation_;
  if (reached) status_.last_contact_at = clock_.NowMillis();
  if (status_.confirmed) {
    status_.last_success_at = status_.last_contact_at;
    proof_ = std::move(proof);
  }
  if (!path_.empty()) (void)AtomicJSON(path_, status_, files_);
}

SyncStatus SyncTracker::Snapshot(const ClientState& state) const {
  SyncStatus out;
  std::string proof;
  {
    std::lock_guard lock(mu_);
    out = status_;
    if (status_.confirmed) proof = proof_;
  }
  out.checked = true;
  // The digest is computed outside the lock, and only when it can matter.
  out.confirmed = out.confirmed && state.authenticated && SyncProof(state) == proof;
  return out;
}

std::unique_ptr<SyncTracker> NewSyncTracker(std::filesystem::path path) {
  return std::make_unique<SyncTracker>(std::move(path));
}

}  // namespace ow::synccore
