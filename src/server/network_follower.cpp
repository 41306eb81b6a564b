/*
 * Keeps a subscription open for each followed workspace on each tree node responsible for its
 * space, and reports the heads those nodes announce. Follow records the subscriptions as due at
 * once; worker threads in Run pick due ones, and Subscribe dials, subscribes and hands the stream
 * to the pool. Incoming messages go through HandleMessage to the callback, while a stream's end
 * reaches Lost, which schedules a retry with growing delay. One mutex guards the entries and the
 * closed flag; dialling and the callback happen outside it.
 */
#include "server/network_follower.h"

#include <algorithm>

#include "p2p/space/object_sync.h"
#include "p2p/space/space_push.h"

namespace ow::server {

namespace sp = p2p::space;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

NetworkFollower::NetworkFollower(const Network* network, OnHeads on_heads, platform::Logger log,
                                 NetworkFollowerOptions options)
    : network_(network), on_heads_(std::move(on_heads)), log_(std::move(log)), options_(options) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  pool_ = std::make_unique<p2p::StreamPool>(
      [](const Context&, const std::string&) -> Result<p2p::PoolStream> {
        // Every stream is made by Subscribe, as the workspace's owner.
        return Error::Plain("the server opens no stream on demand");
      },
      [this](const Context&, const std::string& peer_id, std::string message) {
        HandleMessage(peer_id, message);
      },
      p2p::StreamPoolOptions{}, log_);
  // Started last, because the threads use the context and the pool set up above. A configured
  // count of 0 still gives one worker, without which nothing would be subscribed.
  for (size_t i = 0; i < std::max<size_t>(1, options_.workers); ++i) {
    workers_.emplace_back([this] { Run(); });
  }
}

NetworkFollower::~NetworkFollower() { Close(); }

void NetworkFollower::Follow(const std::string& workspace, const std::string& space_id,
                             const objecttree::PrivKey& owner) {
  std::lock_guard lock(mu_);
  // The first call for a workspace wins: a later one with another space or owner changes nothing.
  if (closed_ || entries_.count(workspace)) return;
  Entry e;
  e.space_id = space_id;
  e.dialer = std::make_shared<NetworkDialer>(network_->peer_key(), owner);
  for (const std::string& node : network_->nodes().ResponsibleTreeNodes(space_id)) {
    Sub s;
    s.node = node;
    s.next = Clock::now();
    s.backoff = options_.min_backoff;
    e.subs.push_back(std::move(s));
  }
  by_space_[space_id] = workspace;
  entries_.emplace(workspace, std::move(e));
  // Workers may be asleep until some later retry, or without a deadline, and have to look at the
  // new entries.
  cv_.notify_all();
}

std::vector<std::string> NetworkFollower::Unsubscribed() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [ws, e] : entries_) {
    if (std::any_of(e.subs.begin(), e.subs.end(), [](const Sub& s) { return !s.live; })) {
      out.push_back(ws);
    }
  }
  return out;
}

bool NetworkFollower::Subscribed(const std::string& workspace) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(workspace);
  // An unknown workspace is not subscribed. One without responsible nodes counts as subscribed,
  // since all_of holds for an empty list.
  return it != entries_.end() && std::all_of(it->second.subs.begin(), it->second.subs.end(),
                                             [](const Sub& s) { return s.live; });
}

void NetworkFollower::Run() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    // The first subscription due.
    std::string workspace, node, space_id;
    std::shared_ptr<NetworkDialer> dialer;
    uint64_t generation = 0;
    // Becomes the earliest retry time among the subscriptions that are down; if it stays at max,
    // there is nothing to wait for but a notification.
    auto wake = Clock::time_point::max();
    const auto now = Clock::now();
    for (auto& [ws, e] : entries_) {
      for (Sub& s : e.subs) {
        if (s.live) continue;
        if (s.next <= now && workspace.empty()) {
          // Copied out, because the lock is released before they are used and entries_ may change
          // meanwhile.
          workspace = ws;
          node = s.node;
          space_id = e.space_id;
          dialer = e.dialer;
          // Live until its end says otherwise: the end may come before
          // Subscribe returns.
          s.live = true;
          // Numbers the attempt. If the end of attempt 1 is reported once attempt 2 has begun, 1
          // no longer matches and the newer stream is left alone.
          generation = ++s.generation;
        } else {
          wake = std::min(wake, s.next);
        }
      }
    }
    if (workspace.empty()) {
      if (wake == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, wake);
      }
      // Scans again from the start, so spurious wake-ups and a Close during the wait need no
      // special handling.
      continue;
    }
    // Subscribing can take seconds, and Lost and HandleMessage need the mutex in the meantime.
    lock.unlock();
    Result<void> made = Subscribe(workspace, space_id, node, *dialer, generation);
    if (made.ok()) {
      log_.Info("following " + workspace + " on " + node);
      on_heads_(workspace, {});  // what it accepted before the subscription
    }
    lock.lock();
    auto it = entries_.find(workspace);
    if (it == entries_.end()) continue;
    for (Sub& s : it->second.subs) {
      if (s.node != node || s.generation != generation) continue;
      if (made.ok()) {
        // If the stream has already ended, Lost has set the retry time and doubled the delay.
        // Resetting it only while live keeps a node that drops each stream at once from being
        // redialled at the shortest interval.
        if (s.live) s.backoff = options_.min_backoff;
      } else {
        log_.Notice("cannot follow " + workspace + " on " + node + ": " + made.error().message());
        s.live = false;
        s.next = Clock::now() + s.backoff;
        // Doubles up to the limit: with a minimum of 1 s and a maximum of 5 s the waits are 1, 2,
        // 4, 5, 5 seconds.
        s.backoff = std::min(s.backoff * 2, options_.max_backoff);
      }
    }
    cv_.notify_all();  // the other workers' next wake may have changed
  }
}

Result<void> NetworkFollower::Subscribe(const std::string& workspace, const std::string& space_id,
                                        const std::string& node, NetworkDialer& dialer,
                                        uint64_t generation) {
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 10s);
  OW_ASSIGN_OR_RETURN(auto conn, dialer.Dial(ctx, network_->nodes(), node));
  // Opened under the long-lived ctx_, not the 10-second one, which would end the stream when it
  // ran out. The short one limits the dial and the first send.
  OW_ASSIGN_OR_RETURN(p2p::PoolStream s,
                      sp::OpenObjectSyncStream(ctx_, std::make_shared<p2p::RpcClient>(conn)));
  sp::ObjectSyncMessage sub;
  sub.kind = sp::ObjectSyncMessage::Kind::kSubscribe;
  sub.space_ids = {space_id};
  OW_RETURN_IF_ERROR(s.stream->Send(ctx, sp::EncodeObjectSync(sub)));
  // Set before the stream is handed over, since it may end as soon as the pool has it.
  s.on_end = [this, workspace, node, generation] { Lost(workspace, node, generation); };
  return pool_->AddStream(std::move(s));
}

void NetworkFollower::Lost(const std::string& workspace, const std::string& node,
                           uint64_t generation) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = entries_.find(workspace);
  if (it == entries_.end()) return;
  for (Sub& s : it->second.subs) {
    // Skips ends of older attempts and subscriptions already marked down, so one loss doubles the
    // delay only once.
    if (s.node != node || s.generation != generation || !s.live) continue;
    log_.Notice("lost the subscription of " + workspace + " on " + node);
    s.live = false;
    s.next = Clock::now() + s.backoff;
    s.backoff = std::min(s.backoff * 2, options_.max_backoff);
    cv_.notify_all();
  }
}

void NetworkFollower::HandleMessage(const std::string& peer_id, const std::string& message) {
  auto m = sp::DecodeObjectSync({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
  if (!m.ok()) {
    log_.Warning("object sync from " + peer_id + ": " + m.error().message());
    return;
  }
  using Kind = sp::ObjectSyncMessage::Kind;
  if (m->kind != Kind::kHeadUpdate && m->kind != Kind::kFullSyncResponse) return;
  // Only what a node responsible for the space says of it.
  if (!network_->nodes().IsResponsible(m->space_id, peer_id)) return;
  std::string workspace;
  {
    // Held for the lookup only; the callback runs without it, so a slow one does not stall the
    // workers.
    std::lock_guard lock(mu_);
    auto it = by_space_.find(m->space_id);
    if (it == by_space_.end()) return;
    workspace = it->second;
  }
  on_heads_(workspace, m->heads);
}

// The order matters: raise the flag, cancel, join the workers, close the pool, then the dialers,
// whose connections carry the pool's streams. by_space_ stays filled, so the callback can still be
// called while this runs and what it uses must remain valid until then.
void NetworkFollower::Close() {
  std::map<std::string, Entry> entries;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    entries.swap(entries_);
    cv_.notify_all();
  }
  // Cuts short a worker's dial or send, which the join below would otherwise wait for.
  if (cancel_) cancel_();
  for (std::thread& t : workers_) t.join();
  // Built on the background context, because ctx_ is already cancelled and would leave the pool no
  // time to close.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  (void)pool_->Close(ctx);
  for (auto& [ws, e] : entries) e.dialer->Close();
}

}  // namespace ow::server
