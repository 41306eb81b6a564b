// The tree node's own methods of the "space.SpaceSync" service, added with
// RegisterSpaceSync's `extra`, and their clients.
//
//   SpacePush         a new space (its header, its first access records and a
//                     coordinator's receipt). Accepted from a device or
//                     server only with a receipt that a coordinator of the
//                     configuration signed for this space, for the account
//                     and peer the connection proved, not expired; from one
//                     of the space's other responsible tree nodes without a
//                     receipt (nodes hand spaces on to each other). The
//                     header must verify and the access list must be its
//                     owner's. Pushing a space the node already holds with
//                     the same header succeeds and changes nothing.
//                     Refusals: 7 (permission denied) for the receipt and the
//                     owner, 3 for a malformed header, 7 "node is not
//                     responsible for the space" when this node is not one of
//                     its responsible tree nodes.
//   ObjectSyncStream  a bidirectional stream of object-sync messages (each a
//                     serialised ObjectSyncMessage), served by the node's
//                     stream pool until either side ends it; subscriptions
//                     ride it too.
//   SpacePull         a space's signed header and access records, for a
//                     member that has never stored the space (a device
//                     joining a provisioned workspace). Members only (7
//                     "peer is not a member of the space"); 5 for a space
//                     the node does not hold.
//   ObjectSyncRequestStream
//                     the caller sends one FullSyncRequest (space, tree and
//                     the heads it has); the node answers with
//                     FullSyncResponses (its heads and every change the
//                     caller lacks, roots first, in messages of at most
//                     about 3 MiB), then ends the call. Members only (7
//                     "peer is not a member of the space"); 5 for a tree the
//                     node does not hold; 3 for any other first message.
//
// Thread-safe as the SpaceHost given is.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/rpc_client.h"
#include "p2p/rpc_server.h"
#include "p2p/space/header.h"
#include "p2p/space/space_rpc.h"
#include "p2p/stream_pool.h"

namespace ow::p2p::space {

inline constexpr char kNotResponsible[] = "node is not responsible for the space";
inline constexpr char kObjectSyncStream[] = "ObjectSyncStream";
inline constexpr char kSpacePush[] = "SpacePush";
inline constexpr char kSpacePull[] = "SpacePull";
inline constexpr char kObjectSyncRequestStream[] = "ObjectSyncRequestStream";
inline constexpr char kNotFullSyncRequest[] = "expected a full sync request";

// Creates a pushed space (a tree node's space registry).
using SpaceCreator = std::function<Result<void>(
    const RawSpaceHeaderWithId& header, const std::vector<objecttree::RawAclRecordWithId>& acl)>;

struct SpacePushOptions {
  std::string self_peer_id;
  std::string network_id;
  const nodeconf::Nodes* nodes = nullptr;  // not owned
  SpaceCreator create;
  NowFn now = [] { return std::chrono::system_clock::now(); };
};

// The SpacePush handler.
RpcHandler SpacePushHandler(SpacePushOptions options);
// The ObjectSyncStream handler over `pool` (not owned; outlives the server's
// calls). `on_end` runs with the caller's peer id when the last of its
// object-sync streams ends.
RpcHandler ObjectSyncStreamHandler(StreamPool* pool,
                                   std::function<void(const std::string& peer_id)> on_end = {});

// The ObjectSyncRequestStream handler over the node's spaces.
RpcHandler ObjectSyncRequestStreamHandler(SpaceLookup lookup);

// The SpacePull handler over the node's spaces.
RpcHandler SpacePullHandler(SpaceLookup lookup);

// Asks the node at the other end of `rpc` for the header and access records
// of `space_id`; the header is verified and must be that space's.
Result<std::pair<RawSpaceHeaderWithId, std::vector<objecttree::RawAclRecordWithId>>> PullSpace(
    const Context& ctx, RpcClient& rpc, const std::string& space_id);

// Asks the node at the other end of `rpc` for what `heads` lack of a tree;
// the answers are to be handled by the space (Space::HandleMessage).
Result<std::vector<ObjectSyncMessage>> RequestTree(const Context& ctx, RpcClient& rpc,
                                                   const std::string& space_id,
                                                   const std::string& tree_id,
                                                   const std::vector<std::string>& heads);

// Pushes a new space to the node at the other end of `rpc`.
Result<void> PushSpace(const Context& ctx, RpcClient& rpc, const RawSpaceHeaderWithId& header,
                       const std::vector<objecttree::RawAclRecordWithId>& acl,
                       const std::vector<uint8_t>& receipt);

// Opens an object-sync stream to the node at the other end of `rpc`; the
// stream lives under `ctx` and keeps `rpc` alive.
Result<PoolStream> OpenObjectSyncStream(const Context& ctx, std::shared_ptr<RpcClient> rpc);

}  // namespace ow::p2p::space
