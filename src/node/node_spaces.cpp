/*
 * Opens, creates and hands out the spaces stored under one directory, and keeps their access lists
 * level with the consensus log. Get and Create check the id and this node's responsibility before
 * they touch a path, then work on the map of open spaces under mu_. Access list updates use a lock
 * per space instead, so a slow fetch holds up only updates of that space. Get returns a bare
 * pointer that NodeSpaces owns: it is valid until Close, which empties the map and destroys the
 * spaces.
 */
#include "node/node_spaces.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "objecttree/errors.h"
#include "p2p/rpc_status.h"
#include "p2p/space/consensus_log.h"
#include "p2p/space/object_sync.h"
#include "p2p/space/space_push.h"

namespace ow::node {

namespace fs = std::filesystem;
namespace sp = p2p::space;

// nodes, pool and subscriptions are borrowed and must outlive this object, since the callbacks
// given to each space use them. An empty acl_source turns following off.
NodeSpaces::NodeSpaces(fs::path dir, objecttree::PrivKey key, std::string self_peer_id,
                       const p2p::nodeconf::Nodes* nodes, p2p::StreamPool* pool,
                       sp::Subscriptions* subscriptions, AclSource acl_source)
    : dir_(std::move(dir)),
      key_(std::move(key)),
      self_(std::move(self_peer_id)),
      nodes_(nodes),
      pool_(pool),
      subscriptions_(subscriptions),
      acl_source_(std::move(acl_source)) {}

NodeSpaces::~NodeSpaces() { Close(); }

// The id is joined unchecked, so callers must have passed it through IsContentId; "../x" would
// lead out of dir_.
fs::path NodeSpaces::PathOf(const std::string& space_id) const {
  return dir_ / space_id / "space.sqlite";
}

std::vector<std::string> NodeSpaces::PeerNodes(const std::string& space_id) const {
  std::vector<std::string> out;
  for (auto& p : nodes_->ResponsibleTreeNodes(space_id)) {
    if (p != self_) out.push_back(std::move(p));
  }
  return out;
}

std::unique_ptr<sp::StreamPoolSender> NodeSpaces::SenderFor(const std::string& space_id) {
  return std::make_unique<sp::StreamPoolSender>(
      pool_, [this, space_id](const Context&) -> Result<std::vector<std::string>> {
        // Worked out when the callback runs, so later subscriptions count. The set removes
        // duplicates: subscribers {A, B} and nodes {B, C} give A, B, C.
        std::set<std::string> to;
        for (auto& p : subscriptions_->Of(space_id)) to.insert(std::move(p));
        for (auto& p : PeerNodes(space_id)) to.insert(std::move(p));
        return std::vector<std::string>(to.begin(), to.end());
      });
}

sp::SpaceOptions NodeSpaces::OptionsFor(const std::string& space_id, sp::SyncSender* sender) {
  sp::SpaceOptions o;
  o.role = sp::SpaceRole::kNode;
  o.local_key = key_;
  o.sender = sender;
  o.is_peer_node = [this, space_id](std::string_view peer) {
    return peer != self_ && nodes_->IsResponsible(space_id, peer);
  };
  if (acl_source_) o.follow_acl = [this](sp::Space& space) { return FollowAcl(space); };
  return o;
}

Result<sp::Space*> NodeSpaces::Get(const std::string& space_id) {
  // Ids become paths: only content ids, which are plain base32 text.
  if (!sp::IsContentId(space_id)) {
    return p2p::RpcError(p2p::RpcCode::kNotFound, sp::kStorageMissing);
  }
  // Checked before the map of open spaces, so even a space that is already open is refused when
  // this node is not responsible for it.
  if (!nodes_->IsResponsible(space_id, self_)) {
    return p2p::RpcError(p2p::RpcCode::kPermissionDenied, sp::kNotResponsible);
  }
  // Held across the opening, so two callers cannot open the same file twice; the second finds the
  // first one's entry.
  std::lock_guard lock(mu_);
  if (closed_) return Error::Plain(sp::kSpaceClosed);
  if (auto it = open_.find(space_id); it != open_.end()) return it->second.space.get();
  Entry e;
  // The space keeps a bare pointer to its sender. Entry declares the sender first, so it is
  // destroyed after the space.
  e.sender = SenderFor(space_id);
  auto space = sp::Space::Open(PathOf(space_id), OptionsFor(space_id, e.sender.get()));
  if (!space.ok()) {
    // A creation that never committed holds nothing: the space is missing
    // until it is pushed again.
    const std::string m = space.error().message();
    if (m == sp::kStorageMissing || m == sp::kStorageIncomplete) {
      return p2p::RpcError(p2p::RpcCode::kNotFound, sp::kStorageMissing);
    }
    return std::move(space).error();
  }
  e.space = std::move(*space);
  // Moving the entry moves only the owning pointers; the space and sender stay at their addresses.
  sp::Space* out = e.space.get();
  open_.emplace(space_id, std::move(e));
  return out;
}

Result<void> NodeSpaces::Create(const sp::RawSpaceHeaderWithId& header,
                                const std::vector<objecttree::RawAclRecordWithId>& acl) {
  if (!sp::IsContentId(header.id)) {
    return p2p::RpcError(p2p::RpcCode::kInvalidArgument, sp::kMalformedHeader);
  }
  if (!nodes_->IsResponsible(header.id, self_)) {
    return p2p::RpcError(p2p::RpcCode::kPermissionDenied, sp::kNotResponsible);
  }
  auto existing = Get(header.id);
  if (existing.ok()) {
    // The same id with the same raw header counts as a repeated push and succeeds; the access list
    // sent with it is not looked at.
    if ((*existing)->Storage().Header().raw != header.raw) {
      return p2p::RpcError(p2p::RpcCode::kAlreadyExists, sp::kStorageExists);
    }
    return Ok();
  }
  std::lock_guard lock(mu_);
  // Get released mu_ when it returned, so Close or another Create may have run since; both
  // conditions are tested again.
  if (closed_) return Error::Plain(sp::kSpaceClosed);
  if (open_.count(header.id)) return Ok();
  std::error_code ec;
  // Left by a crash during creation (Get treats it as missing).
  const fs::path path = PathOf(header.id);
  if (fs::exists(path, ec)) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
  }
  fs::create_directories(dir_ / header.id, ec);
  if (ec) return Error::Plain("cannot create the space directory: " + ec.message());
  // Replaces the mode instead of adding to it: a directory made as 0755 becomes 0700.
  fs::permissions(dir_ / header.id, fs::perms::owner_all, fs::perm_options::replace, ec);
  Entry e;
  e.sender = SenderFor(header.id);
  OW_ASSIGN_OR_RETURN(e.space, sp::Space::Create(PathOf(header.id), header, acl,
                                                 OptionsFor(header.id, e.sender.get())));
  // Reached only after a successful creation, so a failed one leaves no entry in the map.
  open_.emplace(header.id, std::move(e));
  return Ok();
}

// Shared ownership lets the caller lock the Follow after mu_ is released, so a fetch never runs
// under the mu_ taken here.
std::shared_ptr<NodeSpaces::Follow> NodeSpaces::FollowOf(const std::string& space_id) {
  std::lock_guard lock(mu_);
  auto& f = follow_[space_id];
  if (!f) f = std::make_shared<Follow>();
  return f;
}

Result<bool> NodeSpaces::FollowAcl(sp::Space& space, bool force) {
  if (!acl_source_) return false;
  std::shared_ptr<Follow> f = FollowOf(space.Id());
  std::lock_guard lock(f->mu);
  // Taken before the fetch, so the idle time counts from its start: a fetch begun at 0 ms that
  // brings nothing after 300 ms blocks unforced ones until 1000 ms, not 1300.
  const auto now = std::chrono::steady_clock::now();
  if (!force && now < f->idle_until) return false;
  // Read under f->mu, so a caller that waited for another fetch asks from the head that fetch
  // left.
  const std::string head = space.Acl()->Head();
  auto records = acl_source_(space.Id(), head);
  if (!records.ok()) {
    f->idle_until = now + kFollowIdle;
    // The head held is not in the log: the list was pushed with records the
    // log never accepted, and nothing of the log can follow it.
    if (records.error().message().find(sp::kLogUnknownRecord) != std::string::npos) {
      return Error::Plain(kAclNotFollowed);
    }
    return std::move(records).error();
  }
  if (records->empty()) {
    f->idle_until = now + kFollowIdle;
    return false;
  }
  // AddAclRecords verifies them against the head held (chain, signatures,
  // the author's right to write each), all or none.
  if (auto added = space.AddAclRecords(*records); !added.ok()) {
    f->idle_until = now + kFollowIdle;
    return added.error();
  }
  // No idle time is set after a success, so the next call may ask for more at once.
  return true;
}

Result<void> NodeSpaces::TakeAclRecord(const std::string& space_id,
                                       const objecttree::RawAclRecordWithId& record) {
  OW_ASSIGN_OR_RETURN(sp::Space * space, Get(space_id));
  // Answers a repeated push without waiting for a fetch that holds f->mu.
  if (space->Acl()->HasRecord(record.id)) return Ok();
  Result<void> added = Ok();
  {
    // The block ends before FollowAcl below, which locks the same non-recursive mutex and would
    // otherwise deadlock.
    std::shared_ptr<Follow> f = FollowOf(space_id);
    std::lock_guard lock(f->mu);
    if (space->Acl()->HasRecord(record.id)) return Ok();
    added = space->AddAclRecords({record});
  }
  if (added.ok()) return Ok();
  // Records before it were missed (this node was down, or a push was lost).
  if (added.error().message() == objecttree::errors::kAclBrokenChain) {
    (void)FollowAcl(*space, true);
    // Presence of the record decides, not the result of the fetch. If it is still absent, the
    // caller gets the broken chain error.
    if (space->Acl()->HasRecord(record.id)) return Ok();
  }
  return added;
}

std::vector<std::string> NodeSpaces::Ids() {
  std::vector<std::string> out;
  std::error_code ec;
  // Lists the disk, not open_, so spaces not opened yet are included, as are files of unfinished
  // creations that Get reports missing. A missing dir_ gives an empty list.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().string();
    if (sp::IsContentId(id) && nodes_->IsResponsible(id, self_) &&
        fs::exists(it->path() / "space.sqlite")) {
      out.push_back(std::move(id));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void NodeSpaces::Close() {
  std::map<std::string, Entry> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Emptied in the same locked step that sets closed_, so no Get or Create can add an entry
    // afterwards. The spaces are then closed without mu_, and a second call finds nothing to do.
    open.swap(open_);
  }
  for (auto& [id, e] : open) (void)e.space->Close();
}

}  // namespace ow::node
