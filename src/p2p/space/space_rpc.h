// The private network's RPC services, over RpcServer, and their clients.
//
//   "space.SpaceSync"   (tree nodes)  HeadSync, StoreDiff: head sync's
//                       responder over the space's elements, or its
//                       key-value store's; StoreElements, StoreApply: raw
//                       entries of keys, and entries to apply; ObjectSync: one
//                       object-sync message, handled as the space handles
//                       messages (answers go through the space's sender).
//   "space.Coordinator" SignSpace: a receipt for a header signed by the
//                       calling account, for the calling peer;
//                       NetworkConfiguration: the newest configuration when
//                       it is newer than the caller's epoch.
//   "space.Consensus"   CreateLog (needs a receipt for the caller, and the
//                       caller must own the access list), AddRecord,
//                       GetRecords (members only).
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

// The open space of a tree node; fails (e.g. "space storage missing") for a
// space it does not hold.
using SpaceLookup = std::function<Result<Space*>(const std::string& space_id)>;
using NowFn = std::function<std::chrono::system_clock::time_point()>;

// `extra` adds methods of a tree node (SpacePush, ObjectSyncStream:
// space_push.h) to the same service.
Result<void> RegisterSpaceSync(RpcServer& server, SpaceLookup lookup, RpcMethods extra = {});

struct CoordinatorOptions {
  objecttree::PrivKey node_key;
  std::string network_id;
  nodeconf::FileConfigStore* store = nullptr;  // not owned
  std::chrono::seconds receipt_lifetime = std::chrono::hours(24);
  NowFn now = [] { return std::chrono::system_clock::now(); };
};
Result<void> RegisterCoordinator(RpcServer& server, CoordinatorOptions options);

struct ConsensusOptions {
  ConsensusLog* log = nullptr;             // not owned
  const nodeconf::Nodes* nodes = nullptr;  // the coordinators whose receipts count
  std::string network_id;
  NowFn now = [] { return std::chrono::system_clock::now(); };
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
  Result<std::vector<std::vector<uint8_t>>> StoreElements(const Context& ctx,
                                                          const std::string& space_id,
                                                          const std::vector<std::string>& keys);
  Result<size_t> StoreApply(const Context& ctx, const std::string& space_id,
                            const std::vector<std::vector<uint8_t>>& entries);
  Result<void> ObjectSync(const Context& ctx, const ObjectSyncMessage& message);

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
