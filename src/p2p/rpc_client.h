// RpcClient: calls methods of a peer's RpcServer over one MuxedConn, one
// stream per call.
//
// Every call runs under the Context it was started with: its deadline travels
// to the server (the handler's Context ends at the same moment), and its end,
// by cancellation or deadline, resets the call's stream at once, which
// cancels the handler. A failed call reaches the caller as the error of its
// status (rpc_status.h): the server's status, 1 (cancelled) or 4 (deadline
// exceeded) for the Context's end, 8 for a message over 4 MiB in either
// direction (refused before anything is sent), 13 for a server that breaks
// the framing (its stream is reset and the break logged once), 14
// (unavailable) when the stream cannot be opened or breaks.
//
// RpcClient is thread-safe; one RpcClientCall is used by one thread at a time,
// except Cancel, which any thread may call.
#pragma once

#include <google/protobuf/message_lite.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "p2p/rpc_status.h"
#include "p2p/stream.h"
#include "platform/log.h"

namespace ow::p2p {

class RpcClientCall {
 public:
  virtual ~RpcClientCall() = default;
  // Sends one message to the handler.
  virtual Result<void> Send(const google::protobuf::MessageLite& msg) = 0;
  // Tells the handler that no more messages come. Idempotent.
  virtual Result<void> CloseSend() = 0;
  // The handler's next message; false when the call ended with status 0;
  // the status's error when it ended with another.
  virtual Result<bool> Recv(google::protobuf::MessageLite* msg) = 0;
  // CloseSend, then waits for the status, dropping messages still unread.
  virtual Result<void> Finish() = 0;
  // Abandons the call: the stream is reset, the handler cancelled.
  virtual void Cancel() = 0;
};

class RpcClient {
 public:
  explicit RpcClient(std::shared_ptr<MuxedConn> conn, platform::Logger log = {});

  // A unary call: one request, one reply into `reply`.
  Result<void> Call(const Context& ctx, std::string_view service, std::string_view method,
                    const google::protobuf::MessageLite& request,
                    google::protobuf::MessageLite* reply);
  // Opens a streaming call (client-, server- or bidirectional streaming).
  // The call lives under `ctx`.
  Result<std::unique_ptr<RpcClientCall>> Open(const Context& ctx, std::string_view service,
                                              std::string_view method);

  const std::shared_ptr<MuxedConn>& conn() const { return conn_; }

 private:
  std::shared_ptr<MuxedConn> conn_;
  platform::Logger log_;
};

}  // namespace ow::p2p
