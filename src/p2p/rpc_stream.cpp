/*
 * Packs protobuf messages into message frames and reads whole frames from a stream, feeding a
 * decoder until one is complete.
 */
#include "p2p/rpc_stream.h"

namespace ow::p2p {

Result<void> AppendRpcMessageFrame(std::string& out, const google::protobuf::MessageLite& msg) {
  size_t size = msg.ByteSizeLong();
  if (size > kMaxRpcMessageSize) return RpcError(RpcCode::kResourceExhausted, kTooLargeMessage);
  size_t start = out.size();
  AppendRpcFrameHead(out, RpcFrameType::kMessage, static_cast<uint32_t>(size));
  // Appends behind what `out` already holds: a 3-byte message adds 5 + 3 bytes. An oversized one
  // was refused before `out` changed.
  out.resize(start + kRpcFrameHeadSize + size);
  // ByteSizeLong() above cached the sizes the serializer needs.
  msg.SerializeWithCachedSizesToArray(
      reinterpret_cast<uint8_t*>(out.data() + start + kRpcFrameHeadSize));
  return Ok();
}

Result<void> ParseRpcMessage(std::string_view payload, google::protobuf::MessageLite* msg) {
  if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return RpcError(RpcCode::kInternal, "message does not parse");
  }
  return Ok();
}

Result<std::optional<RpcFrame>> RpcFrameStream::ReadFrame(const Context& ctx) {
  protocol_error_ = false;
  for (;;) {
    // Asks the decoder before reading, because one read may bring several frames and another read
    // could block with a frame already buffered.
    auto frame = decoder_.Next();
    if (!frame.ok()) {
      protocol_error_ = true;
      return std::move(frame).error();
    }
    if (*frame) return std::move(*frame);
    OW_ASSIGN_OR_RETURN(size_t n, stream_->Read(ctx, buf_));
    if (n == 0) {
      // An end between frames is a normal half-close and gives an empty optional; an end inside
      // one counts as a protocol error, which the server logs.
      if (!decoder_.between_frames()) {
        protocol_error_ = true;
        return Error::Plain("rpc stream ended inside a frame");
      }
      return std::optional<RpcFrame>();
    }
    decoder_.Feed(std::span<const std::byte>(buf_.data(), n));
  }
}

Result<void> RpcFrameStream::Write(const Context& ctx, std::string_view bytes) {
  return stream_->Write(ctx, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace ow::p2p
