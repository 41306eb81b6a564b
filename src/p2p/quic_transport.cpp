/*
 * Runs QUIC connections over UDP sockets with one event-loop thread, which flushes connections,
 * waits in ppoll, feeds them datagrams and fires their timers. A dialled connection has its own
 * connected socket, while accepted ones share their listener's socket and are told apart by
 * connection id. After the TLS handshake both sides run a credential exchange on the first stream:
 * Dial does it on the caller's thread, an accepted connection on a worker thread that then calls
 * the listener's handler. Nearly all shared state is guarded by one mutex, which the loop gives up
 * only while it notifies waiters and sleeps. Close has to run before the implementation is
 * destroyed, since it ends the threads.
 */
#include "p2p/quic_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "objecttree/account_keys.h"
#include "p2p/handshake.h"
#include "p2p/quic_conn.h"

namespace ow::p2p {

using internal::QuicConn;
using internal::QuicSockAddr;
using internal::QuicStream;

namespace {

// Short-header packets do not carry the length of their connection id, so the decoder in
// ReadListener must be told it.
constexpr size_t kServerCidLen = 18;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Bounds the reads from one socket per pass, so a busy peer cannot starve the others. ppoll is
// level-triggered, so what is left over makes the next wait return at once.
constexpr int kMaxDatagramsPerWake = 64;

std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The results are ignored on purpose: a socket with smaller buffers still works, and without
// UDP_GRO Receive finds no segment size and treats each read as one datagram.
void SetBuffers(int fd) {
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);  // best effort
}

// An empty host becomes a null node name, which getaddrinfo turns into the wildcard address when
// `passive` is set and into loopback otherwise. On success the list has at least one entry, so
// callers may take front() unchecked.
Result<std::vector<QuicSockAddr>> Resolve(const Address& address, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string port = std::to_string(address.port);
  int rv = getaddrinfo(address.host.empty() ? nullptr : address.host.c_str(), port.c_str(), &hints,
                       &res);
  if (rv != 0) return Error::Plain("cannot resolve the address", Error::Plain(gai_strerror(rv)));
  std::vector<QuicSockAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    QuicSockAddr a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return Error::Plain("cannot resolve the address");
  return out;
}

// Reads errno, so it must run before any other call that may change it; the callers build the
// error first and close the socket afterwards.
Error OsError(const char* what) { return Error::Plain(what, Error::Plain(std::strerror(errno))); }

}  // namespace

// Methods that touch connections, listeners or connection ids expect mu_ to be held: the loop
// holds it while calling Accept, ReadListener, ReadConn and StartCredentials, so those must not
// lock it again.
class QuicTransport::Impl final : public internal::QuicConnHost,
                                  public std::enable_shared_from_this<Impl> {
 public:
  // `identity` has been moved from by the time the peer id is computed, so the id is derived from
  // identity_, which must stay declared before local_peer_id_.
  Impl(Identity identity, QuicConfig config, QuicCredentialExchange exchange,
       std::shared_ptr<platform::LogSink> log)
      : identity_(std::move(identity)),
        local_peer_id_(objecttree::PeerIdFromKey(identity_.peer_key.GetPublic())),
        config_(config),
        exchange_(std::move(exchange)),
        log_(std::move(log), "ostrelo.p2p", "quic") {
    auto [root, cancel] = Context::WithCancel(Context::Background());
    root_ = root;
    cancel_root_ = cancel;
  }

  // Close must have joined or detached the threads by now, because destroying a joinable
  // std::thread terminates the process.
  ~Impl() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Result<void> Start() {
    // Non-blocking, so neither the write in Wake nor the read in Run can stall its thread.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return OsError("cannot create the event loop");
    loop_thread_ = std::thread([this] { Run(); });
    callback_thread_ = std::thread([this] { RunCallbacks(); });
    return Ok();
  }

  // QuicConnHost.
  std::mutex& Mutex() override { return mu_; }
  void Wake() override {
    // Only the first Wake since the loop last cleared the flag writes to the eventfd; later ones
    // rely on that write and save the system call.
    if (!wake_pending_.exchange(true)) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
  }
  bool OnLoopThread() const override { return std::this_thread::get_id() == loop_id_; }
  // On the loop thread mu_ is held, and a waiter woken now would only block on it. The
  // notification is therefore queued until Run has unlocked, and `keep` holds the owner of `cv`
  // alive until then.
  void NotifyLater(std::condition_variable_any* cv, std::shared_ptr<const void> keep) override {
    if (!OnLoopThread()) {
      cv->notify_all();
      return;
    }
    notify_.emplace_back(cv, std::move(keep));
  }
  uint64_t NextWake() const override { return next_wake_.load(std::memory_order_relaxed); }
  // Takes only cb_mu_, so it can be called with mu_ held. RunCallbacks runs `fn` with cb_mu_
  // released, which lets a callback post again.
  void Post(std::function<void()> fn) override {
    std::lock_guard lock(cb_mu_);
    cb_queue_.push_back(std::move(fn));
    cb_cv_.notify_one();
  }
  void AddCid(QuicConn* conn, const ngtcp2_cid& cid) override {
    cids_[CidKey(cid.data, cid.datalen)] = conn;
  }
  void RemoveCid(QuicConn* conn, const ngtcp2_cid& cid) override {
    auto it = cids_.find(CidKey(cid.data, cid.datalen));
    // The id may have been registered again for another connection in the meantime; that newer
    // entry must survive.
    if (it != cids_.end() && it->second == conn) cids_.erase(it);
  }

  Result<std::shared_ptr<MuxedConn>> Dial(const Context& ctx, const Address& address,
                                          std::string_view expected_peer_id);
  Result<uint16_t> Listen(const Address& address, ConnHandler on_conn);
  void Close();
  void SetTestOptions(QuicTestOptions o) {
    std::lock_guard lock(mu_);
    test_ = o;
  }

 private:
  // Held through unique_ptr in listeners_, so the raw pointers in accepted_by_ stay valid while
  // the vector grows. Destroying a Listener does not close `fd`; Close does that itself.
  struct Listener {
    int fd = -1;
    QuicSockAddr local;
    ConnHandler handler;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Run();
  void RunCallbacks();
  void ReadListener(Listener& l, uint64_t now);
  void ReadConn(QuicConn& c, uint64_t now);
  struct Received {
    size_t len = 0;      // bytes in recv_buf_
    size_t segment = 0;  // datagram size (all but the last of a GRO batch)
  };
  // One recvmsg into recv_buf_; `from` may be null (connected sockets).
  Result<Received> Receive(int fd, QuicSockAddr* from);
  void Accept(Listener& l, const uint8_t* data, size_t len, const QuicSockAddr& from, uint64_t now);
  void StartCredentials(std::shared_ptr<QuicConn> conn, Listener* l);
  void Log(platform::LogLevel level, std::string message);
  Result<PeerInfo> Exchange(const Context& ctx, QuicConn& conn, QuicStream& stream, bool dialler);

  const Identity identity_;
  const std::string local_peer_id_;
  const QuicConfig config_;
  const QuicCredentialExchange exchange_;
  const platform::Logger log_;
  Context root_ = Context::Background();  // cancelled by Close
  CancelFunc cancel_root_;

  std::mutex mu_;
  std::condition_variable_any conns_cv_;  // conns_ shrank
  int wake_fd_ = -1;
  std::atomic<bool> wake_pending_{false};
  // When the loop means to wake by itself, on QuicConn::Now's clock: 0 while it still has data to
  // write, UINT64_MAX when no timer is set.
  std::atomic<uint64_t> next_wake_{0};
  std::vector<std::pair<std::condition_variable_any*, std::shared_ptr<const void>>> notify_;
  std::thread loop_thread_;
  std::thread::id loop_id_;
  bool stopping_ = false;  // the loop ends
  bool closed_ = false;
  QuicTestOptions test_;
  // Filled by Receive and consumed before the next read; only the loop thread uses it, so one
  // buffer serves all sockets. 64 KiB holds the largest UDP payload as well as a GRO batch.
  uint8_t recv_buf_[65536];  // the loop's receive buffer
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns_;
  // The listener pointers dangle once Close has cleared listeners_, which is why StartCredentials
  // checks closed_ before using one.
  std::unordered_map<QuicConn*, Listener*> accepted_by_;
  std::unordered_set<QuicConn*> unproven_;  // accepted, credentials not yet through
  bool logged_full_ = false;
  std::unordered_map<std::string, QuicConn*> cids_;
  std::list<Worker> workers_;

  std::mutex cb_mu_;
  std::condition_variable cb_cv_;
  std::deque<std::function<void()>> cb_queue_;
  bool cb_stop_ = false;
  std::thread callback_thread_;
};

void QuicTransport::Impl::Log(platform::LogLevel level, std::string message) {
  log_.Log(level, message);
}

// Runs the configured exchange, or RunHandshake when there is none, and ties its result to the TLS
// identity. An exchange that names no peer gets the TLS peer id; one that names a different peer
// fails, so credentials for one key cannot be used over a connection made with another.
Result<PeerInfo> QuicTransport::Impl::Exchange(const Context& ctx, QuicConn& conn,
                                               QuicStream& stream, bool dialler) {
  std::string tls_id = conn.TlsPeerId();
  Result<PeerInfo> exchanged = Error::Plain("not run");
  if (exchange_) {
    exchanged = exchange_(ctx, stream, dialler, tls_id);
  } else {
    // RunHandshake logs its refusals once, with the peer id.
    StreamHandshakeIo io(stream, ctx);
    HandshakeParams params{&identity_, local_peer_id_, tls_id, conn.remote().ToString(), &log_};
    exchanged = RunHandshake(io, params);
  }
  // Half-closed, never reset: a refusal written last must still arrive.
  stream.Release();
  OW_ASSIGN_OR_RETURN(PeerInfo info, std::move(exchanged));
  if (info.peer_id.empty()) info.peer_id = tls_id;
  if (info.peer_id != tls_id) return Error::Plain("peer id mismatch");
  if (info.remote_address.empty()) info.remote_address = conn.remote().ToString();
  return info;
}

Result<std::shared_ptr<MuxedConn>> QuicTransport::Impl::Dial(const Context& ctx,
                                                             const Address& address,
                                                             std::string_view expected_peer_id) {
  if (address.scheme != Address::Scheme::kQuic) return Error::Plain("not a quic address");
  if (expected_peer_id.empty()) return Error::Plain("a peer id to dial is required");
  OW_RETURN_IF_ERROR(ctx.Err());
  // The time limit covers the handshake, the opening of the stream and the credential exchange
  // together, not each of them separately.
  auto [dctx, cancel] = Context::WithTimeout(ctx, config_.dial_timeout);
  auto timed_out = [&, &dctx = dctx](Error e) -> Error {
    // The caller's context is asked first because cancelling it also ends the derived one. If the
    // caller cancels after 2 s of a 10 s limit, the result is the caller's error and not the time
    // limit.
    if (ctx.Done()) return ctx.Err().error();
    if (dctx.Done()) return Error::Plain("dial time limit exceeded");
    return e;
  };

  OW_ASSIGN_OR_RETURN(std::vector<QuicSockAddr> addrs, Resolve(address, false));
  const QuicSockAddr& remote = addrs.front();
  int fd = ::socket(remote.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError("cannot create a udp socket");
  SetBuffers(fd);
  // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other
  // addresses, picks the local address that getsockname reports below, and lets Receive work
  // without a sender address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote.addr), remote.len) != 0) {
    Error e = OsError("cannot reach the address");
    ::close(fd);
    return e;
  }
  QuicConn::Params p;
  p.side = internal::QuicTls::Side::kClient;
  p.fd = fd;
  p.owns_fd = true;
  p.remote = remote;
  p.local.len = sizeof p.local.addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&p.local.addr), &p.local.len);
  p.config = config_;
  p.peer_key = identity_.peer_key;
  p.expected_peer_id = std::string(expected_peer_id);

  std::shared_ptr<QuicConn> conn;
  {
    // The closed_ check and the insertion into conns_ share one lock, so either Close finds this
    // connection in its snapshot or this call sees the transport closed.
    std::lock_guard lock(mu_);
    if (closed_) {
      ::close(fd);
      return Error::Plain("transport closed");
    }
    p.present_certificate = test_.present_certificate;
    Result<std::shared_ptr<QuicConn>> made = QuicConn::New(shared_from_this(), p);
    if (!made.ok()) {
      ::close(fd);
      return std::move(made).error();
    }
    conn = std::move(made).value();
    conns_[conn.get()] = conn;
    // The loop may be asleep with a descriptor list that lacks the new socket; waking it makes it
    // flush the connection and poll that socket.
    Wake();
  }
  Result<void> hs = conn->WaitHandshake(dctx);
  if (!hs.ok()) {
    conn->Abort(Error::Plain(internal::kQuicHandshakeFailed), internal::kQuicRefusedCode);
    return timed_out(std::move(hs).error());
  }
  Result<std::unique_ptr<Stream>> opened = conn->OpenStream(dctx);
  if (!opened.ok()) {
    conn->Abort(Error::Plain(internal::kQuicConnClosed), internal::kQuicRefusedCode);
    return timed_out(std::move(opened).error());
  }
  // The cast relies on OpenStream handing out a QuicStream. Exchange releases the stream whatever
  // the outcome, so the Close in its destructor does nothing when `opened` goes out of scope.
  auto& stream = static_cast<QuicStream&>(**opened);
  Result<PeerInfo> info = Exchange(dctx, *conn, stream, true);
  if (!info.ok()) {
    // The refusal on stream 0 still reaches the peer before the close.
    conn->Refuse(info.error());
    return timed_out(std::move(info).error());
  }
  conn->SetPeer(std::move(info).value());
  return std::shared_ptr<MuxedConn>(conn);
}

Result<uint16_t> QuicTransport::Impl::Listen(const Address& address, ConnHandler on_conn) {
  if (address.scheme != Address::Scheme::kQuic) return Error::Plain("not a quic address");
  OW_ASSIGN_OR_RETURN(std::vector<QuicSockAddr> addrs, Resolve(address, true));
  const QuicSockAddr& at = addrs.front();
  int fd = ::socket(at.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError("cannot create a udp socket");
  SetBuffers(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at.addr), at.len) != 0) {
    Error e = OsError("cannot listen on the address");
    ::close(fd);
    return e;
  }
  auto l = std::make_unique<Listener>();
  l->fd = fd;
  l->local.len = sizeof l->local.addr;
  // Reads back the bound address, because port 0 asks the kernel to choose a port and the caller
  // needs the real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&l->local.addr), &l->local.len);
  l->handler = std::move(on_conn);
  // The port is stored in network byte order: 4001 lies in memory as the bytes 0x0F 0xA1, and
  // ntohs turns them back into 4001.
  uint16_t port = ntohs(l->local.addr.ss_family == AF_INET6
                            ? reinterpret_cast<sockaddr_in6*>(&l->local.addr)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&l->local.addr)->sin_port);
  std::lock_guard lock(mu_);
  if (closed_) {
    ::close(fd);
    return Error::Plain("transport closed");
  }
  listeners_.push_back(std::move(l));
  // Without this the loop would not poll the new socket until something else woke it.
  Wake();
  return port;
}

void QuicTransport::Impl::Accept(Listener& l, const uint8_t* data, size_t len,
                                 const QuicSockAddr& from, uint64_t now) {
  ngtcp2_pkt_hd hd;
  // Nonzero means the packet cannot open a connection, such as a late packet for one that is
  // already gone; it is dropped without an answer.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (closed_) return;
  const size_t limit =
      config_.max_handshakes != 0 ? config_.max_handshakes : kQuicDefaultMaxHandshakes;
  // Counts accepted connections whose credential exchange has not ended. With a limit of 100, the
  // 100th is still admitted, at size 99, and the next is dropped until a worker or the loop
  // removes an entry.
  if (unproven_.size() >= limit) {
    // A flood of new connections must not take the memory and threads the
    // proven ones need: the client's Initial goes unanswered and it retries.
    if (!logged_full_) {
      Log(platform::LogLevel::kWarning,
          "too many connections in their handshakes; dropping " + from.ToString() + " and others");
      logged_full_ = true;
    }
    return;
  }
  // Room again, so the next time the limit is reached it is logged once more: one warning for each
  // full spell, not one for each packet.
  logged_full_ = false;
  QuicConn::Params p;
  p.side = internal::QuicTls::Side::kServer;
  p.fd = l.fd;
  // The socket belongs to the listener and serves its other connections too, so this one must not
  // close it.
  p.owns_fd = false;
  p.local = l.local;
  p.remote = from;
  p.config = config_;
  p.peer_key = identity_.peer_key;
  p.initial = &hd;
  Result<std::shared_ptr<QuicConn>> made = QuicConn::New(shared_from_this(), p);
  if (!made.ok()) {
    Log(platform::LogLevel::kWarning,
        "cannot accept a connection from " + from.ToString() + ": " + made.error().message());
    return;
  }
  std::shared_ptr<QuicConn> conn = std::move(made).value();
  conns_[conn.get()] = conn;
  accepted_by_[conn.get()] = &l;
  unproven_.insert(conn.get());
  // The datagram that caused the accept holds the client's Initial, so the new connection has to
  // process it as well.
  conn->OnPacket(data, len, from, now);
}

void QuicTransport::Impl::ReadListener(Listener& l, uint64_t now) {
  for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
    QuicSockAddr from;
    Result<Received> got = Receive(l.fd, &from);
    if (!got.ok()) return;  // EAGAIN, or an ICMP error of an earlier send
    // Walks a GRO batch: 3000 bytes with a segment of 1200 give packets at offsets 0, 1200 and
    // 2400, the last one 600 bytes long. Receive returns only positive lengths and segments, so
    // the loop advances and ends.
    for (size_t off = 0; off < got->len; off += got->segment) {
      const uint8_t* pkt = recv_buf_ + off;
      size_t len = std::min(got->segment, got->len - off);
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, pkt, len, kServerCidLen) != 0) {
        continue;  // unsupported versions and garbage are ignored
      }
      auto it = cids_.find(CidKey(vc.dcid, vc.dcidlen));
      if (it != cids_.end()) {
        it->second->OnPacket(pkt, len, from, now);
      } else {
        Accept(l, pkt, len, from, now);
      }
    }
  }
}

void QuicTransport::Impl::ReadConn(QuicConn& c, uint64_t now) {
  for (int i = 0; i < kMaxDatagramsPerWake && !c.finished(); ++i) {
    Result<Received> got = Receive(c.fd(), nullptr);
    if (!got.ok()) return;
    // finished() is asked again for each packet, since one packet of a batch may end the
    // connection and the rest must then be left alone.
    for (size_t off = 0; off < got->len && !c.finished(); off += got->segment) {
      c.OnPacket(recv_buf_ + off, std::min(got->segment, got->len - off), c.remote(), now);
    }
  }
}

Result<QuicTransport::Impl::Received> QuicTransport::Impl::Receive(int fd, QuicSockAddr* from) {
  iovec iov{recv_buf_, sizeof recv_buf_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  if (from != nullptr) {
    msg.msg_name = &from->addr;
    msg.msg_namelen = sizeof from->addr;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // An empty datagram counts as nothing received too, which ends the caller's round of reads.
  if (n <= 0) return Error::Plain("nothing received");
  if (from != nullptr) from->len = msg.msg_namelen;
  // Without a UDP_GRO control message the segment is the whole read, that is, a single datagram.
  Received r{static_cast<size_t>(n), static_cast<size_t>(n)};
  // With UDP_GRO the kernel may hand over several equal datagrams at once.
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) r.segment = static_cast<size_t>(seg);
    }
  }
  return r;
}

// Each pass has two halves. With mu_ held it flushes and reaps connections and works out the next
// deadline; then it unlocks, notifies and sleeps, and afterwards relocks to read sockets and fire
// timers. Whatever those steps leave to send goes out in the first half of the next pass.
void QuicTransport::Impl::Run() {
  // ngtcp2's pacing and ack timers are a few microseconds apart on loopback;
  // the default 50 us of timer slack would add to every round trip.
  prctl(PR_SET_TIMERSLACK, 1UL);
  std::unique_lock lock(mu_);
  loop_id_ = std::this_thread::get_id();
  std::vector<pollfd> fds;
  std::vector<Listener*> fd_listeners;  // parallel to fds[1..]
  std::vector<QuicConn*> fd_conns;      // parallel to fds after the listeners
  for (;;) {
    uint64_t now = QuicConn::Now();
    // Write, hand accepted connections to their exchange, reap finished ones.
    uint64_t next = UINT64_MAX;
    bool more = false;
    for (auto it = conns_.begin(); it != conns_.end();) {
      QuicConn& c = *it->second;
      if (c.dirty() && !c.finished()) c.Flush(now);
      if (c.server() && c.TakeAccepted()) {
        auto l = accepted_by_.find(&c);
        StartCredentials(it->second, l != accepted_by_.end() ? l->second : nullptr);
      }
      if (c.finished()) {
        // The raw-pointer tables are cleaned before conns_ gives up its reference, which may be
        // the last one; `c` must not be touched after that.
        accepted_by_.erase(&c);
        unproven_.erase(&c);
        it = conns_.erase(it);
        conns_cv_.notify_all();
        continue;
      }
      // Still dirty after its Flush means there is more to write, so the loop only glances at the
      // sockets and comes straight back.
      more = more || c.dirty();
      next = std::min(next, c.Expiry());
      ++it;
    }
    // Checked after the pass and not before it, so data queued before Close set the flag gets one
    // more Flush.
    if (stopping_) break;

    fds.clear();
    fd_listeners.clear();
    fd_conns.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    for (auto& l : listeners_) {
      fds.push_back({l->fd, POLLIN, 0});
      fd_listeners.push_back(l.get());
    }
    for (auto& [ptr, c] : conns_) {
      if (c->owns_fd() && c->fd() >= 0) {
        fds.push_back({c->fd(), POLLIN, 0});
        fd_conns.push_back(ptr);
      }
    }
    // ngtcp2's timers (pacing among them) are finer than a millisecond.
    timespec wait{};
    timespec* timeout = nullptr;
    // Published before mu_ is released, so a thread that changes a timer while the loop sleeps
    // compares it with the wait really in progress.
    next_wake_ = more ? 0 : next;
    if (more || next <= now) {
      timeout = &wait;
    } else if (next != UINT64_MAX) {
      // A deadline 1,500,000,000 ns away becomes 1 s and 500,000,000 ns. Waits are capped at 60 s,
      // after which the loop simply recomputes; with no deadline the timeout stays null and only a
      // descriptor ends the wait.
      uint64_t ns = std::min<uint64_t>(next - now, 60ull * 1000000000);
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    // Taken over while mu_ is held, then notified without it, so the woken threads can lock the
    // mutex at once.
    auto woken = std::move(notify_);
    notify_.clear();
    lock.unlock();
    for (auto& [cv, keep] : woken) cv->notify_all();
    woken.clear();
    ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    lock.lock();
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
    // Cleared while mu_ is held and before the next pass looks at the connections, so a Wake that
    // was swallowed until now is still served by that pass.
    wake_pending_ = false;
    now = QuicConn::Now();
    size_t i = 1;
    for (size_t k = 0; k < fd_listeners.size(); ++k, ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Close may have dropped the listener while the loop waited.
      for (auto& l : listeners_) {
        if (l.get() == fd_listeners[k]) ReadListener(*l, now);
      }
    }
    for (size_t k = 0; k < fd_conns.size(); ++k, ++i) {
      // POLLERR counts as readable: the read fetches the pending socket error and clears it, where
      // ignoring it would make each ppoll return immediately.
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      auto it = conns_.find(fd_conns[k]);
      if (it != conns_.end()) ReadConn(*it->second, now);
    }
    now = QuicConn::Now();
    for (auto& [ptr, c] : conns_) {
      if (!c->finished() && c->Expiry() <= now) c->OnTimer(now);
    }
  }
  // The transport is going away: what is left closes without a word.
  for (auto& [ptr, c] : conns_) c->Drop(Error::Plain(internal::kQuicConnClosed));
  conns_.clear();
  accepted_by_.clear();
  conns_cv_.notify_all();
}

void QuicTransport::Impl::RunCallbacks() {
  std::unique_lock lock(cb_mu_);
  for (;;) {
    cb_cv_.wait(lock, [&] { return cb_stop_ || !cb_queue_.empty(); });
    // The wait ends on a stop or on work, so an empty queue means stop. Callbacks queued before
    // the stop are still run.
    if (cb_queue_.empty()) return;
    std::function<void()> fn = std::move(cb_queue_.front());
    cb_queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

// Runs on the loop thread with mu_ held. The exchange blocks on the peer, so it gets a thread of
// its own, and `self` keeps the transport alive for as long as that thread runs.
void QuicTransport::Impl::StartCredentials(std::shared_ptr<QuicConn> conn, Listener* l) {
  if (l == nullptr || closed_) {
    conn->Drop(Error::Plain(internal::kQuicConnClosed));
    return;
  }
  workers_.remove_if([](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Copied because Close may destroy the listener while the exchange is under way.
  ConnHandler handler = l->handler;
  Context root = root_;
  auto self = shared_from_this();
  std::thread t([self, conn, handler, root, done] {
    auto [ctx, cancel] = Context::WithTimeout(root, self->config_.dial_timeout);
    Result<std::unique_ptr<QuicStream>> stream = conn->AcceptFirstStream(ctx);
    Result<PeerInfo> info = stream.ok() ? self->Exchange(ctx, *conn, **stream, false)
                                        : Result<PeerInfo>(stream.error());
    {
      std::lock_guard lock(self->mu_);
      // The handshake slot is freed once the exchange has ended, whether it passed or failed, and
      // before a handler that may run for long.
      self->unproven_.erase(conn.get());
    }
    if (!info.ok()) {
      // Only a configured exchange is logged here, since RunHandshake logs its own refusals.
      if (self->exchange_) {
        self->Log(platform::LogLevel::kNotice, "refused peer " + conn->TlsPeerId() + " at " +
                                                   conn->remote().ToString() + ": " +
                                                   info.error().message());
      }
      conn->Refuse(info.error());
    } else {
      // The peer must be set before the handler runs, which then sees the connection with its
      // identity.
      conn->SetPeer(std::move(info).value());
      if (handler) handler(conn);
    }
    done->store(true);
  });
  workers_.push_back(Worker{std::move(t), std::move(done)});
}

// Shuts down in stages: refuse new work, close the connections politely, stop the loop, then the
// workers, then the callbacks. A repeated call returns at once, so the destructor may follow an
// explicit Close.
void QuicTransport::Impl::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Ends the contexts of running credential exchanges, so the workers joined below do not sit out
  // their full time limit.
  cancel_root_();
  for (auto& l : listeners_) ::close(l->fd);
  listeners_.clear();
  // The copied pointers keep the connections alive while mu_ is free and the loop may be reaping
  // them.
  std::vector<std::shared_ptr<QuicConn>> conns;
  for (auto& [ptr, c] : conns_) conns.push_back(c);
  lock.unlock();
  for (auto& c : conns) c->StartClose();
  conns.clear();
  lock.lock();
  const bool on_loop = OnLoopThread();
  // The loop is what empties conns_, so on its own thread this wait could not succeed. Elsewhere
  // it is bounded: a close_timeout of 2 s allows 2.5 s, and the loop drops what remains.
  if (!on_loop) {
    auto until =
        std::chrono::steady_clock::now() + config_.close_timeout + std::chrono::milliseconds(500);
    conns_cv_.wait_until(lock, until, [&] { return conns_.empty(); });
  }
  stopping_ = true;
  Wake();
  // Moved out so the joins happen without mu_, which a worker needs before it can finish.
  std::list<Worker> workers = std::move(workers_);
  lock.unlock();

  const auto me = std::this_thread::get_id();
  if (loop_thread_.joinable()) {
    if (on_loop) {
      loop_thread_.detach();
    } else {
      loop_thread_.join();
    }
  }
  for (Worker& w : workers) {
    // A handler may call Close from its worker thread, and a thread cannot join itself.
    if (w.thread.get_id() == me) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
  {
    // Stopped last, because the loop and the workers may post callbacks until they end.
    std::lock_guard cb(cb_mu_);
    cb_stop_ = true;
    cb_cv_.notify_all();
  }
  if (callback_thread_.joinable()) {
    if (callback_thread_.get_id() == me) {
      callback_thread_.detach();
    } else {
      callback_thread_.join();
    }
  }
}

QuicTransport::QuicTransport(Identity identity, QuicConfig config,
                             std::shared_ptr<platform::LogSink> log,
                             QuicCredentialExchange exchange)
    : impl_(std::make_shared<Impl>(std::move(identity), config, std::move(exchange),
                                   std::move(log))) {
  Result<void> started = impl_->Start();
  if (!started.ok()) {
    // Without an event loop every call fails cleanly.
    impl_->Close();
  }
}

QuicTransport::~QuicTransport() { Close(); }

Result<std::shared_ptr<MuxedConn>> QuicTransport::Dial(const Context& ctx, const Address& address,
                                                       std::string_view expected_peer_id) {
  return impl_->Dial(ctx, address, expected_peer_id);
}

Result<uint16_t> QuicTransport::Listen(const Address& address, ConnHandler on_conn) {
  return impl_->Listen(address, std::move(on_conn));
}

void QuicTransport::Close() { impl_->Close(); }

void QuicTransport::SetTestOptions(QuicTestOptions options) { impl_->SetTestOptions(options); }

}  // namespace ow::p2p
