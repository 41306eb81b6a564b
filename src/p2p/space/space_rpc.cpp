/*
 * Translates between the RPC services for spaces, coordinator and consensus log and the code that
 * does their work. On the server side a request is decoded, the caller is checked by the account
 * or peer id of its connection or by the space itself, the work is handed on, and Status turns
 * known error texts into RPC codes. Head sync and object sync messages pass through their own
 * encoders and decoders, so both ends apply the same format rules. The client classes mirror these
 * methods, and RefreshConfiguration uses one of them to bring the local node configuration up to
 * date.
 */
#include "p2p/space/space_rpc.h"

#include "p2p/space/receipt.h"
#include "space.pb.h"

namespace ow::p2p::space {
namespace {

// A view without a copy. Callers that serialise a message first keep the resulting string in a
// local, because a temporary would be gone before the span is read.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Replaces the code and keeps the text, so the text can still be compared after the error has been
// given its code.
Error With(RpcCode code, const Error& e) { return RpcError(code, e.message()); }

// Space-layer refusals the caller can act on get their own status.
Error Status(const Error& e) {
  // Errors are told apart by their exact text, so a changed constant is still recognised but a
  // literal typed elsewhere must follow it. The receipt errors are matched by prefix: a text that
  // begins with "space receipt" counts, one that merely contains it does not.
  const std::string m = e.message();
  if (m == kPeerNotMember || m == kLogNotMember || m == kNoAccount || m == kNotLogOwner ||
      m == kHeaderNotByAccount || m.rfind("space receipt", 0) == 0) {
    return With(RpcCode::kPermissionDenied, e);
  }
  if (m == kStorageMissing || m == kLogNotFound || m == kTreeMissing) {
    return With(RpcCode::kNotFound, e);
  }
  if (m == kLogExists) return With(RpcCode::kAlreadyExists, e);
  // The record does not fit what the log holds, which is a matter of the log's state and not of a
  // malformed request, hence a code apart from invalid argument.
  if (m == kLogUnknownRecord) return With(RpcCode::kFailedPrecondition, e);
  if (m == "malformed head sync message" || m == kMalformedObjectSync || m == kMalformedHeader ||
      m == kOtherSpace) {
    return With(RpcCode::kInvalidArgument, e);
  }
  // Errors not listed above keep the code they came with, such as the refusal AclAddRecordHandler
  // builds itself.
  return e;
}

// A missing account and one that does not decode give the same error, which Status reports as
// permission denied.
Result<objecttree::PubKey> Account(const PeerInfo& peer) {
  if (peer.account.empty()) return Error::Plain(kNoAccount);
  auto key = objecttree::PubKey::FromAccount(peer.account);
  if (!key.ok()) return Error::Plain(kNoAccount);
  return *key;
}

// A handler that sees the caller.
template <typename Req, typename Resp>
RpcHandler PeerUnary(std::function<Result<Resp>(const PeerInfo&, const Req&)> fn) {
  // Reads one request, runs `fn` with the connection's peer and sends one reply. Errors from `fn`
  // go through Status, so the functions passed in can return plain errors; failures to receive or
  // send skip it.
  return [fn = std::move(fn)](ServerCall& call) -> Result<void> {
    Req req;
    OW_ASSIGN_OR_RETURN(bool got, call.Recv(&req));
    if (!got) return RpcError(RpcCode::kInternal, "unary call without a request");
    auto resp = fn(call.peer(), req);
    if (!resp.ok()) return Status(resp.error());
    return call.SendLast(*resp);
  };
}

// Goes back to wire bytes so that DecodeHeadSync stays the one place where a head sync message is
// checked. This relies on its format being that of the protobuf message.
Result<HeadSyncMessage> FromPb(const pb::HeadSyncMessage& m) {
  std::string bytes = m.SerializeAsString();
  return DecodeHeadSync(Bytes(bytes));
}

// The opposite way, on the same condition: what EncodeHeadSync writes must parse as the protobuf
// message.
pb::HeadSyncMessage ToPb(const HeadSyncMessage& m) {
  pb::HeadSyncMessage out;
  out.ParseFromString(EncodeHeadSync(m));
  return out;
}

}  // namespace

// Starts from `extra` and then assigns its own methods, so an extra method with the name of one
// set here is replaced. Each handler keeps its own copy of `lookup` and finds the space anew on
// each call.
Result<void> RegisterSpaceSync(RpcServer& server, SpaceLookup lookup, RpcMethods extra) {
  RpcMethods methods = std::move(extra);
  methods["HeadSync"] = PeerUnary<pb::HeadSyncMessage, pb::HeadSyncMessage>(
      [lookup](const PeerInfo& peer,
               const pb::HeadSyncMessage& req) -> Result<pb::HeadSyncMessage> {
        OW_ASSIGN_OR_RETURN(HeadSyncMessage m, FromPb(req));
        OW_ASSIGN_OR_RETURN(Space * space, lookup(m.space_id));
        OW_ASSIGN_OR_RETURN(HeadSyncMessage reply, space->HandleHeadSync(peer, m));
        return ToPb(reply);
      });
  // Takes the same messages as HeadSync but compares only the key-value store's elements, without
  // trees or access list.
  methods["StoreDiff"] = PeerUnary<pb::HeadSyncMessage, pb::HeadSyncMessage>(
      [lookup](const PeerInfo& peer,
               const pb::HeadSyncMessage& req) -> Result<pb::HeadSyncMessage> {
        OW_ASSIGN_OR_RETURN(HeadSyncMessage m, FromPb(req));
        OW_ASSIGN_OR_RETURN(Space * space, lookup(m.space_id));
        // The same check as head sync: members only (on a node).
        HeadSyncMessage probe{m.space_id, {Range{"", true, Range::Mode::kSkip, {}, {}}}};
        OW_RETURN_IF_ERROR(space->HandleHeadSync(peer, probe));
        OW_ASSIGN_OR_RETURN(auto elements, space->Kv().Elements());
        // The set is built from the store for each request, so successive rounds of one
        // reconciliation can see entries that arrived in between.
        return ToPb(Respond(ElementSet(std::move(elements)), m));
      });
  // A stream: every request (the first names the space; later ones name it
  // or nothing) is answered with the entries of its keys, until the caller
  // closes its side. One request and one answer is what a unary caller sees.
  methods["StoreElements"] = [lookup](ServerCall& call) -> Result<void> {
    // The inner function gathers every failure of the stream in one result, so Status is applied
    // in a single place, as PeerUnary does for unary calls.
    Result<void> served = [&]() -> Result<void> {
      pb::StoreElementsRequest req;
      OW_ASSIGN_OR_RETURN(bool got, call.Recv(&req));
      if (!got) return RpcError(RpcCode::kInternal, "call without a request");
      // Copied out because the loop receives later requests into the same `req`.
      const std::string space_id = req.space_id();
      OW_ASSIGN_OR_RETURN(Space * space, lookup(space_id));
      HeadSyncMessage probe{space_id, {Range{"", true, Range::Mode::kSkip, {}, {}}}};
      OW_RETURN_IF_ERROR(space->HandleHeadSync(call.peer(), probe));
      while (got) {
        // After a first request for space A, a request that names A or leaves the field empty goes
        // on, and one that names B ends the call with kOtherSpace, reported as an invalid
        // argument.
        if (!req.space_id().empty() && req.space_id() != space_id) {
          return Error::Plain(kOtherSpace);
        }
        std::vector<std::string> keys(req.keys().begin(), req.keys().end());
        OW_ASSIGN_OR_RETURN(auto entries, space->Kv().Entries(keys));
        pb::StoreElementsResponse out;
        for (const auto& e : entries) out.add_entries(e.data(), e.size());
        // Each request gets exactly one answer, even if it has no keys; the client waits for it
        // before sending the next batch.
        OW_RETURN_IF_ERROR(call.Send(out));
        OW_ASSIGN_OR_RETURN(got, call.Recv(&req));
      }
      return Ok();
    }();
    if (!served.ok()) return Status(served.error());
    return Ok();
  };
  methods["StoreApply"] = PeerUnary<pb::StoreApplyRequest, pb::StoreApplyResponse>(
      [lookup](const PeerInfo& peer,
               const pb::StoreApplyRequest& req) -> Result<pb::StoreApplyResponse> {
        OW_ASSIGN_OR_RETURN(Space * space, lookup(req.space_id()));
        HeadSyncMessage probe{req.space_id(), {Range{"", true, Range::Mode::kSkip, {}, {}}}};
        // Must come before Apply, so that a peer the space refuses cannot change the store.
        OW_RETURN_IF_ERROR(space->HandleHeadSync(peer, probe));
        std::vector<std::vector<uint8_t>> entries;
        for (const auto& e : req.entries()) entries.emplace_back(e.begin(), e.end());
        OW_ASSIGN_OR_RETURN(size_t applied, space->Kv().Apply(entries));
        pb::StoreApplyResponse out;
        out.set_applied(uint32_t(applied));
        return out;
      });
  methods["ObjectSync"] = PeerUnary<pb::ObjectSyncMessage, pb::Empty>(
      [lookup](const PeerInfo& peer, const pb::ObjectSyncMessage& req) -> Result<pb::Empty> {
        std::string bytes = req.SerializeAsString();
        OW_ASSIGN_OR_RETURN(ObjectSyncMessage m, DecodeObjectSync(Bytes(bytes)));
        OW_ASSIGN_OR_RETURN(Space * space, lookup(m.space_id));
        // The reply is empty because HandleMessage returns only success or failure; changes are
        // not carried back in this call.
        OW_RETURN_IF_ERROR(space->HandleMessage(peer, m));
        return pb::Empty();
      });
  return server.Register(kSpaceSyncService, std::move(methods));
}

// `nodes` is used without a null check and must outlive the handler. The role is looked up on each
// call, so a configuration change in `nodes` takes effect without registering again.
RpcHandler AclAddRecordHandler(const nodeconf::Nodes* nodes, AclTaker take) {
  return PeerUnary<pb::AclAddRecordRequest, pb::Empty>(
      [nodes, take = std::move(take)](const PeerInfo& peer,
                                      const pb::AclAddRecordRequest& req) -> Result<pb::Empty> {
        // Only the consensus log's own records: a member's record, however
        // well signed, reaches the list through the log.
        if (!nodes->HasRole(peer.peer_id, nodeconf::kRoleConsensus)) {
          return RpcError(RpcCode::kPermissionDenied, kNotConsensusNode);
        }
        objecttree::RawAclRecordWithId record{
            {req.record().payload().begin(), req.record().payload().end()}, req.record().id()};
        OW_RETURN_IF_ERROR(take(req.space_id(), record));
        return pb::Empty();
      });
}

Result<void> RegisterCoordinator(RpcServer& server, CoordinatorOptions o) {
  // Shared by both handlers, which run after this function has returned.
  auto opts = std::make_shared<CoordinatorOptions>(std::move(o));
  RpcMethods methods;
  methods["SignSpace"] = PeerUnary<pb::SignSpaceRequest, pb::SignSpaceResponse>(
      [opts](const PeerInfo& peer,
             const pb::SignSpaceRequest& req) -> Result<pb::SignSpaceResponse> {
        OW_ASSIGN_OR_RETURN(objecttree::PubKey account, Account(peer));
        ReceiptRequest r;
        r.header.raw.assign(req.header().begin(), req.header().end());
        r.header.id = req.header_id();
        // Account and peer id are taken from the connection, since the request has no say in whom
        // the receipt is for. CreateLog and SpacePush later compare them with the connection they
        // are called on.
        r.account = account;
        r.peer_id = peer.peer_id;
        r.network_id = opts->network_id;
        r.valid_until = opts->now() + opts->receipt_lifetime;
        OW_ASSIGN_OR_RETURN(auto receipt, IssueReceipt(opts->node_key, r));
        pb::SignSpaceResponse out;
        out.set_receipt(receipt.data(), receipt.size());
        return out;
      });
  methods["NetworkConfiguration"] =
      PeerUnary<pb::NetworkConfigurationRequest, pb::NetworkConfigurationResponse>(
          [opts](const PeerInfo&, const pb::NetworkConfigurationRequest& req)
              -> Result<pb::NetworkConfigurationResponse> {
            // A coordinator without a store answers as it does for a network it does not know.
            if (req.network_id() != opts->network_id || !opts->store) {
              return RpcError(RpcCode::kNotFound, "unknown private network");
            }
            OW_ASSIGN_OR_RETURN(auto config, opts->store->GetLast(opts->network_id));
            pb::NetworkConfigurationResponse out;
            out.set_epoch(config.Generation());
            // The epoch is set in either case, the configuration only if it is newer. With
            // generation 7 stored, a caller at 5 gets both, and a caller at 7 gets the epoch
            // alone.
            if (config.Generation() > req.current_epoch()) {
              out.set_configuration(nodeconf::EncodeNodeConfig(config));
            }
            return out;
          });
  return server.Register(kCoordinatorService, std::move(methods));
}

Result<void> RegisterConsensus(RpcServer& server, ConsensusOptions o) {
  auto opts = std::make_shared<ConsensusOptions>(std::move(o));
  RpcMethods methods;
  // Three conditions come before the log is touched: an account on the connection, a receipt for
  // this space, account and peer, and a root record owned by that same account.
  methods["CreateLog"] = PeerUnary<pb::AclCreateLogRequest, pb::Empty>(
      [opts](const PeerInfo& peer, const pb::AclCreateLogRequest& req) -> Result<pb::Empty> {
        OW_ASSIGN_OR_RETURN(objecttree::PubKey account, Account(peer));
        ReceiptExpectation e;
        e.space_id = req.space_id();
        e.account = account;
        e.peer_id = peer.peer_id;
        e.network_id = opts->network_id;
        e.coordinators = opts->nodes->PeersWithRole(nodeconf::kRoleCoordinator);
        e.now = opts->now();
        OW_RETURN_IF_ERROR(VerifyReceipt(Bytes(req.receipt()), e));
        objecttree::RawAclRecordWithId root{
            {req.root().payload().begin(), req.root().payload().end()}, req.root().id()};
        // Only the owner the root names may start its log.
        OW_ASSIGN_OR_RETURN(auto store, objecttree::AclRecordStore::FromRecords({root}));
        // The list is built only to ask who owns it, so a newly generated key that belongs to no
        // member is enough.
        OW_ASSIGN_OR_RETURN(auto list, objecttree::AclList::BuildForIdentity(
                                           store, objecttree::PrivKey::Generate()));
        OW_ASSIGN_OR_RETURN(auto owner, list->Owner());
        if (owner != account) return Error::Plain(kNotLogOwner);
        OW_RETURN_IF_ERROR(opts->log->CreateLog(req.space_id(), root));
        return pb::Empty();
      });
  methods["AddRecord"] = PeerUnary<pb::AclAddRecordRequest, pb::AclHead>(
      [opts](const PeerInfo& peer, const pb::AclAddRecordRequest& req) -> Result<pb::AclHead> {
        // Asks only that the connection has a readable account. The account itself is not passed
        // on; the log gets the record alone.
        OW_RETURN_IF_ERROR(Account(peer));
        objecttree::RawAclRecordWithId record{
            {req.record().payload().begin(), req.record().payload().end()}, req.record().id()};
        OW_ASSIGN_OR_RETURN(std::string head, opts->log->AddRecord(req.space_id(), record));
        // Runs only once the log has taken the record, so listeners are not told of a refused one.
        // It runs before the reply is sent, so a slow callback delays the caller.
        if (opts->on_added) opts->on_added(req.space_id(), record);
        pb::AclHead out;
        out.set_head(head);
        return out;
      });
  methods["GetRecords"] = PeerUnary<pb::AclGetRecordsRequest, pb::AclRecords>(
      [opts](const PeerInfo& peer, const pb::AclGetRecordsRequest& req) -> Result<pb::AclRecords> {
        OW_ASSIGN_OR_RETURN(objecttree::PubKey account, Account(peer));
        // The order of the conditions counts: `nodes` may be null, and the id must have the form
        // of a content id before responsibility is looked up.
        const bool tree_node = opts->nodes && IsContentId(req.space_id()) &&
                               opts->nodes->IsResponsible(req.space_id(), peer.peer_id);
        // A responsible tree node reads the log by its role, and other callers are judged by their
        // account. The account is required above in both cases, so a tree node's connection must
        // have one too.
        OW_ASSIGN_OR_RETURN(
            auto records, tree_node ? opts->log->RecordsForNode(req.space_id(), req.after_id())
                                    : opts->log->Records(req.space_id(), account, req.after_id()));
        pb::AclRecords out;
        for (const auto& r : records) {
          auto* pr = out.add_records();
          pr->set_id(r.id);
          pr->set_payload(r.payload.data(), r.payload.size());
        }
        return out;
      });
  return server.Register(kConsensusService, std::move(methods));
}

Result<std::vector<Difference>> SpaceSyncClient::Reconcile(const Context& ctx, const char* method,
                                                           const std::string& space_id,
                                                           const ElementSet& mine,
                                                           SyncStats* stats) {
  // The `space::` prefix is needed, as the bare name would find this member function instead of
  // the free one. That function decides on the rounds; the lambda only carries one encoded request
  // to the node and brings the encoded reply back.
  return space::Reconcile(
      space_id, mine,
      [&](const std::string& request) -> Result<std::string> {
        pb::HeadSyncMessage req, reply;
        req.ParseFromString(request);
        OW_RETURN_IF_ERROR(rpc_.Call(ctx, kSpaceSyncService, method, req, &reply));
        return reply.SerializeAsString();
      },
      stats);
}

Result<std::vector<Difference>> SpaceSyncClient::HeadSync(const Context& ctx,
                                                          const std::string& space_id,
                                                          const ElementSet& mine,
                                                          SyncStats* stats) {
  return Reconcile(ctx, "HeadSync", space_id, mine, stats);
}

Result<std::vector<Difference>> SpaceSyncClient::StoreDiff(const Context& ctx,
                                                           const std::string& space_id,
                                                           const ElementSet& mine) {
  // `mine` should hold key-value elements only, since the node answers from its store; tree or
  // access list elements in it would show up as differences. No statistics are gathered, hence the
  // null.
  return Reconcile(ctx, "StoreDiff", space_id, mine, nullptr);
}

// Fetches the entries in batches over one stream. Sending and receiving alternate, matching the
// server's loop of one answer for each request.
Result<std::vector<std::vector<uint8_t>>> SpaceSyncClient::StoreElements(
    const Context& ctx, const std::string& space_id, const std::vector<std::string>& keys) {
  OW_ASSIGN_OR_RETURN(auto call, rpc_.Open(ctx, kSpaceSyncService, "StoreElements"));
  std::vector<std::vector<uint8_t>> out;
  // One batch in flight: its answer stays well below the message limit.
  for (size_t at = 0; at < keys.size() || at == 0; at += kStoreElementsBatch) {
    pb::StoreElementsRequest req;
    // Only the first request names the space; the server takes an empty field in later ones to
    // mean the same space.
    if (at == 0) req.set_space_id(space_id);
    for (size_t i = at; i < keys.size() && i < at + kStoreElementsBatch; ++i) req.add_keys(keys[i]);
    OW_RETURN_IF_ERROR(call->Send(req));
    pb::StoreElementsResponse reply;
    OW_ASSIGN_OR_RETURN(bool got, call->Recv(&reply));
    // The stream ended while an answer was still due. What was collected so far is dropped, so a
    // partial result is not taken for a full one.
    if (!got) return RpcError(RpcCode::kInternal, "store elements ended without an answer");
    for (const auto& e : reply.entries()) out.emplace_back(e.begin(), e.end());
    if (keys.empty()) break;
  }
  // Closing the sending side makes the server leave its loop. The receive below then has to report
  // the end of the stream, and a further answer counts as an error.
  OW_RETURN_IF_ERROR(call->CloseSend());
  pb::StoreElementsResponse extra;
  OW_ASSIGN_OR_RETURN(bool more, call->Recv(&extra));
  if (more) return RpcError(RpcCode::kInternal, "store elements answered more than was asked");
  return out;
}

Result<size_t> SpaceSyncClient::StoreApply(const Context& ctx, const std::string& space_id,
                                           const std::vector<std::vector<uint8_t>>& entries) {
  pb::StoreApplyRequest req;
  req.set_space_id(space_id);
  for (const auto& e : entries) req.add_entries(e.data(), e.size());
  pb::StoreApplyResponse reply;
  OW_RETURN_IF_ERROR(rpc_.Call(ctx, kSpaceSyncService, "StoreApply", req, &reply));
  // The count is the node's own and can be compared with the number of entries sent.
  return size_t(reply.applied());
}

Result<void> SpaceSyncClient::ObjectSync(const Context& ctx, const ObjectSyncMessage& message) {
  pb::ObjectSyncMessage req;
  // Encodes with the same codec the server decodes with, so the two cannot drift apart in how they
  // fill the fields.
  req.ParseFromString(EncodeObjectSync(message));
  pb::Empty reply;
  return rpc_.Call(ctx, kSpaceSyncService, "ObjectSync", req, &reply);
}

// Sends the request that AclAddRecordHandler reads, which refuses a caller without the consensus
// role in the receiver's configuration.
Result<void> SpaceSyncClient::AclAddRecord(const Context& ctx, const std::string& space_id,
                                           const objecttree::RawAclRecordWithId& record) {
  pb::AclAddRecordRequest req;
  req.set_space_id(space_id);
  req.mutable_record()->set_id(record.id);
  req.mutable_record()->set_payload(record.payload.data(), record.payload.size());
  pb::Empty reply;
  return rpc_.Call(ctx, kSpaceSyncService, kAclAddRecord, req, &reply);
}

// The request carries only the header. The receipt is made out to the account and peer id of this
// connection, so it has to be used from the same identity.
Result<std::vector<uint8_t>> CoordinatorClient::SignSpace(const Context& ctx,
                                                          const RawSpaceHeaderWithId& header) {
  pb::SignSpaceRequest req;
  req.set_header(header.raw.data(), header.raw.size());
  req.set_header_id(header.id);
  pb::SignSpaceResponse reply;
  OW_RETURN_IF_ERROR(rpc_.Call(ctx, kCoordinatorService, "SignSpace", req, &reply));
  return std::vector<uint8_t>(reply.receipt().begin(), reply.receipt().end());
}

Result<std::optional<nodeconf::NodeConfig>> CoordinatorClient::NetworkConfiguration(
    const Context& ctx, const std::string& network_id, uint64_t current_epoch) {
  pb::NetworkConfigurationRequest req;
  req.set_network_id(network_id);
  req.set_current_epoch(current_epoch);
  pb::NetworkConfigurationResponse reply;
  OW_RETURN_IF_ERROR(rpc_.Call(ctx, kCoordinatorService, "NetworkConfiguration", req, &reply));
  // An empty configuration means the coordinator has nothing newer than `current_epoch`; that is a
  // normal result, not an error.
  if (reply.configuration().empty()) return std::optional<nodeconf::NodeConfig>();
  OW_ASSIGN_OR_RETURN(auto config, nodeconf::DecodeNodeConfig(reply.configuration()));
  return std::optional<nodeconf::NodeConfig>(std::move(config));
}

Result<bool> RefreshConfiguration(const Context& ctx, CoordinatorClient& coordinator,
                                  nodeconf::FileConfigStore& store, nodeconf::Nodes& nodes,
                                  const std::string& network_id) {
  // Stays 0 if nothing is stored yet, which asks the coordinator for any generation above 0.
  uint64_t current = 0;
  auto last = store.GetLast(network_id);
  if (last.ok()) {
    current = last->Generation();
  } else if (last.error().message() != nodeconf::kConfigNotFound) {
    return std::move(last).error();
  }
  OW_ASSIGN_OR_RETURN(auto newer, coordinator.NetworkConfiguration(ctx, network_id, current));
  // The generation is compared here as well, whatever the coordinator sent: with 7 stored, an
  // answer of 7 or 6 changes nothing and gives false.
  if (!newer || newer->Generation() <= current) return false;
  // Validated, saved, then put to use, in that order. If saving fails, `nodes` stays on the old
  // configuration, so the running state does not get ahead of what a restart would load.
  OW_RETURN_IF_ERROR(nodeconf::ValidateNodeConfig(*newer, network_id));
  OW_RETURN_IF_ERROR(store.SaveLast(*newer));
  nodes.Update(*newer);
  return true;
}

// The receipt must have been issued for `space_id` and for this connection's account and peer, and
// that account must own `root`.
Result<void> ConsensusClient::CreateLog(const Context& ctx, const std::string& space_id,
                                        const objecttree::RawAclRecordWithId& root,
                                        const std::vector<uint8_t>& receipt) {
  pb::AclCreateLogRequest req;
  req.set_space_id(space_id);
  req.mutable_root()->set_id(root.id);
  req.mutable_root()->set_payload(root.payload.data(), root.payload.size());
  req.set_receipt(receipt.data(), receipt.size());
  pb::Empty reply;
  return rpc_.Call(ctx, kConsensusService, "CreateLog", req, &reply);
}

Result<std::string> ConsensusClient::AddRecord(const Context& ctx, const std::string& space_id,
                                               const objecttree::RawAclRecordWithId& record) {
  pb::AclAddRecordRequest req;
  req.set_space_id(space_id);
  req.mutable_record()->set_id(record.id);
  req.mutable_record()->set_payload(record.payload.data(), record.payload.size());
  pb::AclHead reply;
  OW_RETURN_IF_ERROR(rpc_.Call(ctx, kConsensusService, "AddRecord", req, &reply));
  // The head is the one the log reported after it took the record.
  return reply.head();
}

Result<std::vector<objecttree::RawAclRecordWithId>> ConsensusClient::GetRecords(
    const Context& ctx, const std::string& space_id, const std::string& after_id) {
  pb::AclGetRecordsRequest req;
  req.set_space_id(space_id);
  req.set_after_id(after_id);
  pb::AclRecords reply;
  OW_RETURN_IF_ERROR(rpc_.Call(ctx, kConsensusService, "GetRecords", req, &reply));
  std::vector<objecttree::RawAclRecordWithId> out;
  for (const auto& r : reply.records()) {
    // The records keep the order in which the node sent them and are not verified here;
    // AddAclRecords does that before it stores them.
    out.push_back({{r.payload().begin(), r.payload().end()}, r.id()});
  }
  return out;
}

}  // namespace ow::p2p::space
