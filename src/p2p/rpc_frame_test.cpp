/*
 * Pins the wire format of RPC frames with literal bytes, so that an encoder and a decoder that
 * change together still fail here. A frame is one type byte, a four-byte big-endian payload length
 * and then the payload. The tests build headers and statuses and read them back, check the length
 * bounds of the frame types, and drive the incremental decoder through Feed and Next. The last
 * test needs no frames: it maps Error values to statuses.
 */
#include "p2p/rpc_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

// Appending byte by byte keeps zeros, at which a std::string made from a plain literal would end.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Uses a fresh decoder and asks it once, so only the first frame in `wire` is seen. An incomplete
// frame gives an ok Result holding an empty optional.
Result<std::optional<RpcFrame>> DecodeOne(const std::string& wire) {
  RpcFrameDecoder d;
  d.Feed(std::as_bytes(std::span(wire.data(), wire.size())));
  return d.Next();
}

TEST(RpcFrameTest, HeaderFrameBytes) {
  auto frame = EncodeRpcHeaderFrame({"sync", "Head", std::chrono::microseconds(0x0102)});
  ASSERT_THAT(frame, IsOk());
  // The length 18 is 1 + 4 for "sync", 1 + 4 for "Head" and 8 for the timeout, whose value 0x0102
  // fills the last two bytes as 1, 2.
  EXPECT_EQ(*frame, Bytes({1, 0, 0, 0, 18, 4}) + "sync" + Bytes({4}) + "Head" +
                        Bytes({0, 0, 0, 0, 0, 0, 1, 2}));
  auto decoded = DecodeOne(*frame);
  ASSERT_THAT(decoded, IsOk());
  ASSERT_TRUE(decoded->has_value());
  auto header = DecodeRpcCallHeader((*decoded)->payload);
  ASSERT_THAT(header, IsOk());
  EXPECT_EQ(header->service, "sync");
  EXPECT_EQ(header->method, "Head");
  EXPECT_EQ(header->timeout, std::chrono::microseconds(0x0102));
}

TEST(RpcFrameTest, HeaderTimeouts) {
  struct Case {
    std::optional<std::chrono::microseconds> sent;
    std::optional<std::chrono::microseconds> read;
  };
  // `sent` and `read` differ where the value is clamped: 0 and -5 come back as 1 microsecond,
  // which keeps them distinct from no timeout, and 400 days come back as the maximum.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {std::chrono::microseconds(0), std::chrono::microseconds(1)},  // due now: still a deadline
      {std::chrono::microseconds(-5), std::chrono::microseconds(1)},
      {std::chrono::hours(24 * 400), kMaxRpcTimeout},
  };
  for (const auto& c : cases) {
    auto frame = EncodeRpcHeaderFrame({"s", "m", c.sent});
    ASSERT_THAT(frame, IsOk());
    auto header = DecodeRpcCallHeader(frame->substr(kRpcFrameHeadSize));
    ASSERT_THAT(header, IsOk());
    EXPECT_EQ(header->timeout, c.read);
  }
}

TEST(RpcFrameTest, BadHeaders) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  std::string zeros8(8, '\0');
  // Broken structure and bad names give different errors. Bytes({9}) + "ab" claims nine bytes
  // where two are left; the last row has one byte beyond the eight of the timeout.
  std::vector<Case> cases = {
      {"empty", "", "malformed rpc call header"},
      {"service longer than payload", Bytes({9}) + "ab", "malformed rpc call header"},
      {"empty service", Bytes({0, 1}) + "m" + zeros8, "invalid rpc method name"},
      {"space in method", Bytes({1}) + "s" + Bytes({2}) + "a b" + zeros8,
       "invalid rpc method name"},
      {"no timeout", Bytes({1}) + "s" + Bytes({1}) + "m", "malformed rpc call header"},
      {"trailing byte", Bytes({1}) + "s" + Bytes({1}) + "m" + zeros8 + "x",
       "malformed rpc call header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(DecodeRpcCallHeader(c.payload), HasMessage(c.error));
  }
  EXPECT_THAT(EncodeRpcHeaderFrame({"", "m", std::nullopt}), HasMessage("invalid rpc method name"));
  // 256 does not fit the single length byte in front of a name, whose largest value is 255.
  EXPECT_THAT(EncodeRpcHeaderFrame({std::string(256, 's'), "m", std::nullopt}),
              HasMessage("invalid rpc method name"));
}

TEST(RpcFrameTest, StatusFrames) {
  std::string frame = EncodeRpcStatusFrame({RpcCode::kUnimplemented, "Unimplemented"});
  // 17 is four bytes of code (12) plus the 13 characters of the message.
  EXPECT_EQ(frame, Bytes({4, 0, 0, 0, 17, 0, 0, 0, 12}) + "Unimplemented");
  auto status = DecodeRpcStatus(frame.substr(kRpcFrameHeadSize));
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->code, RpcCode::kUnimplemented);
  EXPECT_EQ(status->message, "Unimplemented");

  // A message of 5000 characters is cut to the limit instead of failing; the 4 in the sum is the
  // code.
  std::string longer = EncodeRpcStatusFrame({RpcCode::kUnknown, std::string(5000, 'x')});
  EXPECT_EQ(longer.size(), kRpcFrameHeadSize + 4 + kMaxRpcStatusMessageSize);

  // Three bytes are too short for the code, and 17 is one above kMaxRpcCode.
  EXPECT_THAT(DecodeRpcStatus(Bytes({0, 0, 0})), HasMessage("malformed rpc status"));
  EXPECT_THAT(DecodeRpcStatus(Bytes({0, 0, 0, 17})), HasMessage("malformed rpc status"));
}

TEST(RpcFrameTest, FrameHeadBounds) {
  struct Case {
    std::string name;
    std::string head;
    std::string error;  // empty: accepted
  };
  // Bytes 0, 0x40, 0, 0 make 4194304, the largest message length accepted. The header row
  // announces 521 bytes, one more than two length bytes, two names of 255 and the timeout take
  // (520). Only an oversized message yields resource_exhausted, which the server uses to answer
  // with a status instead of resetting the stream.
  std::vector<Case> cases = {
      {"message of 4 MiB", Bytes({2, 0, 0x40, 0, 0}), ""},
      {"message of 4 MiB + 1", Bytes({2, 0, 0x40, 0, 1}),
       "resource_exhausted: message larger than 4194304 bytes"},
      {"type 0", Bytes({0, 0, 0, 0, 0}), "unknown rpc frame type"},
      {"type 5", Bytes({5, 0, 0, 0, 0}), "unknown rpc frame type"},
      {"end with a payload", Bytes({3, 0, 0, 0, 1}), "rpc frame too long"},
      {"header over its bound", Bytes({1, 0, 0, 2, 9}), "rpc frame too long"},
      {"status over its bound", Bytes({4, 0, 0, 0x10, 5}), "rpc frame too long"},
      {"huge length", Bytes({2, 0xff, 0xff, 0xff, 0xff}),
       "resource_exhausted: message larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The span has a fixed extent, so each row must supply exactly the five bytes of a head.
    auto r = DecodeRpcFrameHead(std::span<const std::byte, kRpcFrameHeadSize>(
        reinterpret_cast<const std::byte*>(c.head.data()), kRpcFrameHeadSize));
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, HasMessage(c.error));
    }
  }
}

TEST(RpcFrameTest, DecoderSplitsFramesFedByteByByte) {
  std::string wire = *EncodeRpcHeaderFrame({"svc", "M", std::nullopt});
  AppendRpcFrameHead(wire, RpcFrameType::kMessage, 3);
  wire += "abc";
  wire += EncodeRpcEndFrame();
  RpcFrameDecoder d;
  std::vector<RpcFrame> frames;
  // Feeding single bytes puts a cut at every position, inside heads as well as payloads. Next must
  // report "not yet" as an empty optional, not as an error.
  for (char c : wire) {
    d.Feed(std::as_bytes(std::span(&c, 1)));
    for (;;) {
      auto f = d.Next();
      ASSERT_THAT(f, IsOk());
      if (!*f) break;
      frames.push_back(std::move(**f));
    }
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, RpcFrameType::kHeader);
  EXPECT_EQ(frames[1].type, RpcFrameType::kMessage);
  EXPECT_EQ(frames[1].payload, "abc");
  EXPECT_EQ(frames[2].type, RpcFrameType::kEnd);
  // RpcFrameStream relies on this to tell a clean end of the stream from one inside a frame.
  EXPECT_TRUE(d.between_frames());
}

TEST(RpcFrameTest, DecoderRefusesAnOversizedMessageBeforeItsPayload) {
  // Only the head is fed, announcing 4194305 bytes, so the refusal cannot depend on the payload
  // arriving.
  auto r = DecodeOne(Bytes({2, 0, 0x40, 0, 1}));
  EXPECT_THAT(r, HasCode("resource_exhausted"));
}

TEST(RpcStatusTest, ErrorsMapToStatuses) {
  struct Case {
    Error error;
    RpcCode code;
    std::string message;
  };
  // The wrapped row loses its "lookup" prefix because the message is taken from the cause of the
  // first coded error. Without a cause the code itself is the message. "offline" is a code but not
  // an RPC name, so it becomes unknown, and the two context errors are recognised by their text.
  std::vector<Case> cases = {
      {RpcError(RpcCode::kUnimplemented, "Unimplemented"), RpcCode::kUnimplemented,
       "Unimplemented"},
      {Error::Plain("lookup", RpcError(RpcCode::kNotFound, "no such space")), RpcCode::kNotFound,
       "no such space"},
      {Error::Coded("permission_denied"), RpcCode::kPermissionDenied, "permission_denied"},
      {Error::Plain("untrusted private space peer"), RpcCode::kUnknown,
       "untrusted private space peer"},
      {Error::Coded("offline"), RpcCode::kUnknown, "offline"},
      {Error::Plain("context deadline exceeded"), RpcCode::kDeadlineExceeded,
       "context deadline exceeded"},
      {Error::Plain("context canceled"), RpcCode::kCancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    RpcStatus s = StatusFromError(c.error);
    EXPECT_EQ(s.code, c.code) << c.error.message();
    EXPECT_EQ(s.message, c.message);
  }
  EXPECT_EQ(RpcError(RpcCode::kResourceExhausted, kTooLargeMessage).message(),
            "resource_exhausted: message larger than 4194304 bytes");
}

}  // namespace
}  // namespace ow::p2p
