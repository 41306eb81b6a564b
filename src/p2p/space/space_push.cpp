/*
 * Serves and calls the methods by which whole spaces and trees pass between peers. A pushed space
 * goes through the header, responsibility and receipt checks before the SpaceCreator gets it;
 * pulls and tree requests look the space up, ask it whether the caller is a member, and only then
 * read its storage. The object-sync stream handler leaves its calls to the StreamPool and counts
 * them per peer, which is the one state here that outlasts a call. The functions at the end are
 * the client side, where PullSpace and RequestTree check an answer before they return it.
 */
#include "p2p/space/space_push.h"

#include <map>
#include <mutex>
#include <set>

#include "p2p/message_stream.h"
#include "p2p/space/receipt.h"
#include "p2p/space/space.h"
#include "space.pb.h"

namespace ow::p2p::space {
namespace {

// The span points into `s` and copies nothing, so the string must stay alive and unchanged while
// the span is in use.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The order matters: the header is verified first because the responsibility lookups and the
// receipt check rely on its id, and creation comes last so that a refused push creates nothing.
Result<void> Push(const SpacePushOptions& o, const PeerInfo& peer,
                  const pb::SpacePushRequest& req) {
  RawSpaceHeaderWithId header;
  header.raw.assign(req.header().begin(), req.header().end());
  header.id = req.header_id();
  if (auto verified = VerifySpaceHeader(header); !verified.ok()) {
    return RpcError(RpcCode::kInvalidArgument, verified.error().message());
  }
  if (!o.nodes->IsResponsible(header.id, o.self_peer_id)) {
    return RpcError(RpcCode::kPermissionDenied, kNotResponsible);
  }
  // The space's other responsible tree nodes hand it on without a receipt.
  const bool peer_node =
      peer.peer_id != o.self_peer_id && o.nodes->IsResponsible(header.id, peer.peer_id);
  if (!peer_node) {
    auto account = objecttree::PubKey::FromAccount(peer.account);
    if (peer.account.empty() || !account.ok()) {
      return RpcError(RpcCode::kPermissionDenied, kNoAccount);
    }
    // The space id comes from the verified header, the other values from the connection and this
    // node's own settings. A genuine receipt that was issued to another account or peer therefore
    // does not match.
    ReceiptExpectation e;
    e.space_id = header.id;
    e.account = *account;
    e.peer_id = peer.peer_id;
    e.network_id = o.network_id;
    e.coordinators = o.nodes->PeersWithRole(nodeconf::kRoleCoordinator);
    e.now = o.now();
    if (auto r = VerifyReceipt(Bytes(req.receipt()), e); !r.ok()) {
      return RpcError(RpcCode::kPermissionDenied, r.error().message());
    }
  }
  std::vector<objecttree::RawAclRecordWithId> acl;
  for (const auto& r : req.acl()) acl.push_back({{r.payload().begin(), r.payload().end()}, r.id()});
  if (acl.empty()) return RpcError(RpcCode::kInvalidArgument, "space push without access records");
  auto created = o.create(header, acl);
  if (!created.ok()) {
    const std::string m = created.error().message();
    // Matched by its text, so the creator has to pass kAclNotOwners on unaltered. Other creation
    // errors go back just as the creator returned them.
    if (m == kAclNotOwners) return RpcError(RpcCode::kPermissionDenied, m);
    return std::move(created).error();
  }
  return Ok();
}

}  // namespace

RpcHandler SpacePushHandler(SpacePushOptions options) {
  // The handler and its copies share this one set of options. `nodes` in it is a plain pointer and
  // must outlive the handler.
  auto o = std::make_shared<SpacePushOptions>(std::move(options));
  return UnaryHandler<pb::SpacePushRequest, pb::Empty>(
      [o](const Context& ctx, const pb::SpacePushRequest& req) -> Result<pb::Empty> {
        const PeerInfo* peer = PeerFromContext(ctx);
        if (!peer) return RpcError(RpcCode::kPermissionDenied, kNoAccount);
        OW_RETURN_IF_ERROR(Push(*o, *peer, req));
        return pb::Empty();
      });
}

RpcHandler ObjectSyncStreamHandler(StreamPool* pool,
                                   std::function<void(const std::string& peer_id)> on_end) {
  // The number of open streams for each peer id. Calls are served at the same time and all touch
  // the same Live, hence the mutex.
  struct Live {
    std::mutex mu;
    std::map<std::string, int> streams;  // GUARDED_BY(mu)
  };
  auto live = std::make_shared<Live>();
  return [pool, on_end = std::move(on_end), live](ServerCall& call) -> Result<void> {
    const std::string peer = call.peer().peer_id;
    {
      std::lock_guard lock(live->mu);
      ++live->streams[peer];
    }
    // The result is held back instead of returned at once, so that a stream that ended in an error
    // is taken off the count too.
    auto served = pool->ServeCall(call, 256);
    // Under the lock, so that a stream the peer opens meanwhile keeps what
    // it subscribes to.
    std::lock_guard lock(live->mu);
    // With two streams open the count is 2: the first to end leaves 1 and nothing more happens,
    // the second brings it to 0, removes the entry and runs on_end. As on_end runs with the lock
    // held, it must not wait for another stream of this handler to start or end.
    if (--live->streams[peer] == 0) {
      live->streams.erase(peer);
      if (on_end) on_end(peer);
    }
    return served;
  };
}

namespace {

// The membership check of head sync, for the calls that serve a whole space.
Result<void> CheckMember(Space& space, const PeerInfo& peer, const std::string& space_id) {
  // The probe is a single skip range with nothing in it. Its reply is dropped, since only a
  // refusal by the space matters here.
  HeadSyncMessage probe{space_id, {Range{"", true, Range::Mode::kSkip, {}, {}}}};
  if (auto r = space.HandleHeadSync(peer, probe); !r.ok()) {
    if (r.error().message() == kPeerNotMember) {
      return RpcError(RpcCode::kPermissionDenied, kPeerNotMember);
    }
    return std::move(r).error();
  }
  return Ok();
}

}  // namespace

// Expands the heads in the request to everything the caller already has and sends the remaining
// changes in batches. Returning Ok ends the call, which RequestTree takes as the end of the
// answer.
RpcHandler ObjectSyncRequestStreamHandler(SpaceLookup lookup) {
  return [lookup = std::move(lookup)](ServerCall& call) -> Result<void> {
    std::string first;
    OW_ASSIGN_OR_RETURN(bool got, call.RecvBytes(&first));
    if (!got) return RpcError(RpcCode::kInvalidArgument, kNotFullSyncRequest);
    auto m = DecodeObjectSync(Bytes(first));
    if (!m.ok()) return RpcError(RpcCode::kInvalidArgument, m.error().message());
    if (m->kind != ObjectSyncMessage::Kind::kFullSyncRequest || m->tree_id.empty()) {
      return RpcError(RpcCode::kInvalidArgument, kNotFullSyncRequest);
    }
    OW_ASSIGN_OR_RETURN(Space * space, lookup(m->space_id));
    // Comes before the tree lookup, so a caller who is not a member gets the same refusal whether
    // or not the tree exists.
    OW_RETURN_IF_ERROR(CheckMember(*space, call.peer(), m->space_id));
    auto tree = space->GetTree(m->tree_id);
    if (!tree.ok()) return RpcError(RpcCode::kNotFound, tree.error().message());
    // Read before the changes: a change stored in between is sent without being named as a head,
    // whereas the other order could name a head whose change is not in the answer.
    std::vector<std::string> heads = (*tree)->Heads();
    OW_ASSIGN_OR_RETURN(auto changes, space->Storage().TreeChanges(m->tree_id));

    // What the caller has: its heads and their ancestors.
    std::map<std::string, const objecttree::StoredChange*> by_id;
    // The map points into `changes`, so that vector must not be altered while the walk runs.
    for (const auto& c : changes) by_id[c.id] = &c;
    std::set<std::string> has;
    std::vector<std::string> todo(m->heads.begin(), m->heads.end());
    while (!todo.empty()) {
      std::string id = std::move(todo.back());
      todo.pop_back();
      auto it = by_id.find(id);
      // A head this node does not know adds nothing, and a change reached along two branches is
      // expanded once. With changes a, b after a, and c after b, a caller whose head is b ends up
      // with {a, b} and is sent c alone.
      if (it == by_id.end() || !has.insert(id).second) continue;
      if (it->second->prev_ids) {
        for (const auto& p : *it->second->prev_ids) todo.push_back(p);
      }
    }
    constexpr size_t kBatchBytes = 3 * 1024 * 1024;
    ObjectSyncMessage out;
    out.kind = ObjectSyncMessage::Kind::kFullSyncResponse;
    out.space_id = m->space_id;
    out.tree_id = m->tree_id;
    out.heads = heads;
    size_t bytes = 0;
    bool sent = false;
    for (const auto& c : changes) {  // ascending add sequence: parents first
      if (has.count(c.id)) continue;
      // With 2 MiB collected, a change of 1.5 MiB would pass the limit, so the batch goes out
      // first and the change starts the next one. A change larger than the limit is sent in a
      // message of its own, since an empty batch is never flushed.
      if (bytes + c.raw_change.size() > kBatchBytes && !out.changes.empty()) {
        OW_RETURN_IF_ERROR(call.SendBytes(EncodeObjectSync(out)));
        sent = true;
        out.changes.clear();
        bytes = 0;
      }
      out.changes.push_back({c.raw_change, c.id});
      bytes += c.raw_change.size() + c.id.size();
    }
    // Sends the last batch. A caller that lacks nothing still gets one response, with the heads
    // and no changes.
    if (!out.changes.empty() || !sent) OW_RETURN_IF_ERROR(call.SendBytes(EncodeObjectSync(out)));
    return Ok();
  };
}

RpcHandler SpacePullHandler(SpaceLookup lookup) {
  return UnaryHandler<pb::SpacePullRequest, pb::SpacePullResponse>(
      [lookup = std::move(lookup)](
          const Context& ctx, const pb::SpacePullRequest& req) -> Result<pb::SpacePullResponse> {
        const PeerInfo* peer = PeerFromContext(ctx);
        if (!peer) return RpcError(RpcCode::kPermissionDenied, kNoAccount);
        Result<Space*> space = lookup(req.space_id());
        if (!space.ok()) return RpcError(RpcCode::kNotFound, space.error().message());
        OW_RETURN_IF_ERROR(CheckMember(**space, *peer, req.space_id()));
        OW_ASSIGN_OR_RETURN(auto acl, (*space)->Storage().AclRecords());
        pb::SpacePullResponse out;
        const RawSpaceHeaderWithId& header = (*space)->Storage().Header();
        out.set_header(header.raw.data(), header.raw.size());
        out.set_header_id(header.id);
        for (const auto& r : acl) {
          pb::RawAclRecord* rec = out.add_acl();
          rec->set_id(r.id);
          rec->set_payload(r.payload.data(), r.payload.size());
        }
        return out;
      });
}

Result<std::pair<RawSpaceHeaderWithId, std::vector<objecttree::RawAclRecordWithId>>> PullSpace(
    const Context& ctx, RpcClient& rpc, const std::string& space_id) {
  pb::SpacePullRequest req;
  req.set_space_id(space_id);
  pb::SpacePullResponse resp;
  OW_RETURN_IF_ERROR(rpc.Call(ctx, kSpaceSyncService, kSpacePull, req, &resp));
  RawSpaceHeaderWithId header;
  header.raw.assign(resp.header().begin(), resp.header().end());
  header.id = resp.header_id();
  OW_RETURN_IF_ERROR(VerifySpaceHeader(header));
  // Verification alone would also accept the valid header of some other space, so the id is
  // compared with the one asked for. Whether the access list belongs to the header's owner is
  // checked by Space::Create, not here.
  if (header.id != space_id) return Error::Plain("pulled space is another space");
  std::vector<objecttree::RawAclRecordWithId> acl;
  for (const auto& r : resp.acl())
    acl.push_back({{r.payload().begin(), r.payload().end()}, r.id()});
  if (acl.empty()) return Error::Plain("pulled space has no access records");
  return std::make_pair(std::move(header), std::move(acl));
}

Result<std::vector<ObjectSyncMessage>> RequestTree(const Context& ctx, RpcClient& rpc,
                                                   const std::string& space_id,
                                                   const std::string& tree_id,
                                                   const std::vector<std::string>& heads) {
  ObjectSyncMessage req;
  req.kind = ObjectSyncMessage::Kind::kFullSyncRequest;
  req.space_id = space_id;
  req.tree_id = tree_id;
  req.heads = heads;
  OW_ASSIGN_OR_RETURN(auto call, rpc.Open(ctx, kSpaceSyncService, kObjectSyncRequestStream));
  OW_RETURN_IF_ERROR(call->SendBytes(EncodeObjectSync(req)));
  OW_RETURN_IF_ERROR(call->CloseSend());
  std::vector<ObjectSyncMessage> out;
  for (;;) {
    std::string payload;
    OW_ASSIGN_OR_RETURN(bool got, call->RecvBytes(&payload));
    if (!got) return out;
    OW_ASSIGN_OR_RETURN(auto m, DecodeObjectSync(Bytes(payload)));
    // One answer of another kind, space or tree fails the whole request, and the messages
    // collected before it are dropped.
    if (m.kind != ObjectSyncMessage::Kind::kFullSyncResponse || m.space_id != space_id ||
        m.tree_id != tree_id) {
      return Error::Plain(kMalformedObjectSync);
    }
    out.push_back(std::move(m));
  }
}

Result<void> PushSpace(const Context& ctx, RpcClient& rpc, const RawSpaceHeaderWithId& header,
                       const std::vector<objecttree::RawAclRecordWithId>& acl,
                       const std::vector<uint8_t>& receipt) {
  pb::SpacePushRequest req;
  req.set_header(header.raw.data(), header.raw.size());
  req.set_header_id(header.id);
  for (const auto& r : acl) {
    auto* pr = req.add_acl();
    pr->set_id(r.id);
    pr->set_payload(r.payload.data(), r.payload.size());
  }
  req.set_receipt(receipt.data(), receipt.size());
  pb::Empty reply;
  return rpc.Call(ctx, kSpaceSyncService, kSpacePush, req, &reply);
}

Result<PoolStream> OpenObjectSyncStream(const Context& ctx, std::shared_ptr<RpcClient> rpc) {
  OW_ASSIGN_OR_RETURN(auto call, rpc->Open(ctx, kSpaceSyncService, kObjectSyncStream));
  PoolStream s;
  s.stream = CallMessageStream(std::move(call));
  s.peer = rpc->conn()->Peer();
  s.queue_size = 256;
  // The body is empty on purpose: the captured `rpc` keeps the client alive for as long as the
  // stream holds this callback.
  s.on_released = [rpc] {};
  return s;
}

}  // namespace ow::p2p::space
