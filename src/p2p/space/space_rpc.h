// The private network's RPC services, over RpcServer, and their clients.
//
//   "space.SpaceSync"   (tree nodes)  HeadSync, StoreDiff: head sync's
//                       responder over the space's elements, or its
//                       key-value store's; StoreElements: a stream of
//                       requests for the raw entries of keys, each answered
//                       with one message (one request and one answer for a
//                       unary caller); StoreApply: entries to apply; ObjectSync: one
//                       object-sync message, handled as the space handles
//                       messages (answers go through the space's sender).
//   "space.Coordinator" SignSpace: a receipt for a header signed by the
//                       calling account, for the calling peer;
//                       NetworkConfiguration: the newest configuration when
//                       it is newer than the caller's epoch.
//   "space.Consensus"   CreateLog (needs a receipt for the caller, and the
//                       caller must own the access list), AddRecord,
//                       GetRecords (members, and the space's responsible
//                       tree nodes).
//   A tree node's "space.SpaceSync" also takes AclAddRecord: a record the
//   consensus log accepted, from a consensus node (node.cpp).
//
// Every method trusts only what the connection proved (PeerInfo): the
// account and peer id in a request are never taken from the message. Other
// methods answer status 12 "Unimplemented" (the server does that).
//
// Handlers run on the server's workers; what they are given must be
// thread-safe (Space, ConsensusLog and FileConfigStore are).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "p2p/nodeconf/config_store.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/rpc_client.h"
#include "p2p/rpc_server.h"
#include "p2p/space/consensus_log.h"
#include "p2p/space/head_sync.h"
#include "p2p/space/space.h"

namespace ow::p2p::space {

inline constexpr char kSpaceSyncService[] = "space.SpaceSync";
inline constexpr char kCoordinatorService[] = "space.Coordinator";
inline constexpr char kConsensusService[] = "space.Consensus";
inline constexpr char kNoAccount[] = "peer proves no account";
inline constexpr char kNotLogOwner[] = "access list is not the caller's";
inline constexpr char kAclAddRecord[] = "AclAddRecord";
// Keys per StoreElements request of SpaceSyncClient: their entries (at most
// kMaxKvKey + kMaxKvValue and a signature each) stay below 4 MiB.
inline constexpr size_t kStoreElementsBatch = 32;
inline constexpr char kNotConsensusNode[] = "peer is not a consensus node";

// The open space of a tree node; fails (e.g. "space storage missing") for a
// space it does not hold.
using SpaceLookup = std::function<Result<Space*>(const std::string& space_id)>;
using NowFn = std::function<std::chrono::system_clock::time_point()>;

// `extra` adds methods of a tree node (SpacePush, ObjectSyncStream:
// space_push.h) to the same service.
Result<void> RegisterSpaceSync(RpcServer& server, SpaceLookup lookup, RpcMethods extra = {});

// A tree node's AclAddRecord: `take` is given the record only when the
// caller is a consensus node of `nodes`; others are refused with status 7
// kNotConsensusNode.
using AclTaker = std::function<Result<void>(const std::string& space_id,
                                            const objecttree::RawAclRecordWithId& record)>;
RpcHandler AclAddRecordHandler(const nodeconf::Nodes* nodes, AclTaker take);

struct CoordinatorOptions {
  objecttree::PrivKey node_key;
  std::string network_id;
  nodeconf::FileConfigStore* store = nullptr;  // not owned
  std::chrono::seconds receipt_lifetime = std::chrono::hours(24);
  NowFn now = [] { return std::chrono::system_clock::now(); };
};
Result<void> RegisterCoordinator(RpcServer& server, CoordinatorOptions options);

struct ConsensusOptions {
  ConsensusLog* log = nullptr;  // not owned
  // The coordinators whose receipts count, and the tree nodes responsible
  // for a space, which may read its log.
  const nodeconf::Nodes* nodes = nullptr;
  std::string network_id;
  NowFn now = [] { return std::chrono::system_clock::now(); };
  // Told of every record accepted, after it is on disk (on the handler's
  // worker: it must not block for long).
  std::function<void(const std::string& space_id, const objecttree::RawAclRecordWithId& record)>
      on_added = nullptr;
};
Result<void> RegisterConsensus(RpcServer& server, ConsensusOptions options);

// Clients over one connection.
class SpaceSyncClient {
 public:
  explicit SpaceSyncClient(RpcClient& rpc) : rpc_(rpc) {}
  // Reconciles `mine` with the node's copy of the space.
  Result<std::vector<Difference>> HeadSync(const Context& ctx, const std::string& space_id,
                                           const ElementSet& mine, SyncStats* stats = nullptr);
  Result<std::vector<Difference>> StoreDiff(const Context& ctx, const std::string& space_id,
                                            const ElementSet& mine);
  // Over one StoreElements stream, kStoreElementsBatch keys per request.
  Result<std::vector<std::vector<uint8_t>>> StoreElements(const Context& ctx,
                                                          const std::string& space_id,
                                                          const std::vector<std::string>& keys);
  Result<size_t> StoreApply(const Context& ctx, const std::string& space_id,
                            const std::vector<std::vector<uint8_t>>& entries);
  Result<void> ObjectSync(const Context& ctx, const ObjectSyncMessage& message);
  // Hands a tree node a record of the space's consensus log.
  Result<void> AclAddRecord(const Context& ctx, const std::string& space_id,
                            const objecttree::RawAclRecordWithId& record);

 private:
  Result<std::vector<Difference>> Reconcile(const Context& ctx, const char* method,
                                            const std::string& space_id, const ElementSet& mine,
                                            SyncStats* stats);
  RpcClient& rpc_;
};

class CoordinatorClient {
 public:
  explicit CoordinatorClient(RpcClient& rpc) : rpc_(rpc) {}
  Result<std::vector<uint8_t>> SignSpace(const Context& ctx, const RawSpaceHeaderWithId& header);
  // The coordinator's configuration when newer than `current_epoch`
  // (nullopt otherwise), decoded but not validated.
  Result<std::optional<nodeconf::NodeConfig>> NetworkConfiguration(const Context& ctx,
                                                                   const std::string& network_id,
                                                                   uint64_t current_epoch);

 private:
  RpcClient& rpc_;
};

// The coordinator-based node-configuration source: asks the coordinator for
// a configuration newer than the stored one; one that passes
// ValidateNodeConfig for `network_id` is saved and handed to `nodes`. Returns
// whether a newer one was taken; a configuration that fails the checks is
// refused with their error and changes nothing.
Result<bool> RefreshConfiguration(const Context& ctx, CoordinatorClient& coordinator,
                                  nodeconf::FileConfigStore& store, nodeconf::Nodes& nodes,
                                  const std::string& network_id);

class ConsensusClient {
 public:
  explicit ConsensusClient(RpcClient& rpc) : rpc_(rpc) {}
  Result<void> CreateLog(const Context& ctx, const std::string& space_id,
                         const objecttree::RawAclRecordWithId& root,
                         const std::vector<uint8_t>& receipt);
  Result<std::string> AddRecord(const Context& ctx, const std::string& space_id,
                                const objecttree::RawAclRecordWithId& record);
  Result<std::vector<objecttree::RawAclRecordWithId>> GetRecords(const Context& ctx,
                                                                 const std::string& space_id,
                                                                 const std::string& after_id = "");

 private:
  RpcClient& rpc_;
};

}  // namespace ow::p2p::space
