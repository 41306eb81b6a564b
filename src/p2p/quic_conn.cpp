/*
 * Runs one QUIC connection over a UDP socket, with ngtcp2 for the protocol and GnuTLS for the
 * handshake. Received datagrams enter through OnPacket, where ngtcp2 calls back to fill stream
 * buffers and wake readers; queued stream bytes leave through Flush, which packs them into batches
 * for Send. The streams, the close state and the ngtcp2 object are shared by the event loop and
 * caller threads under the host's mutex. A caller changes state, marks the connection dirty and
 * calls Kick with the mutex held, then WakeIfOwed after releasing it. Close, abort, errors and
 * timeouts all meet in Teardown, which takes effect once.
 */
#include "p2p/quic_conn.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ow::p2p::internal {
namespace {

constexpr size_t kCidLen = 18;
constexpr uint64_t kStreamWindow = 256 * 1024;
constexpr uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kConnWindow = 4 * 1024 * 1024;
constexpr uint64_t kMaxConnWindow = 16 * 1024 * 1024;
// Bounds how long one busy connection keeps the mutex; a Flush that reaches it leaves dirty_ set,
// so that another round follows.
constexpr int kMaxPacketsPerFlush = 64;
constexpr size_t kBatchBytes = 64 * 1024 - 512;  // what one GSO send may carry
constexpr size_t kMaxVecs = 16;
// How long the ACK of a lone packet that woke a reader waits for the reader's
// answer to carry it; far below the max_ack_delay we advertise (25 ms), which
// the peer's loss timers allow for.
constexpr uint64_t kReplyHold = 1000000;  // 1 ms

uint64_t Nanos(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1000000; }

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

void RandomCid(ngtcp2_cid* cid) {
  uint8_t buf[kCidLen];
  gnutls_rnd(GNUTLS_RND_RANDOM, buf, sizeof buf);
  ngtcp2_cid_init(cid, buf, sizeof buf);
}

// The path points into the two arguments instead of copying them, so they must outlive its use;
// callers pass local copies of the members.
ngtcp2_path PathOf(QuicSockAddr& local, QuicSockAddr& remote) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local.addr);
  path.local.addrlen = local.len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote.addr);
  path.remote.addrlen = remote.len;
  return path;
}

QuicStreamState* StateOf(void* stream_user) { return static_cast<QuicStreamState*>(stream_user); }
QuicConn* ConnOf(void* user) { return static_cast<QuicConn*>(user); }

// What the peer's CONNECTION_CLOSE says, for logs and callers. The peer's
// reason phrase is its own text: printable ASCII only, bounded.
Error PeerCloseError(const ngtcp2_connection_close_error& cc) {
  std::string detail;
  // QUIC puts TLS alerts in the transport codes 0x100 to 0x1ff, with the alert in the low byte:
  // 0x128 masks to 0x100, and its low byte 0x28 is alert 40.
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
      (cc.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    auto alert = static_cast<gnutls_alert_description_t>(cc.error_code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    detail = std::string("tls alert: ") + (name ? name : std::to_string(alert).c_str());
  }
  std::string reason;
  for (size_t i = 0; i < cc.reasonlen && reason.size() < 120; ++i) {
    char c = static_cast<char>(cc.reason[i]);
    reason += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (!reason.empty()) detail += (detail.empty() ? "" : ", ") + reason;
  if (detail.empty()) return Error::Plain(kQuicPeerClosed);
  return Error::Plain(kQuicPeerClosed, Error::Plain(detail));
}

}  // namespace

std::string QuicSockAddr::ToString() const {
  // For an address family other than IPv4 and IPv6 both defaults stay, and the result is "[?]:0".
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// ngtcp2 measures with these timestamps, so they must not go backwards: a monotonic clock, in
// nanoseconds. Every time field of the connection uses the same scale.
uint64_t QuicConn::Now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

QuicConn::QuicConn(std::shared_ptr<QuicConnHost> host, const Params& p)
    : host_(std::move(host)),
      side_(p.side),
      config_(p.config),
      fd_(p.fd),
      owns_fd_(p.owns_fd),
      local_(p.local),
      remote_(p.remote) {
  tls_peer_.expected_peer_id = p.expected_peer_id;
  // The crypto helpers get from the TLS session to the ngtcp2 object through this reference.
  // GetConn reads conn_ at each call, because Init creates it only after the TLS session.
  tls_handle_.ref.get_conn = &QuicConn::GetConn;
  tls_handle_.ref.user_data = this;
  tls_handle_.peer = &tls_peer_;
}

Result<std::shared_ptr<QuicConn>> QuicConn::New(std::shared_ptr<QuicConnHost> host, Params params) {
  // std::make_shared cannot reach the private constructor. The object must be owned by a
  // shared_ptr because streams and notifications use shared_from_this.
  std::shared_ptr<QuicConn> conn(new QuicConn(std::move(host), params));
  Result<void> r = conn->Init(params);
  if (!r.ok()) {
    // The socket stays with the caller when the connection never started.
    conn->owns_fd_ = false;
    conn->fd_ = -1;
    return std::move(r).error();
  }
  return conn;
}

// The TLS session comes first because the ngtcp2 object is bound to it, and connection ids are
// registered last, so that a failure on the way leaves no entry in the host pointing to a dead
// connection.
Result<void> QuicConn::Init(const Params& p) {
  const bool client = side_ == QuicTls::Side::kClient;
  OW_ASSIGN_OR_RETURN(tls_, QuicTls::New(side_, p.peer_key, &tls_handle_, p.present_certificate));

  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.rand = Rand;
  cb.get_new_connection_id = OnNewCid;
  cb.remove_connection_id = OnRemoveCid;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.stream_open = OnStreamOpen;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStopSending;

  const uint64_t now = Now();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  // Zero keeps ngtcp2's default. The upper bound is the largest UDP payload: 65535 less the 8-byte
  // UDP header.
  if (config_.initial_packet_size != 0) {
    if (config_.initial_packet_size < NGTCP2_MAX_UDP_PAYLOAD_SIZE ||
        config_.initial_packet_size > 65527) {
      return Error::Plain("initial packet size out of range");
    }
    settings.max_tx_udp_payload_size = config_.initial_packet_size;
  }
  // Receive windows start at 4 MiB for the connection and 256 KiB for a stream; ngtcp2 may grow
  // them up to these caps of 16 MiB and 6 MiB.
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  settings.handshake_timeout = Nanos(config_.dial_timeout);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnWindow;
  // OnStreamClose works out the same limit to size its credit batches, so the two choices must
  // stay alike.
  params.initial_max_streams_bidi =
      config_.max_streams != 0 ? config_.max_streams : kQuicDefaultMaxStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = Nanos(config_.idle_timeout);

  QuicSockAddr local = local_, remote = remote_;
  ngtcp2_path path = PathOf(local, remote);
  ngtcp2_cid scid;
  RandomCid(&scid);
  int rv;
  if (client) {
    ngtcp2_cid dcid;
    RandomCid(&dcid);
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  } else {
    // The client compares this with the destination id it first sent, and fails the handshake if
    // they differ. The listener side therefore needs p.initial to be set.
    params.original_dcid = p.initial->dcid;
    gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token,
               sizeof params.stateless_reset_token);
    params.stateless_reset_token_present = 1;
    // The source id of the client's packet becomes the destination id of ours.
    rv = ngtcp2_conn_server_new(&conn_, &p.initial->scid, &scid, &path, p.initial->version, &cb,
                                &settings, &params, nullptr, this);
  }
  if (rv != 0)
    return Error::Plain("cannot create the quic connection", Error::Plain(ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->session());
  if (config_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, Nanos(config_.keep_alive));
  }
  if (!client) {
    // The client addresses its first packets to an id it made up itself and moves to ours once it
    // has seen it, so both must lead to this connection.
    host_->AddCid(this, p.initial->dcid);
    host_->AddCid(this, scid);
    cids_.push_back(p.initial->dcid);
    cids_.push_back(scid);
  }
  return Ok();
}

QuicConn::~QuicConn() {
  // Set here only if Teardown never ran, for instance when Init failed after creating it.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

ngtcp2_conn* QuicConn::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConn*>(ref->user_data)->conn_;
}

// ---- MuxedConn ----

Result<std::unique_ptr<Stream>> QuicConn::OpenStream(const Context& ctx) {
  std::unique_lock lock(mu());
  OW_RETURN_IF_ERROR(ctx.Err());
  if (std::optional<Error> f = StreamFailure()) return *f;
  if (!tls_done_) return Error::Plain(kQuicConnClosed);
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // Fails at once; the caller is not made to wait until the peer allows more streams.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Error::Plain(kQuicStreamLimit);
  if (rv != 0) return Error::Plain("cannot open a stream", Error::Plain(ngtcp2_strerror(rv)));
  auto state = std::make_shared<QuicStreamState>(id);
  // ngtcp2 keeps this raw pointer and passes it to the stream callbacks. The entry in streams_
  // keeps the state alive until OnStreamClose or Teardown removes it.
  ngtcp2_conn_set_stream_user_data(conn_, id, state.get());
  streams_[id] = state;
  return std::unique_ptr<Stream>(new QuicStream(shared_from_this(), std::move(state)));
}

Result<std::unique_ptr<Stream>> QuicConn::AcceptStream(const Context& ctx) {
  return Accept(ctx, std::nullopt);
}

Result<std::unique_ptr<QuicStream>> QuicConn::AcceptFirstStream(const Context& ctx) {
  OW_ASSIGN_OR_RETURN(std::unique_ptr<Stream> s, Accept(ctx, 0));
  // The downcast holds because Accept creates nothing but QuicStream objects.
  return std::unique_ptr<QuicStream>(static_cast<QuicStream*>(s.release()));
}

// Without an id this takes the oldest waiting stream; with one it takes only that stream and
// leaves the others queued in order. Once the connection is closing the failure wins, even over a
// stream already in the queue.
Result<std::unique_ptr<Stream>> QuicConn::Accept(const Context& ctx, std::optional<int64_t> id) {
  std::unique_lock lock(mu());
  auto find = [&] {
    return std::find_if(accept_queue_.begin(), accept_queue_.end(),
                        [&](const auto& s) { return !id || s->id == *id; });
  };
  ctx.Wait(state_cv_, lock,
           [&] { return find() != accept_queue_.end() || StreamFailure().has_value(); });
  if (std::optional<Error> f = StreamFailure()) return *f;
  // Searched again because the wait releases the mutex, and other acceptors may change the queue
  // meanwhile.
  auto it = find();
  if (it == accept_queue_.end()) {
    // Neither a stream nor a failure ended the wait, so the context did. If it does not report an
    // error of its own yet, the caller gets the deadline error.
    return ctx.Err().ok() ? Error::Plain(kDeadlineExceeded) : ctx.Err().error();
  }
  std::shared_ptr<QuicStreamState> state = std::move(*it);
  accept_queue_.erase(it);
  return std::unique_ptr<Stream>(new QuicStream(shared_from_this(), std::move(state)));
}

bool QuicConn::IsClosed() const {
  std::lock_guard lock(host_->Mutex());
  // Becomes true as soon as a close or abort begins, which can be well before the OnClose
  // callbacks run.
  return finished_ || closing_ || abort_.has_value();
}

// The check and the registration share one lock, so a callback cannot slip between them and a
// concurrent Teardown. After the end, fn runs directly on the calling thread, with the mutex
// released so that it may call back into the connection.
void QuicConn::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu());
    if (!finished_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// Only records the close and fails the streams for their callers. Flush sends the CONNECTION_CLOSE
// once Drained holds, or OnTimer does at CloseBy, whichever comes first. If the connection is
// already ending, this changes nothing.
void QuicConn::StartClose() {
  {
    std::lock_guard lock(mu());
    if (!finished_ && !closing_ && !abort_) {
      closing_ = true;
      close_started_ = Now();
      close_deadline_ = close_started_ + Nanos(config_.close_timeout);
      FailStreams();
      MarkDirty();
      Kick();
    }
  }
  WakeIfOwed();
}

void QuicConn::Close() {
  StartClose();
  std::unique_lock lock(mu());
  // Waiting here would block the very thread that reads the acknowledgements and fires the timers
  // the close depends on.
  if (host_->OnLoopThread()) return;
  // The loop closes it within the close time limit; a little more for the
  // last round.
  auto until = std::chrono::steady_clock::now() + config_.close_timeout + std::chrono::seconds(1);
  state_cv_.wait_until(lock, until, [&] { return finished_; });
}

void QuicConn::Refuse(Error reason) {
  {
    std::lock_guard lock(mu());
    if (finished_ || closing_ || abort_) return;
    closing_ = true;
    // Set before FailStreams so that woken callers already see this reason in StreamFailure. A
    // close that began earlier keeps its own code and reason.
    close_code_ = kQuicRefusedCode;
    close_reason_ = std::move(reason);
    close_started_ = Now();
    close_deadline_ = close_started_ + Nanos(config_.close_timeout);
    FailStreams();
    MarkDirty();
    Kick();
  }
  WakeIfOwed();
}

void QuicConn::Abort(Error reason, uint64_t app_code) {
  {
    std::lock_guard lock(mu());
    // A graceful close in progress does not stop an abort: the next Flush sends the abort's code
    // without draining. The first of several aborts wins.
    if (finished_ || abort_) return;
    abort_.emplace(std::move(reason), app_code);
    FailStreams();
    MarkDirty();
    Kick();
  }
  WakeIfOwed();
}

Result<void> QuicConn::WaitHandshake(const Context& ctx) {
  std::unique_lock lock(mu());
  ctx.Wait(state_cv_, lock, [&] { return tls_done_ || finished_; });
  // Tested before tls_done_, so a connection that completed TLS and then ended is reported as
  // failed.
  if (finished_) return error_ ? *error_ : Error::Plain(kQuicConnClosed);
  if (!tls_done_) return ctx.Err().ok() ? Error::Plain(kDeadlineExceeded) : ctx.Err().error();
  return Ok();
}

std::string QuicConn::TlsPeerId() const {
  std::lock_guard lock(host_->Mutex());
  return tls_peer_.peer_id;
}

// The final error comes before a pending abort, and an abort before a graceful close, so callers
// see the strongest reason known at that moment.
std::optional<Error> QuicConn::StreamFailure() const {
  if (finished_) return error_ ? *error_ : Error::Plain(kQuicConnClosed);
  if (abort_) return abort_->first;
  if (closing_) return close_reason_ ? *close_reason_ : Error::Plain(kQuicConnClosed);
  return std::nullopt;
}

void QuicConn::Kick() {
  if (host_->OnLoopThread()) return;  // the loop flushes dirty connections itself
  if (dirty_ && !finished_) Flush(Now());
  // The loop must run again if the connection ended, if Flush stopped at its packet limit, or if a
  // timer now falls due before the loop would wake. With a loop asleep for 50 ms more and a timer
  // due in 30 ms, the loop is woken to sleep anew.
  if (finished_ || dirty_ || Expiry() < host_->NextWake()) wake_owed_ = true;
}

void QuicConn::WakeIfOwed() {
  // Runs without the mutex, hence the atomic: when several threads arrive together, the exchange
  // lets one of them wake the loop.
  if (wake_owed_.exchange(false)) host_->Wake();
}

void QuicConn::Consumed(QuicStreamState& s, size_t n) {
  if (conn_ == nullptr || finished_ || n == 0) return;
  hold_spent_ = false;
  // Stream credit is pointless once ngtcp2 has closed the stream, but the bytes still count
  // against the connection's window and must be given back there. The updates go out with the next
  // Flush.
  if (!s.lib_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  MarkDirty();
}

void QuicConn::ShutdownStream(QuicStreamState& s) {
  if (conn_ == nullptr || finished_ || s.lib_closed) return;
  ngtcp2_conn_shutdown_stream(conn_, s.id, kQuicStreamResetCode);
  // ngtcp2 drops unacknowledged data on shutdown, so the buffers may go.
  s.chunks.clear();
  // With the chunks gone, the offsets must all stand at the end of what was written, or Flush
  // would look for bytes from a buffer that no longer exists.
  s.chunks_base = s.acked = s.sent = s.written;
  MarkDirty();
}

void QuicConn::FailStreams() {
  // Waiters wake and find the reason in StreamFailure, so the state must be set before this call.
  // A stream that ngtcp2 closed has left streams_ but may still sit in the accept queue, so both
  // are walked.
  for (auto& [id, s] : streams_) s->cv.notify_all();
  for (auto& s : accept_queue_) s->cv.notify_all();
  state_cv_.notify_all();
}

// ---- ngtcp2 callbacks (loop thread, mutex held) ----

int QuicConn::OnHandshakeCompleted(ngtcp2_conn*, void* user) {
  QuicConn* c = ConnOf(user);
  // The failure comes back from ngtcp2_conn_read_pkt in OnPacket, and CloseWithLibError then ends
  // the connection with tls_done_ still false.
  if (c->tls_peer_.peer_id.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;  // no verified certificate
  c->tls_done_ = true;
  c->state_cv_.notify_all();
  return 0;
}

int QuicConn::OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* user) {
  QuicConn* c = ConnOf(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // we allow none; ngtcp2 refuses them
  auto state = std::make_shared<QuicStreamState>(id);
  ngtcp2_conn_set_stream_user_data(conn, id, state.get());
  c->streams_[id] = state;
  c->accept_queue_.push_back(std::move(state));
  // The condition variable belongs to the connection, so the connection itself is what must be
  // kept alive until the notification.
  c->host_->NotifyLater(&c->state_cv_, c->shared_from_this());
  return 0;
}

int QuicConn::OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                               const uint8_t* data, size_t len, void* user, void* stream_user) {
  QuicStreamState* s = StateOf(stream_user);
  if (s == nullptr) return 0;
  if (s->released || s->reset) {
    // Nobody will read it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  } else {
    // No credit is returned here; Consumed does that when the reader takes the bytes. A slow
    // reader thus stops the peer at the window, which bounds this buffer.
    s->recv.insert(s->recv.end(), data, data + len);
    // Only real bytes count, as a reader woken by them may answer and carry the ACK; a bare FIN
    // starts no hold.
    if (s->readers > 0 && len > 0) ConnOf(user)->woke_reader_ = true;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  ConnOf(user)->NotifyStream(id);
  return 0;
}

int QuicConn::OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                      void* stream_user) {
  QuicStreamState* s = StateOf(stream_user);
  if (s == nullptr) return 0;
  uint64_t before = s->Unacked();
  // ngtcp2 reports acknowledged data in order and without gaps, so the end of the range is the new
  // edge: offset 1000 and length 500 acknowledge everything below 1500. Writers are woken only if
  // that frees something.
  s->Acknowledge(offset + len);
  if (s->Unacked() != before) ConnOf(user)->NotifyStream(id);
  return 0;
}

int QuicConn::OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user,
                            void* stream_user) {
  QuicConn* c = ConnOf(user);
  if (QuicStreamState* s = StateOf(stream_user)) {
    // A QuicStream may outlive the entry in streams_; this flag keeps it from using the id with
    // ngtcp2 again.
    s->lib_closed = true;
    s->cv.notify_all();
  }
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    // ngtcp2 sends MAX_STREAMS for every grant, a packet (and its ACK) per
    // stream: credit goes back in batches of an eighth of the limit, so a
    // peer below 7/8 of it never waits.
    const uint64_t limit =
        c->config_.max_streams != 0 ? c->config_.max_streams : kQuicDefaultMaxStreams;
    // With a limit of 256, every 32nd closed stream sends one grant for 32. Below a limit of 8 the
    // division gives 0, and the minimum of 1 returns credit for each stream.
    if (++c->closed_remote_streams_ >= std::max<uint64_t>(1, limit / 8)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, c->closed_remote_streams_);
      c->closed_remote_streams_ = 0;
    }
  }
  c->streams_.erase(id);
  return 0;
}

void QuicConn::NotifyStream(int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) host_->NotifyLater(&it->second->cv, it->second);
}

// Runs inside ngtcp2 callbacks, where calling back into ngtcp2 is not allowed, so the shutdown is
// queued for the next Flush. A reset and a stop request both end the stream in both directions,
// and only the first one has an effect.
void QuicConn::PeerAborted(QuicStreamState* s) {
  if (s == nullptr || s->reset) return;
  s->reset = true;
  s->recv.clear();
  pending_shutdowns_.push_back(s->id);
  s->cv.notify_all();
}

int QuicConn::OnStreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void* user,
                            void* stream_user) {
  ConnOf(user)->PeerAborted(StateOf(stream_user));
  return 0;
}

int QuicConn::OnStopSending(ngtcp2_conn*, int64_t, uint64_t, void* user, void* stream_user) {
  ConnOf(user)->PeerAborted(StateOf(stream_user));
  return 0;
}

int QuicConn::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  QuicConn* c = ConnOf(user);
  uint8_t buf[NGTCP2_MAX_CIDLEN];
  gnutls_rnd(GNUTLS_RND_RANDOM, buf, cidlen);
  ngtcp2_cid_init(cid, buf, cidlen);
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // Listener connections are found by connection id, so each new id must be known to the host
  // before the peer uses it. The dialling side registers none.
  if (c->side_ == QuicTls::Side::kServer) {
    c->host_->AddCid(c, *cid);
    c->cids_.push_back(*cid);
  }
  return 0;
}

int QuicConn::OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  QuicConn* c = ConnOf(user);
  if (c->side_ == QuicTls::Side::kServer) {
    c->host_->RemoveCid(c, *cid);
    std::erase_if(c->cids_, [&](const ngtcp2_cid& x) { return ngtcp2_cid_eq(&x, cid); });
  }
  return 0;
}

// ---- loop side ----

bool QuicConn::TakeAccepted() {
  if (!tls_done_ || accepted_ || finished_) return false;
  accepted_ = true;
  return true;
}

void QuicConn::OnPacket(const uint8_t* data, size_t len, const QuicSockAddr& from, uint64_t now) {
  if (finished_) return;
  QuicSockAddr local = local_, remote = from;
  ngtcp2_path path = PathOf(local, remote);
  // Cleared before the read because OnRecvStreamData sets it from within ngtcp2_conn_read_pkt.
  woke_reader_ = false;
  last_heard_ = now;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, data, len, now);
  dirty_ = true;
  // Only a lone packet is held for: with a second one ngtcp2 acknowledges at
  // once, and so does this side until the reader has read.
  if (reply_hold_until_ != 0) {
    // Say a packet at 0 ms wakes a reader and starts a hold until 1 ms. A second at 0.2 ms ends
    // the hold, and one at 0.3 ms starts no new one: hold_spent_ blocks that until Consumed sees
    // the reader take data.
    reply_hold_until_ = 0;
    hold_spent_ = true;
  } else if (woke_reader_ && !hold_spent_) {
    reply_hold_until_ = now + kReplyHold;
  }
  woke_reader_ = false;
  if (rv == 0) return;
  // The peer has closed the connection, so nothing is sent back; its close code and phrase become
  // the error.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    Teardown(PeerCloseError(cc));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    Teardown(Error::Plain(kQuicConnClosed));
    return;
  }
  CloseWithLibError(rv);
}

void QuicConn::CloseWithLibError(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  Error reason = Error::Plain(kQuicConnClosed, Error::Plain(ngtcp2_strerror(rv)));
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    if (!tls_done_) {
      // During the handshake a refusal recorded for the peer tells callers more than ngtcp2's
      // general error text, so it is preferred.
      reason = tls_peer_.refusal
                   ? *tls_peer_.refusal
                   : Error::Plain(kQuicHandshakeFailed, Error::Plain(ngtcp2_strerror(rv)));
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  CloseNow(&ccerr, std::move(reason));
}

void QuicConn::OnTimer(uint64_t now) {
  if (finished_) return;
  dirty_ = true;
  // An expired hold is dropped here; with dirty_ set, the following Flush then sends the delayed
  // ACK.
  if (!Holding(now)) reply_hold_until_ = 0;
  // The drain has run out of time: the close goes out even though some data may be unacknowledged.
  if (closing_ && now >= CloseBy()) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, close_code_, nullptr, 0);
    CloseNow(&ccerr, close_reason_ ? *close_reason_ : Error::Plain(kQuicConnClosed));
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  // Idle and handshake timeouts end without a CONNECTION_CLOSE, while other errors tell the peer.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Teardown(Error::Plain(kQuicIdleTimeout));
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Teardown(Error::Plain(kQuicHandshakeFailed, Error::Plain(ngtcp2_strerror(rv))));
  } else {
    CloseWithLibError(rv);
  }
}

uint64_t QuicConn::Expiry() const {
  // The largest value means that no timer is due.
  if (finished_ || conn_ == nullptr) return UINT64_MAX;
  uint64_t e = ngtcp2_conn_get_expiry(conn_);
  // Replaces ngtcp2's time even if that is earlier, since Flush writes nothing during a hold
  // without stream data. The delay is at most 1 ms.
  if (reply_hold_until_ != 0) e = reply_hold_until_;  // the held writes go out then
  if (closing_) e = std::min(e, CloseBy());
  return e;
}

uint64_t QuicConn::CloseBy() const {
  // A peer we heard nothing from for three probe timeouts since the
  // close began (or since its last packet) is taken as gone, as the closing
  // period of RFC 9000 (10.2) does: data it never acknowledges is not
  // waited for until close_timeout.
  const uint64_t heard = std::max(last_heard_, close_started_);
  // With a probe timeout of 100 ms and a close limit of 5 s, a silent peer is given up 300 ms
  // after the close began. A packet at 200 ms moves that to 500 ms, but never past
  // close_deadline_.
  return std::min(close_deadline_, heard + 3 * ngtcp2_conn_get_pto(conn_));
}

// Waits for acknowledgement, not just for sending: after the CONNECTION_CLOSE lost data can no
// longer be repeated. Streams that were reset or that ngtcp2 has closed do not delay the close.
bool QuicConn::Drained() const {
  for (const auto& [id, s] : streams_) {
    if (!s->reset && !s->lib_closed && s->Unacked() > 0) return false;
  }
  return true;
}

// Sends stream data together with what ngtcp2 itself owes, such as ACKs and window updates. An
// abort goes before everything and drops unsent data.
void QuicConn::Flush(uint64_t now) {
  dirty_ = false;
  if (finished_) return;
  if (abort_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, abort_->second, nullptr, 0);
    Error reason = abort_->first;
    CloseNow(&ccerr, std::move(reason));
    return;
  }
  for (int64_t id : pending_shutdowns_) {
    auto it = streams_.find(id);
    if (it != streams_.end()) ShutdownStream(*it->second);
  }
  pending_shutdowns_.clear();
  // ShutdownStream set the flag again, but this same call sends the resulting frames.
  dirty_ = false;

  std::vector<QuicStreamState*> pending;
  for (auto& [id, s] : streams_) {
    // A block lasts for one Flush only, as the peer may have granted credit since.
    s->blocked = false;
    if (s->HasUnsent()) pending.push_back(s.get());
  }
  // Start each round after the stream the previous round started with, so
  // that streams share the connection.
  std::stable_partition(pending.begin(), pending.end(),
                        [&](QuicStreamState* s) { return s->id > next_round_start_; });
  // With streams 0, 4 and 8 waiting and a last start of 4, the order is 8, 0, 4 and the new start
  // is 8. Next time none is above 8, so the order is 0, 4, 8.
  if (!pending.empty()) next_round_start_ = pending.front()->id;
  if (!Holding(now)) reply_hold_until_ = 0;
  // A closing connection does not hold: its streams have failed for their callers, so no answer
  // will come to carry the ACK.
  if (pending.empty() && Holding(now) && !closing_) return;  // OnTimer ends the hold

  // Packets are gathered into one buffer and go out in one send (UDP GSO):
  // equal segments, only the last one may be shorter.
  uint8_t batch[kBatchBytes];
  size_t used = 0, segment = 0;
  const size_t bufsize = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  size_t next = 0;
  for (int packets = 0; packets < kMaxPacketsPerFlush;) {
    // Stays null when no stream is chosen; the write below then uses id -1 and carries only
    // ngtcp2's own frames.
    QuicStreamState* s = nullptr;
    while (next < pending.size() && (pending[next]->blocked || !pending[next]->HasUnsent())) ++next;
    if (next < pending.size()) s = pending[next];

    ngtcp2_vec vecs[kMaxVecs];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s != nullptr) {
      // Collects the unsent part of the chunks. With chunks of 1000 and 500 bytes from offset 0
      // and 1200 sent, the first is passed over and the second gives its last 300 bytes, after a
      // skip of 200.
      uint64_t base = s->chunks_base;
      for (const auto& chunk : s->chunks) {
        uint64_t end = base + chunk.size();
        if (end > s->sent && nvec < kMaxVecs) {
          uint64_t skip = s->sent > base ? s->sent - base : 0;
          vecs[nvec].base = const_cast<uint8_t*>(chunk.data() + skip);
          vecs[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        base = end;
      }
      uint64_t total = 0;
      for (size_t i = 0; i < nvec; ++i) total += vecs[i].len;
      // FIN may be offered only with the last byte. With 20 unsent chunks only 16 fit in vecs, so
      // the flag must wait for a later packet.
      bool all = s->sent + total == s->written;
      if (s->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // A value still at -1 after the write means the packet holds no stream frame, whereas 0 can be
    // an empty frame that carries only the FIN.
    ngtcp2_ssize datalen = -1;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch + used, bufsize,
                                               &datalen, flags, s ? s->id : -1, vecs, nvec, now);
    if (n < 0) {
      // These errors concern this stream alone: it sits out the rest of the Flush and the loop
      // tries the next one. Other errors end the connection.
      if (s != nullptr && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                           n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->blocked = true;
        continue;
      }
      CloseWithLibError(static_cast<int>(n));
      return;
    }
    if (s != nullptr && datalen >= 0) {
      s->sent += static_cast<uint64_t>(datalen);
      reply_hold_until_ = 0;  // the answer carries the ACK
      // ngtcp2 may take only part of the offered bytes and then leaves the FIN out, so the flag
      // alone does not prove that it was sent.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      ++next;  // the next packet carries the next stream
      if (next >= pending.size()) next = 0;
    }
    // ngtcp2 has nothing to write, or congestion control or pacing forbids more for now.
    if (n == 0) break;
    const size_t len = static_cast<size_t>(n);
    if (used > 0 && len > segment) {
      // Longer than the batch's segments: the batch goes first.
      Send(batch, used, segment);
      std::memmove(batch, batch + used, len);
      used = 0;
    }
    if (used == 0) segment = len;
    used += len;
    // A shorter packet can only be the last segment, so 1200, 1200 and 900 bytes leave as one send
    // of 3300. With full packets of 1200 the batch goes out after 54 of them: one more would pass
    // the 65024 bytes of the buffer.
    if (len < segment || used + bufsize > sizeof batch) {
      Send(batch, used, segment);
      used = 0;
    }
    ++packets;
    if (packets == kMaxPacketsPerFlush) dirty_ = true;  // more may be waiting
  }
  if (used > 0) Send(batch, used, segment);
  // Pacing needs the time of the whole burst, so this comes after the last write.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);

  // Usually reached in the Flush that follows the packet acknowledging the last data.
  if (closing_ && Drained()) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, close_code_, nullptr, 0);
    CloseNow(&ccerr, close_reason_ ? *close_reason_ : Error::Plain(kQuicConnClosed));
  }
}

// Results are not reported to the caller: to ngtcp2 a datagram that could not be sent looks like
// one lost on the way, and its loss recovery repeats the data.
void QuicConn::Send(const uint8_t* data, size_t len, size_t segment) {
  if (segment == 0 || segment >= len) segment = len;
  if (segment < len && gso_) {
    iovec iov{const_cast<uint8_t*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    // An owned socket gets no address and so must already be connected; a shared one needs the
    // peer's address on each send.
    if (!owns_fd_) {
      msg.msg_name = &remote_.addr;
      msg.msg_namelen = remote_.len;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    if (::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno == EAGAIN ||
        errno == EWOULDBLOCK) {
      return;
    }
    // The failed call sent nothing, so for these three errors the loop below sends the same bytes
    // again, packet by packet.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP) return;
    gso_ = false;  // this kernel or device cannot: one packet a send from now on
  }
  for (size_t off = 0; off < len; off += segment) {
    size_t n = std::min(segment, len - off);
    if (owns_fd_) {
      ::send(fd_, data + off, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      ::sendto(fd_, data + off, n, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&remote_.addr), remote_.len);
    }
  }
}

void QuicConn::CloseNow(const ngtcp2_connection_close_error* ccerr, Error reason) {
  if (finished_) return;
  // In the closing or draining period ngtcp2 writes no new close. Sending has to precede Teardown,
  // which frees conn_ and closes an owned socket.
  if (ccerr != nullptr && conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, ccerr, Now());
    if (n > 0) Send(buf, static_cast<size_t>(n));
  }
  Teardown(std::move(reason));
}

void QuicConn::Drop(Error reason) { Teardown(std::move(reason)); }

void QuicConn::Teardown(Error reason) {
  if (finished_) return;
  finished_ = true;
  error_ = std::move(reason);
  // Removed from the host first, so that it no longer routes packets to a connection without an
  // ngtcp2 object.
  for (const ngtcp2_cid& cid : cids_) host_->RemoveCid(this, cid);
  cids_.clear();
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  // Released after the ngtcp2 object, which holds the session as its native handle.
  tls_.reset();
  for (auto& [id, s] : streams_) {
    // QuicStream objects may still share these states; the flag and the wake-up let their waiters
    // find the connection's error.
    s->lib_closed = true;
    s->chunks.clear();
    s->cv.notify_all();
  }
  streams_.clear();
  for (auto& s : accept_queue_) s->cv.notify_all();
  accept_queue_.clear();
  state_cv_.notify_all();
  if (owns_fd_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::vector<std::function<void()>> callbacks = std::move(on_close_);
  on_close_.clear();
  // Callbacks run through the host, outside the mutex held here, so they may use the connection.
  // The list is emptied, and a later OnClose runs its function directly.
  for (auto& fn : callbacks) host_->Post(std::move(fn));
}

}  // namespace ow::p2p::internal
