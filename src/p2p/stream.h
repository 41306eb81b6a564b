// Stream and MuxedConn: what every transport (yamux over TLS, QUIC) offers to
// the layers above it (RPC, the stream pool, the connection pool).
//
// A MuxedConn is one authenticated connection to one peer; it opens and
// accepts Streams. A Stream is one bidirectional, ordered byte stream with
// half-close (CloseWrite: the peer reads end-of-stream) and abort (Reset: both
// directions fail at once on both sides).
//
// Thread contract: one reader and one writer may use a Stream at the same
// time; Reset and Close may be called from any thread, more than once. A
// MuxedConn is fully thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace ow::p2p {

// Who is at the other end, as proven by the secure channel and the credential
// handshake. Handlers find it in their Context under kPeerContextKey.
struct PeerInfo {
  std::string peer_id;            // text form of the remote peer key (objecttree/account_keys.h)
  std::string account;            // account text of the remote account key; empty if none proven
  uint32_t protocol_version = 0;  // the version both sides agreed on
  std::string remote_address;     // "host:port", for logs
};

// Context value key under which a PeerInfo (std::any holding PeerInfo) travels.
inline constexpr char kPeerContextKey[] = "p2p.peer";

// The PeerInfo attached to `ctx`, or nullptr.
const PeerInfo* PeerFromContext(const Context& ctx);
// `ctx` with `peer` attached.
Context WithPeer(const Context& ctx, PeerInfo peer);

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte (blocking, ends early with ctx's error); 0 means
  // the peer half-closed. Fails "stream reset" after a reset from either side.
  virtual Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) = 0;
  // Writes all of `data`, waiting for flow-control credit; fails on reset, on
  // ctx's end, or after the transport's write time limit.
  virtual Result<void> Write(const Context& ctx, std::span<const std::byte> data) = 0;
  // Half-close: no more writes from this side. Idempotent.
  virtual Result<void> CloseWrite() = 0;
  // Abort both directions. Idempotent.
  virtual void Reset() = 0;
  // CloseWrite then release; a stream closed without reading to the end is
  // reset. Idempotent; the destructor calls it.
  virtual void Close() = 0;
  virtual uint64_t Id() const = 0;
};

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;

  // Opens a stream to the peer; fails when the connection is closed, the
  // peer's stream limit is reached or ctx ends.
  virtual Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx) = 0;
  // Waits for the next stream the peer opened.
  virtual Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx) = 0;
  virtual const PeerInfo& Peer() const = 0;
  virtual bool IsClosed() const = 0;
  // Runs `fn` once when the connection closes (at once if it already has).
  virtual void OnClose(std::function<void()> fn) = 0;
  // Closes every stream and the connection; idempotent.
  virtual void Close() = 0;
};

}  // namespace ow::p2p
