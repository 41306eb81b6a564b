/*
 * Opens a workspace from a root, an access list and a key, then writes, merges and reads its
 * changes through one tree, one storage and one projection cache. Local batches are placed in the
 * cache first and then written to the tree, while received changes go into the tree first and are
 * folded into the cache afterwards. Methods that need the view call RefreshLocked under the tree
 * lock before using it, so the cache catches up with the tree on demand. Packet building and
 * ancestor walks bypass both and read the storage directly.
 */
#include "synccore/engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/parallel.h"
#include "json/bind.h"
#include "json/ids.h"
#include "json/writer.h"
#include "synccore/errors.h"

namespace ow::synccore {

namespace ee = engine_errors;
using objecttree::Change;
using objecttree::RawChangeWithId;

Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> Engine::Open(const Config& config,
                                             std::optional<objecttree::MemoryStorage> storage,
                                             const Bundle& bundle, uint64_t verified_through) {
  return Open(config, std::move(storage), bundle.user, bundle.key, bundle.acl, bundle.root,
              bundle.members, verified_through);
}

// The checks run from cheapest to most dependent: config, presence of root and access list, root
// type, identity, and only then access list, storage and tree. The engine is built up in a local
// pointer, so a failure at any step discards the half-filled object. The cache stays empty here
// and is first folded by a later RefreshLocked.
Result<std::unique_ptr<Engine>> Engine::Open(const Config& config,
                                             std::optional<objecttree::MemoryStorage> storage,
                                             std::string user, const std::vector<uint8_t>& key,
                                             std::vector<objecttree::RawAclRecordWithId> acl,
                                             objecttree::RawChangeWithId root,
                                             std::map<std::string, std::string> members,
                                             uint64_t verified_through) {
  OW_RETURN_IF_ERROR(config.Validate());
  if (root.raw_change.empty() || acl.empty()) return Error::Plain(ee::kInvalidBootstrap);

  auto root_info = objecttree::DecodeRoot(root);
  // The root's change type must equal the configured namespace, the same string that ApplyBatchAs
  // stamps on new changes and MergeChanges demands of received ones.
  if (!root_info.ok() || root_info->change_type != config.namespace_name) {
    return Error::Coded(kNamespaceMismatch);
  }

  OW_ASSIGN_OR_RETURN(objecttree::PrivKey priv, objecttree::PrivKey::Decode(key));
  // `members` maps account text to user name, and the account is derived from the key rather than
  // taken from the caller. With members {A1: ann}, the key of A1 together with user "bob" fails,
  // as does any key whose account is not listed.
  auto member = members.find(priv.GetPublic().Account());
  if (user.empty() || member == members.end() || member->second != user) {
    return Error::Coded(kInvalidIdentity);
  }

  std::unique_ptr<Engine> engine(new Engine());
  engine->keys_ = objecttree::AccountKeys::FromKeys(priv, priv);
  OW_ASSIGN_OR_RETURN(objecttree::AclRecordStore store,
                      objecttree::AclRecordStore::FromRecords(acl));
  OW_ASSIGN_OR_RETURN(engine->acl_, objecttree::AclList::BuildForIdentity(store, priv));

  // The identifier comes from the decoded root, not from the caller's `root.id`; a new storage is
  // created under it and an existing one is compared with it.
  const std::string& root_id = root_info->id;
  if (!storage) {
    storage = objecttree::MemoryStorage::ForRoot(RawChangeWithId{root.raw_change, root_id});
  } else if (storage->root_id != root_id) {
    return Error::Plain(ee::kWrongWorkspace);
  }
  // The tree and the engine share this one storage object, so changes added through the tree are
  // found by the engine's own store_ lookups.
  engine->store_ = std::make_shared<objecttree::MemoryStorage>(std::move(*storage));
  OW_ASSIGN_OR_RETURN(
      engine->tree_, objecttree::ObjectTree::Build(engine->store_, engine->acl_, verified_through));

  engine->config_ = config;
  engine->root_id_ = root_id;
  // The arguments are moved only now because the access list, the root and the member lookup above
  // still read them.
  engine->bundle_ =
      Bundle{std::move(user), key, std::move(acl), std::move(root), std::move(members)};
  return engine;
}

// The returned pointer refers to the cache's own view, so callers finish with it or copy it before
// they give up the tree lock.
Result<const View*> Engine::RefreshLocked() {
  return cache_.Update(config_, bundle_.members, *tree_, bundle_.user);
}

Result<std::unique_ptr<Engine>> Engine::CloneAs(std::string user, const std::vector<uint8_t>& key,
                                                std::vector<objecttree::RawAclRecordWithId> acl,
                                                objecttree::RawChangeWithId root,
                                                std::map<std::string, std::string> members) {
  // One lock spans both the storage copy and the cache copy, so the clone's view describes exactly
  // the changes in the clone's storage.
  std::lock_guard lock(tree_->mutex());
  // The members must match in full because the clone inherits a view that was folded with this
  // member list.
  if (root.raw_change.empty() || root.id != root_id_ || members != bundle_.members) {
    return Error::Coded(kInvalidIdentity);
  }
  // Refreshing before the copy means the clone's cache already covers all copied changes and need
  // not fold them again.
  OW_RETURN_IF_ERROR(RefreshLocked());

  // Every change of this storage was verified on its way in: the copy's
  // tree does not check their signatures again.
  objecttree::MemoryStorage copy = *store_;
  // The sequence is read before `copy` is moved into Open. If it is 40, the new tree treats the
  // changes up to add sequence 40 as already verified.
  const uint64_t verified = copy.seq;
  OW_ASSIGN_OR_RETURN(std::unique_ptr<Engine> clone,
                      Open(config_, std::move(copy), std::move(user), key, std::move(acl),
                           std::move(root), std::move(members), verified));
  // This replaces the empty cache that Open left. The copy still carries this engine's user, so
  // SetUser must follow; it reads the name from the clone's bundle because `user` has been moved
  // from.
  clone->cache_ = cache_;
  clone->cache_.SetUser(clone->bundle_.user);
  return clone;
}

void Engine::ReleaseStored(std::shared_ptr<const objecttree::RawChangeSource> source) {
  std::lock_guard lock(tree_->mutex());
  store_->Release(std::move(source), store_->seq);
}

// The bundle's fields are passed by value, so this engine keeps its own. CloneAs takes the lock.
Result<std::unique_ptr<Engine>> Engine::Clone() {
  return CloneAs(bundle_.user, bundle_.key, bundle_.acl, bundle_.root, bundle_.members);
}

Result<void> Engine::ApplyBatch(const std::vector<Operation>& operations) {
  return ApplyBatchAs(bundle_.user, keys_.sign_key, operations);
}

// Hold puts the batch into the cache's view before the tree has it. From then on each way out must
// either drop the held batch or commit it, otherwise the view and the tree would disagree.
Result<void> Engine::ApplyBatchAs(std::string_view user, const objecttree::PrivKey& sign_key,
                                  const std::vector<Operation>& operations) {
  std::lock_guard lock(tree_->mutex());
  OW_RETURN_IF_ERROR(RefreshLocked());
  // The batch is checked and applied once: it stays in the cache's view while
  // its change is written, and the cache takes the change as folded.
  OW_ASSIGN_OR_RETURN(ProjectionCache::Held held, cache_.Hold(config_, user, operations));
  // Both cases drop the held batch before returning. Nothing new is a success without a write; the
  // size limit is inclusive, so 200000 bytes pass and 200001 fail.
  if (held.operations == 0 || held.payload.size() > kMaxPayloadBytes) {
    cache_.DropHeld();
    if (held.operations == 0) return Ok();
    return Error::Plain(ee::kTransactionTooLarge);
  }

  objecttree::ContentArgs args;
  // The data is a pointer and length into `held.payload`, so `held` has to live until AddContent
  // returns.
  args.data = {reinterpret_cast<const uint8_t*>(held.payload.data()), held.payload.size()};
  args.key = sign_key;
  // MergeChanges refuses snapshots and other data types, so these values are what lets another
  // engine accept the change.
  args.is_snapshot = false;
  args.encrypt = true;
  args.timestamp = 0;
  args.data_type = config_.namespace_name;
  // The decoded batch goes along with the change only when the cache kept it; otherwise an empty
  // std::any is passed.
  Result<objecttree::AddResult> added =
      tree_->AddContent(args, held.kept ? std::any(held.batch) : std::any());
  if (!added.ok()) {
    cache_.DropHeld();
    return std::move(added).error();
  }
  // The heads are read after the write so that they include the new change. Together with them the
  // cache records the change as folded, and the next refresh does not apply it a second time.
  cache_.CommitHeld(added->added.front(), sign_key.GetPublic().Account(), user, tree_->Heads());
  return Ok();
}

Result<void> Engine::Merge(const Packet& packet, const std::optional<objecttree::PubKey>& signer) {
  return Merge(packet.root_id, packet.heads, packet.changes, signer);
}

// `packet.changes` is passed twice, once to read and once to move from. Both name the same vector,
// so MergeChanges may take bytes only after its last check of them.
Result<void> Engine::Merge(Packet&& packet, const std::optional<objecttree::PubKey>& signer) {
  return MergeChanges(packet.root_id, packet.heads, packet.changes, &packet.changes, signer,
                      nullptr);
}

Result<void> Engine::Merge(std::string_view root_id, const std::vector<std::string>& heads,
                           const std::vector<RawChangeWithId>& changes,
                           const std::optional<objecttree::PubKey>& signer) {
  return MergeChanges(root_id, heads, changes, nullptr, signer, nullptr);
}

Result<std::vector<std::string>> Engine::MergeOrMissing(
    const Packet& packet, const std::optional<objecttree::PubKey>& signer) {
  std::vector<std::string> missing;
  OW_RETURN_IF_ERROR(
      MergeChanges(packet.root_id, packet.heads, packet.changes, nullptr, signer, &missing));
  return missing;
}

// Overload resolution picks this version for any non-const packet variable, so its bytes may be
// moved out without a std::move at the call. Pass a const reference to keep them.
Result<std::vector<std::string>> Engine::MergeOrMissing(
    Packet& packet, const std::optional<objecttree::PubKey>& signer) {
  std::vector<std::string> missing;
  OW_RETURN_IF_ERROR(MergeChanges(packet.root_id, packet.heads, packet.changes, &packet.changes,
                                  signer, &missing));
  return missing;
}

// Works in stages: pick the new changes, decode them in parallel, check them in packet order,
// check parents and heads, then take the bytes and add everything at once. Up to the adding step
// neither the tree nor `take` is touched, so a refusal there leaves both as they were. The stages
// before it read the storage without the tree lock.
Result<void> Engine::MergeChanges(std::string_view root_id, const std::vector<std::string>& heads,
                                  const std::vector<RawChangeWithId>& changes,
                                  std::vector<RawChangeWithId>* take,
                                  const std::optional<objecttree::PubKey>& signer,
                                  std::vector<std::string>* missing) {
  if (root_id != root_id_ || changes.size() > kMaxPacketChanges || heads.size() > kMaxPacketHeads) {
    return Error::Plain(ee::kInvalidSyncPacket);
  }
  // Which changes are new, in packet order, up to the first one that is
  // refused before any decoding (a repeat within the packet counts once).
  std::vector<std::string> ids(changes.size());
  std::vector<size_t> fresh;
  // The value changes.size() means none was refused. If the third of five changes is empty, this
  // becomes 2 and scanning stops; the first two are still decoded, so an error in one of them is
  // reported before this one.
  size_t refused = changes.size();  // the first absent or oversized change
  {
    // The views point into `ids`, which is sized up front and never resized, so they stay valid.
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < changes.size(); ++i) {
      const RawChangeWithId& raw = changes[i];
      if (raw.raw_change.empty() || raw.raw_change.size() > kMaxRawChangeBytes) {
        refused = i;
        break;
      }
      // A given identifier is used as it is and handed to DecodeAndVerify with the bytes; an
      // absent one is computed from the bytes.
      ids[i] = raw.id.empty() ? objecttree::ContentId(raw.raw_change) : raw.id;
      if (store_->Has(ids[i]) || !seen.insert(ids[i]).second) continue;
      fresh.push_back(i);
    }
  }
  // Each new change decodes and verifies on its own, so they do so on every
  // core; the checks below then run in packet order on the results, so the
  // error reported is the one the first bad change gives.
  std::vector<std::optional<Result<Change>>> decoded(changes.size());
  // Each worker fills only the slot of its own change in a vector that is already full size, so
  // the results need no lock.
  ParallelFor(fresh.size(), [&](size_t k) {
    const size_t i = fresh[k];
    decoded[i].emplace(objecttree::DecodeAndVerify(changes[i].raw_change, ids[i], root_id_, *acl_));
  });

  std::unordered_set<std::string> kept_ids;
  std::vector<objecttree::VerifiedChange> kept;
  std::vector<size_t> kept_at;  // each kept change's place in `changes`
  std::vector<objecttree::PubKey> member_signers;
  auto known = [&](const std::string& id) { return kept_ids.contains(id) || store_->Has(id); };
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i == refused) return Error::Plain(ee::kInvalidChange);
    // Skips stored changes and repeats, so each index that gets past here has a decoded result.
    // For the identifiers A, B, A with none stored, slots 0 and 1 are filled; the third finds A in
    // kept_ids and its empty slot is never read.
    if (known(ids[i])) continue;
    OW_ASSIGN_OR_RETURN(Change change, std::move(*decoded[i]));
    if (change.is_root || change.is_snapshot || change.is_derived ||
        change.data_type != config_.namespace_name) {
      return Error::Plain(ee::kUnsupportedChange);
    }
    if (signer && change.identity != *signer) return Error::Plain(ee::kWrongSigningIdentity);
    // A packet's changes mostly share a few signers: each one's account text
    // (a checksummed encoding) is made and looked up once.
    if (std::find(member_signers.begin(), member_signers.end(), change.identity) ==
        member_signers.end()) {
      if (!bundle_.members.contains(change.Account())) return Error::Plain(ee::kNotAMember);
      member_signers.push_back(change.identity);
    }
    kept_ids.insert(change.id);
    std::string change_id = change.id;
    // The bytes are added once every check has passed.
    kept.push_back({RawChangeWithId{{}, std::move(change_id)}, std::move(change)});
    // If the first of four changes is already stored and the rest are new, this becomes 1, 2, 3,
    // which later leads each kept change back to its bytes.
    kept_at.push_back(i);
  }
  if (missing != nullptr) {
    // Parents fetched later may also be what the heads name: they are
    // checked once the parents are here.
    std::unordered_set<std::string_view> listed;
    for (const auto& k : kept) {
      for (const std::string& p : k.change.previous_ids) {
        // kept_ids is complete by now, so a parent that comes later in the packet counts as known.
        if (!known(p) && listed.insert(p).second) missing->push_back(p);
      }
    }
    if (!missing->empty()) return Ok();
  }
  // This runs even when nothing is new: a packet of stored changes only still fails if it names an
  // unknown head.
  for (const std::string& head : heads) {
    if (!known(head)) return Error::Plain(ee::kUnknownHead);
  }
  // When `missing` was given, the list came back empty above, so this loop finds nothing; it
  // decides for plain merges.
  for (const auto& k : kept) {
    for (const std::string& p : k.change.previous_ids) {
      if (!known(p)) return Error::Plain(ee::kMissingParent);
    }
  }
  // With nothing new the tree cannot have changed through this packet, so there is no add and no
  // refresh.
  if (kept.empty()) return Ok();
  for (size_t k = 0; k < kept.size(); ++k) {
    std::vector<uint8_t>& bytes = kept[k].raw.raw_change;
    if (take != nullptr) {
      bytes = std::move((*take)[kept_at[k]].raw_change);
    } else {
      bytes = changes[kept_at[k]].raw_change;
    }
  }

  {
    // The identifiers are copied out first because `kept` is moved into the tree on the next call.
    std::vector<std::string> ids;
    ids.reserve(kept.size());
    for (const auto& k : kept) ids.push_back(k.raw.id);
    std::lock_guard lock(tree_->mutex());
    OW_RETURN_IF_ERROR(tree_->AddVerifiedChanges(std::move(kept)));
    // A successful add alone does not show that each change found its place in the tree, so their
    // presence is checked under the same lock.
    if (!tree_->HasChanges(ids)) return Error::Plain(ee::kUnattachedChange);
  }
  // The fold runs the records hook on the new view.
  std::lock_guard lock(tree_->mutex());
  OW_RETURN_IF_ERROR(RefreshLocked());
  return Ok();
}

// The first pass gathers all identifiers in the packet so that the second can tell an outside
// parent from one listed later. For changes C (parent B) and D (parent C), with B not stored, the
// result is just B. Changes already stored are decoded too, and the first one that fails ends the
// call.
Result<std::vector<std::string>> Engine::Missing(std::string_view root_id,
                                                 const std::vector<std::string>& heads,
                                                 const std::vector<RawChangeWithId>& changes) {
  (void)root_id;
  (void)heads;
  if (changes.size() > kMaxPacketChanges) return Error::Plain(ee::kBatchTooLarge);
  std::unordered_set<std::string> in_packet;
  for (const RawChangeWithId& raw : changes) {
    if (raw.raw_change.empty()) return Error::Plain(ee::kNilChange);
    in_packet.insert(raw.id.empty() ? objecttree::ContentId(raw.raw_change) : raw.id);
  }
  std::vector<std::string> missing;
  std::unordered_set<std::string> listed;
  for (const RawChangeWithId& raw : changes) {
    OW_ASSIGN_OR_RETURN(Change change, objecttree::DecodeAndVerify(raw, root_id_, *acl_));
    for (const std::string& p : change.previous_ids) {
      if (in_packet.contains(p) || store_->Has(p) || listed.contains(p)) continue;
      listed.insert(p);
      missing.push_back(p);
    }
  }
  return missing;
}

Result<Packet> Engine::PacketIDs(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxPacketChanges) return Error::Plain(ee::kBatchTooLarge);
  Packet packet;
  packet.root_id = store_->root_id;
  // The requested changes are also named as heads, so a receiver's head check covers each of them.
  packet.heads = ids;
  packet.changes.reserve(ids.size());
  for (const std::string& id : ids) {
    objecttree::StoredChange scratch;
    Result<const objecttree::StoredChange*> got = store_->Find(id, &scratch);
    // Has tells the two failures apart: a change that is stored but cannot be read returns the
    // storage's error, an unknown one the missing change message.
    if (!got.ok()) return store_->Has(id) ? got.error() : Error::Plain(ee::kMissingChange);
    const objecttree::StoredChange* stored = *got;
    // Bytes read back for this packet are moved into it; resident ones copied.
    packet.changes.push_back(RawChangeWithId{
        stored == &scratch ? std::move(scratch.raw_change) : stored->raw_change, id});
  }
  return packet;
}

// A depth-first walk with its own stack, so long histories do not deepen the call stack. If D has
// parents B and C, both children of A, and the add sequences are A 2, B 3, C 4, D 5, asking for D
// gives A, B, C, D, with A visited once.
Result<std::vector<std::string>> Engine::AncestorIDs(const std::vector<std::string>& ids) {
  // Starting with the root marked as visited keeps it out of the result and ends the walk there.
  std::unordered_set<std::string> visited{root_id_};
  std::vector<std::pair<uint64_t, std::string>> found;
  // Pushed in reverse so that the first identifier is popped first. The output is sorted anyway;
  // this order only decides which failure is met first.
  std::vector<std::string> stack(ids.rbegin(), ids.rend());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    objecttree::StoredChange scratch;
    Result<const objecttree::StoredChange*> got = store_->Find(id, &scratch);
    if (!got.ok()) return store_->Has(id) ? got.error() : Error::Plain(ee::kAncestorUnavailable);
    const objecttree::StoredChange* stored = *got;
    // History is read as written: a signer removed since then stays valid.
    OW_ASSIGN_OR_RETURN(Change change,
                        objecttree::DecodeAndVerify(stored->raw_change, id, root_id_, *acl_,
                                                    objecttree::MembershipCheck::kAtAclHead));
    for (auto p = change.previous_ids.rbegin(); p != change.previous_ids.rend(); ++p) {
      stack.push_back(*p);
    }
    found.emplace_back(stored->add_seq, std::move(id));
  }
  // Pairs sort by add sequence, then by identifier.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [seq, id] : found) out.push_back(std::move(id));
  return out;
}

Result<OperationSet> Engine::Operations() {
  std::lock_guard lock(tree_->mutex());
  return TreeOperations(config_, bundle_.members, *tree_, bundle_.user);
}

// The fold goes into a separate cache, so cache_ and its view are left alone.
Result<ProjectionCache> Engine::FoldOperations() {
  std::lock_guard lock(tree_->mutex());
  return FoldTreeOperations(config_, bundle_.members, *tree_, bundle_.user);
}

Result<ProjectionCache> FoldTreeOperations(const Config& config, const Members& members,
                                           objecttree::ObjectTree& tree, std::string_view user) {
  // A fold from nothing, under the rules the kept cache applies, lists every
  // accepted operation; the records hook judges views, not operations.
  Config rules = config;
  // Only the local copy of the config loses the hook; the caller's config keeps it.
  rules.validate_records = nullptr;
  ProjectionCache fold;
  OW_RETURN_IF_ERROR(fold.Update(rules, members, tree, user));
  return fold;
}

Result<OperationSet> TreeOperations(const Config& config, const Members& members,
                                    objecttree::ObjectTree& tree, std::string_view user) {
  OW_ASSIGN_OR_RETURN(ProjectionCache fold, FoldTreeOperations(config, members, tree, user));
  OperationSet out;
  fold.ForEachOperation([&](const Operation& op, std::string_view author) {
    // Both maps take copies, because `fold` and the operations it owns are destroyed on return.
    out.operations.emplace(op.id, op);
    out.authors.emplace(op.id, author);
  });
  return out;
}

// Writes straight to the tree without involving a cache, unlike ApplyBatchAs. An empty `accepted`
// is not filtered out, so the caller decides whether there is anything to write.
Result<void> AppendBatch(const Config& config, objecttree::ObjectTree& tree,
                         const objecttree::PrivKey& sign_key,
                         const std::vector<Operation>& accepted) {
  std::string payload = json::Encode(accepted);
  if (payload.size() > kMaxPayloadBytes) return Error::Plain(ee::kTransactionTooLarge);
  objecttree::ContentArgs args;
  args.data = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
  args.key = sign_key;
  args.is_snapshot = false;
  args.encrypt = true;
  args.timestamp = 0;
  args.data_type = config.namespace_name;
  OW_RETURN_IF_ERROR(tree.AddContent(args));
  return Ok();
}

Result<View> Engine::View() {
  std::lock_guard lock(tree_->mutex());
  // The type is qualified because inside the class the plain name View means this method.
  OW_ASSIGN_OR_RETURN(const synccore::View* view, RefreshLocked());
  return ProjectionCache::CopyView(*view);
}

Result<void> Engine::WithView(const std::function<void(const synccore::View&)>& visit) {
  std::lock_guard lock(tree_->mutex());
  // If the refresh fails, the error is returned and `visit` is not called.
  OW_ASSIGN_OR_RETURN(const synccore::View* view, RefreshLocked());
  visit(*view);
  return Ok();
}

Result<void> Engine::WithViewJournal(
    const std::function<void(const synccore::View&, const ChangeJournal&)>& visit) {
  std::lock_guard lock(tree_->mutex());
  OW_ASSIGN_OR_RETURN(const synccore::View* view, RefreshLocked());
  // The journal is fetched after the refresh, so it belongs to the same state as the view.
  visit(*view, cache_.journal());
  return Ok();
}

Result<std::string> Engine::Digest() {
  std::lock_guard lock(tree_->mutex());
  // The digest is taken from the cache, which must first catch up with changes added to the tree
  // since the last refresh.
  OW_RETURN_IF_ERROR(RefreshLocked());
  return cache_.Digest();
}

}  // namespace ow::synccore
