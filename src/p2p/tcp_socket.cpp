/*
 * Resolves hosts and opens, binds and accepts TCP sockets, returning raw descriptors that the
 * caller must close. Dial and Listen try the resolved addresses in order and take the first that
 * works. Each candidate sits in an Fd, so a failed one is closed before the next try, and the last
 * error is reported if none works. Dial connects without blocking, to keep its deadline and notice
 * cancellation, and then returns a blocking socket.
 */
#include "p2p/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ow::p2p::tcp {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Takes the error as a number because a failed connect may deliver it through SO_ERROR and not
// errno.
Error SysError(const char* what, int err) {
  return Error::Plain(std::string(what) + ": " + std::strerror(err));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

Result<std::unique_ptr<addrinfo, AddrInfoDeleter>> Resolve(std::string_view host, uint16_t port,
                                                           bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string h(host);
  std::string p = std::to_string(port);
  // An empty host becomes null, which means every local address when passive and the loopback
  // address otherwise. The port is passed as digits, and AI_NUMERICSERV rules out a service name
  // lookup.
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return Error::Plain(std::string("cannot resolve host: ") + gai_strerror(rc));
  return std::unique_ptr<addrinfo, AddrInfoDeleter>(res);
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string Endpoint(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, assigning an Fd to itself would close the descriptor it goes on holding.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> Dial(std::string_view host, uint16_t port, SteadyClock::time_point deadline,
                 const Context& ctx) {
  OW_ASSIGN_OR_RETURN(auto addrs, Resolve(host, port, false));
  Error last = Error::Plain("no address");
  for (addrinfo* a = addrs.get(); a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.get() < 0) {
      last = SysError("socket", errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = SysError("connect", errno);
        continue;
      }
      // Wait for the connection in slices so that a cancelled context is seen.
      for (;;) {
        if (ctx.Done()) {
          auto why = ctx.Err();
          // A context that ran out of time gives the same code as the deadline argument, while a
          // cancelled one gives dial_failed.
          if (!why.ok() && why.error().message() == kDeadlineExceeded) {
            return Error::Coded("dial_timeout");
          }
          return Error::Coded("dial_failed", Error::Plain("dial cancelled"));
        }
        auto now = SteadyClock::now();
        auto limit = deadline;
        // The earlier of the two limits applies.
        if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
        if (now >= limit) return Error::Coded("dial_timeout");
        // The cast rounds down, so 1 is added: with 0.4 ms left, poll waits 1 ms instead of
        // spinning on 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
        pollfd p{fd.get(), POLLOUT, 0};
        // Waits at most 50 ms a turn, which bounds how long a cancellation goes unnoticed.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
        if (n < 0 && errno != EINTR) return Error::Coded("dial_failed", SysError("poll", errno));
        if (n > 0) break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // The socket turns writable on failure as well as success; only SO_ERROR tells which, for
      // example a refused connection.
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = SysError("connect", err);
        continue;
      }
    }
    // Blocking from here on: the secure channel waits with poll on its own.
    int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    SetNoDelay(fd.get());
    // Gives up ownership, or the Fd would close the descriptor on return.
    return fd.release();
  }
  return Error::Coded("dial_failed", last);
}

Result<int> Listen(std::string_view host, uint16_t port) {
  OW_ASSIGN_OR_RETURN(auto addrs, Resolve(host, port, true));
  Error last = Error::Plain("no address");
  for (addrinfo* a = addrs.get(); a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      last = SysError("socket", errno);
      continue;
    }
    int one = 1;
    // Has to precede bind. It lets a restarted server take its port while old connections are
    // still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = SysError("bind", errno);
      continue;
    }
    if (::listen(fd.get(), 1024) != 0) {
      last = SysError("listen", errno);
      continue;
    }
    return fd.release();
  }
  return Error::Plain("cannot listen", last);
}

// A signal, or a client that left before being accepted, is no failure of the listener, so both
// are retried. "would_block" can arise only when `listen_fd` is non-blocking; otherwise the call
// waits for a connection.
Result<int> Accept(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetNoDelay(fd);
      return fd;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::Coded("would_block");
    return SysError("accept", errno);
  }
}

// Reports the port the kernel chose after a bind to port 0, converted from network byte order.
Result<uint16_t> LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return SysError("getsockname", errno);
  }
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return Error::Plain("not an internet socket");
}

// Empty when the socket has no connected peer or is of another family than IPv4 and IPv6.
std::string RemoteEndpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return Endpoint(ss);
}

}  // namespace ow::p2p::tcp
