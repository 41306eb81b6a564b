// StreamPool: long-lived one-way message streams to peers (object sync).
//
// Messages are byte strings (protobuf payloads) of at most 4 MiB, written as
// a 4-byte big-endian length and the bytes. Each stream has a send queue
// (256 by default) drained by its writer; incoming messages are read by the
// stream's reader and handed to the handler with the peer in the Context.
//
// Sending never blocks: a message for a peer with a stream joins that
// stream's queue; one for a peer without a stream queues a dial (dial queue
// 64, served by 4 dial workers through the caller-supplied opener) and waits
// for the stream with the peer's other early messages. A full queue drops
// the message, counts it and logs a warning (for the 1st, 2nd, 4th, 8th...
// drop, with the count). A stream that ends, from either side or on Close,
// runs its owner's callback once, so that recovery can start.
//
// Thread-safe. The opener, finder and handler run on the pool's threads and
// must not call Close.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p/stream.h"
#include "platform/log.h"

namespace ow::p2p {

inline constexpr size_t kMaxStreamMessageSize = 4 * 1024 * 1024;

// A stream handed to the pool, opened by the opener or accepted from a peer.
struct PoolStream {
  std::unique_ptr<Stream> stream;
  PeerInfo peer;  // at least peer_id
  // The stream's send queue; 0 means the pool's default.
  size_t queue_size = 0;
  // Runs once when the stream ends, for whatever reason.
  std::function<void()> on_end;
};

// Opens a stream to `peer_id` (Part of the layer above: sets the connection's
// lifetime, subscribes, ...). Runs on a dial worker.
using StreamOpener =
    std::function<Result<PoolStream>(const Context& ctx, const std::string& peer_id)>;
// Names the receivers of a broadcast. Runs on a dial worker.
using PeerFinder = std::function<Result<std::vector<std::string>>(const Context& ctx)>;
// Takes one incoming message; ctx carries the sender (PeerFromContext).
using StreamMessageHandler =
    std::function<void(const Context& ctx, const std::string& peer_id, std::string message)>;

struct StreamPoolOptions {
  size_t send_queue = 256;
  size_t dial_workers = 4;
  size_t dial_queue = 64;
};

struct StreamPoolStats {
  uint64_t sent = 0;           // messages written to a stream
  uint64_t received = 0;       // messages handed to the handler
  uint64_t dropped = 0;        // a send queue (or a dialling peer's queue) was full
  uint64_t dial_dropped = 0;   // the dial queue was full
  uint64_t dial_failures = 0;  // the opener or finder failed
};

class StreamPool {
 public:
  StreamPool(StreamOpener opener, StreamMessageHandler handler, StreamPoolOptions options = {},
             platform::Logger log = {});
  ~StreamPool();
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // Queues `message` for `peer_id`. Fails only "stream pool closed" and
  // "message larger than 4194304 bytes"; a drop is not a failure.
  Result<void> Send(std::string_view peer_id, std::string message);
  // Queues `message` for every peer `finder` names, dialling those without a
  // stream; the finder runs on a dial worker.
  Result<void> Broadcast(PeerFinder finder, std::string message);
  // Takes a stream the peer opened (or one opened elsewhere): its messages go
  // to the handler and it carries sends to that peer. Fails "stream pool
  // closed" (the stream is then reset and its callback run).
  Result<void> AddStream(PoolStream stream);

  // Ends every stream and the dial workers; waits for the pool's threads
  // while `ctx` lasts. Idempotent.
  Result<void> Close(const Context& ctx);

  StreamPoolStats stats() const;
  // Peers with at least one live stream.
  size_t peers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ow::p2p
