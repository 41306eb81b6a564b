/*
 * Keeps one workspace's change tree in an in-memory engine and in step with its copy in Store.
 * NewWorkspace makes the keys, access list and root of a new workspace as a row; Load turns a
 * stored row into a running Workspace. Incoming changes go through the engine first, then to the
 * store, and only then into feed_, the list of change ids that client cursors index. When a step
 * fails after the engine has moved on, the engine is rebuilt from the store. Methods ending in
 * Locked need mu_ held, and the listener is called after it is released.
 */
#include "server/workspace.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "json/utf8.h"
#include "objecttree/access_list.h"
#include "objecttree/keys.h"
#include "objecttree/raw_change.h"
#include "p2p/space/header.h"

namespace ow::server {
namespace {

namespace ot = objecttree;
namespace ee = synccore::engine_errors;

Error InvalidRequest(std::string detail) {
  return Error::Coded("invalid_request", Error::Plain(std::move(detail)));
}

// An engine failure on an offered packet: a coded error (a schema rule) is
// answered with its own code, any other with "invalid_packet" and the
// engine's message as cause.
Error PacketError(Error e) {
  if (FirstCoded(e) != nullptr) return e;
  return Error::Coded("invalid_packet", std::move(e));
}

// The outer code is what clients act on; the failed step and its cause are nested below it.
Error Internal(std::string what, Error cause) {
  return Error::Coded("server_error", Error::Plain(std::move(what), std::move(cause)));
}

bool ValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 64 || !json::ValidUTF8(name)) return false;
  // unsigned char matters: where char is signed, the bytes of a multi-byte UTF-8 character would
  // be negative and be refused as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// An estimate for the answer budget. Base64 turns every started group of 3 bytes into 4
// characters, so 4 raw bytes count as (4 + 2) / 3 * 4 = 8; with an id of 10 characters the change
// costs 8 + 10 + 32 = 50.
size_t EncodedSize(const ot::StoredChange& c) {
  // base64 of the raw bytes, the id, and the member names and punctuation.
  return (c.raw_change.size() + 2) / 3 * 4 + c.id.size() + 32;
}

}  // namespace

// Works in memory only; the caller has to store the row. The order is fixed by what refers to
// what: the access list and the space header come first because the root carries both their ids,
// and the root's own id then becomes the workspace id.
Result<WorkspaceRow> NewWorkspace(const synccore::Config& config,
                                  const std::vector<std::string>& users, int64_t now,
                                  bool with_space) {
  if (users.empty()) return InvalidRequest("a workspace needs at least one user");
  std::set<std::string> seen;
  for (const std::string& u : users) {
    if (!ValidUserName(u)) return InvalidRequest("invalid user name");
    if (!seen.insert(u).second) return InvalidRequest("repeated user name");
  }
  WorkspaceRow row;
  ot::PrivKey owner = ot::PrivKey::Generate();
  OW_ASSIGN_OR_RETURN(ot::RawAclRecordWithId acl_root, ot::BuildAclRoot(owner, now));
  OW_ASSIGN_OR_RETURN(ot::AclRecordStore records, ot::AclRecordStore::FromRecords({acl_root}));
  OW_ASSIGN_OR_RETURN(std::shared_ptr<ot::AclList> acl,
                      ot::AclList::BuildForIdentity(records, owner));
  // Every user gets two writer keys, one for their devices and one for the server's web device,
  // and both accounts map to the same name. Two users thus give four access list members but two
  // user rows.
  std::vector<ot::AclMemberAdd> adds;
  for (const std::string& name : users) {
    ot::PrivKey key = ot::PrivKey::Generate();
    ot::PrivKey web = ot::PrivKey::Generate();
    adds.push_back({key.GetPublic(), ot::Permission::kWriter});
    adds.push_back({web.GetPublic(), ot::Permission::kWriter});
    row.members[key.GetPublic().Account()] = name;
    row.members[web.GetPublic().Account()] = name;
    row.users.push_back(UserRow{name, key.Encode(), web.Encode()});
  }
  // Rows are kept by name whatever order the caller used. ReloadLocked opens the engine as the
  // first of them.
  std::sort(row.users.begin(), row.users.end(),
            [](const UserRow& a, const UserRow& b) { return a.name < b.name; });
  OW_ASSIGN_OR_RETURN(ot::RawAclRecordWithId add, acl->BuildAddMembers(owner, adds, now));
  OW_RETURN_IF_ERROR(acl->AddRecord(add));
  std::string space_id;
  if (with_space) {
    OW_ASSIGN_OR_RETURN(p2p::space::RawSpaceHeaderWithId header,
                        p2p::space::BuildSpaceHeader(owner, kWorkspaceSpaceType, now));
    space_id = header.id;
    row.space_header = std::move(header.raw);
  }
  // space_id is still empty when no space was asked for, which is how the root says that it names
  // none.
  OW_ASSIGN_OR_RETURN(row.root, ot::BuildRoot(ot::RootArgs{owner, acl->Id(), config.namespace_name,
                                                           space_id, now}));
  row.id = row.root.id;
  row.ns = config.namespace_name;
  row.owner_key = owner.Encode();
  // The list's own root record comes first, then the record that adds the members.
  row.acl = {acl_root, add};
  // With no changes yet, the root is the only head.
  row.heads = {row.id};
  row.created_at = now;
  return row;
}

// Keeps the store pointer without owning it, so the store must outlive the workspace.
Result<std::unique_ptr<Workspace>> Workspace::Load(const synccore::Config& config, Store* store,
                                                   std::string_view id, ChangeListener listener) {
  std::unique_ptr<Workspace> ws(new Workspace());
  ws->config_ = config;
  ws->store_ = store;
  ws->listener_ = std::move(listener);
  OW_ASSIGN_OR_RETURN(ws->row_, store->LoadWorkspace(id));
  // ReloadLocked takes users.front(), which needs at least one user.
  if (ws->row_.users.empty()) return Error::Plain("workspace has no users");
  // Declared after ws, so on an early error return the mutex is unlocked before the Workspace that
  // contains it is destroyed.
  std::lock_guard lock(ws->mu_);
  OW_RETURN_IF_ERROR(ws->ReloadLocked());
  // Folds the whole tree once, so a damaged store is noticed at start-up.
  OW_RETURN_IF_ERROR(ws->engine_->Digest());
  return ws;
}

// Takes no lock: row_ is filled in by Load and the methods here only read it afterwards.
bool Workspace::HasUser(std::string_view user) const {
  return std::any_of(row_.users.begin(), row_.users.end(),
                     [&](const UserRow& u) { return u.name == user; });
}

// Hands out the user's device key only; web_key stays on the server. An unknown name fails with
// "unknown_user".
Result<synccore::Bundle> Workspace::BundleFor(std::string_view user) const {
  for (const UserRow& u : row_.users) {
    if (u.name != user) continue;
    synccore::Bundle b;
    b.user = u.name;
    b.key = u.key;
    b.acl = row_.acl;
    b.root = row_.root;
    b.members = row_.members;
    return b;
  }
  return Error::Coded("unknown_user");
}

// Copies changes and heads under one lock, so they belong to the same state and the caller can use
// them without holding it.
Result<Workspace::TreeCopy> Workspace::Tree() {
  std::lock_guard lock(mu_);
  TreeCopy out;
  const ot::MemoryStorage& storage = engine_->storage();
  OW_RETURN_IF_ERROR(storage.VisitBySeq([&](const ot::StoredChange& c) -> Result<bool> {
    out.changes.push_back(ot::RawChangeWithId{c.raw_change, c.id});
    return true;
  }));
  out.heads = storage.Heads();
  return out;
}

// Rebuilds engine_ and feed_ from the store, dropping whatever the engine held beyond it. A change
// with add_seq n goes to feed[n - 1]: c1 with 1 and c2 with 2 give {c1, c2}. The new feed is built
// on the side and replaces feed_ only once the engine has opened.
Result<void> Workspace::ReloadLocked() {
  OW_ASSIGN_OR_RETURN(ot::MemoryStorage storage, store_->LoadTree(row_));
  std::vector<std::string> feed(storage.seq);
  for (const auto& [change_id, c] : storage.changes) {
    if (c.add_seq == 0) continue;  // the root
    // The range test comes first and keeps the index valid. A slot already filled means two
    // changes claim one position.
    if (c.add_seq > storage.seq || !feed[c.add_seq - 1].empty()) {
      return Error::Plain("change feed is inconsistent");
    }
    feed[c.add_seq - 1] = change_id;
  }
  // An empty slot is a gap: a cursor pointing there would name no change.
  for (const std::string& f : feed) {
    if (f.empty()) return Error::Plain("change feed is inconsistent");
  }
  // The engine needs one identity to open with, and the first user's web device serves. Write
  // signs with the actual writer's key instead.
  const UserRow& server_user = row_.users.front();
  OW_ASSIGN_OR_RETURN(
      engine_, synccore::Engine::Open(config_, std::move(storage), server_user.name,
                                      server_user.web_key, row_.acl, row_.root, row_.members));
  feed_ = std::move(feed);
  return Ok();
}

// Returns the feed's end after the merge. With `missing` given, a packet that builds on unknown
// history fills that list and is not an error; nothing is stored then and *stored stays false.
Result<uint64_t> Workspace::MergeLocked(const synccore::Packet& packet, bool* stored,
                                        std::vector<std::string>* missing) {
  *stored = false;
  const uint64_t before = engine_->storage().seq;
  Result<void> merged = Ok();
  if (missing == nullptr) {
    merged = engine_->Merge(packet);
  } else if (Result<std::vector<std::string>> listed = engine_->MergeOrMissing(packet);
             !listed.ok()) {
    merged = std::move(listed).error();
  } else if (!listed->empty()) {
    *missing = std::move(*listed);
    return uint64_t(feed_.size());
  }
  if (!merged.ok()) {
    // A packet refused after its changes reached the tree (the projection or
    // the schema said no) leaves them there: start again from the store.
    if (engine_->storage().seq != before) {
      if (Result<void> r = ReloadLocked(); !r.ok()) {
        return Internal("reopen workspace failed", std::move(r).error());
      }
    }
    return PacketError(std::move(merged).error());
  }
  std::vector<std::string> ids;
  ids.reserve(packet.changes.size());
  for (const auto& raw : packet.changes) {
    // A packet may leave out an id; it is then computed from the content, so that the change can
    // be looked up in the engine's storage.
    ids.push_back(raw.id.empty() ? ot::ContentId(raw.raw_change) : raw.id);
  }
  return StoreAddedLocked(before, ids, stored);
}

// Writes what the engine added since sequence `before`. `ids` are candidates and may include old
// or repeated ones: with before = 5, only those with add_seq 6 or higher are kept. *stored is only
// ever set to true here, so the caller must start it as false.
Result<uint64_t> Workspace::StoreAddedLocked(uint64_t before, const std::vector<std::string>& ids,
                                             bool* stored) {
  const ot::MemoryStorage& storage = engine_->storage();
  if (storage.seq == before) return uint64_t(feed_.size());
  std::vector<ot::StoredChange> added;
  for (const std::string& id : ids) {
    auto it = storage.changes.find(id);
    if (it != storage.changes.end() && it->second.add_seq > before) added.push_back(it->second);
  }
  std::sort(added.begin(), added.end(), [](const ot::StoredChange& a, const ot::StoredChange& b) {
    return a.add_seq < b.add_seq;
  });
  // Repeats of one id share an add_seq, so the sort has put them side by side, as unique needs.
  added.erase(std::unique(added.begin(), added.end(),
                          [](const ot::StoredChange& a, const ot::StoredChange& b) {
                            return a.id == b.id;
                          }),
              added.end());
  Result<void> written = Error::Plain("change feed is inconsistent");
  // Guards the numbering before anything is written. If the sequence went from 5 to 7, exactly two
  // changes must have been found and feed_ must hold 5 entries; otherwise the error set above
  // stands.
  if (added.size() == storage.seq - before && before == feed_.size()) {
    written = store_->AppendChanges(row_.id, added, storage.head_ids);
  }
  if (!written.ok()) {
    Error e = Internal("store changes failed", std::move(written).error());
    // The engine now holds changes the store does not. Without the reload they would be served to
    // clients and lost at the next start.
    if (Result<void> r = ReloadLocked(); !r.ok()) {
      return Internal("reopen workspace failed", std::move(r).error());
    }
    return e;
  }
  // Done only after the transaction succeeded, and in add_seq order, so feed_[n - 1] remains the
  // change with add_seq n.
  for (const ot::StoredChange& c : added) feed_.push_back(c.id);
  *stored = true;
  return uint64_t(feed_.size());
}

void Workspace::DeliverLocked(uint64_t cursor, const std::vector<std::string>& skip,
                              SyncResponse* out) {
  const ot::MemoryStorage& storage = engine_->storage();
  std::unordered_set<std::string> skipped(skip.begin(), skip.end());
  // A cursor past the end comes from another store (or a lost one): start over.
  size_t pos = cursor > feed_.size() ? 0 : size_t(cursor);
  if (pos != cursor) out->restarted = true;
  size_t budget = 0;
  auto& changes = out->packet.changes;
  while (pos < feed_.size()) {
    const std::string& id = feed_[pos];
    // The client has just offered these itself. They move the cursor on but are not sent back and
    // use none of the limits.
    if (skipped.contains(id)) {
      ++pos;
      continue;
    }
    if (changes.size() == kMaxAnswerChanges) break;
    const ot::StoredChange& c = storage.changes.at(id);
    size_t cost = EncodedSize(c);
    // The first change is let through whatever its size; otherwise one larger than the budget
    // would block the feed for good. A break leaves pos on the refused change, which starts the
    // next answer.
    if (!changes.empty() && budget + cost > kAnswerChangeBudget) break;
    budget += cost;
    changes.push_back(ot::RawChangeWithId{c.raw_change, c.id});
    ++pos;
  }
  out->cursor = pos;
  // Names the change just before the cursor. The client sends the pair back, and Sync uses it to
  // tell whether the cursor still fits this feed.
  out->after = pos == 0 ? std::string() : feed_[pos - 1];
  out->more = pos < feed_.size();
  if (!out->more) {
    out->packet.heads = storage.head_ids;
    return;
  }
  // Part of the feed only: name the heads of what is delivered, which the
  // client holds once it merged this answer (the server's own heads may lie
  // beyond it).
  std::unordered_set<std::string> parents;
  for (const auto& rc : changes) {
    const ot::StoredChange& c = storage.changes.at(rc.id);
    if (c.prev_ids) parents.insert(c.prev_ids->begin(), c.prev_ids->end());
  }
  // A delivered change that is no other delivered change's parent is a head: for c1 and c2 with c2
  // built on c1, that is c2 alone.
  for (const auto& rc : changes) {
    if (!parents.contains(rc.id)) out->packet.heads.push_back(rc.id);
  }
  std::sort(out->packet.heads.begin(), out->packet.heads.end());
}

Result<SyncResponse> Workspace::Sync(const SyncRequest& request) {
  if (request.need && request.need->size() > kMaxNeed) {
    return InvalidRequest("need list too long");
  }
  SyncResponse out;
  out.packet.root_id = row_.id;
  out.feed = store_->feed_id();
  bool stored = false;
  uint64_t end = 0;
  {
    std::lock_guard lock(mu_);
    end = feed_.size();
    // A cursor of this feed names the change before it: after a restore to
    // an older copy, or from another store, the position means nothing here
    // and delivery starts over (the answer says so).
    uint64_t cursor = request.cursor;
    // The size test must precede the index. With two changes in the feed, cursor 3 restarts, while
    // cursor 2 holds only if `after` equals feed_[1]. Requests without a feed id skip this check
    // and rely on the one in DeliverLocked.
    if (!request.feed.empty() && cursor != 0 &&
        (request.feed != out.feed || cursor > feed_.size() ||
         feed_[size_t(cursor) - 1] != request.after)) {
      cursor = 0;
      out.restarted = true;
    }
    std::vector<std::string> offered;
    const synccore::Packet& packet = request.packet;
    if (!packet.changes.empty()) {
      if (packet.root_id != row_.id || packet.changes.size() > synccore::kMaxPacketChanges ||
          packet.heads.size() > synccore::kMaxPacketHeads) {
        return PacketError(Error::Plain(ee::kInvalidSyncPacket));
      }
      for (const auto& c : packet.changes) {
        offered.push_back(c.id.empty() ? ot::ContentId(c.raw_change) : c.id);
      }
      std::vector<std::string> missing;
      OW_ASSIGN_OR_RETURN(end, MergeLocked(packet, &stored, &missing));
      if (!missing.empty()) {
        // History the server lacks: the client sends it, oldest first, and
        // offers this packet again afterwards.
        out.need = std::move(missing);
        if (out.need.size() > kMaxNeed) out.need.resize(kMaxNeed);
        // Nothing was delivered, so the client's position goes back unchanged.
        out.cursor = request.cursor;
        out.packet.heads = engine_->storage().head_ids;
        return out;
      }
      // Acknowledges each offered id once, including changes the server already had. This point is
      // reached only after the packet was merged and stored.
      std::unordered_set<std::string> acked;
      for (const std::string& id : offered) {
        if (acked.insert(id).second) out.ack.push_back(id);
      }
    }
    if (request.need && !request.need->empty()) {
      Result<synccore::Packet> wanted = engine_->PacketIDs(*request.need);
      if (!wanted.ok()) {
        return Error::Coded("invalid_request", Error::Plain("unknown change"));
      }
      out.packet = std::move(*wanted);
      // Changes asked for by id are not a stretch of the feed, so the cursor must not move.
      out.cursor = request.cursor;
      out.more = false;
    } else {
      DeliverLocked(cursor, offered, &out);
    }
  }
  // Outside the lock, so the listener may call back into this workspace without deadlock.
  if (stored && listener_) listener_(row_.id, end);
  return out;
}

std::vector<std::string> Workspace::Heads() {
  std::lock_guard lock(mu_);
  return engine_->storage().head_ids;
}

Result<void> Workspace::MergeFromNetwork(std::vector<ot::RawChangeWithId> changes) {
  bool any = false;
  uint64_t end = 0;
  {
    std::lock_guard lock(mu_);
    // Cuts the input into packets no larger than the limit; each is merged and stored by itself.
    // An empty input does nothing and succeeds.
    for (size_t at = 0; at < changes.size(); at += synccore::kMaxPacketChanges) {
      synccore::Packet packet;
      packet.root_id = row_.id;
      const size_t until = std::min(changes.size(), at + synccore::kMaxPacketChanges);
      packet.changes.assign(std::make_move_iterator(changes.begin() + at),
                            std::make_move_iterator(changes.begin() + until));
      bool stored = false;
      OW_ASSIGN_OR_RETURN(end, MergeLocked(packet, &stored));
      any = any || stored;
    }
  }
  // One call with the final feed position covers all the packets, and none is made when every
  // change was already known.
  if (any && listener_) listener_(row_.id, end);
  return Ok();
}

Result<std::string> Workspace::Digest() {
  std::lock_guard lock(mu_);
  return engine_->Digest();
}

Result<WriteResponse> Workspace::Write(std::string_view user,
                                       const std::vector<synccore::Operation>& operations) {
  const UserRow* writer = nullptr;
  for (const UserRow& u : row_.users) {
    if (u.name == user) writer = &u;
  }
  if (!writer) return Error::Coded("unknown_user");
  Result<ot::PrivKey> key = ot::PrivKey::Decode(writer->web_key);
  if (!key.ok()) return Internal("web device key unreadable", std::move(key).error());
  WriteResponse out;
  bool stored = false;
  uint64_t end = 0;
  {
    std::lock_guard lock(mu_);
    const uint64_t before = engine_->storage().seq;
    // The batch is checked and signed as the writer's web device on the
    // workspace's own engine, so a write costs what it changes.
    if (Result<void> a = engine_->ApplyBatchAs(writer->name, *key, operations); !a.ok()) {
      if (engine_->storage().seq != before) {
        if (Result<void> r = ReloadLocked(); !r.ok()) {
          return Internal("reopen workspace failed", std::move(r).error());
        }
      }
      Error e = std::move(a).error();
      if (FirstCoded(e) != nullptr) return e;
      return Error::Coded("invalid_request", std::move(e));
    }
    // A change just written is a head of the tree, so the heads are enough to find it; older heads
    // are dropped by their add_seq. A batch that changes nothing leaves the sequence alone, so
    // out.change stays empty.
    OW_ASSIGN_OR_RETURN(end, StoreAddedLocked(before, engine_->storage().head_ids, &stored));
    if (stored) out.change = feed_.back();
    out.cursor = end;
  }
  if (stored && listener_) listener_(row_.id, end);
  return out;
}

// Everything is read under one lock, so records, digest, heads and cursor describe the same state.
Result<RecordsResponse> Workspace::Records() {
  std::lock_guard lock(mu_);
  RecordsResponse out;
  out.workspace = row_.id;
  OW_ASSIGN_OR_RETURN(synccore::View view, engine_->View());
  out.records = std::move(view.records);
  out.digest = synccore::RecordsDigest(out.records);
  out.heads = engine_->storage().head_ids;
  out.cursor = feed_.size();
  return out;
}

}  // namespace ow::server
