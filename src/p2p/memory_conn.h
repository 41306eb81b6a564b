// MemoryConn: an in-process MuxedConn pair, for tests of the layers above the
// transports (RPC, the pools) without sockets.
//
// MakeMemoryConnPair() returns two connected ends; a stream opened on one is
// accepted on the other. Each direction of a stream buffers at most
// `window` bytes, so a writer blocks on a slow reader as it would on a real
// multiplexer's flow control. Closing either end closes both, as a broken
// connection would; every stream is then reset.
//
// Follows the thread contract of p2p/stream.h: fully thread-safe MuxedConn,
// one reader plus one writer per Stream.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "p2p/stream.h"

namespace ow::p2p {

struct MemoryConnOptions {
  // Bytes a stream direction buffers before the writer waits.
  size_t window = 256 * 1024;
  // Streams one side may have open at once; OpenStream fails past it.
  size_t max_streams = 1024;
};

// `a` is the end the first connection holds: its Peer() is `b_peer` (who is
// at the other end) and the second end's Peer() is `a_peer`.
std::pair<std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedConn>> MakeMemoryConnPair(
    PeerInfo a_peer, PeerInfo b_peer, MemoryConnOptions options = {});

}  // namespace ow::p2p
