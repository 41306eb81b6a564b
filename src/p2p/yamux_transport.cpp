/*
 * Opens and accepts TCP connections and turns each into an authenticated, multiplexed session.
 * Dial, on the caller's thread, and the worker threads that AcceptLoop starts meet in Upgrade,
 * which runs the layers in order and records the session in conns_. One mutex guards the closed
 * flag and the lists of listeners, workers and sessions, while the root context carries
 * cancellation into dials and handshakes. Close sets the flag, cancels the root, then drains
 * listeners, workers and sessions in that order, so no stage can add to a list already drained.
 */
#include "p2p/yamux_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "objecttree/account_keys.h"
#include "p2p/handshake.h"
#include "p2p/tcp_socket.h"
#include "p2p/yamux_conn.h"

namespace ow::p2p {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Handshakes a listener runs at once; connections beyond are closed unread.
constexpr int kMaxPendingHandshakes = 512;

}  // namespace

// Must be owned by a shared_ptr: Listen calls shared_from_this so that each accepting thread keeps
// this object alive until its loop ends.
class YamuxTransport::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Identity identity, YamuxTransportConfig config, std::shared_ptr<platform::LogSink> log,
       SessionFactory sessions)
      : identity_(std::move(identity)),
        config_(std::move(config)),
        log_(std::move(log), "ostrelo.p2p", "yamux"),
        sessions_(std::move(sessions)),
        local_peer_id_(objecttree::PeerIdFromKey(identity_.peer_key.GetPublic())) {
    // Parent of each accepted connection's context; dials hook onto its stop token instead,
    // because their parent is the caller's context.
    std::tie(root_, cancel_root_) = Context::WithCancel(Context::Background());
  }

  ~Impl() { Close(); }

  Result<std::shared_ptr<MuxedConn>> Dial(const Context& ctx, const Address& address,
                                          std::string_view expected_peer_id) {
    if (address.scheme != Address::Scheme::kYamux) return Error::Plain("not a yamux address");
    if (!objecttree::PeerKeyFromId(expected_peer_id).ok()) {
      return Error::Plain("invalid peer identifier");
    }
    if (root_.Done()) return Error::Plain("transport closed");
    auto deadline = SteadyClock::now() + config_.dial_timeout;
    // The earlier limit wins: with a 10 s dial_timeout and a caller deadline 3 s away, TCP, TLS
    // and handshake share those 3 s.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    auto [dctx, cancel] = Context::WithDeadline(ctx, deadline);
    // Lets Close interrupt this dial. If the root was cancelled after the check above, the
    // callback runs at once during construction, so a Close in between is not missed.
    std::stop_callback on_close(root_.Token(), [&cancel = cancel] { cancel(); });

    auto fd = tcp::Dial(address.host, address.port, deadline, dctx);
    if (!fd.ok()) {
      cancel();
      log_.Notice("dial of " + address.ToString() + " failed: " + fd.error().message());
      return fd.error();
    }
    auto conn = Upgrade(*fd, /*client=*/true, expected_peer_id, dctx, deadline);
    // Releases the context only. Upgrade has already removed the callback that closes the
    // connection on cancellation, so a successful session stays open.
    cancel();
    return conn;
  }

  Result<uint16_t> Listen(const Address& address, ConnHandler on_conn) {
    if (address.scheme != Address::Scheme::kYamux) return Error::Plain("not a yamux address");
    if (!on_conn) return Error::Plain("listener needs a handler");
    OW_ASSIGN_OR_RETURN(int raw, tcp::Listen(address.host, address.port));
    tcp::Fd fd(raw);
    // Non-blocking, because a connection reported by poll may be gone before it is accepted; a
    // blocking accept would then hold the thread where the wake descriptor cannot reach it.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    // Asks the socket rather than the address, since port 0 lets the system choose one and the
    // caller needs the real number.
    OW_ASSIGN_OR_RETURN(uint16_t port, tcp::LocalPort(fd.get()));
    tcp::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return Error::Plain("eventfd failed");

    // Held until the listener is in the list, so Close either finds it there or has set closed_
    // first and no thread starts.
    std::lock_guard lock(mu_);
    if (closed_) return Error::Plain("transport closed");
    auto l = std::make_unique<Listener>();
    l->fd = std::move(fd);
    l->wake = std::move(wake);
    l->name = address.ToString();
    // The thread uses this pointer while the unique_ptr moves into the vector and later into
    // Close; the Listener itself stays put on the heap.
    Listener* raw_l = l.get();
    // Shared with the worker threads, which may call the handler at the same time, so it must cope
    // with concurrent calls.
    auto handler = std::make_shared<const ConnHandler>(std::move(on_conn));
    l->thread = std::thread(
        [self = shared_from_this(), raw_l, handler] { self->AcceptLoop(*raw_l, handler); });
    listeners_.push_back(std::move(l));
    return port;
  }

  // Each list is swapped out under mu_ and joined or closed without it, because AcceptLoop and
  // Upgrade need mu_ to finish. A later call returns at once, even if the first is still joining.
  void Close() {
    std::vector<std::unique_ptr<Listener>> listeners;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      listeners.swap(listeners_);
    }
    // Comes before the joins: otherwise a worker in mid-handshake could hold Close up until its
    // deadline.
    cancel_root_();
    for (auto& l : listeners) {
      uint64_t one = 1;
      // Nobody reads the eventfd, so it stays readable and the wake-up is kept even if the thread
      // is not in poll yet.
      [[maybe_unused]] ssize_t n = ::write(l->wake.get(), &one, sizeof one);
      // A thread cannot join itself, so when Close runs on the listener's own thread that thread
      // is detached instead.
      if (l->thread.joinable() && l->thread.get_id() != std::this_thread::get_id()) {
        l->thread.join();
      } else if (l->thread.joinable()) {
        l->thread.detach();
      }
    }
    // Taken only after the accepting threads were joined, as they are what adds workers.
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) {
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.thread.detach();  // Close from a handler: that thread ends on its own
      } else {
        w.thread.join();
      }
    }
    std::vector<std::weak_ptr<MuxedConn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& w : conns) {
      if (auto c = w.lock()) c->Close();
    }
  }

 private:
  struct Listener {
    tcp::Fd fd;
    tcp::Fd wake;
    std::string name;
    std::thread thread;
  };
  struct Worker {
    std::thread thread;
    // Shared with the thread, which sets it while the Worker itself is moved into the list.
    std::shared_ptr<std::atomic<bool>> done;
  };

  // TLS, the credential handshake and the session over a connected socket.
  Result<std::shared_ptr<MuxedConn>> Upgrade(int fd, bool client, std::string_view expected,
                                             const Context& ctx, SteadyClock::time_point deadline) {
    // Read before the descriptor is handed to the TLS layer, since the failure messages below
    // still need the name.
    std::string remote = tcp::RemoteEndpoint(fd);
    auto tls = client ? TlsClient(fd, identity_, expected, ctx, config_.tls)
                      : TlsServer(fd, identity_, ctx, config_.tls);
    if (!tls.ok()) {
      log_.Notice(std::string("secure channel ") + (client ? "to " : "from ") + remote +
                  (client ? " (peer " + std::string(expected) + ")" : "") +
                  " failed: " + tls.error().message());
      return tls.error();
    }
    TlsConn& conn = *tls->conn;
    conn.SetReadDeadline(deadline);
    HandshakeParams params{&identity_, local_peer_id_, tls->peer_id, remote, &log_};
    Result<PeerInfo> info = Error::Plain("not run");
    {
      // Closing the connection is what unblocks a handshake waiting in a read. The inner scope
      // destroys the callback, waiting for one already running, before conn is moved on.
      std::stop_callback on_cancel(ctx.Token(), [&conn] { conn.Close(); });
      ByteConnHandshakeIo io(conn, config_.session.write_timeout);
      info = RunHandshake(io, params);
    }
    if (!info.ok()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      // Waits for the peer within both limits: with a 1 s linger, 7 s left gives 1 s, 300 ms left
      // gives 300 ms, and a passed deadline gives 0 rather than a negative wait.
      conn.CloseAfterPeer(std::clamp(left, std::chrono::milliseconds(0), config_.refusal_linger));
      return info.error();
    }
    // The deadline covered the handshake only; left in place it would end the session's reads once
    // the dial time ran out.
    conn.SetReadDeadline(std::nullopt);
    std::string peer = info->peer_id;
    auto session = sessions_ ? sessions_(std::move(tls->conn), *info, client, config_)
                             : StartYamux(std::move(tls->conn), *info, client);
    if (!session.ok()) {
      log_.Notice("session with peer " + peer + " at " + remote +
                  " failed: " + session.error().message());
      return session.error();
    }
    std::lock_guard lock(mu_);
    // Close may have run during the handshake. Checking and registering under one lock means a
    // session is either in conns_ for Close to find or closed here.
    if (closed_) {
      (*session)->Close();
      return Error::Plain("transport closed");
    }
    // Pruned on each new session so that the list does not grow with connections long gone.
    std::erase_if(conns_, [](const std::weak_ptr<MuxedConn>& w) { return w.expired(); });
    conns_.push_back(*session);
    return session;
  }

  void AcceptLoop(Listener& l, const std::shared_ptr<const ConnHandler>& on_conn) {
    for (;;) {
      pollfd p[2] = {{l.fd.get(), POLLIN, 0}, {l.wake.get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        log_.Error("listener " + l.name + " stopped: poll failed");
        return;
      }
      // Tested before the listening socket, so closing wins over connections still queued.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      auto fd = tcp::Accept(l.fd.get());
      if (!fd.ok()) {
        if (fd.error().code() == "would_block") continue;
        log_.Warning("listener " + l.name + ": " + fd.error().message());
        continue;
      }
      std::lock_guard lock(mu_);
      if (closed_) {
        ::close(*fd);
        return;
      }
      Reap();
      // Reap has just dropped finished workers. The rest include threads still inside the handler,
      // and all listeners share the list, so the limit spans the transport.
      if (static_cast<int>(workers_.size()) >= kMaxPendingHandshakes) {
        log_.Warning("listener " + l.name + ": too many handshakes in flight, closing " +
                     tcp::RemoteEndpoint(*fd));
        ::close(*fd);
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      Worker w;
      w.done = done;
      // The deadline starts when the thread does and is cancelled before the handler runs, so it
      // does not limit the handler. The done flag is set last, which keeps the join in Reap short.
      w.thread = std::thread([this, fd = *fd, done, on_conn] {
        auto deadline = SteadyClock::now() + config_.dial_timeout;
        auto [ctx, cancel] = Context::WithDeadline(root_, deadline);
        auto conn = Upgrade(fd, /*client=*/false, "", ctx, deadline);
        cancel();
        if (conn.ok()) (*on_conn)(*conn);
        *done = true;
      });
      // Still under the lock that saw closed_ false, so Close cannot swap the list between the
      // thread's start and its entry here.
      workers_.push_back(std::move(w));
    }
  }

  // The default when no factory was given; the dialling side takes the client role.
  Result<std::shared_ptr<MuxedConn>> StartYamux(std::unique_ptr<ByteConn> conn, PeerInfo peer,
                                                bool client) {
    YamuxOptions options;
    options.config = config_.session;
    options.clock = config_.clock;
    options.logger = log_;
    return std::shared_ptr<MuxedConn>(
        YamuxConn::Start(std::move(conn), client ? yamux::Role::kClient : yamux::Role::kServer,
                         std::move(peer), std::move(options)));
  }

  // REQUIRES: mu_ is held.
  void Reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The const members are set once and read by all threads without mu_.
  const Identity identity_;
  const YamuxTransportConfig config_;
  const platform::Logger log_;
  const SessionFactory sessions_;
  const std::string local_peer_id_;
  Context root_ = Context::Background();  // cancelled by Close
  CancelFunc cancel_root_;

  std::mutex mu_;
  bool closed_ = false;                               // GUARDED_BY(mu_)
  std::vector<std::unique_ptr<Listener>> listeners_;  // GUARDED_BY(mu_)
  std::list<Worker> workers_;                         // GUARDED_BY(mu_)
  // Weak, so the transport can close sessions still in use without keeping abandoned ones alive.
  std::vector<std::weak_ptr<MuxedConn>> conns_;       // GUARDED_BY(mu_)
};

YamuxTransport::YamuxTransport(Identity identity, YamuxTransportConfig config,
                               std::shared_ptr<platform::LogSink> log, SessionFactory sessions)
    : impl_(std::make_shared<Impl>(std::move(identity), std::move(config), std::move(log),
                                   std::move(sessions))) {}

// Closes explicitly, because running listener threads hold references to Impl and dropping impl_
// alone would not reach its destructor.
YamuxTransport::~YamuxTransport() { Close(); }

Result<std::shared_ptr<MuxedConn>> YamuxTransport::Dial(const Context& ctx, const Address& address,
                                                        std::string_view expected_peer_id) {
  return impl_->Dial(ctx, address, expected_peer_id);
}

Result<uint16_t> YamuxTransport::Listen(const Address& address, ConnHandler on_conn) {
  return impl_->Listen(address, std::move(on_conn));
}

void YamuxTransport::Close() { impl_->Close(); }

}  // namespace ow::p2p
