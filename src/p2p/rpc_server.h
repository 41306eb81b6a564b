// RpcServer: serves the RPC services registered on it over every stream that
// a served MuxedConn accepts, one call per stream.
//
// Each call runs its handler on a worker (rpc_worker_pool.h) while a second
// worker reads the caller's frames, so that a reset from the caller (its
// cancellation) cancels the handler's Context at once. The handler's Context
// carries the caller's PeerInfo (PeerFromContext) and the caller's deadline,
// and ends when the server closes. An unknown service or method is answered
// with status 12 "Unimplemented"; a caller that breaks the framing has its
// stream reset and is logged once; a message over 4 MiB in either direction
// is answered with status 8 (kTooLargeMessage). None of it touches the
// connection's other streams.
//
// Thread-safe. Register services before serving connections.
#pragma once

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "p2p/app.h"
#include "p2p/rpc_status.h"
#include "p2p/stream.h"
#include "platform/log.h"

namespace ow::p2p {

inline constexpr char kRpcServerName[] = "p2p.rpc_server";

// One call as its handler sees it.
class ServerCall {
 public:
  virtual ~ServerCall() = default;
  // Ends when the caller cancels or resets, its deadline passes, or the
  // server closes; carries the caller's PeerInfo.
  virtual const Context& ctx() const = 0;
  virtual const PeerInfo& peer() const = 0;
  virtual const std::string& service() const = 0;
  virtual const std::string& method() const = 0;
  // The caller's next message; false once the caller has sent all of them.
  virtual Result<bool> Recv(google::protobuf::MessageLite* msg) = 0;
  // Sends a message to the caller now.
  virtual Result<void> Send(const google::protobuf::MessageLite& msg) = 0;
  // Sends `msg` together with the final status (one write for a unary reply).
  virtual Result<void> SendLast(const google::protobuf::MessageLite& msg) = 0;
};

// A handler's error becomes the call's status (rpc_status.h).
using RpcHandler = std::function<Result<void>(ServerCall& call)>;
using RpcMethods = std::map<std::string, RpcHandler, std::less<>>;

// A unary method: exactly one request (otherwise status 13), one reply.
template <typename Req, typename Resp>
RpcHandler UnaryHandler(std::function<Result<Resp>(const Context&, const Req&)> fn) {
  return [fn = std::move(fn)](ServerCall& call) -> Result<void> {
    Req req;
    OW_ASSIGN_OR_RETURN(bool got, call.Recv(&req));
    if (!got) return RpcError(RpcCode::kInternal, "unary call without a request");
    Req extra;
    OW_ASSIGN_OR_RETURN(bool more, call.Recv(&extra));
    if (more) return RpcError(RpcCode::kInternal, "unary call with more than one request");
    OW_ASSIGN_OR_RETURN(Resp resp, fn(call.ctx(), req));
    return call.SendLast(resp);
  };
}

// A server-streaming method: exactly one request, then `fn` sends replies.
template <typename Req>
RpcHandler ServerStreamHandler(std::function<Result<void>(const Req&, ServerCall&)> fn) {
  return [fn = std::move(fn)](ServerCall& call) -> Result<void> {
    Req req;
    OW_ASSIGN_OR_RETURN(bool got, call.Recv(&req));
    if (!got) return RpcError(RpcCode::kInternal, "call without a request");
    return fn(req, call);
  };
}

struct RpcServerOptions {
  // How long a new stream may take to send its header.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // How long a finished call waits for the caller to close its side before
  // the stream is reset.
  std::chrono::milliseconds linger = std::chrono::seconds(5);
};

class RpcServer final : public Component, public Runnable {
 public:
  explicit RpcServer(platform::Logger log = {}, RpcServerOptions options = {});
  ~RpcServer() override;

  std::string Name() const override { return kRpcServerName; }
  Result<void> Init(App&) override { return Ok(); }
  Result<void> Run(const Context&) override { return Ok(); }
  // Cancels every running call, resets its stream, stops serving and waits
  // for the workers while `ctx` lasts. Idempotent.
  Result<void> Close(const Context& ctx) override;

  // Fails "rpc service <name> is already registered".
  Result<void> Register(std::string service, RpcMethods methods);
  // Serves every stream `conn` accepts until it closes or the server does.
  void Serve(std::shared_ptr<MuxedConn> conn);
  // Serves one stream from `peer` (what Serve does for each accepted stream).
  void ServeStream(std::unique_ptr<Stream> stream, PeerInfo peer);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ow::p2p
