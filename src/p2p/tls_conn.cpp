#include "p2p/tls_conn.h"

#include <gnutls/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>

#include "p2p/tcp_socket.h"

namespace ow::p2p {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Keys are renewed by the writer well before AES-GCM's 2^24.5 records per key;
// the automatic renewal of GnuTLS is off because it could run on the reading
// thread while the writing thread sends.
constexpr uint64_t kRecordsPerKey = uint64_t{1} << 23;
constexpr size_t kReadBuffer = 64 * 1024;

Error TlsError(std::string_view what, int rc) {
  return Error::Coded(kTlsFailed, Error::Plain(std::string(what) + ": " + gnutls_strerror(rc)));
}

// As TlsError; a received alert is named ("... received: Bad certificate").
Error SessionError(gnutls_session_t session, std::string_view what, int rc) {
  std::string text = std::string(what) + ": " + gnutls_strerror(rc);
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED) {
    const char* name = gnutls_alert_get_name(gnutls_alert_get(session));
    if (name) text = text.substr(0, text.size() - (text.back() == '.' ? 1 : 0)) + ": " + name;
  }
  return Error::Coded(kTlsFailed, Error::Plain(text));
}

int Millis(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

// The socket under GnuTLS. The pull side (one reader, or the handshake) and
// the push side (one writer, or the handshake) each keep their own deadline;
// `wake` becomes readable for good once the connection closes, so a blocked
// poll on either side returns at once.
struct TlsConn::Io {
  int fd = -1;
  int wake = -1;
  std::atomic<int64_t> read_deadline{0};   // steady ticks; 0: none
  std::atomic<int64_t> write_deadline{0};  // steady ticks; 0: none
  std::atomic<bool> read_timed_out{false};
  std::atomic<bool> write_timed_out{false};
  std::atomic<bool> woken{false};
  // Bytes read from the socket ahead of GnuTLS (reader side only). Not
  // value-initialised: an idle connection touches only what it has read.
  std::unique_ptr<uint8_t[]> buf{new uint8_t[kReadBuffer]};
  size_t buf_at = 0, buf_end = 0;

  ~Io() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  static std::optional<SteadyClock::time_point> Deadline(const std::atomic<int64_t>& d) {
    int64_t t = d.load(std::memory_order_relaxed);
    if (t == 0) return std::nullopt;
    return SteadyClock::time_point(SteadyClock::duration(t));
  }
  static void SetDeadline(std::atomic<int64_t>& d, std::optional<SteadyClock::time_point> t) {
    d.store(t ? t->time_since_epoch().count() : 0, std::memory_order_relaxed);
  }

  void Wake() {
    woken = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  // Waits until `fd` is ready for `events`; false (errno set) on wake-up or
  // deadline.
  bool WaitFor(short events, const std::atomic<int64_t>& deadline, std::atomic<bool>& timed_out) {
    for (;;) {
      if (woken) {
        errno = ECONNABORTED;
        return false;
      }
      pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      int n = ::poll(p, 2, Millis(Deadline(deadline)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents) {
        errno = ECONNABORTED;
        return false;
      }
      if (n == 0) {
        timed_out = true;
        errno = ETIMEDOUT;
        return false;
      }
      return true;
    }
  }

  ssize_t Pull(void* out, size_t len) {
    if (buf_at == buf_end) {
      for (;;) {
        if (woken) {
          errno = ECONNABORTED;
          return -1;
        }
        ssize_t n = ::recv(fd, buf.get(), kReadBuffer, MSG_DONTWAIT);
        if (n >= 0) {
          if (n == 0) return 0;
          buf_at = 0;
          buf_end = static_cast<size_t>(n);
          break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!WaitFor(POLLIN, read_deadline, read_timed_out)) return -1;
      }
    }
    size_t n = std::min(len, buf_end - buf_at);
    std::memcpy(out, buf.get() + buf_at, n);
    buf_at += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t Push(const void* data, size_t len) {
    for (;;) {
      if (woken) {
        errno = ECONNABORTED;
        return -1;
      }
      ssize_t n = ::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitFor(POLLOUT, write_deadline, write_timed_out)) return -1;
    }
  }
};

namespace {

ssize_t PullCallback(gnutls_transport_ptr_t p, void* data, size_t len) {
  return static_cast<TlsConn::Io*>(p)->Pull(data, len);
}
ssize_t PushCallback(gnutls_transport_ptr_t p, const void* data, size_t len) {
  return static_cast<TlsConn::Io*>(p)->Push(data, len);
}

}  // namespace

// Runs one handshake; owns the half-built connection until it succeeds.
struct TlsHandshake {
  bool server = false;
  std::string expected_peer_id;  // client only
  std::string peer_id;           // what the peer's certificate proved
  std::optional<Error> verify_error;
  std::unique_ptr<TlsConn> conn{new TlsConn()};

  static int Verify(gnutls_session_t session) {
    auto* self = static_cast<TlsHandshake*>(gnutls_session_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509 ||
        certs == nullptr || count != 1) {
      self->verify_error = Error::Coded(
          kInvalidCertificate, Error::Plain(count == 0 ? "no certificate" : "certificate chain"));
      return -1;
    }
    auto id = VerifyCertificate(std::span<const uint8_t>(certs[0].data, certs[0].size));
    if (!id.ok()) {
      self->verify_error = id.error();
      return -1;
    }
    if (!self->server && *id != self->expected_peer_id) {
      self->verify_error = Error::Coded(kPeerIdMismatch);
      return -1;
    }
    self->peer_id = *id;
    return 0;
  }

  // A TLS 1.3 client finishes its handshake before the server has seen its
  // certificate and may already send; closing over its unread bytes would
  // reset the connection and could destroy our alert before it is read. So
  // our direction ends first and what arrives is dropped until the peer
  // closes or `until` passes.
  static void Linger(TlsConn::Io& io, SteadyClock::time_point until) {
    ::shutdown(io.fd, SHUT_WR);
    TlsConn::Io::SetDeadline(io.read_deadline, until);
    char sink[4096];
    while (io.Pull(sink, sizeof sink) > 0) {
    }
  }

  Result<TlsSession> Run(int fd, const Identity& identity, const Context& ctx,
                         const TlsOptions& options) {
    auto& c = *conn;
    c.io_ = std::make_unique<TlsConn::Io>();
    c.io_->fd = fd;
    c.remote_ = tcp::RemoteEndpoint(fd);
    c.io_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c.io_->wake < 0) return Error::Plain("eventfd", Error::Plain(std::strerror(errno)));

    if (int rc = gnutls_certificate_allocate_credentials(&c.cred_); rc < 0) {
      return TlsError("credentials", rc);
    }
    if (options.present_certificate && !options.certificate) {
      OW_RETURN_IF_ERROR(SetFreshCertificate(c.cred_, identity.peer_key));
    } else if (options.present_certificate) {
      const CertifiedKey& ck = *options.certificate;
      gnutls_datum_t cert{const_cast<uint8_t*>(ck.cert_der.data()),
                          static_cast<unsigned>(ck.cert_der.size())};
      gnutls_datum_t key{const_cast<uint8_t*>(ck.key_der.data()),
                         static_cast<unsigned>(ck.key_der.size())};
      int rc = gnutls_certificate_set_x509_key_mem2(c.cred_, &cert, &key, GNUTLS_X509_FMT_DER,
                                                    nullptr, GNUTLS_PKCS_PLAIN);
      if (rc < 0) return TlsError("certificate", rc);
    }

    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS |
                     GNUTLS_NO_AUTO_REKEY | GNUTLS_NO_SIGNAL;
    if (int rc = gnutls_init(&c.session_, flags); rc < 0) return TlsError("session", rc);
    const char* err_pos = nullptr;
    if (int rc = gnutls_priority_set_direct(c.session_, options.priority.c_str(), &err_pos);
        rc < 0) {
      return TlsError("priority", rc);
    }
    if (int rc = gnutls_credentials_set(c.session_, GNUTLS_CRD_CERTIFICATE, c.cred_); rc < 0) {
      return TlsError("credentials", rc);
    }
    if (server) gnutls_certificate_server_set_request(c.session_, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_ptr(c.session_, this);
    gnutls_session_set_verify_function(c.session_, &TlsHandshake::Verify);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(options.alpn.data())),
                        static_cast<unsigned>(options.alpn.size())};
    if (int rc = gnutls_alpn_set_protocols(c.session_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0) {
      return TlsError("alpn", rc);
    }
    gnutls_transport_set_ptr(c.session_, c.io_.get());
    gnutls_transport_set_pull_function(c.session_, PullCallback);
    gnutls_transport_set_push_function(c.session_, PushCallback);

    auto deadline = SteadyClock::now() + options.handshake_timeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    TlsConn::Io::SetDeadline(c.io_->read_deadline, deadline);
    TlsConn::Io::SetDeadline(c.io_->write_deadline, deadline);
    TlsConn::Io* io = c.io_.get();
    std::stop_callback on_cancel(ctx.Token(), [io] { io->Wake(); });

    int rc;
    do {
      rc = gnutls_handshake(c.session_);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0) {
      // Tell the peer why, if the socket takes it at once; then let it read
      // that before we close (see Linger).
      bool timed_out = io->read_timed_out || io->write_timed_out;
      bool cancelled = io->woken.load();
      if (!cancelled && !timed_out) {
        TlsConn::Io::SetDeadline(io->write_deadline, SteadyClock::now());
        if (verify_error) {
          gnutls_alert_send(c.session_, GNUTLS_AL_FATAL, GNUTLS_A_BAD_CERTIFICATE);
        } else {
          gnutls_alert_send_appropriate(c.session_, rc);
        }
        Linger(*io, std::min(deadline, SteadyClock::now() + options.refusal_linger));
      }
      if (verify_error) return *verify_error;
      if (timed_out) return Error::Coded(kHandshakeTimeout);
      if (cancelled || ctx.Done()) {
        return Error::Coded(kTlsFailed, Error::Plain("handshake cancelled"));
      }
      return SessionError(c.session_, "handshake", rc);
    }
    if (io->woken) return Error::Coded(kTlsFailed, Error::Plain("handshake cancelled"));
    gnutls_datum_t chosen{};
    if (gnutls_protocol_get_version(c.session_) != GNUTLS_TLS1_3 ||
        gnutls_alpn_get_selected_protocol(c.session_, &chosen) < 0 ||
        std::string_view(reinterpret_cast<char*>(chosen.data), chosen.size) != options.alpn) {
      return Error::Coded(kTlsFailed, Error::Plain("protocol not agreed"));
    }
    if (peer_id.empty()) {
      // Only a verified certificate sets it; GnuTLS never skips the callback
      // when a certificate is required, but do not rely on that.
      return Error::Coded(kInvalidCertificate, Error::Plain("no certificate"));
    }
    TlsConn::Io::SetDeadline(c.io_->read_deadline, std::nullopt);
    TlsConn::Io::SetDeadline(c.io_->write_deadline, std::nullopt);
    gnutls_session_set_ptr(c.session_, nullptr);
    c.established_ = true;
    return TlsSession{std::move(conn), peer_id};
  }
};

TlsConn::~TlsConn() {
  Close();
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<size_t> TlsConn::ReadSome(std::span<std::byte> buf) {
  if (closed_) return Error::Plain("connection closed");
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = gnutls_record_recv(session_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (closed_) return Error::Plain("connection closed");
    if (io_->read_timed_out.exchange(false)) return Error::Coded(kHandshakeTimeout);
    if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
    return SessionError(session_, "read", static_cast<int>(n));
  }
}

Result<void> TlsConn::WriteAll(std::span<const std::byte> data, std::chrono::milliseconds timeout) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Error::Plain("connection closed");
  if (write_broken_) return Error::Coded(kTlsFailed, Error::Plain("connection broken"));
  Io::SetDeadline(io_->write_deadline,
                  timeout.count() > 0 ? std::optional(SteadyClock::now() + timeout) : std::nullopt);
  while (!data.empty()) {
    if (records_since_rekey_ >= kRecordsPerKey) {
      int rc;
      do {
        rc = gnutls_session_key_update(session_, 0);
      } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
      if (rc < 0) {
        write_broken_ = true;
        return TlsError("key update", rc);
      }
      records_since_rekey_ = 0;
    }
    ssize_t n = gnutls_record_send(session_, data.data(), data.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) {
      write_broken_ = true;
      if (closed_) return Error::Plain("connection closed");
      if (io_->write_timed_out) return Error::Plain("write timed out");
      return TlsError("write", static_cast<int>(n));
    }
    ++records_since_rekey_;
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

void TlsConn::Close() {
  if (closed_.exchange(true) || !io_) return;
  {
    // A peer reads a clean end only after close_notify; it is sent when no
    // write is cut off by it and the socket takes it at once.
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (lock.owns_lock() && !write_broken_ && established_) {
      Io::SetDeadline(io_->write_deadline, SteadyClock::now());
      gnutls_bye(session_, GNUTLS_SHUT_WR);
    }
  }
  io_->Wake();
  ::shutdown(io_->fd, SHUT_RDWR);
}

void TlsConn::CloseAfterPeer(std::chrono::milliseconds limit) {
  if (closed_ || !io_) return;
  {
    std::lock_guard lock(write_mu_);
    if (!write_broken_ && established_) {
      Io::SetDeadline(io_->write_deadline, SteadyClock::now());
      gnutls_bye(session_, GNUTLS_SHUT_WR);
      write_broken_ = true;  // nothing may follow close_notify
    }
  }
  ::shutdown(io_->fd, SHUT_WR);
  SetReadDeadline(SteadyClock::now() + limit);
  std::byte sink[4096];
  for (;;) {
    auto n = ReadSome(sink);
    if (!n.ok() || *n == 0) break;
  }
  Close();
}

void TlsConn::SetReadDeadline(std::optional<SteadyClock::time_point> deadline) {
  Io::SetDeadline(io_->read_deadline, deadline);
}

Result<TlsSession> TlsClient(int fd, const Identity& identity, std::string_view expected_peer_id,
                             const Context& ctx, const TlsOptions& options) {
  TlsHandshake h;
  h.server = false;
  h.expected_peer_id = std::string(expected_peer_id);
  return h.Run(fd, identity, ctx, options);
}

Result<TlsSession> TlsServer(int fd, const Identity& identity, const Context& ctx,
                             const TlsOptions& options) {
  TlsHandshake h;
  h.server = true;
  return h.Run(fd, identity, ctx, options);
}

}  // namespace ow::p2p
