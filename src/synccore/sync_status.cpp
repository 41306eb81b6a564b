/*
 * Holds the status, the invalidation counter and the proof of the last confirmed state under one
 * lock. Complete() replaces the proof when a check confirms; Snapshot() copies status and proof
 * under the lock, then compares them with the caller's state outside it. The forms that take
 * records digest them and forward to the forms that take a digest, so the rules live in one place.
 */
#include "synccore/sync_status.h"

#include "synccore/atomic_json.h"
#include "synccore/engine.h"

namespace ow::synccore {

std::string SyncProof(const ClientState& state) {
  return SyncProof(state, RecordsDigest(state.records));
}

std::string SyncProof(const ClientState& state, std::string_view digest) {
  std::string proof;
  // The 3 is for the newlines after origin, user and workspace.
  proof.reserve(state.origin.size() + state.user.size() + state.workspace.size() + digest.size() +
                3);
  proof.append(state.origin).append("\n");
  proof.append(state.user).append("\n");
  proof.append(state.workspace).append("\n");
  proof.append(digest);
  return proof;
}

SyncTracker::SyncTracker(std::filesystem::path path, platform::Clock& clock, platform::Files& files)
    : path_(std::move(path)), clock_(clock), files_(files) {
  if (path_.empty()) return;
  Result<std::string> text = files_.ReadFile(path_);
  if (!text.ok()) return;
  SyncStatus stored;
  // Decoded into a separate value, so a file that fails to decode leaves status_ untouched.
  if (!json::DecodeInto(*text, &stored).ok()) return;
  // The stored `confirmed` stays behind: proof_ is not in the file, so a restarted tracker has
  // nothing to compare a state with.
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
  // The digest is the costly part; it is taken only when it can confirm.
  bool confirming = result.ok() && state.authenticated && matched;
  Complete(generation, matched, supported, result, state,
           confirming ? RecordsDigest(state.records) : std::string());
}

void SyncTracker::Complete(uint64_t generation, bool matched, bool supported,
                           const Result<void>& result, const ClientState& state,
                           std::string_view digest) {
  bool reached = result.ok() && state.authenticated;
  // Built before locking, to keep string work out of the critical section.
  std::string proof = reached && matched ? SyncProof(state, digest) : std::string();
  std::lock_guard lock(mu_);
  status_.checked = true;
  status_.supported = supported;
  status_.confirmed = reached && matched && generation == generation_;
  if (reached) status_.last_contact_at = clock_.NowMillis();
  if (status_.confirmed) {
    // Confirmed implies reached, so the contact time was set just above and both times are equal.
    status_.last_success_at = status_.last_contact_at;
    proof_ = std::move(proof);
  }
  // Writing under the lock keeps file contents in the order of the completions.
  if (!path_.empty()) (void)AtomicJSON(path_, status_, files_);
}

SyncStatus SyncTracker::Snapshot(const ClientState& state) const {
  // The digest is computed outside the lock, and only when it can matter.
  if (!state.authenticated || !NeedsDigest()) return Snapshot(state, std::string_view());
  // Status and proof are read afresh in this call, so an Invalidate() during the digesting still
  // counts.
  return Snapshot(state, RecordsDigest(state.records));
}

SyncStatus SyncTracker::Snapshot(const ClientState& state, std::string_view digest) const {
  SyncStatus out;
  std::string proof;
  {
    std::lock_guard lock(mu_);
    out = status_;
    if (status_.confirmed) proof = proof_;
  }
  out.checked = true;
  out.confirmed = out.confirmed && state.authenticated && SyncProof(state, digest) == proof;
  return out;
}

bool SyncTracker::NeedsDigest() const {
  std::lock_guard lock(mu_);
  return status_.confirmed;
}

std::unique_ptr<SyncTracker> NewSyncTracker(std::filesystem::path path) {
  return std::make_unique<SyncTracker>(std::move(path));
}

}  // namespace ow::synccore
