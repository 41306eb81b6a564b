#include "p2p/space/space_push.h"

#include "p2p/message_stream.h"
#include "p2p/space/receipt.h"
#include "space.pb.h"

namespace ow::p2p::space {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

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
    if (m == kAclNotOwners) return RpcError(RpcCode::kPermissionDenied, m);
    return std::move(created).error();
  }
  return Ok();
}

}  // namespace

RpcHandler SpacePushHandler(SpacePushOptions options) {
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
  return [pool, on_end = std::move(on_end)](ServerCall& call) -> Result<void> {
    auto served = pool->ServeCall(call, 256);
    if (on_end) on_end(call.peer().peer_id);
    return served;
  };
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
  s.on_released = [rpc] {};
  return s;
}

}  // namespace ow::p2p::space
