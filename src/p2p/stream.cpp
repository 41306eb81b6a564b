/*
 * Stores a PeerInfo in a Context and reads it back; a value of another type reads as nullptr.
 */
#include "p2p/stream.h"

#include <any>

namespace ow::p2p {

const PeerInfo* PeerFromContext(const Context& ctx) {
  const std::any* v = ctx.Value(kPeerContextKey);
  return v ? std::any_cast<PeerInfo>(v) : nullptr;
}

Context WithPeer(const Context& ctx, PeerInfo peer) {
  return Context::WithValue(ctx, kPeerContextKey, std::move(peer));
}

}  // namespace ow::p2p
