// Object sync over the stream pool: a SyncSender that writes a space's
// messages to the pool's long-lived streams, the subscriptions a node keeps,
// and the handler that gives the pool's incoming messages to their space.
//
// On a device, a space's followers are its responsible tree nodes; on a node,
// the peers subscribed to the space. Subscribe and unsubscribe messages (no
// tree) change a node's subscriptions (a subscription only for a space that
// may serve the sender: Space::Authorize); every other message goes to its
// space, with the sender as the stream proved it (PeerFromContext).
//
// Thread-safe; the pool calls the handler on its own threads.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/space/space_rpc.h"
#include "p2p/space/sync_tree.h"
#include "p2p/stream_pool.h"
#include "platform/log.h"

namespace ow::p2p::space {

class StreamPoolSender final : public SyncSender {
 public:
  // `followers` names the receivers of a broadcast; `pool` outlives this.
  StreamPoolSender(StreamPool* pool, PeerFinder followers)
      : pool_(pool), followers_(std::move(followers)) {}
  void Broadcast(const ObjectSyncMessage& message) override;
  void Send(std::string_view peer_id, const ObjectSyncMessage& message) override;

 private:
  StreamPool* pool_;
  PeerFinder followers_;
};

// The peers subscribed to each space (a tree node's).
class Subscriptions {
 public:
  void Apply(const std::string& peer_id, const ObjectSyncMessage& message);
  // Forgets a peer whose stream ended.
  void Drop(const std::string& peer_id);
  std::vector<std::string> Of(const std::string& space_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> by_space_;  // GUARDED_BY(mu_)
};

// The pool's handler: decodes `message` and lets its space handle it.
// Subscriptions go to `subscriptions` (nullptr: ignored, as on a device).
// Failures are logged, never thrown back at the stream.
StreamMessageHandler SpaceStreamHandler(SpaceLookup lookup, Subscriptions* subscriptions,
                                        platform::Logger log = {});

}  // namespace ow::p2p::space
