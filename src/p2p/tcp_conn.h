// TcpConn: a ByteConn over a connected TCP socket; DialTcp and TcpListener
// make them. Used by yamux over plain TCP (tests, interop, benchmarks) and by
// the TLS layer, which takes the socket's descriptor (fd()) for its own I/O.
//
// Blocking I/O with poll(2) for the write time limit. Close shuts the socket
// down, which wakes a thread blocked in ReadSome or WriteAll; the descriptor
// itself is closed by the destructor, so a concurrent call never sees it
// reused. TCP_NODELAY is set: the multiplexer writes whole frames itself.
//
// Thread contract as ByteConn's. TcpListener is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "p2p/byte_conn.h"

namespace ow::p2p {

class TcpConn final : public ByteConn {
 public:
  // Takes ownership of the connected socket `fd`.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> ReadSome(std::span<std::byte> buf) override;
  Result<void> WriteAll(std::span<const std::byte> data,
                        std::chrono::milliseconds timeout) override;
  void Close() override;
  std::string RemoteAddress() const override { return remote_; }

  // The socket, for layers that do their own I/O on it (TLS). Valid until
  // the destructor runs.
  int fd() const { return fd_; }
  // Sends FIN (no more writes) while reads go on; for tests of abrupt peers.
  void ShutdownWrite();

 private:
  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

// Connects to host:port (names resolved; IPv4 or IPv6), giving up after
// `timeout` or when ctx ends. Errors: "tcp dial timeout", "tcp dial: <cause>".
Result<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const std::string& host, uint16_t port,
                                         std::chrono::milliseconds timeout);

class TcpListener {
 public:
  // Listens on host:port (port 0: a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& host, uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The bound port.
  uint16_t port() const { return port_; }
  // Waits for the next connection; fails when ctx ends ("context canceled",
  // "context deadline exceeded") or the listener was closed ("listener closed").
  Result<std::unique_ptr<TcpConn>> Accept(const Context& ctx);
  // Stops listening and wakes Accept; idempotent.
  void Close();

 private:
  TcpListener(int fd, int wake_fd, uint16_t port) : fd_(fd), wake_fd_(wake_fd), port_(port) {}
  int fd_;
  int wake_fd_;  // eventfd that wakes Accept on Close
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace ow::p2p
