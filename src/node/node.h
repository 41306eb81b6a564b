// Node: one running ostrelo-sync-node: its identity, its configuration, the
// roles it plays, its listeners and its services.
//
// Start reads the node's configuration file, its key file (made 0600 on first
// start), the network configuration and its own entry in it; the data
// directory is created 0700. Then it serves, on every listen address (yamux
// and QUIC), the RPC services of its roles:
//   coordinator  "space.Coordinator" (receipts signed with the node key, the
//                network configuration kept under "<data>/network"),
//   consensus    "space.Consensus" (access-list logs in "<data>/consensus.sqlite");
//                every record it accepts is handed to the space's responsible
//                tree nodes (AclAddRecord) by one worker,
//   tree         "space.SpaceSync" with SpacePush, ObjectSyncStream and
//                AclAddRecord (from consensus nodes only; spaces under
//                "<data>/spaces", their access lists following the consensus
//                log: node_spaces.h), the object-sync stream pool
//                and head sync with the other responsible tree nodes of every
//                space it holds, every `head_sync_period` and whenever one of
//                them connects.
// Close stops everything and is safe to repeat; the destructor calls it.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "node/node_options.h"
#include "objecttree/access_list.h"
#include "objecttree/keys.h"
#include "p2p/nodeconf/node_config.h"
#include "platform/files.h"
#include "platform/log.h"

namespace ow::node {

struct NodeRunOptions {
  std::shared_ptr<platform::LogSink> sink;  // transports' logs; null: none
  std::chrono::milliseconds head_sync_period{std::chrono::seconds(5)};
};

class Node {
 public:
  static Result<std::unique_ptr<Node>> Start(platform::Files& files,
                                             const std::filesystem::path& config_path,
                                             const platform::Logger& log, NodeRunOptions run = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& peer_id() const { return peer_id_; }
  const std::vector<std::string>& roles() const { return roles_; }
  bool HasRole(std::string_view role) const;
  const p2p::nodeconf::NodeConfig& network() const { return network_; }

  // One head-sync pass over every space held, with each of its other
  // responsible tree nodes; returns the first failure (the pass goes on).
  Result<void> HeadSyncPass();

  Result<void> Close();

 private:
  struct Services;
  Node() = default;
  Result<void> Serve(NodeRunOptions run);
  void SyncLoop(std::chrono::milliseconds period);
  void NotifyLoop();
  // The consensus log's records after `after_id`, from the first consensus
  // node that answers (this one, when it is one).
  Result<std::vector<objecttree::RawAclRecordWithId>> AclRecords(const std::string& space_id,
                                                                 const std::string& after_id);
  // Hands `record` to the space's responsible tree nodes.
  void NotifyTreeNodes(const std::string& space_id, const objecttree::RawAclRecordWithId& record);

  platform::Logger log_;
  NodeOptions options_;
  objecttree::PrivKey key_;
  std::string peer_id_;
  std::vector<std::string> roles_;
  p2p::nodeconf::NodeConfig network_;
  std::unique_ptr<Services> services_;
  std::thread syncer_;
  std::thread notifier_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool sync_wanted_ = false;  // GUARDED_BY(mu_)
  // Accepted records not yet handed to the tree nodes.
  std::deque<std::pair<std::string, objecttree::RawAclRecordWithId>> acl_out_;  // GUARDED_BY(mu_)
  bool closed_ = false;                                                         // GUARDED_BY(mu_)
};

}  // namespace ow::node
