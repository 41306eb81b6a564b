// The yamux frame codec: the 12-byte header of the public yamux framing.
//
//   byte 0     version (always 0)
//   byte 1     type: 0 Data, 1 WindowUpdate, 2 Ping, 3 GoAway
//   bytes 2-3  flags: 1 SYN, 2 ACK, 4 FIN, 8 RST (big endian)
//   bytes 4-7  stream id (big endian); 0 for Ping and GoAway
//   bytes 8-11 length (big endian): payload bytes for Data, the window
//              increment for WindowUpdate, the opaque value for Ping, the
//              reason code for GoAway
//
// Only Data frames carry a payload. Decoding checks everything a header alone
// can show; what needs the session's state (the stream's receive window,
// stream id parity) is checked by the session.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace ow::p2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;
inline constexpr uint16_t kKnownFlags = kFlagSyn | kFlagAck | kFlagFin | kFlagRst;

// Reason codes of a GoAway frame.
enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

// The error code of every framing or protocol violation by the peer.
inline constexpr char kProtocolError[] = "yamux_protocol_error";

struct FrameHeader {
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool Has(uint16_t flag) const { return (flags & flag) != 0; }
};

// The 12 header bytes of `h` (version 0).
std::array<std::byte, kHeaderSize> EncodeHeader(const FrameHeader& h);
void EncodeHeaderTo(const FrameHeader& h, std::byte* out);

// Decodes the first 12 bytes of `in` (fewer is an error). Refuses, with code
// "yamux_protocol_error": another version, an unknown type or flag, a Data or
// WindowUpdate frame on stream 0, a Ping or GoAway on another stream, a Ping
// without exactly one of SYN and ACK, an unknown GoAway code, and a Data frame
// longer than `max_data_length` (the largest window this side ever grants).
Result<FrameHeader> DecodeHeader(std::span<const std::byte> in, uint32_t max_data_length);

// "Data", "WindowUpdate", "Ping", "GoAway".
const char* FrameTypeName(FrameType t);
// A protocol error with code "yamux_protocol_error" and `detail` as its cause.
Error ProtocolError(std::string detail);

}  // namespace ow::p2p::yamux
