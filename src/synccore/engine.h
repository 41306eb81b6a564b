// Engine: one workspace of the HTTP sync path held in memory.
//
// An engine owns the object tree of signed changes over a MemoryStorage, the
// workspace bundle the service handed out at sign-in, the local account keys
// and a ProjectionCache. It writes local batches as new signed changes, merges
// received packets with strict checks, lists what is missing or needed for a
// sync round, and produces views and record digests.
//
// The sync client keeps one current engine and replaces it by a modified copy
// only after the copy's state is committed to the database, so copying
// (CloneAs, Clone) is a core operation and merges always run on copies: a
// failed Merge may leave changes in the tree.
//
// Thread-safety. Every method that reads or changes the tree or the cache
// takes the tree's exclusive lock (objecttree::ObjectTree::mutex()); the lock
// each method holds is stated beside it. Missing, PacketIDs and AncestorIDs
// read the storage without the tree lock: their caller serialises all use of
// an engine under its own lock. Copies share nothing mutable with their
// origin: storage, tree, cache and view are copied; only the immutable raw
// change bytes' decoded operation batches are shared.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/account_keys.h"
#include "objecttree/keys.h"
#include "objecttree/memory_storage.h"
#include "objecttree/object_tree.h"
#include "objecttree/raw_change.h"
#include "synccore/bundle.h"
#include "synccore/config.h"
#include "synccore/model.h"
#include "synccore/packet.h"
#include "synccore/projection_cache.h"

namespace ow::synccore {

// The plain messages of the engine.
namespace engine_errors {
inline constexpr char kInvalidBootstrap[] = "invalid bootstrap";
inline constexpr char kWrongWorkspace[] = "wrong workspace";
inline constexpr char kTransactionTooLarge[] = "transaction too large";
inline constexpr char kInvalidSyncPacket[] = "invalid sync packet";
inline constexpr char kInvalidChange[] = "invalid change";
inline constexpr char kUnsupportedChange[] = "unsupported change";
inline constexpr char kWrongSigningIdentity[] = "wrong signing identity";
inline constexpr char kNotAMember[] = "not a member";
inline constexpr char kUnknownHead[] = "unknown head";
inline constexpr char kMissingParent[] = "missing parent";
inline constexpr char kUnattachedChange[] = "unattached change";
inline constexpr char kBatchTooLarge[] = "batch too large";
inline constexpr char kNilChange[] = "nil change";
inline constexpr char kMissingChange[] = "missing change";
inline constexpr char kAncestorUnavailable[] = "required ancestor is unavailable on this device";
}  // namespace engine_errors

// Limits of what the engine writes and accepts.
inline constexpr size_t kMaxPayloadBytes = 200000;    // one change's encoded operations
inline constexpr size_t kMaxRawChangeBytes = 262144;  // one received raw change

// Every operation of a tree with its author (user name), by operation id.
struct OperationSet {
  std::map<std::string, Operation> operations;
  std::map<std::string, std::string> authors;
};

class Engine {
 public:
  // Opens a workspace. Without `storage` (sign-in) a storage holding only the
  // root is created; with one (start-up) it must belong to `root`.
  // Fails "invalid_config", "invalid bootstrap" (no root or no access list),
  // "namespace_mismatch" (root unreadable or of another change type),
  // "invalid_identity" (no user, or the key's account is not a member under
  // `user`), "wrong workspace" (storage of another root); errors of the key,
  // the access list and the tree pass through. The stored changes up to add
  // sequence `verified_through` had their signatures verified on this device
  // before (see verified_changes.h) and are not checked again.
  static Result<std::unique_ptr<Engine>> Open(const Config& config,
                                              std::optional<objecttree::MemoryStorage> storage,
                                              std::string user, const std::vector<uint8_t>& key,
                                              std::vector<objecttree::RawAclRecordWithId> acl,
                                              objecttree::RawChangeWithId root,
                                              std::map<std::string, std::string> members,
                                              uint64_t verified_through = 0);
  static Result<std::unique_ptr<Engine>> Open(const Config& config,
                                              std::optional<objecttree::MemoryStorage> storage,
                                              const Bundle& bundle, uint64_t verified_through = 0);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // An independent copy of this workspace for another identity (same root
  // and same members). Fails "invalid_identity" for another root or another
  // member list. Holds the tree lock throughout.
  Result<std::unique_ptr<Engine>> CloneAs(std::string user, const std::vector<uint8_t>& key,
                                          std::vector<objecttree::RawAclRecordWithId> acl,
                                          objecttree::RawChangeWithId root,
                                          std::map<std::string, std::string> members);
  // CloneAs with this engine's own bundle. Holds the tree lock throughout.
  Result<std::unique_ptr<Engine>> Clone();

  // Writes the operations of `operations` that are new as one signed,
  // encrypted change; writes nothing when none is new. Fails with the
  // projection's messages, the schema's codes, or "transaction too large".
  // Holds the tree lock throughout.
  Result<void> ApplyBatch(const std::vector<Operation>& operations);
  // ApplyBatch as another member of the workspace: the operations are
  // checked for `user` and the change is signed with `sign_key`, which the
  // access list must let write. The server writes for its users this way on
  // its one engine instead of on a copy per write. Holds the tree lock
  // throughout.
  Result<void> ApplyBatchAs(std::string_view user, const objecttree::PrivKey& sign_key,
                            const std::vector<Operation>& operations);

  // Adds received changes. `signer`, when given, is the only account allowed
  // to have signed a new change. Holds the tree lock while adding the changes
  // and again while refreshing the view. A failure after changes were added
  // leaves them in the tree: merge into a copy and keep it only on success.
  Result<void> Merge(std::string_view root_id, const std::vector<std::string>& heads,
                     const std::vector<objecttree::RawChangeWithId>& changes,
                     const std::optional<objecttree::PubKey>& signer = std::nullopt);
  Result<void> Merge(const Packet& packet,
                     const std::optional<objecttree::PubKey>& signer = std::nullopt);
  // The same for a packet the caller is done with: the bytes of the changes
  // it adds are moved out of it instead of copied.
  Result<void> Merge(Packet&& packet,
                     const std::optional<objecttree::PubKey>& signer = std::nullopt);
  // Merge, except that when parents of the packet's new changes are neither
  // stored nor in the packet, nothing is added and their identifiers come
  // back, each once, in order of discovery: fetch and merge those, then this
  // packet again. An empty list means the packet was merged. Unlike Missing
  // followed by Merge, each change is decoded and verified once.
  Result<std::vector<std::string>> MergeOrMissing(
      const Packet& packet, const std::optional<objecttree::PubKey>& signer = std::nullopt);
  // The same, moving the bytes of the changes it adds out of `packet`. When
  // it lists missing parents, or refuses the packet before adding anything,
  // `packet` is as it was.
  Result<std::vector<std::string>> MergeOrMissing(
      Packet& packet, const std::optional<objecttree::PubKey>& signer = std::nullopt);

  // Identifiers of parents of the packet's changes that neither the storage
  // nor the packet holds, each once, in order of discovery. No tree lock.
  Result<std::vector<std::string>> Missing(std::string_view root_id,
                                           const std::vector<std::string>& heads,
                                           const std::vector<objecttree::RawChangeWithId>& changes);

  // The packet carrying the named stored changes, in order. No tree lock.
  Result<Packet> PacketIDs(const std::vector<std::string>& ids);

  // The given changes and all their ancestors except the root, oldest (lowest
  // add sequence) first. No tree lock.
  Result<std::vector<std::string>> AncestorIDs(const std::vector<std::string>& ids);

  // Every operation of the tree with its author, checked from scratch. Holds
  // the tree lock throughout.
  Result<OperationSet> Operations();
  // The same fold from scratch, kept in a cache of its own: operations and
  // authors looked up by identifier without a copy of each. Holds the tree
  // lock throughout.
  Result<ProjectionCache> FoldOperations();

  // A deep copy of the current projected view. Holds the tree lock
  // throughout.
  Result<synccore::View> View();

  // Runs `visit` on the current view without copying it. Holds the tree lock
  // throughout; `visit` must not call back into the engine.
  Result<void> WithView(const std::function<void(const synccore::View&)>& visit);
  // WithView() with the journal of the view's changes, for a consumer that
  // re-reads only the records changed since its last visit.
  Result<void> WithViewJournal(
      const std::function<void(const synccore::View&, const ChangeJournal&)>& visit);

  // RecordsDigest of the current view, without copying it. Holds the tree
  // lock throughout.
  Result<std::string> Digest();

  const Config& config() const { return config_; }
  const Bundle& bundle() const { return bundle_; }
  const std::string& root_id() const { return root_id_; }
  // Lets the storage go of the bytes of every stored change but the root
  // (they are durable elsewhere) and read them from `source` when a packet,
  // a walk over ancestors or a copy needs them. Holds the tree lock.
  void ReleaseStored(std::shared_ptr<const objecttree::RawChangeSource> source);

  // The storage. REQUIRES: no other thread uses the engine meanwhile.
  const objecttree::MemoryStorage& storage() const { return *store_; }
  // The tree; callers hold tree().mutex() while they use it.
  objecttree::ObjectTree& tree() { return *tree_; }

 private:
  Engine() = default;
  // REQUIRES: the tree lock is held.
  Result<const synccore::View*> RefreshLocked();
  // Merge; with `missing`, MergeOrMissing. With `take` (which is `changes`),
  // the bytes of the changes added are moved out of it.
  Result<void> MergeChanges(std::string_view root_id, const std::vector<std::string>& heads,
                            const std::vector<objecttree::RawChangeWithId>& changes,
                            std::vector<objecttree::RawChangeWithId>* take,
                            const std::optional<objecttree::PubKey>& signer,
                            std::vector<std::string>* missing);

  Config config_;
  Bundle bundle_;
  std::string root_id_;
  objecttree::AccountKeys keys_;
  std::shared_ptr<objecttree::AclList> acl_;
  std::shared_ptr<objecttree::MemoryStorage> store_;
  std::unique_ptr<objecttree::ObjectTree> tree_;
  ProjectionCache cache_;  // GUARDED_BY(tree_->mutex())
};

// Writes `accepted` (operations a cache's Prepare let through) as one change
// of `tree`: their canonical JSON, at most kMaxPayloadBytes ("transaction
// too large"), signed with `sign_key`, encrypted, of the config's namespace.
// REQUIRES: the tree lock is held.
Result<void> AppendBatch(const Config& config, objecttree::ObjectTree& tree,
                         const objecttree::PrivKey& sign_key,
                         const std::vector<Operation>& accepted);

// Every operation of `tree` with its author: a fold from nothing under the
// cache's rules (the records hook, which judges views, left out), authors
// looked up in `members`. REQUIRES: the tree lock is held.
Result<OperationSet> TreeOperations(const Config& config, const Members& members,
                                    objecttree::ObjectTree& tree, std::string_view user);
// The fold behind TreeOperations, returned as it is (its FindOperation,
// AuthorOf and ForEachOperation list the same operations and authors).
// REQUIRES: the tree lock is held.
Result<ProjectionCache> FoldTreeOperations(const Config& config, const Members& members,
                                           objecttree::ObjectTree& tree, std::string_view user);

}  // namespace ow::synccore
