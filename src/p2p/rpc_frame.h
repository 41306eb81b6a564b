// The RPC wire format: pure encoding and decoding of the frames one call's
// stream carries (docs/p2p.md, "RPC framing", has the byte layout).
//
// Every frame is a type byte, a 4-byte big-endian payload length and the
// payload. The caller sends one header frame (service, method, the time it
// is willing to wait), then message frames, then an end frame; the server
// sends message frames, then one status frame. Lengths are checked against
// each type's bound before any payload byte is buffered.
//
// Pure functions and a value-type decoder: no I/O, no threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "p2p/rpc_status.h"

namespace ow::p2p {

enum class RpcFrameType : uint8_t {
  kHeader = 1,   // caller -> server, first frame: which method, and the caller's deadline
  kMessage = 2,  // either way: one serialized protobuf message
  kEnd = 3,      // caller -> server: no more messages from the caller
  kStatus = 4,   // server -> caller, last frame: the call's outcome
};

inline constexpr size_t kRpcFrameHeadSize = 5;
inline constexpr size_t kMaxRpcMessageSize = 4 * 1024 * 1024;
inline constexpr size_t kMaxRpcNameSize = 255;
inline constexpr size_t kMaxRpcStatusMessageSize = 4096;
// 1 + name + 1 + name + 8.
inline constexpr size_t kMaxRpcHeaderPayload = 2 * kMaxRpcNameSize + 10;
// A timeout beyond a year is read as a year.
inline constexpr std::chrono::microseconds kMaxRpcTimeout = std::chrono::hours(24 * 365);

struct RpcFrameHead {
  RpcFrameType type = RpcFrameType::kMessage;
  uint32_t length = 0;
};

struct RpcFrame {
  RpcFrameType type = RpcFrameType::kMessage;
  std::string payload;
};

struct RpcCallHeader {
  std::string service;
  std::string method;
  // What is left of the caller's deadline; none when it has none.
  std::optional<std::chrono::microseconds> timeout;
};

// Checks a frame head: "unknown rpc frame type" or "rpc frame too long" for
// a header, end or status frame over its bound; a message frame over 4 MiB
// fails with code resource_exhausted and kTooLargeMessage, so that the
// server can answer it with that status.
Result<RpcFrameHead> DecodeRpcFrameHead(std::span<const std::byte, kRpcFrameHeadSize> head);

// Appends a frame head for a payload of `length` bytes (REQUIRES: within the
// type's bound).
void AppendRpcFrameHead(std::string& out, RpcFrameType type, uint32_t length);

// A whole header frame. Fails "invalid rpc method name" for an empty or
// over-long name, or one with a byte outside [A-Za-z0-9._/-].
Result<std::string> EncodeRpcHeaderFrame(const RpcCallHeader& header);
// Fails "malformed rpc call header" or "invalid rpc method name".
Result<RpcCallHeader> DecodeRpcCallHeader(std::string_view payload);

// A whole status frame; a longer message is cut at kMaxRpcStatusMessageSize.
std::string EncodeRpcStatusFrame(const RpcStatus& status);
// Fails "malformed rpc status" (short payload, code above 16, long message).
Result<RpcStatus> DecodeRpcStatus(std::string_view payload);

// The end frame.
std::string EncodeRpcEndFrame();

// Splits a byte stream into frames. Feed bytes as they come; Next() returns
// the next whole frame, nullopt while more bytes are needed, or the error of
// a bad head (after which the decoder is of no further use).
class RpcFrameDecoder {
 public:
  void Feed(std::span<const std::byte> bytes);
  Result<std::optional<RpcFrame>> Next();
  // Bytes fed but not yet returned in a frame.
  size_t buffered() const { return buf_.size() - pos_; }
  // True between frames: nothing of a next frame has been fed yet.
  bool between_frames() const { return !head_ && buffered() == 0; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  std::optional<RpcFrameHead> head_;
};

}  // namespace ow::p2p
