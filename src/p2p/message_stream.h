// MessageStream: a two-way stream of whole messages (serialized protobufs of
// at most 4 MiB), what the stream pool carries object-sync messages on.
//
// Three forms: a plain Stream with each message behind a 4-byte big-endian
// length (FramedMessageStream); the caller's side of a streaming RPC call
// (CallMessageStream); the handler's side of one (ServerCallMessageStream,
// which lives only as long as its handler).
//
// Thread contract: one thread sends while another receives; Close may be
// called from any thread, more than once, and wakes both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "p2p/rpc_client.h"
#include "p2p/rpc_server.h"
#include "p2p/stream.h"

namespace ow::p2p {

inline constexpr size_t kMaxStreamMessageSize = 4 * 1024 * 1024;

class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // Fails "message larger than 4194304 bytes" (code resource_exhausted) for
  // a longer message, or with the stream's error.
  virtual Result<void> Send(const Context& ctx, std::string_view message) = 0;
  // The next message; nullopt when the peer ended the stream in order.
  virtual Result<std::optional<std::string>> Recv(const Context& ctx) = 0;
  // Ends both directions. Idempotent.
  virtual void Close() = 0;
  // The underlying stream's id, for logs.
  virtual uint64_t Id() const = 0;
};

// Messages behind a 4-byte length on a plain stream. A length over 4 MiB or
// a stream that ends inside a message fails Recv ("message larger than
// 4194304 bytes", "stream ended inside a message").
std::unique_ptr<MessageStream> FramedMessageStream(std::unique_ptr<Stream> stream);
// The caller's side of a streaming call; Recv's end is the call's status 0.
// The call's own Context governs it (the ctx arguments are not used).
std::unique_ptr<MessageStream> CallMessageStream(std::unique_ptr<RpcClientCall> call,
                                                 uint64_t id = 0);
// The handler's side of a streaming call, not owned: it must not outlive the
// handler; Close cancels the call. Recv's end is the caller's end frame.
std::unique_ptr<MessageStream> ServerCallMessageStream(ServerCall& call, uint64_t id = 0);

}  // namespace ow::p2p
