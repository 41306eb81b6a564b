// Small TCP socket helpers under the secure channel: dialling with a deadline,
// listening, accepting, and the text form of an endpoint.
//
// Sockets are plain file descriptors (close-on-exec, TCP_NODELAY); the caller
// owns what these functions return. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace ow::p2p::tcp {

// Connects to `host`:`port` (a name or a numeric address; each resolved
// address in turn) before `deadline` or the end of `ctx`. Fails coded
// "dial_failed" (cause: the last connect error) or "dial_timeout".
Result<int> Dial(std::string_view host, uint16_t port,
                 std::chrono::steady_clock::time_point deadline, const Context& ctx);

// A listening socket on `host`:`port` (port 0: any free port).
Result<int> Listen(std::string_view host, uint16_t port);
// Accepts one connection on a listening socket (blocking unless the socket
// is non-blocking; then "would_block" when none is waiting).
Result<int> Accept(int listen_fd);
// The local port of a bound socket.
Result<uint16_t> LocalPort(int fd);
// "host:port" of the other end ("[v6]:port" for IPv6); empty when unknown.
std::string RemoteEndpoint(int fd);

// RAII owner of a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

}  // namespace ow::p2p::tcp
