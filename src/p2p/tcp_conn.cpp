/*
 * Gives TCP sockets blocking reads, writes with a time limit, and an accept that a context can
 * cancel. DialTcp and TcpListener::Accept produce TcpConn objects that own their descriptors. A
 * closed flag set before the wake-up lets a woken call report the close instead of a system error.
 * The listener polls its socket beside an eventfd, which both Close and a cancelled context write
 * to.
 */
#include "p2p/tcp_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stop_token>

#include "p2p/tcp_socket.h"

namespace ow::p2p {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Reads errno itself, so it must directly follow the call that failed.
Error Errno(const std::string& what) { return Error::Plain(what + ": " + std::strerror(errno)); }

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    out.append(host);
    out.push_back(':');
    out.append(std::to_string(ntohs(a->sin_port)));
    return out;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  out.push_back('[');
  out.append(host);
  out.append("]:");
  out.append(std::to_string(ntohs(a->sin6_port)));
  return out;
}

// Milliseconds poll(2) may wait until `until` (at least 0).
int PollMillis(SteadyClock::time_point until) {
  // Rounded up, so 0.4 ms left becomes 1 and poll does not return early and spin. The upper bound,
  // about 12 days, keeps the value within int.
  auto left = std::chrono::ceil<milliseconds>(until - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

TcpConn::TcpConn(int fd) : fd_(fd), remote_(PeerName(fd)) {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConn::~TcpConn() {
  Close();
  ::close(fd_);
}

void TcpConn::Close() {
  // The exchange lets one caller through, and the flag is set before the shutdown so that a call
  // woken by it finds the flag true.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Returns as soon as some bytes arrive, and 0 at the end of the stream. The buffer must not be
// empty, since recv gives 0 for that as well.
Result<size_t> TcpConn::ReadSome(std::span<std::byte> buf) {
  for (;;) {
    if (closed_.load()) return Error::Plain("connection closed");
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      // A shutdown by our own Close also reads as end of stream.
      if (n == 0 && closed_.load()) return Error::Plain("connection closed");
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (closed_.load()) return Error::Plain("connection closed");
    return Errno("tcp read");
  }
}

// The timeout covers the whole call, not each send; zero or less means no limit. After an error
// part of the data may already be sent, so the stream cannot be resumed at a message boundary.
Result<void> TcpConn::WriteAll(std::span<const std::byte> data, milliseconds timeout) {
  const auto until = SteadyClock::now() + timeout;
  while (!data.empty()) {
    if (closed_.load()) return Error::Plain("connection closed");
    // MSG_DONTWAIT keeps a full send buffer from blocking past the limit on this blocking socket,
    // leaving the waiting to poll. MSG_NOSIGNAL turns a SIGPIPE, which would end the process, into
    // an error.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return Error::Plain("connection closed");
      return Errno("tcp write");
    }
    pollfd p{fd_, POLLOUT, 0};
    int wait = timeout.count() > 0 ? PollMillis(until) : -1;
    if (timeout.count() > 0 && wait == 0) return Error::Plain("tcp write timeout");
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return Errno("tcp write");
    if (r == 0) return Error::Plain("tcp write timeout");
  }
  return Ok();
}

Result<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const std::string& host, uint16_t port,
                                         milliseconds timeout) {
  OW_ASSIGN_OR_RETURN(int fd, tcp::Dial(host, port, SteadyClock::now() + timeout, ctx));
  return std::make_unique<TcpConn>(fd);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host, uint16_t port) {
  OW_ASSIGN_OR_RETURN(int raw, tcp::Listen(host, port));
  // Owns the socket during the steps that can still fail; release() passes it to the listener at
  // the end.
  tcp::Fd fd(raw);
  // Accept polls the socket beside the wake-up descriptor.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  OW_ASSIGN_OR_RETURN(uint16_t bound, tcp::LocalPort(fd.get()));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Errno("tcp listen");
  return std::unique_ptr<TcpListener>(new TcpListener(fd.release(), wake, bound));
}

TcpListener::~TcpListener() {
  Close();
  ::close(fd_);
  ::close(wake_fd_);
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Context& ctx) {
  const int wake = wake_fd_;
  // Runs at once if the context is already cancelled. Its destructor waits for a callback in
  // progress, so nothing writes to the descriptor on this call's behalf after Accept returns.
  std::stop_callback on_cancel(ctx.Token(), [wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  for (;;) {
    if (closed_.load()) return Error::Plain("listener closed");
    OW_RETURN_IF_ERROR(ctx.Err());
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int wait = -1;
    if (auto d = ctx.Deadline()) wait = PollMillis(*d);
    int r = ::poll(p, 2, wait);
    if (r < 0 && errno != EINTR) return Errno("tcp accept");
    // Looked at before the socket, so a close or cancellation wins over a waiting connection; the
    // top of the loop then reports it.
    if (p[1].revents) {
      // Consumed only for a cancelled context; Close keeps it raised for every waiter.
      if (!closed_.load()) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
      }
      continue;
    }
    if (r == 0) continue;  // deadline: ctx.Err() reports it
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpConn>(fd);
    // The listening socket is non-blocking because a connection can vanish between poll and
    // accept4; that gives EAGAIN here instead of a hang.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    return Errno("tcp accept");
  }
}

}  // namespace ow::p2p
