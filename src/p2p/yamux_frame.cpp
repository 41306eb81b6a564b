/*
 * Translates between FrameHeader values and their wire bytes, moving multi-byte fields through the
 * Put and Get helpers, whose shifts give the same bytes on any host. Encoding writes fields
 * unchecked, while decoding refuses a bad header at the first rule it breaks. Decoding goes from
 * size to version, type and flags, then to the rules of the frame type, so later steps can rely on
 * earlier ones.
 */
#include "p2p/yamux_frame.h"

#include <cstring>

namespace ow::p2p::yamux {
namespace {

void Put16(std::byte* p, uint16_t v) {
  // Converting to std::byte keeps only the low eight bits, so 0x0102 is stored as 01 02.
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}

void Put32(std::byte* p, uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}

uint16_t Get16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<uint16_t>(p[0]) << 8) |
                               std::to_integer<uint16_t>(p[1]));
}

uint32_t Get32(const std::byte* p) {
  // Each byte is widened to unsigned 32 bits before shifting; as a signed int, a first byte of
  // 0x80 or more would reach the sign bit.
  return (std::to_integer<uint32_t>(p[0]) << 24) | (std::to_integer<uint32_t>(p[1]) << 16) |
         (std::to_integer<uint32_t>(p[2]) << 8) | std::to_integer<uint32_t>(p[3]);
}

}  // namespace

Error ProtocolError(std::string detail) {
  return Error::Coded(kProtocolError, Error::Plain(std::move(detail)));
}

const char* FrameTypeName(FrameType t) {
  switch (t) {
    case FrameType::kData:
      return "Data";
    case FrameType::kWindowUpdate:
      return "WindowUpdate";
    case FrameType::kPing:
      return "Ping";
    case FrameType::kGoAway:
      return "GoAway";
  }
  return "unknown";
}

// The caller must provide kHeaderSize writable bytes at `out`.
void EncodeHeaderTo(const FrameHeader& h, std::byte* out) {
  out[0] = std::byte(kVersion);
  out[1] = std::byte(static_cast<uint8_t>(h.type));
  Put16(out + 2, h.flags);
  Put32(out + 4, h.stream_id);
  Put32(out + 8, h.length);
}

std::array<std::byte, kHeaderSize> EncodeHeader(const FrameHeader& h) {
  // Left uninitialised because EncodeHeaderTo fills all 12 bytes.
  std::array<std::byte, kHeaderSize> out;
  EncodeHeaderTo(h, out.data());
  return out;
}

Result<FrameHeader> DecodeHeader(std::span<const std::byte> in, uint32_t max_data_length) {
  // Must come first, since the reads below reach byte 11. Bytes after the header are ignored.
  if (in.size() < kHeaderSize) {
    return ProtocolError("short frame header of " + std::to_string(in.size()) + " bytes");
  }
  const uint8_t version = std::to_integer<uint8_t>(in[0]);
  if (version != kVersion) return ProtocolError("unsupported version " + std::to_string(version));
  const uint8_t type = std::to_integer<uint8_t>(in[1]);
  // One upper bound is enough because the enumerators run from 0 to 3 without gaps.
  if (type > static_cast<uint8_t>(FrameType::kGoAway)) {
    return ProtocolError("unknown frame type " + std::to_string(type));
  }
  FrameHeader h;
  h.type = static_cast<FrameType>(type);
  h.flags = Get16(in.data() + 2);
  h.stream_id = Get32(in.data() + 4);
  h.length = Get32(in.data() + 8);
  const std::string name = FrameTypeName(h.type);
  if ((h.flags & ~kKnownFlags) != 0) {
    return ProtocolError("unknown flags " + std::to_string(h.flags) + " on a " + name + " frame");
  }
  switch (h.type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      if (h.stream_id == 0) return ProtocolError(name + " frame on stream 0");
      // The limit is inclusive and applies to Data alone; a WindowUpdate increment may be as large
      // as 0xffffffff.
      if (h.type == FrameType::kData && h.length > max_data_length) {
        return ProtocolError("data frame of " + std::to_string(h.length) +
                             " bytes exceeds the largest window of " +
                             std::to_string(max_data_length));
      }
      break;
    case FrameType::kPing:
      if (h.stream_id != 0)
        return ProtocolError("Ping frame on stream " + std::to_string(h.stream_id));
      // The equality holds when both bits are set or neither is, so flags 3 and 0 fail here, while
      // 5 (SYN and FIN) fails on the FIN test.
      if (h.Has(kFlagSyn) == h.Has(kFlagAck) || h.Has(kFlagFin) || h.Has(kFlagRst)) {
        return ProtocolError("Ping frame needs exactly one of SYN and ACK");
      }
      break;
    case FrameType::kGoAway:
      if (h.stream_id != 0) {
        return ProtocolError("GoAway frame on stream " + std::to_string(h.stream_id));
      }
      if (h.flags != 0) return ProtocolError("GoAway frame with flags");
      if (h.length > static_cast<uint32_t>(GoAwayCode::kInternalError)) {
        return ProtocolError("unknown GoAway code " + std::to_string(h.length));
      }
      break;
  }
  return h;
}

}  // namespace ow::p2p::yamux
