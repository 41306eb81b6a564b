// HttpServer: the HTTP/1.1 adapter of the sync server over Boost.Beast.
//
// Layers: TCP acceptors (the public listener, and the admin listener bound
// to loopback) -> one session per connection (keep-alive, one request at a
// time, "Expect: 100-continue" answered) -> Service, called on a worker pool
// so that slow calls (verification, SQLite commits) never hold up the I/O
// threads -> the answer written back on the connection's strand.
// "GET /api/v1/events" turns its connection into an update stream: queued
// asynchronous writes of server-sent events, a keep-alive comment on a timer,
// and a pending read that notices the client going away. Idle streams cost a
// socket and a timer each, no thread, so hundreds stay open while sync calls
// are answered.
//
// Close() shuts down gracefully: stop accepting, end the update streams,
// let in-flight requests finish and be answered (up to drain_timeout), close
// idle connections, then stop the threads. Close() is idempotent; the
// destructor calls it. Start/Close from one thread; the rest is internal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "server/service.h"

namespace ow::server {

struct HttpServerOptions {
  std::string listen = "127.0.0.1:0";  // host:port of the public listener
  std::string admin_listen;            // loopback host:port; empty: none
  int io_threads = 2;                  // threads running the sockets
  int workers = 4;                     // threads running Service calls
  // Interval of the comment lines on idle update streams.
  std::chrono::milliseconds keep_alive{15000};
  // Limit for receiving one request once it began, and for sending an answer.
  std::chrono::milliseconds io_timeout{30000};
  // How long an idle keep-alive connection stays open.
  std::chrono::milliseconds idle_timeout{60000};
  // How long Close() waits for in-flight requests.
  std::chrono::milliseconds drain_timeout{30000};
  // Largest request body: a full sync packet is about 1.4 MB of JSON. A
  // larger announced Content-Length is answered 413 "payload_too_large"
  // before any of the body is read.
  size_t max_body = 16 * 1024 * 1024;
  // Largest body of a call that needs no token (sign-in, discovery, unknown
  // paths). Calls that need one are authenticated on their headers and
  // refused before their body is read.
  size_t max_open_body = 64 * 1024;
  // Connections to the public listener open at once, in all and from one
  // peer address (update streams included); one more is answered 503
  // "server_busy" and closed.
  size_t max_connections = 1024;
  size_t max_connections_per_address = 64;
};

class HttpServer {
 public:
  // Binds the listeners and starts the threads. `service` must outlive the
  // server. Fails "invalid_request" for a bad address or a non-loopback
  // admin address, or with the bind error.
  static Result<std::unique_ptr<HttpServer>> Start(Service* service, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  uint16_t admin_port() const;  // 0 without an admin listener
  // Open update streams right now.
  size_t open_streams() const;

  void Close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ow::server
