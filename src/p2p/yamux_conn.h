// YamuxConn: a MuxedConn made of a YamuxSession over a ByteConn.
//
// Threads: a reader thread reads the connection and feeds the session (the
// payload of a Data frame is read straight into the stream's buffer); a
// writer thread sends the control frames the session queues (window updates,
// ACKs, RSTs, FINs, Ping answers), so the reader never blocks on a write; a
// timer thread sends the keep-alive Pings and ends writes that waited too
// long for credit, on the injected clock. Stream writes send their Data
// frames from the caller's thread, straight from the caller's buffer.
//
// Lock order: write_mu_ (one frame writer at a time) before mu_ (the
// session). Control frames are taken from the session only while write_mu_
// is held, so a stream's SYN always goes out before its first Data frame.
//
// A protocol violation by the peer is logged once (peer id and address), a
// GoAway with the protocol-error code is sent and the connection closed; no
// other connection is affected. Close sends a normal GoAway, fails every
// stream's pending and later reads and writes and joins the threads; it is
// idempotent and the destructor calls it.
//
// Thread-safe (MuxedConn's contract); streams follow Stream's contract.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "p2p/byte_conn.h"
#include "p2p/stream.h"
#include "p2p/yamux_session.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace ow::p2p {

// What a YamuxConn runs with besides its connection.
struct YamuxOptions {
  YamuxConfig config;
  platform::Clock* clock = nullptr;  // null: the system clock
  platform::Logger logger;           // protocol violations and keep-alive failures
};

class YamuxConn final : public MuxedConn, public std::enable_shared_from_this<YamuxConn> {
 public:
  using Options = YamuxOptions;

  // Starts a session over `conn` (the dialling side is the client).
  static std::shared_ptr<YamuxConn> Start(std::unique_ptr<ByteConn> conn, yamux::Role role,
                                          PeerInfo peer, Options options = {});
  ~YamuxConn() override;

  Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx) override;
  Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx) override;
  const PeerInfo& Peer() const override { return peer_; }
  bool IsClosed() const override;
  void OnClose(std::function<void()> fn) override;
  void Close() override;

  // Why the connection closed (empty while open): "session closed" after
  // Close, the protocol error, "keep-alive timeout", or the I/O error.
  std::optional<Error> CloseReason() const;
  // Streams currently open on the session (both directions).
  size_t OpenStreams() const;
  // The peer announced it goes away (no new streams).
  bool PeerWentAway() const;
  // Answers to our keep-alive Pings received so far.
  uint64_t PongsReceived() const;

  YamuxConn(std::unique_ptr<ByteConn> conn, yamux::Role role, PeerInfo peer, Options options);

 private:
  friend class YamuxStream;
  struct WriteWaiter {
    platform::Clock::SteadyTime deadline;
    bool fired = false;
    yamux::StreamState* stream = nullptr;
  };

  void ReadLoop();
  void WriteLoop();
  void TimerLoop();
  // Wakes whoever waits on what the last session call changed. REQUIRES: mu_ held.
  void AfterSession();
  // Sends the queued control frames, then (optionally) one Data frame.
  Result<void> SendFrames(uint32_t data_stream, std::span<const std::byte> payload);
  // Ends the connection once; `protocol` marks a violation by the peer.
  void Shutdown(Error why, bool protocol);

  // Stream operations (YamuxStream forwards here).
  Result<size_t> StreamRead(const std::shared_ptr<yamux::StreamState>& s, const Context& ctx,
                            std::span<std::byte> buf);
  Result<void> StreamWrite(const std::shared_ptr<yamux::StreamState>& s, const Context& ctx,
                           std::span<const std::byte> data);
  Result<void> StreamCloseWrite(const std::shared_ptr<yamux::StreamState>& s);
  void StreamReset(const std::shared_ptr<yamux::StreamState>& s);
  void StreamRelease(const std::shared_ptr<yamux::StreamState>& s);

  std::unique_ptr<ByteConn> conn_;
  const PeerInfo peer_;
  platform::Clock* clock_;
  platform::Logger logger_;
  const YamuxConfig config_;

  std::mutex write_mu_;
  std::vector<std::byte> wbuf_;  // GUARDED_BY(write_mu_)

  mutable std::mutex mu_;
  yamux::YamuxSession session_;                  // GUARDED_BY(mu_)
  std::condition_variable_any accept_cv_;        // a stream arrived, or the session closed
  std::condition_variable_any out_cv_;           // control frames queued, or the session closed
  bool shut_ = false;                            // GUARDED_BY(mu_)
  std::optional<Error> close_reason_;            // GUARDED_BY(mu_)
  std::vector<std::function<void()>> on_close_;  // GUARDED_BY(mu_)
  std::list<WriteWaiter> waiters_;               // GUARDED_BY(mu_)
  CancelFunc timer_wake_;                        // GUARDED_BY(mu_)
  platform::Clock::SteadyTime timer_target_{};   // GUARDED_BY(mu_)

  Context ctx_;  // cancelled by Shutdown; ends the timer's sleeps
  CancelFunc cancel_;
  std::once_flag join_once_;
  std::thread reader_, writer_, timer_;
};

}  // namespace ow::p2p
