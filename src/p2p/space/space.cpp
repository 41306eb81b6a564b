/*
 * Runs one space: its access list, its trees and its key-value store over a shared storage. Create
 * and Open both end in Load, which rebuilds the state from storage. Changes call Invalidate, and
 * Elements gives the summary that head sync compares. Peers come in through HandleHeadSync and
 * HandleMessage, which check the space and the peer before touching data; SyncDifferences starts
 * the exchange for trees that differ. Where the access list may be behind, FollowAcl is tried and
 * the check repeated.
 */
#include "p2p/space/space.h"

#include "objecttree/errors.h"

namespace ow::p2p::space {

using objecttree::AclList;
using objecttree::AclRecordStore;
using objecttree::RawAclRecordWithId;
using objecttree::RawChangeWithId;

Result<std::unique_ptr<Space>> Space::Create(const std::filesystem::path& path,
                                             const RawSpaceHeaderWithId& header,
                                             const std::vector<RawAclRecordWithId>& acl,
                                             SpaceOptions options) {
  // The header, the records and their owner are checked before the storage is created, so bad
  // input leaves no database behind. The list built here serves only these checks; Load builds the
  // one that is kept.
  OW_ASSIGN_OR_RETURN(SpaceHeader h, VerifySpaceHeader(header));
  OW_ASSIGN_OR_RETURN(auto store, AclRecordStore::FromRecords(acl));
  OW_ASSIGN_OR_RETURN(auto list, AclList::BuildForIdentity(store, options.local_key));
  OW_ASSIGN_OR_RETURN(auto owner, list->Owner());
  if (owner != h.identity) return Error::Plain(kAclNotOwners);
  OW_ASSIGN_OR_RETURN(auto storage, SpaceStorage::Create(path, header, acl));
  std::unique_ptr<Space> s(new Space(std::move(options)));
  s->storage_ = std::move(storage);
  OW_RETURN_IF_ERROR(s->Load());
  return s;
}

Result<std::unique_ptr<Space>> Space::Open(const std::filesystem::path& path,
                                           SpaceOptions options) {
  OW_ASSIGN_OR_RETURN(auto storage, SpaceStorage::Open(path));
  std::unique_ptr<Space> s(new Space(std::move(options)));
  s->storage_ = std::move(storage);
  OW_RETURN_IF_ERROR(s->Load());
  return s;
}

Space::~Space() { (void)Close(); }

Result<void> Space::Load() {
  id_ = storage_->Id();
  OW_RETURN_IF_ERROR(VerifySpaceHeader(storage_->Header()));
  OW_ASSIGN_OR_RETURN(auto records, storage_->AclRecords());
  OW_ASSIGN_OR_RETURN(auto store, AclRecordStore::FromRecords(std::move(records)));
  // The list must exist before the store and the trees, which all share this one object and so see
  // records added later.
  OW_ASSIGN_OR_RETURN(acl_, AclList::BuildForIdentity(store, options_.local_key));
  kv_ = std::make_unique<KvStore>(id_, storage_, acl_);
  // Runs while the store holds its apply lock, so the callback must not write to the store.
  kv_->OnChanged([this] { Invalidate(); });
  OW_ASSIGN_OR_RETURN(auto ids, storage_->TreeIds());
  // No lock is taken, as the space has not been handed to a caller yet.
  for (const auto& id : ids) {
    OW_ASSIGN_OR_RETURN(auto ts, SpaceTreeStorage::Load(storage_, id));
    OW_ASSIGN_OR_RETURN(auto tree, Build(std::move(ts)));
    trees_.emplace(id, std::move(tree));
  }
  return Ok();
}

Result<std::unique_ptr<SyncTree>> Space::Build(std::shared_ptr<SpaceTreeStorage> ts) {
  // A device gets object trees; any other role gets raw trees.
  Result<std::unique_ptr<SyncTree>> tree =
      options_.role == SpaceRole::kDevice
          ? SyncTree::ForObjectTree(id_, std::move(ts), acl_, options_.sender)
          : SyncTree::ForRawTree(id_, std::move(ts), acl_, options_.sender);
  if (tree.ok()) (*tree)->OnChanged([this] { Invalidate(); });
  return tree;
}

Result<void> Space::AddAclRecords(const std::vector<RawAclRecordWithId>& records) {
  // Held to the end, so that the list checked is the list the records are added to.
  std::lock_guard lock(acl_mu_);
  // Check on a copy first, so that nothing is stored or applied unless all pass.
  auto all = acl_->Records();
  all.insert(all.end(), records.begin(), records.end());
  OW_ASSIGN_OR_RETURN(auto store, AclRecordStore::FromRecords(std::move(all)));
  // Only success matters; the list built from the copy is dropped.
  OW_RETURN_IF_ERROR(AclList::BuildForIdentity(store, options_.local_key));
  // Stored before applied, so a failed write leaves the list in memory as it was.
  OW_RETURN_IF_ERROR(storage_->AppendAclRecords(records));
  for (const auto& r : records) OW_RETURN_IF_ERROR(acl_->AddRecord(r));
  Invalidate();
  return Ok();
}

Result<SyncTree*> Space::CreateTree(const RawChangeWithId& root) {
  OW_ASSIGN_OR_RETURN(auto info, objecttree::DecodeRoot(root));
  if (info.space_id != id_) return Error::Plain(kTreeOtherSpace);
  if (info.acl_id != acl_->Id()) return Error::Plain("root change belongs to another access list");
  std::lock_guard lock(mu_);
  // Checked under the lock that also covers the insertion, so of two calls with the same root one
  // gets kTreeExists.
  if (trees_.count(root.id)) return Error::Plain(kTreeExists);
  OW_ASSIGN_OR_RETURN(auto ts, SpaceTreeStorage::Create(storage_, root));
  OW_ASSIGN_OR_RETURN(auto tree, Build(std::move(ts)));
  // Taken before the owner moves into the map; the tree itself stays in place and belongs to the
  // space until Close.
  SyncTree* out = tree.get();
  trees_.emplace(root.id, std::move(tree));
  Invalidate();
  return out;
}

Result<SyncTree*> Space::GetTree(const std::string& tree_id) {
  std::lock_guard lock(mu_);
  auto it = trees_.find(tree_id);
  if (it == trees_.end()) return Error::Plain(kTreeMissing);
  return it->second.get();
}

std::vector<std::string> Space::TreeIds() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, t] : trees_) out.push_back(id);
  return out;
}

Result<std::shared_ptr<const ElementSet>> Space::Elements() {
  // Read before the data. If a change moves the generation from 5 to 6 during the build, the set
  // is kept under 5 and the next call builds anew.
  uint64_t gen = generation_.load();
  std::vector<SyncTree*> trees;
  {
    std::lock_guard lock(mu_);
    if (elements_ && elements_generation_ == gen) return elements_;
    for (const auto& [id, t] : trees_) trees.push_back(t.get());
  }
  // Built without mu_, so hashing heads and reading the storage do not block tree lookups.
  std::vector<Element> elements;
  for (SyncTree* t : trees) elements.push_back({t->Id(), HashOfIds(t->Heads())});
  elements.push_back({"acl", HashOfIds({acl_->Head()})});
  OW_ASSIGN_OR_RETURN(auto kv, kv_->Elements());
  for (auto& e : kv) {
    // The prefix keeps a key named "acl" apart from the access list's own element.
    e.id = "kv/" + e.id;
    elements.push_back(std::move(e));
  }
  auto set = std::make_shared<const ElementSet>(std::move(elements));
  std::lock_guard lock(mu_);
  // Callers share an immutable set, so one that still uses the old set is not disturbed by this
  // replacement.
  elements_ = set;
  elements_generation_ = gen;
  return set;
}

bool Space::MayRead(const PeerInfo& peer) const {
  // Peer nodes pass without being members; others need an account that parses and may read.
  if (options_.is_peer_node && options_.is_peer_node(peer.peer_id)) return true;
  auto account = objecttree::PubKey::FromAccount(peer.account);
  return account.ok() && objecttree::CanRead(acl_->PermissionOf(*account));
}

void Space::FollowAcl() {
  // The result is dropped, so callers look at the access list again to see whether it helped. Call
  // it without holding the space's locks, as the callback receives the space and may call into it.
  if (options_.follow_acl) (void)options_.follow_acl(*this);
}

Result<void> Space::CheckPeer(const PeerInfo& peer) {
  // Only nodes check membership; in other roles every peer passes.
  if (options_.role != SpaceRole::kNode) return Ok();
  if (MayRead(peer)) return Ok();
  // A member added since the list was stored is known to the consensus log
  // (and may have been learnt meanwhile by a concurrent call).
  FollowAcl();
  if (MayRead(peer)) return Ok();
  return Error::Plain(kPeerNotMember);
}

Result<HeadSyncMessage> Space::HandleHeadSync(const PeerInfo& peer, const HeadSyncMessage& m) {
  if (m.space_id != id_) return Error::Plain(kOtherSpace);
  OW_RETURN_IF_ERROR(CheckPeer(peer));
  OW_ASSIGN_OR_RETURN(auto set, Elements());
  return Respond(*set, m);
}

void Space::SyncDifferences(std::string_view peer_id, const std::vector<Difference>& diffs) {
  for (const Difference& d : diffs) {
    if (d.id == "acl") {
      FollowAcl();
      continue;
    }
    if (!IsContentId(d.id)) continue;  // "kv/..." have their own calls
    auto tree = GetTree(d.id);
    if (tree.ok()) {
      (*tree)->SyncWith(peer_id);
    } else if (d.kind == Difference::Kind::kTheirsOnly && options_.sender) {
      // Sent without heads, since nothing of the tree is held. The answer should begin with the
      // root, from which HandleMessage creates the tree.
      ObjectSyncMessage m;
      m.kind = ObjectSyncMessage::Kind::kFullSyncRequest;
      m.space_id = id_;
      m.tree_id = d.id;
      options_.sender->Send(peer_id, m);
    }
  }
}

Result<void> Space::HandleMessage(const PeerInfo& peer, const ObjectSyncMessage& m) {
  if (m.space_id != id_) return Error::Plain(kOtherSpace);
  OW_RETURN_IF_ERROR(CheckPeer(peer));
  auto tree = GetTree(m.tree_id);
  if (!tree.ok()) {
    // A tree we do not hold: its root comes first in a full response.
    using Kind = ObjectSyncMessage::Kind;
    // A root's id is the tree id, so this tells whether the response can start the tree.
    if (m.kind == Kind::kFullSyncResponse && !m.changes.empty() &&
        m.changes.front().id == m.tree_id) {
      auto created = CreateTree(m.changes.front());
      // kTreeExists means that a concurrent call created the tree first; its tree is then used for
      // the same message.
      if (!created.ok() && created.error().message() != kTreeExists) {
        return std::move(created).error();
      }
      OW_ASSIGN_OR_RETURN(tree, GetTree(m.tree_id));
    } else {
      // Ask only a peer that holds something of it: two peers that both
      // lack the tree would otherwise ask each other for ever.
      if ((m.kind == Kind::kHeadUpdate || m.kind == Kind::kFullSyncRequest) && !m.heads.empty() &&
          options_.sender) {
        ObjectSyncMessage r;
        r.kind = Kind::kFullSyncRequest;
        r.space_id = id_;
        r.tree_id = m.tree_id;
        options_.sender->Send(peer.peer_id, r);
      }
      // Messages that cannot start the tree are dropped without an error.
      return Ok();
    }
  }
  // Noted before the message is handled: if the head differs after a permission error, the list
  // has grown and one retry is worthwhile. With the same head the first error is returned.
  const std::string acl_head = acl_->Head();
  Result<void> handled = (*tree)->HandleMessage(peer.peer_id, m);
  if (!handled.ok()) {
    // An author the list held does not know (yet): a member added since, or
    // a writer promoted since, whose changes came through another node.
    const std::string& e = handled.error().message();
    if (e == objecttree::errors::kChangeNotMember || e == objecttree::errors::kChangeCannotWrite) {
      FollowAcl();
      // Also when a concurrent call learnt the records.
      if (acl_->Head() != acl_head) return (*tree)->HandleMessage(peer.peer_id, m);
    }
  }
  return handled;
}

Result<void> Space::Close() {
  std::map<std::string, std::unique_ptr<SyncTree>> trees;
  {
    std::lock_guard lock(mu_);
    // The trees are moved out under the lock and destroyed after it is released, yet before the
    // storage they use is closed. Pointers from GetTree end here.
    trees.swap(trees_);
  }
  trees.clear();
  if (storage_) return storage_->Close();
  return Ok();
}

}  // namespace ow::p2p::space
