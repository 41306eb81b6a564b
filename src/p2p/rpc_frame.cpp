/*
 * Encodes and decodes the frames of an RPC stream. The encoders build whole frames as strings,
 * starting each with AppendRpcFrameHead, and the payload decoders check every length and code
 * before using it. RpcFrameDecoder cuts incoming bytes into frames: Feed appends to a buffer, and
 * Next takes first a head, checked by DecodeRpcFrameHead, then its payload, remembering the head
 * between calls if the payload is incomplete. The payload it returns is still raw and goes to the
 * decoder for its type.
 */
#include "p2p/rpc_frame.h"

#include <algorithm>

namespace ow::p2p {
namespace {

// Big-endian: 00 00 01 02 gives 258. The bytes are unsigned, so values from 0x80 up are not
// sign-extended.
uint32_t Get32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void Put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}

bool ValidName(std::string_view name) {
  // The 255-byte limit also lets the length fit the single byte that precedes each name in the
  // header.
  if (name.empty() || name.size() > kMaxRpcNameSize) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '/' || c == '-';
  });
}

size_t MaxPayload(RpcFrameType type) {
  switch (type) {
    case RpcFrameType::kHeader:
      return kMaxRpcHeaderPayload;
    case RpcFrameType::kMessage:
      return kMaxRpcMessageSize;
    case RpcFrameType::kEnd:
      // An end frame has no payload, so any length above zero is refused.
      return 0;
    case RpcFrameType::kStatus:
      return 4 + kMaxRpcStatusMessageSize;
  }
  return 0;
}

}  // namespace

Result<RpcFrameHead> DecodeRpcFrameHead(std::span<const std::byte, kRpcFrameHeadSize> head) {
  const auto* p = reinterpret_cast<const unsigned char*>(head.data());
  // Checked before the cast, so MaxPayload sees only the four known types.
  if (p[0] < 1 || p[0] > 4) return Error::Plain("unknown rpc frame type");
  RpcFrameHead h{static_cast<RpcFrameType>(p[0]), Get32(p + 1)};
  if (h.length > MaxPayload(h.type)) {
    if (h.type == RpcFrameType::kMessage) {
      return RpcError(RpcCode::kResourceExhausted, kTooLargeMessage);
    }
    return Error::Plain("rpc frame too long");
  }
  return h;
}

void AppendRpcFrameHead(std::string& out, RpcFrameType type, uint32_t length) {
  out.push_back(static_cast<char>(type));
  Put32(out, length);
}

Result<std::string> EncodeRpcHeaderFrame(const RpcCallHeader& header) {
  if (!ValidName(header.service) || !ValidName(header.method)) {
    return Error::Plain("invalid rpc method name");
  }
  uint64_t micros = 0;
  if (header.timeout) {
    // Zero means "no deadline" on the wire, so a deadline that is due now
    // still travels as the smallest one.
    micros = static_cast<uint64_t>(
        std::clamp<int64_t>(header.timeout->count(), 1, kMaxRpcTimeout.count()));
  }
  std::string out;
  // Two length bytes, both names and an 8-byte timeout: names of 3 and 3 bytes give 2 + 3 + 3 + 8
  // = 16, and 21 with the head.
  size_t length = 2 + header.service.size() + header.method.size() + 8;
  out.reserve(kRpcFrameHeadSize + length);
  AppendRpcFrameHead(out, RpcFrameType::kHeader, static_cast<uint32_t>(length));
  out.push_back(static_cast<char>(header.service.size()));
  out += header.service;
  out.push_back(static_cast<char>(header.method.size()));
  out += header.method;
  Put64(out, micros);
  return out;
}

Result<RpcCallHeader> DecodeRpcCallHeader(std::string_view payload) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  size_t n = payload.size();
  size_t pos = 0;
  RpcCallHeader h;
  // Both names have the same layout, a length byte and then the text, in the order the encoder
  // writes them.
  for (std::string* name : {&h.service, &h.method}) {
    if (pos >= n) return Error::Plain("malformed rpc call header");
    size_t len = p[pos++];
    // pos is at most n here, so the subtraction cannot wrap. A zero length passes and is refused
    // by ValidName.
    if (len > n - pos) return Error::Plain("malformed rpc call header");
    name->assign(payload.substr(pos, len));
    pos += len;
    if (!ValidName(*name)) return Error::Plain("invalid rpc method name");
  }
  // Exactly the timeout must remain; trailing bytes are refused as well as missing ones.
  if (n - pos != 8) return Error::Plain("malformed rpc call header");
  uint64_t micros = uint64_t{Get32(p + pos)} << 32 | Get32(p + pos + 4);
  // Zero leaves the timeout unset. Larger values are capped while still unsigned, so a huge one
  // cannot turn negative in the cast.
  if (micros != 0) {
    h.timeout = std::chrono::microseconds(
        static_cast<int64_t>(std::min<uint64_t>(micros, kMaxRpcTimeout.count())));
  }
  return h;
}

std::string EncodeRpcStatusFrame(const RpcStatus& status) {
  std::string_view message = status.message;
  // Cut before the length is computed, so the head matches the bytes that follow and the payload
  // stays within the decoder's bound.
  if (message.size() > kMaxRpcStatusMessageSize)
    message = message.substr(0, kMaxRpcStatusMessageSize);
  std::string out;
  out.reserve(kRpcFrameHeadSize + 4 + message.size());
  AppendRpcFrameHead(out, RpcFrameType::kStatus, static_cast<uint32_t>(4 + message.size()));
  Put32(out, static_cast<uint32_t>(status.code));
  out += message;
  return out;
}

Result<RpcStatus> DecodeRpcStatus(std::string_view payload) {
  if (payload.size() < 4 || payload.size() > 4 + kMaxRpcStatusMessageSize) {
    return Error::Plain("malformed rpc status");
  }
  uint32_t code = Get32(reinterpret_cast<const unsigned char*>(payload.data()));
  // Refuses out-of-range codes before the cast to the enum.
  if (code > kMaxRpcCode) return Error::Plain("malformed rpc status");
  return RpcStatus{static_cast<RpcCode>(code), std::string(payload.substr(4))};
}

std::string EncodeRpcEndFrame() {
  std::string out;
  AppendRpcFrameHead(out, RpcFrameType::kEnd, 0);
  return out;
}

void RpcFrameDecoder::Feed(std::span<const std::byte> bytes) {
  // Consumed bytes are dropped only once they make up half the buffer, which keeps the copying
  // small: with 100 bytes buffered, 60 consumed means moving 40, while 40 consumed stay in place.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<std::optional<RpcFrame>> RpcFrameDecoder::Next() {
  if (!head_) {
    if (buffered() < kRpcFrameHeadSize) return std::optional<RpcFrame>();
    auto head = DecodeRpcFrameHead(std::span<const std::byte, kRpcFrameHeadSize>(
        reinterpret_cast<const std::byte*>(buf_.data() + pos_), kRpcFrameHeadSize));
    // Neither head_ nor pos_ has moved, so another Next meets the same bad head.
    if (!head.ok()) return std::move(head).error();
    head_ = *head;
    pos_ += kRpcFrameHeadSize;
  }
  // The head is already consumed, so only payload bytes count. If 7 bytes of a frame with length 4
  // have come, 2 are buffered and Next waits; 2 more complete it. A zero-length frame is complete
  // at once.
  if (buffered() < head_->length) return std::optional<RpcFrame>();
  RpcFrame frame{head_->type, buf_.substr(pos_, head_->length)};
  pos_ += head_->length;
  // Clearing the head makes the next call start on a new frame.
  head_.reset();
  return std::optional<RpcFrame>(std::move(frame));
}

}  // namespace ow::p2p
