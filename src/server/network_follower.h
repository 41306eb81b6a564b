// NetworkFollower: the server's subscriptions to the tree nodes of the
// workspaces it provisioned, so that what native devices write reaches the
// server when a node accepts it, not when the server next asks.
//
// For each followed workspace and each tree node responsible for its space,
// one connection (dialled as the workspace owner's account, over the
// transports the configuration names) carries one object-sync stream that
// subscribes to the space. Every head update or full sync response a node
// sends for a followed space is passed to `on_heads` with its heads; so is
// an empty list of heads once after each subscription is (re)made, since
// what was accepted while it was down was never announced. A stream that
// cannot be opened, or that ends, is made again after a back-off that
// doubles from `min_backoff` to `max_backoff` (the first attempt is at once).
//
// Thread-safe. `on_heads` runs on the follower's threads and must not call
// Close. Close is idempotent; the destructor calls it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "objecttree/keys.h"
#include "p2p/stream_pool.h"
#include "platform/log.h"
#include "server/network.h"
#include "server/network_dialer.h"

namespace ow::server {

struct NetworkFollowerOptions {
  std::chrono::milliseconds min_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  // Subscriptions made at once (a node that is down can hold one for the
  // whole dial time limit).
  size_t workers = 4;
};

class NetworkFollower {
 public:
  using OnHeads =
      std::function<void(const std::string& workspace, const std::vector<std::string>& heads)>;

  // `network` outlives the follower.
  NetworkFollower(const Network* network, OnHeads on_heads, platform::Logger log = {},
                  NetworkFollowerOptions options = {});
  ~NetworkFollower();
  NetworkFollower(const NetworkFollower&) = delete;
  NetworkFollower& operator=(const NetworkFollower&) = delete;

  // Follows the space `space_id` of `workspace`; again is harmless.
  void Follow(const std::string& workspace, const std::string& space_id,
              const objecttree::PrivKey& owner);
  // The followed workspaces with a responsible node not subscribed to now.
  std::vector<std::string> Unsubscribed() const;
  // Whether every responsible node of `workspace` is subscribed to.
  bool Subscribed(const std::string& workspace) const;
  void Close();

 private:
  struct Sub {
    std::string node;
    bool live = false;
    uint64_t generation = 0;  // of the stream last made; older ones' ends are ignored
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds backoff{0};
  };
  struct Entry {
    std::string space_id;
    std::shared_ptr<NetworkDialer> dialer;
    std::vector<Sub> subs;
  };

  // One worker: makes the subscriptions that are due, one at a time.
  void Run();
  // Makes the stream of `workspace` to `node`; the result is noted by the caller.
  Result<void> Subscribe(const std::string& workspace, const std::string& space_id,
                         const std::string& node, NetworkDialer& dialer, uint64_t generation);
  void Lost(const std::string& workspace, const std::string& node, uint64_t generation);
  void HandleMessage(const std::string& peer_id, const std::string& message);

  const Network* network_;
  const OnHeads on_heads_;
  const platform::Logger log_;
  const NetworkFollowerOptions options_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::unique_ptr<p2p::StreamPool> pool_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;         // GUARDED_BY(mu_), by workspace
  std::map<std::string, std::string> by_space_;  // GUARDED_BY(mu_): space -> workspace
  bool closed_ = false;                          // GUARDED_BY(mu_)
  std::vector<std::thread> workers_;
};

}  // namespace ow::server
