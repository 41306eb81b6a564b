// QuicConn: one QUIC connection (ngtcp2 + GnuTLS) as a MuxedConn.
//
// The connection is driven by its transport's event loop (QuicConnHost): the
// loop hands it datagrams (OnPacket), fires its timers (OnTimer) and lets it
// write (Flush). Callers' threads open, accept, read and write under the same
// mutex and wake the loop when there is something to send. ngtcp2 is called
// only with that mutex held and never from inside its own callbacks; tearing
// the connection down happens on the loop thread only.
//
// Close is graceful: streams fail at once for their callers, but data already
// written still goes out for up to QuicConfig::close_timeout before the
// CONNECTION_CLOSE.
//
// Thread-safe (MuxedConn); members marked "loop" are for the loop thread with
// the mutex held.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/quic_config.h"
#include "p2p/quic_stream.h"
#include "p2p/quic_tls.h"
#include "p2p/stream.h"

namespace ow::p2p::internal {

// Error messages of the QUIC transport.
inline constexpr char kQuicConnClosed[] = "connection closed";
inline constexpr char kQuicPeerClosed[] = "connection closed by the peer";
inline constexpr char kQuicStreamReset[] = "stream reset";
inline constexpr char kQuicWriteClosed[] = "stream closed for writing";
inline constexpr char kQuicWriteTimeout[] = "write time limit exceeded";
inline constexpr char kQuicStreamLimit[] = "stream limit reached";
inline constexpr char kQuicHandshakeFailed[] = "quic handshake failed";
inline constexpr char kQuicIdleTimeout[] = "connection idle for too long";

// Application error codes on the wire.
inline constexpr uint64_t kQuicNoError = 0;
inline constexpr uint64_t kQuicStreamResetCode = 1;
inline constexpr uint64_t kQuicRefusedCode = 2;  // the credential handshake failed

// A UDP address.
struct QuicSockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string ToString() const;  // "host:port" ("[v6]:port")
};

// What a connection needs from its transport.
class QuicConnHost {
 public:
  virtual ~QuicConnHost() = default;
  virtual std::mutex& Mutex() = 0;
  // Makes the loop run a round soon; any thread.
  virtual void Wake() = 0;
  virtual bool OnLoopThread() const = 0;
  // Wakes the waiters on `cv` once the mutex is released (on the loop thread:
  // when the loop goes back to waiting, so that a woken thread does not at
  // once block on the mutex); `keep` keeps `cv` alive until then.
  virtual void NotifyLater(std::condition_variable_any* cv, std::shared_ptr<const void> keep) = 0;
  // When the loop wakes up next by itself (ngtcp2's clock).
  virtual uint64_t NextWake() const = 0;
  // Runs `fn` on the transport's callback thread, outside the mutex.
  virtual void Post(std::function<void()> fn) = 0;
  // Server connections: packets for `cid` go to `conn` (loop).
  virtual void AddCid(QuicConn* conn, const ngtcp2_cid& cid) = 0;
  virtual void RemoveCid(QuicConn* conn, const ngtcp2_cid& cid) = 0;
};

class QuicConn final : public MuxedConn, public std::enable_shared_from_this<QuicConn> {
 public:
  struct Params {
    QuicTls::Side side = QuicTls::Side::kClient;
    int fd = -1;           // the UDP socket packets go out on
    bool owns_fd = false;  // a dialled connection's own socket
    QuicSockAddr local;
    QuicSockAddr remote;
    QuicConfig config;
    objecttree::PrivKey peer_key;
    std::string expected_peer_id;            // dialler only
    bool present_certificate = true;         // false only in tests
    const ngtcp2_pkt_hd* initial = nullptr;  // listener: the client's first packet
  };

  // REQUIRES: the host's mutex is held.
  static Result<std::shared_ptr<QuicConn>> New(std::shared_ptr<QuicConnHost> host, Params params);
  ~QuicConn() override;

  // MuxedConn.
  Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx) override;
  Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx) override;
  const PeerInfo& Peer() const override { return peer_; }
  bool IsClosed() const override;
  void OnClose(std::function<void()> fn) override;
  void Close() override;

  // Starts the graceful close without waiting for it; any thread.
  void StartClose();
  // Closes gracefully (what is written still goes out, within the close time
  // limit) and ends with `reason` and kQuicRefusedCode; any thread.
  void Refuse(Error reason);
  // Closes at once with `reason`, telling the peer `app_code`; any thread.
  void Abort(Error reason, uint64_t app_code);
  // The dialler's first bidirectional stream (id 0), where the credential
  // exchange runs, whatever other streams arrived before it.
  Result<std::unique_ptr<QuicStream>> AcceptFirstStream(const Context& ctx);
  // Waits until TLS finished (the peer's certificate passed) or failed.
  Result<void> WaitHandshake(const Context& ctx);
  // The peer id the TLS certificate proved; valid after WaitHandshake.
  std::string TlsPeerId() const;
  // Before the connection is handed out.
  void SetPeer(PeerInfo peer) { peer_ = std::move(peer); }
  const QuicSockAddr& remote() const { return remote_; }

  // Loop side. REQUIRES: the host's mutex is held, on the loop thread.
  void OnPacket(const uint8_t* data, size_t len, const QuicSockAddr& from, uint64_t now);
  void OnTimer(uint64_t now);
  void Flush(uint64_t now);
  uint64_t Expiry() const;  // the next moment OnTimer is due
  bool dirty() const { return dirty_; }
  bool finished() const { return finished_; }
  int fd() const { return fd_; }
  bool owns_fd() const { return owns_fd_; }
  bool server() const { return side_ == QuicTls::Side::kServer; }
  // True once, when a listener's TLS handshake has finished.
  bool TakeAccepted();
  // Closes now without telling the peer (the transport is going away).
  void Drop(Error reason);

  // For QuicStream. REQUIRES: the host's mutex is held.
  std::mutex& mu() { return host_->Mutex(); }
  // Why streams fail once the connection is closing; nullopt while it is open.
  std::optional<Error> StreamFailure() const;
  void Consumed(QuicStreamState& s, size_t n);
  void ShutdownStream(QuicStreamState& s);
  void MarkDirty() { dirty_ = true; }
  // Sends what this caller queued right away, on its own thread, instead of
  // waiting for the loop; notes whether the loop must wake up to see new
  // timers. REQUIRES: the mutex is held.
  void Kick();
  // Wakes the loop if Kick said so; call after releasing the mutex.
  void WakeIfOwed();
  std::chrono::milliseconds write_timeout() const { return config_.write_timeout; }

  static uint64_t Now();
  // Loop, closing_: when the drain ends, by close_timeout or a silent peer.
  uint64_t CloseBy() const;

 private:
  explicit QuicConn(std::shared_ptr<QuicConnHost> host, const Params& p);
  Result<void> Init(const Params& p);

  // ngtcp2 callbacks.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  static int OnHandshakeCompleted(ngtcp2_conn*, void* user);
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t len, void* user, void* stream_user);
  static int OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                     void* stream_user);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t app_code, void* user,
                           void* stream_user);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t app_code,
                           void* user, void* stream_user);
  static int OnStopSending(ngtcp2_conn*, int64_t id, uint64_t app_code, void* user,
                           void* stream_user);
  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

  Result<std::unique_ptr<Stream>> Accept(const Context& ctx, std::optional<int64_t> id);
  void PeerAborted(QuicStreamState* s);
  void NotifyStream(int64_t id);
  bool Drained() const;
  bool Holding(uint64_t now) const { return reply_hold_until_ != 0 && now < reply_hold_until_; }
  // Sends CONNECTION_CLOSE (unless `ccerr` is null) and tears down.
  void CloseNow(const ngtcp2_connection_close_error* ccerr, Error reason);
  void CloseWithLibError(int rv);
  void Teardown(Error reason);
  // Sends `len` bytes of packets of `segment` bytes each (the last may be
  // shorter) in one UDP GSO send where the kernel can; 0: one packet.
  void Send(const uint8_t* data, size_t len, size_t segment = 0);
  void FailStreams();

  std::shared_ptr<QuicConnHost> host_;
  const QuicTls::Side side_;
  const QuicConfig config_;
  int fd_;
  bool owns_fd_;
  bool gso_ = true;  // UDP_SEGMENT works here (until a send says otherwise)
  QuicSockAddr local_;
  QuicSockAddr remote_;
  PeerInfo peer_;

  QuicTlsPeer tls_peer_;
  QuicTlsHandle tls_handle_{};
  std::unique_ptr<QuicTls> tls_;
  ngtcp2_conn* conn_ = nullptr;
  std::vector<ngtcp2_cid> cids_;  // registered with the host (listener side)

  std::map<int64_t, std::shared_ptr<QuicStreamState>> streams_;
  std::deque<std::shared_ptr<QuicStreamState>> accept_queue_;
  std::vector<int64_t> pending_shutdowns_;
  int64_t next_round_start_ = 0;
  // A lone packet woke a waiting reader: until then (0: none) acknowledgement-
  // only packets wait, so that the reader's answer carries the ACK.
  uint64_t reply_hold_until_ = 0;
  bool woke_reader_ = false;            // set by OnRecvStreamData for the current packet
  uint64_t closed_remote_streams_ = 0;  // stream credit not yet given back
  bool hold_spent_ = false;             // a hold ended by a second packet; until a read

  bool dirty_ = true;
  std::atomic<bool> wake_owed_{false};
  bool tls_done_ = false;
  bool accepted_ = false;  // TakeAccepted reported it
  bool closing_ = false;   // Close called: drain, then CONNECTION_CLOSE
  uint64_t close_deadline_ = 0;
  uint64_t close_started_ = 0;                       // when closing_ was set
  uint64_t last_heard_ = 0;                          // when the peer's last packet arrived
  uint64_t close_code_ = kQuicNoError;               // sent in the final CONNECTION_CLOSE
  std::optional<Error> close_reason_;                // what callers see afterwards
  std::optional<std::pair<Error, uint64_t>> abort_;  // Abort called
  bool finished_ = false;                            // torn down
  std::optional<Error> error_;                       // why it finished
  std::vector<std::function<void()>> on_close_;
  std::condition_variable_any state_cv_;  // handshake, accept queue, finish
};

}  // namespace ow::p2p::internal
