// YamuxSession: the yamux protocol state of one connection, with no I/O.
//
// Bytes read from the connection go in through Receive (or, for the payload
// of a Data frame, straight into the stream's buffer through PayloadTarget and
// CommitPayload); control frames to send come out of TakeOutput; streams whose
// state changed come out of TakeTouched; streams the peer opened come out of
// PopAccepted. Local actions (Open, Read, TakeCredit, CloseWrite, Reset,
// Close, Ping, GoAway) change the state and queue the frames they need.
//
// Data frames are not queued here: the adapter takes credit with TakeCredit
// and writes the header (EncodeHeader) and the caller's bytes itself, so that
// payloads are never copied on the way out.
//
// The receive buffer of a stream holds at most the window this side granted,
// so the reader never waits for an application: a slow reader stalls only its
// own stream, through the window it no longer refreshes.
//
// Not thread-safe: the adapter (YamuxConn) holds its lock around every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "p2p/yamux_frame.h"

namespace ow::p2p {

// Settings of a yamux session.
struct YamuxConfig {
  // Initial window of every stream, in bytes, both directions: 256 KiB by the
  // public yamux protocol (both sides must agree; tests lower it on both).
  uint32_t initial_window = 256 * 1024;
  // A stream's receive window doubles, up to this, each time less than half
  // of it still waited to be read when a window update went out: fast readers
  // get fewer round trips, slow ones stay at what they had. Also the largest Data frame
  // accepted. Below initial_window counts as initial_window.
  uint32_t max_window = 1024 * 1024;
  // A Ping goes out this often; a peer that does not answer within
  // write_timeout is closed. Zero turns keep-alive off.
  std::chrono::milliseconds keepalive{std::chrono::seconds(30)};
  // Longest time a write may wait for the connection or for window credit,
  // and longest time a Ping may stay unanswered.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(15)};
  // Open streams per session, both directions together; the peer's SYN
  // beyond it is answered with RST.
  uint32_t max_streams = 1000;
  // Streams the peer opened that wait for AcceptStream; a SYN beyond it is
  // answered with RST.
  uint32_t accept_backlog = 256;
};

namespace yamux {

// Who opened the connection: the client's streams have odd ids, the server's even ids.
enum class Role { kClient, kServer };

// Errors of local actions (plain errors, fixed messages).
inline constexpr char kStreamReset[] = "stream reset";
inline constexpr char kStreamRefused[] = "stream refused by peer";
inline constexpr char kSessionClosed[] = "session closed";
inline constexpr char kWriteClosed[] = "stream closed for writing";
inline constexpr char kTooManyStreams[] = "too many open streams";
inline constexpr char kGoingAway[] = "peer is going away";
inline constexpr char kWriteTimeout[] = "write timeout";
inline constexpr char kKeepaliveTimeout[] = "keep-alive timeout";

// The state of one stream. Fields are read by the adapter under its lock;
// only YamuxSession changes them.
struct StreamState {
  uint32_t id = 0;
  bool local = false;       // opened by this side
  bool acked = false;       // the peer answered our SYN (always true for the peer's streams)
  bool local_fin = false;   // we sent FIN
  bool remote_fin = false;  // the peer sent FIN
  bool reset = false;       // reset by either side
  bool refused = false;     // reset by the peer before it acknowledged our SYN
  bool released = false;    // closed by the application
  bool session_closed = false;
  uint32_t send_window = 0;  // bytes we may still send
  uint32_t recv_window = 0;  // bytes the peer may still send
  uint32_t consumed = 0;     // read by the application since the last window update
  uint32_t window = 0;       // the receive window granted at most (grows up to max_window)

  // Received bytes not yet read: a ring that grows on demand (powers of two
  // up to the window) and is given back whenever it runs empty.
  std::unique_ptr<std::byte[]> buf;  // not value-initialised: only written bytes are read
  size_t cap = 0;                    // bytes in buf
  size_t head = 0;
  size_t size = 0;
  bool pinned = false;  // the reader is filling free space of buf (PayloadTarget)

  // Wakes the stream's reader and writer; used by the adapter only.
  std::condition_variable_any cv;

  size_t Buffered() const { return size; }
};

// What Read found.
struct ReadOutcome {
  size_t n = 0;      // bytes copied
  bool eof = false;  // the peer half-closed and everything was read
};

class YamuxSession {
 public:
  YamuxSession(Role role, const YamuxConfig& config);

  // --- bytes from the connection

  // Consumes `data`. A protocol violation returns an error with code
  // "yamux_protocol_error"; the session is then broken: a GoAway with the
  // protocol-error code is queued and every later Receive fails the same way.
  Result<void> Receive(std::span<const std::byte> data);
  // While the decoder is inside the payload of a Data frame for a live
  // stream: free space of that stream's buffer the next payload bytes may be
  // read into directly (at most the rest of the payload, at least `min`
  // bytes); empty otherwise. A non-empty target must be followed by
  // CommitPayload before any other call that feeds bytes.
  std::span<std::byte> PayloadTarget(size_t min = 1);
  // Accounts for `n` bytes written into the last PayloadTarget.
  void CommitPayload(size_t n);
  // How many bytes the next read of the connection should ask for at most:
  // only the next header after a large Data frame (its payload will likely
  // go straight to a stream, see PayloadTarget), `staging` otherwise.
  size_t NextReadSize(size_t staging) const;

  // --- what to send, what changed

  bool HasOutput() const { return !out_.empty(); }
  // Appends the queued control frames to `out` and clears the queue.
  void TakeOutput(std::vector<std::byte>& out);
  // Streams whose readable or writable state changed since the last call.
  std::vector<std::shared_ptr<StreamState>> TakeTouched();
  // The next stream the peer opened, or nullptr.
  std::shared_ptr<StreamState> PopAccepted();
  size_t AcceptQueueSize() const { return accepted_.size(); }

  // --- local actions

  // Opens a stream and queues its SYN. Fails with kSessionClosed,
  // kGoingAway or kTooManyStreams.
  Result<std::shared_ptr<StreamState>> Open();
  // Copies buffered bytes of `s` into `buf` (n == 0 and !eof: nothing yet)
  // and queues a window update once half of the window was read. Fails with
  // kStreamReset / kStreamRefused after a reset, kSessionClosed once the
  // session closed and nothing is buffered.
  Result<ReadOutcome> Read(StreamState& s, std::span<std::byte> buf);
  // Takes up to `want` bytes of send credit (0: wait for a window update).
  // Fails with kStreamReset, kStreamRefused, kWriteClosed or kSessionClosed.
  Result<uint32_t> TakeCredit(StreamState& s, uint32_t want);
  // Queues FIN; idempotent; a no-op after a reset.
  Result<void> CloseWrite(StreamState& s);
  // Queues RST (unless the stream already ended); idempotent.
  void Reset(StreamState& s);
  // The application is done with `s`: FIN if everything was read, RST
  // otherwise. Idempotent.
  void Release(StreamState& s);
  // Queues a Ping with `opaque`.
  void Ping(uint32_t opaque);
  // True once the peer answered the Ping with `opaque`.
  bool PongReceived(uint32_t opaque) const { return last_pong_ && *last_pong_ == opaque; }
  // Ping answers received so far.
  uint64_t pongs() const { return pongs_; }
  // Queues a GoAway (once); no new streams are accepted afterwards.
  void GoAway(yamux::GoAwayCode code);
  // Marks every stream failed and drops the accept queue; the connection is gone.
  void MarkClosed();

  bool closed() const { return closed_; }
  bool broken() const { return broken_.has_value(); }
  bool go_away_received() const { return go_away_received_; }
  std::optional<yamux::GoAwayCode> peer_go_away_code() const { return peer_go_away_code_; }
  size_t open_streams() const { return streams_.size(); }
  const YamuxConfig& config() const { return config_; }

 private:
  Result<void> Fail(Error e);
  Result<void> OnHeader(const FrameHeader& h);
  void FinishFrame();
  void Queue(FrameType type, uint16_t flags, uint32_t id, uint32_t length);
  void Touch(const std::shared_ptr<StreamState>& s);
  void Forget(StreamState& s);
  void AppendPayload(StreamState& s, std::span<const std::byte> data);
  // Makes room for `need` buffered bytes in s's ring.
  void Reserve(StreamState& s, size_t need);
  // Frees s's ring when it ran empty and nobody writes into it.
  void Trim(StreamState& s);

  Role role_;
  YamuxConfig config_;
  uint32_t next_id_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accepted_;
  std::vector<std::shared_ptr<StreamState>> touched_;
  std::vector<std::byte> out_;

  // Decoder: a partial header, then the payload of the current Data frame.
  std::array<std::byte, kHeaderSize> hdr_{};
  size_t hdr_len_ = 0;
  FrameHeader cur_;
  uint32_t payload_left_ = 0;
  bool last_was_bulk_ = false;                   // the last frame was a large Data frame
  std::shared_ptr<StreamState> payload_stream_;  // null: discard the payload

  std::optional<Error> broken_;
  bool closed_ = false;
  bool go_away_sent_ = false;
  bool go_away_received_ = false;
  std::optional<yamux::GoAwayCode> peer_go_away_code_;
  std::optional<uint32_t> last_pong_;
  // Rings that ran empty, kept (up to kSpareBytes) for the next stream that
  // needs one so that streaming does not allocate for every window; dropped
  // when no stream is left.
  struct Spare {
    std::unique_ptr<std::byte[]> buf;
    size_t cap = 0;
  };
  std::vector<Spare> spares_;
  size_t spare_bytes_ = 0;
  uint64_t pongs_ = 0;
};

}  // namespace yamux
}  // namespace ow::p2p
