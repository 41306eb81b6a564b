/*
 * Checks the header codec against hand-written bytes, by round trips through both directions, and
 * with malformed headers matched to their exact error text. The fixed byte layout matters because
 * a round trip alone would still pass if encoder and decoder shared the same mistake. Decoding
 * uses a 256 KiB data limit throughout, tested at the limit and one byte above it.
 */
#include "p2p/yamux_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/matchers.h"

namespace ow::p2p::yamux {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;

// Takes ints so that the tables can list plain literals, which std::byte does not accept
// implicitly.
std::vector<std::byte> Bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

TEST(YamuxFrameTest, EncodesBigEndianHeader) {
  // Every byte of the id and length differs, so a swapped or misplaced byte shows up in the
  // comparison.
  auto b = EncodeHeader({FrameType::kWindowUpdate, kFlagSyn | kFlagAck, 0x01020304, 0x0a0b0c0d});
  EXPECT_EQ(std::vector<std::byte>(b.begin(), b.end()),
            Bytes({0, 1, 0, 3, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
}

TEST(YamuxFrameTest, RoundTripsEveryType) {
  // These rows must satisfy all of DecodeHeader's rules, and include extremes such as the highest
  // stream id, a full-limit Data frame and the largest window increment.
  const FrameHeader cases[] = {
      {FrameType::kData, 0, 1, 0},
      {FrameType::kData, kFlagFin, 7, 256 * 1024},
      {FrameType::kData, kFlagSyn | kFlagFin, 0xffffffff, 5},
      {FrameType::kWindowUpdate, kFlagRst, 2, 0},
      {FrameType::kWindowUpdate, 0, 4, 0xffffffff},
      {FrameType::kPing, kFlagSyn, 0, 0xdeadbeef},
      {FrameType::kPing, kFlagAck, 0, 1},
      {FrameType::kGoAway, 0, 0, 2},
  };
  for (const FrameHeader& h : cases) {
    auto bytes = EncodeHeader(h);
    auto d = DecodeHeader(bytes, 256 * 1024);
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(d.ok()) << FrameTypeName(h.type) << ": " << d.error().message();
    EXPECT_EQ(d->type, h.type);
    EXPECT_EQ(d->flags, h.flags);
    EXPECT_EQ(d->stream_id, h.stream_id);
    EXPECT_EQ(d->length, h.length);
  }
}

TEST(YamuxFrameTest, RefusesBadHeaders) {
  struct Case {
    std::vector<std::byte> bytes;
    const char* message;
  };
  // Matching the whole message shows which check refused the row, so a row should break no rule
  // tested earlier than its own. In the oversized Data row the length bytes 0, 4, 0, 1 make 4 *
  // 65536 + 1 = 262145, one above the limit.
  const Case cases[] = {
      {Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), "short frame header of 11 bytes"},
      {Bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "unsupported version 1"},
      {Bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "unknown frame type 4"},
      {Bytes({0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0}), "unknown flags 16 on a Data frame"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Data frame on stream 0"},
      {Bytes({0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "WindowUpdate frame on stream 0"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 1}),
       "data frame of 262145 bytes exceeds the largest window of 262144"},
      {Bytes({0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}), "Ping frame on stream 1"},
      {Bytes({0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}), "Ping frame needs exactly one of SYN and ACK"},
      {Bytes({0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Ping frame needs exactly one of SYN and ACK"},
      {Bytes({0, 2, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}), "Ping frame needs exactly one of SYN and ACK"},
      {Bytes({0, 3, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}), "GoAway frame on stream 3"},
      {Bytes({0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "GoAway frame with flags"},
      {Bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}), "unknown GoAway code 3"},
  };
  for (const Case& c : cases) {
    auto d = DecodeHeader(c.bytes, 256 * 1024);
    EXPECT_THAT(d, HasCode(kProtocolError)) << c.message;
    // The prefix is the code that ProtocolError puts around the detail.
    EXPECT_THAT(d, HasMessage(std::string("yamux_protocol_error: ") + c.message));
  }
}

TEST(YamuxFrameTest, AcceptsDataUpToTheLimit) {
  // Length bytes 0, 4, 0, 0 give 4 * 65536 = 262144, exactly the limit, which must pass.
  auto b = Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 0});
  auto d = DecodeHeader(b, 256 * 1024);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->length, 256u * 1024);
}

}  // namespace
}  // namespace ow::p2p::yamux
