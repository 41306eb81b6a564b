/*
 * Joins object sync to the stream pool in both directions. Outgoing messages are encoded and given
 * to the pool; incoming bytes are decoded by the handler, which either changes the subscription
 * table or passes the message to the space that the lookup finds. The table is shared between
 * threads behind one mutex.
 */
#include "p2p/space/stream_sync.h"

namespace ow::p2p::space {

void StreamPoolSender::Broadcast(const ObjectSyncMessage& message) {
  // A full queue drops the message and counts it; head sync catches up later.
  (void)pool_->Broadcast(followers_, EncodeObjectSync(message));
}

void StreamPoolSender::Send(std::string_view peer_id, const ObjectSyncMessage& message) {
  (void)pool_->Send(peer_id, EncodeObjectSync(message));
}

// Checks no permission itself: the handler filters the list of a subscribe message first.
// Subscribing twice changes nothing, as each space keeps a set, and unsubscribing from an unknown
// space does nothing.
void Subscriptions::Apply(const std::string& peer_id, const ObjectSyncMessage& message) {
  std::lock_guard lock(mu_);
  for (const auto& space : message.space_ids) {
    if (message.kind == ObjectSyncMessage::Kind::kSubscribe) {
      by_space_[space].insert(peer_id);
    } else if (auto it = by_space_.find(space); it != by_space_.end()) {
      it->second.erase(peer_id);
      // Without this the map would keep an entry for each space that once had a follower.
      if (it->second.empty()) by_space_.erase(it);
    }
  }
}

void Subscriptions::Drop(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  for (auto it = by_space_.begin(); it != by_space_.end();) {
    it->second.erase(peer_id);
    // erase already returns the next element, so the loop header must not advance the iterator.
    it = it->second.empty() ? by_space_.erase(it) : std::next(it);
  }
}

std::vector<std::string> Subscriptions::Of(const std::string& space_id) const {
  std::lock_guard lock(mu_);
  auto it = by_space_.find(space_id);
  if (it == by_space_.end()) return {};
  // A copy, which the caller can use after the lock is gone.
  return {it->second.begin(), it->second.end()};
}

StreamMessageHandler SpaceStreamHandler(SpaceLookup lookup, Subscriptions* subscriptions,
                                        platform::Logger log) {
  return [lookup = std::move(lookup), subscriptions, log](
             const Context& ctx, const std::string& peer_id, std::string message) {
    auto m = DecodeObjectSync({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
    if (!m.ok()) {
      log.Warning("object sync from " + peer_id + ": " + m.error().message());
      return;
    }
    PeerInfo peer;
    if (const PeerInfo* p = PeerFromContext(ctx)) peer = *p;
    // Set after the copy, which would otherwise overwrite it; the account still comes from the
    // context.
    peer.peer_id = peer_id;
    // Needs no authorization, since it can only remove the sender's own entries.
    if (m->kind == ObjectSyncMessage::Kind::kUnsubscribe) {
      if (subscriptions) subscriptions->Apply(peer_id, *m);
      return;
    }
    if (m->kind == ObjectSyncMessage::Kind::kSubscribe) {
      if (!subscriptions) return;
      // Head updates carry changes: only to peers the space may serve.
      ObjectSyncMessage allowed = *m;
      // Ids are added back one by one, so one refused space does not cost the peer the others in
      // the same message.
      allowed.space_ids.clear();
      for (const std::string& id : m->space_ids) {
        auto space = lookup(id);
        Result<void> may = space.ok() ? (*space)->Authorize(peer) : space.error();
        if (may.ok()) {
          allowed.space_ids.push_back(id);
        } else {
          log.Notice("subscription of " + peer_id + " to " + id +
                     " refused: " + may.error().message());
        }
      }
      subscriptions->Apply(peer_id, allowed);
      return;
    }
    auto space = lookup(m->space_id);
    if (!space.ok()) {
      log.Warning("object sync from " + peer_id + ": " + space.error().message());
      return;
    }
    auto handled = (*space)->HandleMessage(peer, *m);
    if (!handled.ok())
      log.Warning("object sync from " + peer_id + ": " + handled.error().message());
  };
}

}  // namespace ow::p2p::space
