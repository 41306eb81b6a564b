// Workspace: the server's verified, in-memory state of one workspace and the
// sync rounds, checkpoints and admin writes served from it.
//
// The state is a change engine opened as the server's own web device of the
// workspace's first user, so every offered change passes exactly the checks a
// client's engine applies when it merges a packet (same messages), and the
// server's record digest is the one a client computes. Packets are merged into
// the engine in place (a copy would verify every stored change again); when a
// refused packet had already reached the tree, or the store refuses the
// accepted changes, the engine is opened again from the store, so the
// workspace always matches what the store holds.
//
// The change feed is the order in which the server stored changes: a change's
// feed position is its add sequence in the tree storage (1, 2, ...; the root
// is 0 and never sent). A client's cursor is the last position it has seen.
//
// Errors are coded; the API layer turns codes into HTTP statuses
// (StatusForCode). Thread-safe: one lock serialises the rounds of a
// workspace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/store.h"
#include "server/wire.h"
#include "synccore/config.h"
#include "synccore/engine.h"

namespace ow::server {

// Most changes one sync answer carries, and the budget for their encoded
// size, which keeps a whole answer under the client's 8388608-byte limit.
inline constexpr size_t kMaxAnswerChanges = 200;
inline constexpr size_t kAnswerChangeBudget = 8388608 - 262144;
// Most identifiers a client may ask for in one "need" list.
inline constexpr size_t kMaxNeed = 200;

// Called after changes were stored, with the workspace and its new feed end.
using ChangeListener = std::function<void(const std::string& workspace, uint64_t cursor)>;

// Makes the material of a new workspace: an owner key, an access list whose
// second record adds two writer keys per user (the key handed to the user's
// devices and the server's web device key), and a root change of the
// config's namespace signed by the owner. Fails "invalid_request" for no
// users, a repeated name, or a name that is empty, longer than 64 bytes, not
// UTF-8 or holds a control character. With `with_space`, the owner also signs
// the header of a space for the workspace and the root names that space.
Result<WorkspaceRow> NewWorkspace(const synccore::Config& config,
                                  const std::vector<std::string>& users, int64_t now,
                                  bool with_space = false);

// The kind of space a workspace lives in.
inline constexpr char kWorkspaceSpaceType[] = "ostrelo.workspace";

class Workspace {
 public:
  // Loads the workspace `id` from the store and verifies its whole tree.
  static Result<std::unique_ptr<Workspace>> Load(const synccore::Config& config, Store* store,
                                                 std::string_view id, ChangeListener listener);

  const std::string& id() const { return row_.id; }
  const std::string& ns() const { return row_.ns; }
  // The sign-in bundle for `user`; fails "unknown_user".
  Result<synccore::Bundle> BundleFor(std::string_view user) const;
  bool HasUser(std::string_view user) const;
  // The stored row (its heads as loaded).
  const WorkspaceRow& row() const { return row_; }

  // The tree's changes in add order (the root first) and its heads.
  struct TreeCopy {
    std::vector<objecttree::RawChangeWithId> changes;
    std::vector<std::string> heads;
  };
  Result<TreeCopy> Tree();
  // The heads of the tree.
  std::vector<std::string> Heads();
  // Merges and stores changes that came from the private network (parents
  // first), as offered packets of at most kMaxPacketChanges; tells the
  // listener when any were stored. Fails like an offered packet.
  Result<void> MergeFromNetwork(std::vector<objecttree::RawChangeWithId> changes);

  // One sync round (see docs/sync-server.md): verifies and stores the offered
  // changes, asks for missing parents with "need", answers a "need" list of
  // the client's with the named changes, and otherwise delivers the feed
  // after the cursor. Fails "invalid_packet" (or the schema's code) with the
  // engine's message as cause, "invalid_request" for an over-long need list
  // or an unknown needed change.
  Result<SyncResponse> Sync(const SyncRequest& request);

  // RecordsDigest of the server's projected records.
  Result<std::string> Digest();

  // Writes `operations` as one change signed by `user`'s web device key,
  // checked like a client's local batch, and stores it like an accepted
  // packet. Fails "unknown_user", or with the projection's message
  // ("invalid_request") or the schema's code.
  Result<WriteResponse> Write(std::string_view user,
                              const std::vector<synccore::Operation>& operations);

  // The projected records, their digest, the heads and the feed end.
  Result<RecordsResponse> Records();

 private:
  Workspace() = default;
  // Merges `packet` into the engine and stores the changes it added; sets
  // *stored when there were any. Returns the new feed end. A failure leaves
  // engine and store as they were. REQUIRES: mu_ is held.
  // With `missing`, a packet whose new changes have parents the server lacks
  // is not merged: their ids are listed there instead.
  Result<uint64_t> MergeLocked(const synccore::Packet& packet, bool* stored,
                               std::vector<std::string>* missing = nullptr);
  // Stores the changes among `ids` that the engine added after add sequence
  // `before`, in add order, and appends them to the feed; sets *stored when
  // there were any. A store failure reopens the engine from the store.
  // Returns the new feed end. REQUIRES: mu_ is held.
  Result<uint64_t> StoreAddedLocked(uint64_t before, const std::vector<std::string>& ids,
                                    bool* stored);
  // Opens the engine again from the store. REQUIRES: mu_ is held.
  Result<void> ReloadLocked();
  // The feed after `cursor`, skipping `skip`. REQUIRES: mu_ is held.
  void DeliverLocked(uint64_t cursor, const std::vector<std::string>& skip, SyncResponse* out);

  synccore::Config config_;
  Store* store_ = nullptr;
  WorkspaceRow row_;  // immutable after Load except heads
  ChangeListener listener_;

  std::mutex mu_;
  std::unique_ptr<synccore::Engine> engine_;  // GUARDED_BY(mu_)
  std::vector<std::string> feed_;             // GUARDED_BY(mu_); feed_[i] has position i+1
};

}  // namespace ow::server
