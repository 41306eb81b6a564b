// RpcFrameStream: RPC frames over one Stream, the thin adapter between the
// pure codec (rpc_frame.h) and a transport stream. Shared by the client and
// the server side of a call.
//
// Thread contract: one thread reads frames while another writes them; the
// stream itself may be reset or closed from any thread.
#pragma once

#include <google/protobuf/message_lite.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "p2p/rpc_frame.h"
#include "p2p/stream.h"

namespace ow::p2p {

// Serializes `msg` as a message frame appended to `out`; a message over 4 MiB
// fails with code resource_exhausted and kTooLargeMessage, leaving `out` as
// it was.
Result<void> AppendRpcMessageFrame(std::string& out, const google::protobuf::MessageLite& msg);
// Parses a message frame's payload into `msg`; fails with code internal and
// "message does not parse".
Result<void> ParseRpcMessage(std::string_view payload, google::protobuf::MessageLite* msg);

class RpcFrameStream {
 public:
  explicit RpcFrameStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  // The next frame, or nullopt when the peer half-closed between frames.
  // Fails with the codec's error for a bad head, "rpc stream ended inside a
  // frame" for a half-close inside one, or the stream's error.
  Result<std::optional<RpcFrame>> ReadFrame(const Context& ctx);
  // Writes encoded frames as they are.
  Result<void> Write(const Context& ctx, std::string_view bytes);

  // True when the last ReadFrame failed because of what the peer sent (a bad
  // frame head, or a half-close inside a frame) rather than the stream.
  bool protocol_error() const { return protocol_error_; }

  Stream& stream() { return *stream_; }

 private:
  std::unique_ptr<Stream> stream_;
  RpcFrameDecoder decoder_;
  bool protocol_error_ = false;
  std::array<std::byte, 16 * 1024> buf_;
};

}  // namespace ow::p2p
