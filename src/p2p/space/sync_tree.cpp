/*
 * Brings one tree into step with other peers by comparing heads, which stand for themselves and
 * all their ancestors. A peer that meets unknown heads asks for a full sync, adds the pieces it
 * gets and, if it proves to be ahead, answers with a head update. One variant wraps an ObjectTree
 * and can write content; the other verifies and stores raw changes and relays what it accepts.
 * HandleMessage collects its messages under the tree's mutex and sends them after releasing it.
 */
#include "p2p/space/sync_tree.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "objecttree/raw_change.h"

namespace ow::p2p::space {
namespace {

using objecttree::RawChangeWithId;
using Kind = ObjectSyncMessage::Kind;

// Heads are compared as sets, since two peers may list the same ones in different order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Counts raw changes and ids only, so the encoded message is somewhat larger.
size_t Bytes(const std::vector<RawChangeWithId>& changes) {
  size_t n = 0;
  for (const auto& c : changes) n += c.raw_change.size() + c.id.size();
  return n;
}

class ObjectSyncTree final : public SyncTree {
 public:
  ObjectSyncTree(std::string space_id, std::shared_ptr<SpaceTreeStorage> storage,
                 std::shared_ptr<objecttree::AclList> acl, SyncSender* sender,
                 std::unique_ptr<objecttree::ObjectTree> tree)
      : SyncTree(std::move(space_id), std::move(storage), std::move(acl), sender),
        tree_(std::move(tree)) {}

  objecttree::ObjectTree* Tree() override { return tree_.get(); }

  Result<objecttree::AddResult> AddContent(const objecttree::ContentArgs& args) override {
    ObjectSyncMessage update = Message(Kind::kHeadUpdate);
    objecttree::AddResult result;
    {
      std::lock_guard lock(Mutex());
      OW_ASSIGN_OR_RETURN(result, tree_->AddContent(args));
      update.heads = tree_->Heads();
      // The new change is the only head now.
      for (const std::string& id : result.added.empty() ? result.heads : result.added) {
        auto stored = storage_->Get(id);
        // A change that cannot be read is left out, but the heads still name it, so a receiver can
        // ask for it.
        if (stored.ok()) update.changes.push_back({stored->raw_change, id});
      }
    }
    // Bare heads are enough: a receiver that lacks them answers with a full sync request.
    if (Bytes(update.changes) > kSmallChangesBytes) update.changes.clear();
    Changed();
    if (sender_) sender_->Broadcast(update);
    return result;
  }

 protected:
  // The ObjectTree's own mutex, so that sync and code that works through Tree() exclude each
  // other.
  std::mutex& Mutex() override { return tree_->mutex(); }
  // Called with Mutex() held, as HandleMessage does.
  Result<void> AddChanges(const std::vector<RawChangeWithId>& changes) override {
    auto added = tree_->AddRawChanges(changes);
    if (!added.ok()) return std::move(added).error();
    return Ok();
  }

 private:
  std::unique_ptr<objecttree::ObjectTree> tree_;
};

// Works without an ObjectTree: a change is verified without its data and placed by its parent ids
// alone. AddContent stays refused, as in the base class.
class RawSyncTree final : public SyncTree {
 public:
  RawSyncTree(std::string space_id, std::shared_ptr<SpaceTreeStorage> storage,
              std::shared_ptr<objecttree::AclList> acl, SyncSender* sender)
      : SyncTree(std::move(space_id), std::move(storage), std::move(acl), sender) {
    // Makes HandleMessage broadcast what it accepted, so that peers without a connection to each
    // other still get it.
    relay_ = true;
  }

 protected:
  std::mutex& Mutex() override { return mu_; }
  Result<void> AddChanges(const std::vector<RawChangeWithId>& changes) override {
    struct Pending {
      // Points into the caller's list, which outlives this call.
      const RawChangeWithId* raw;
      objecttree::Change change;
    };
    std::vector<Pending> pending;
    std::unordered_set<std::string> seen;
    for (const RawChangeWithId& raw : changes) {
      // Skips changes already stored and repeats within the batch before the cost of verifying
      // them.
      if (storage_->Has(raw.id) || !seen.insert(raw.id).second) continue;
      // One change that fails verification rejects the whole batch, as nothing is stored before
      // the end.
      OW_ASSIGN_OR_RETURN(objecttree::Change c,
                          objecttree::VerifyWithoutData(raw.raw_change, raw.id, tree_id_, *acl_));
      if (c.is_root) continue;  // only our own root verifies as a root, and we hold it
      pending.push_back({&raw, std::move(c)});
    }
    // Parents first; changes whose parents are missing are left out.
    std::vector<objecttree::StoredChange> accepted;
    std::unordered_set<std::string> have;
    auto known = [&](const std::string& id) { return have.count(id) || storage_->Has(id); };
    std::set<std::string> heads;
    for (const auto& h : storage_->Heads()) heads.insert(h);
    // Passes repeat until one accepts nothing. With B's parent stored and C a child of B, the
    // batch [C, B] skips C and takes B in the first pass, then takes C in the second.
    for (bool progress = true; progress && !pending.empty();) {
      progress = false;
      for (auto it = pending.begin(); it != pending.end();) {
        if (!std::all_of(it->change.previous_ids.begin(), it->change.previous_ids.end(), known)) {
          ++it;
          continue;
        }
        objecttree::StoredChange s;
        s.raw_change = it->raw->raw_change;
        s.prev_ids = it->change.previous_ids;
        s.id = it->raw->id;
        s.snapshot_id = it->change.snapshot_base_id;
        s.change_size = int64_t(s.raw_change.size());
        s.tree_id = tree_id_;
        // A change replaces its parents as head. From heads {A}, a child B gives {B}; a second
        // child C of A finds A already gone and gives {B, C}.
        for (const auto& p : it->change.previous_ids) heads.erase(p);
        heads.insert(s.id);
        have.insert(s.id);
        accepted.push_back(std::move(s));
        it = pending.erase(it);
        progress = true;
      }
    }
    // Changes left in pending are dropped without an error; after a head update, HandleMessage
    // sees that heads are still missing and requests a full sync.
    if (accepted.empty()) return Ok();
    return storage_->AddAll(std::move(accepted), {heads.begin(), heads.end()},
                            storage_->CommonSnapshot());
  }

 private:
  std::mutex mu_;
};

}  // namespace

// tree_id_ is read from storage before storage_ takes the pointer over. Members are initialized in
// declaration order, so tree_id_ must stay declared ahead of storage_.
SyncTree::SyncTree(std::string space_id, std::shared_ptr<SpaceTreeStorage> storage,
                   std::shared_ptr<objecttree::AclList> acl, SyncSender* sender)
    : space_id_(std::move(space_id)),
      tree_id_(storage->Id()),
      storage_(std::move(storage)),
      acl_(std::move(acl)),
      sender_(sender) {}

// The ObjectTree and its wrapper share one storage, which is why AddContent can fetch the raw form
// of a change the tree has just added.
Result<std::unique_ptr<SyncTree>> SyncTree::ForObjectTree(std::string space_id,
                                                          std::shared_ptr<SpaceTreeStorage> storage,
                                                          std::shared_ptr<objecttree::AclList> acl,
                                                          SyncSender* sender) {
  OW_ASSIGN_OR_RETURN(auto tree, objecttree::ObjectTree::Build(storage, acl));
  return std::unique_ptr<SyncTree>(new ObjectSyncTree(std::move(space_id), std::move(storage),
                                                      std::move(acl), sender, std::move(tree)));
}

Result<std::unique_ptr<SyncTree>> SyncTree::ForRawTree(std::string space_id,
                                                       std::shared_ptr<SpaceTreeStorage> storage,
                                                       std::shared_ptr<objecttree::AclList> acl,
                                                       SyncSender* sender) {
  OW_ASSIGN_OR_RETURN(auto root, storage->Root());
  OW_ASSIGN_OR_RETURN(auto info, objecttree::DecodeRoot({root.raw_change, root.id}));
  // Later changes are verified against this list, so a root that names another one is refused
  // before a tree exists.
  if (info.acl_id != acl->Id()) {
    return Error::Plain("root change belongs to another access list");
  }
  return std::unique_ptr<SyncTree>(
      new RawSyncTree(std::move(space_id), std::move(storage), std::move(acl), sender));
}

Result<objecttree::AddResult> SyncTree::AddContent(const objecttree::ContentArgs&) {
  return Error::Plain("tree cannot be written here");
}

std::vector<std::string> SyncTree::Heads() {
  std::lock_guard lock(Mutex());
  return storage_->Heads();
}

// Takes no lock; callers hold Mutex(). An empty list gives true, so a peer without heads counts as
// one we are ahead of.
bool SyncTree::HasAll(const std::vector<std::string>& ids) const {
  return std::all_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return storage_->Has(id); });
}

ObjectSyncMessage SyncTree::Message(Kind kind) const {
  ObjectSyncMessage m;
  m.kind = kind;
  m.space_id = space_id_;
  m.tree_id = tree_id_;
  return m;
}

// Called with the mutex released, so the callback can call Heads(), which locks it again.
void SyncTree::Changed() {
  if (on_changed_) on_changed_();
}

// The changes a peer lacks, judged from its heads; callers hold Mutex(). Heads we do not hold are
// ignored. In a chain A, B, C, D with their heads {B, X} and X unknown, the walk marks B and A,
// and the result is C and D. If we hold none of their heads, the result is the whole tree.
std::vector<RawChangeWithId> SyncTree::Missing(const std::vector<std::string>& their_heads) {
  // Everything the peer has is an ancestor of its heads (or a head).
  std::unordered_set<std::string> theirs;
  std::vector<std::string> stack;
  for (const auto& h : their_heads) {
    if (storage_->Has(h) && theirs.insert(h).second) stack.push_back(h);
  }
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    auto c = storage_->Get(id);
    // A change without parents ends its branch of the walk.
    if (!c.ok() || !c->prev_ids) continue;
    for (const auto& p : *c->prev_ids) {
      if (storage_->Has(p) && theirs.insert(p).second) stack.push_back(p);
    }
  }
  // Filled in storage sequence order, on which the parents-first order of the response pieces
  // rests.
  std::vector<RawChangeWithId> out;
  (void)storage_->VisitBySeq([&](const objecttree::StoredChange& c) -> Result<bool> {
    if (!theirs.count(c.id)) out.push_back({c.raw_change, c.id});
    return true;
  });
  return out;
}

// One call can sync both ways: the peer answers with what we lack, and if our heads are unknown to
// it, it sends a request of its own. Heads() takes the mutex, so the caller must not hold it.
void SyncTree::SyncWith(std::string_view peer_id) {
  ObjectSyncMessage m = Message(Kind::kFullSyncRequest);
  m.heads = Heads();
  if (sender_) sender_->Send(peer_id, m);
}

void SyncTree::Announce() {
  ObjectSyncMessage m = Message(Kind::kHeadUpdate);
  {
    std::lock_guard lock(Mutex());
    m.heads = storage_->Heads();
    // The heads themselves, as AddContent sends them: a peer that lacks only
    // these (a change written through the tree's ObjectTree) takes them
    // without asking back.
    for (const std::string& id : m.heads) {
      auto stored = storage_->Get(id);
      if (stored.ok()) m.changes.push_back({stored->raw_change, id});
    }
  }
  if (Bytes(m.changes) > kSmallChangesBytes) m.changes.clear();
  // The heads may have moved by a write through the ObjectTree, which the
  // space's head-sync summary has not seen.
  Changed();
  if (sender_) sender_->Broadcast(m);
}

// An error from AddChanges returns before anything is sent or Changed is called.
Result<void> SyncTree::HandleMessage(std::string_view peer_id, const ObjectSyncMessage& in) {
  if (in.tree_id != tree_id_) return Error::Plain("message is for another tree");
  std::vector<ObjectSyncMessage> out, relayed;
  bool changed = false;
  {
    std::lock_guard lock(Mutex());
    // Kept from before the additions, both to notice a change and to work out what to relay.
    const auto before = storage_->Heads();
    // With their heads {B} and ours {C}, a child of B, this sends C and the heads {C}. Equal heads
    // produce nothing, which is what ends an exchange.
    auto ahead_update = [&]() {
      // We hold all of theirs and more: tell them, with the changes if small.
      if (!HasAll(in.heads) || Sorted(storage_->Heads()) == Sorted(in.heads)) return;
      ObjectSyncMessage u = Message(Kind::kHeadUpdate);
      u.heads = storage_->Heads();
      u.changes = Missing(in.heads);
      if (Bytes(u.changes) > kSmallChangesBytes) u.changes.clear();
      out.push_back(std::move(u));
    };
    switch (in.kind) {
      case Kind::kHeadUpdate:
        // If we hold all the named heads, the changes that came along bring nothing needed and are
        // not verified again.
        if (!in.changes.empty() && !HasAll(in.heads)) OW_RETURN_IF_ERROR(AddChanges(in.changes));
        // Checked again after adding, because the changes may have been left out, or their parents
        // may be missing here.
        if (!HasAll(in.heads)) {
          ObjectSyncMessage r = Message(Kind::kFullSyncRequest);
          r.heads = storage_->Heads();
          out.push_back(std::move(r));
        } else {
          ahead_update();
        }
        break;
      case Kind::kFullSyncRequest: {
        auto missing = Missing(in.heads);
        // Pieces below the message limit, parents first; each names our heads.
        ObjectSyncMessage piece = Message(Kind::kFullSyncResponse);
        piece.heads = storage_->Heads();
        size_t bytes = 0;
        for (auto& c : missing) {
          size_t n = c.raw_change.size() + c.id.size() + 16;
          // A piece is closed only when it holds something, so a change above the limit still
          // travels, alone. Two changes of 0.6 of the limit each go out as two pieces.
          if (!piece.changes.empty() && bytes + n > kResponsePieceBytes) {
            out.push_back(piece);
            // The push above copied the piece, so the heads stay in place for the next one.
            piece.changes.clear();
            bytes = 0;
          }
          bytes += n;
          piece.changes.push_back(std::move(c));
        }
        // Sent even without changes: from the heads in it, the requester can tell that it is
        // ahead.
        out.push_back(std::move(piece));
        // The peer has changes we lack, so we ask in return, after our own pieces.
        if (!HasAll(in.heads)) {
          ObjectSyncMessage r = Message(Kind::kFullSyncRequest);
          r.heads = storage_->Heads();
          out.push_back(std::move(r));
        }
        break;
      }
      // Never leads to another request. Each piece names the final heads, so an early one mentions
      // changes that arrive only with a later piece; ahead_update also stays silent until all of
      // them are here.
      case Kind::kFullSyncResponse:
        if (!in.changes.empty()) OW_RETURN_IF_ERROR(AddChanges(in.changes));
        ahead_update();
        break;
      default:
        return Error::Plain("unexpected object sync message");
    }
    changed = storage_->Heads() != before;
    if (changed && relay_) {
      // A node passes what it accepted on to the space's other followers.
      ObjectSyncMessage u = Message(Kind::kHeadUpdate);
      u.heads = storage_->Heads();
      // What cannot be reached from the old heads is what this message added.
      u.changes = Missing(before);
      if (Bytes(u.changes) > kSmallChangesBytes) u.changes.clear();
      relayed.push_back(std::move(u));
    }
  }
  if (changed) Changed();
  if (!sender_) return Ok();
  for (const auto& m : out) sender_->Send(peer_id, m);
  // The peer that sent the changes may get this too; if its heads are the same, it does not
  // answer.
  for (const auto& m : relayed) sender_->Broadcast(m);
  return Ok();
}

}  // namespace ow::p2p::space
