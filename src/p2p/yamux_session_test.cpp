/*
 * Drives YamuxSession purely in memory, checking its answers as decoded frame headers and its
 * state through the StreamState objects. The fixture joins a client and a server: Pump carries
 * control frames between them, while Send plays the adapter's part for data. Tests that need exact
 * or illegal input build bytes with Frame and feed them to one side, then use Headers to see what
 * it queued. Headers also empties the queue, so several tests call it first to drop the ACK of a
 * SYN and then count only the frames that matter.
 */
#include "p2p/yamux_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ow::p2p::yamux {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

// `len` is independent of `payload`, so a test can announce bytes that it sends later, writes
// through PayloadTarget or never sends.
std::vector<std::byte> Frame(FrameType t, uint16_t flags, uint32_t id, uint32_t len,
                             const std::string& payload = "") {
  auto h = EncodeHeader({t, flags, id, len});
  std::vector<std::byte> out(h.begin(), h.end());
  for (char c : payload) out.push_back(std::byte(c));
  return out;
}

// Stepping by kHeaderSize works because the session queues control frames only, which have no
// payload. The call drains the queue, so a second one shows only newer frames.
std::vector<FrameHeader> Headers(YamuxSession& s) {
  std::vector<std::byte> out;
  s.TakeOutput(out);
  std::vector<FrameHeader> hs;
  for (size_t i = 0; i + kHeaderSize <= out.size(); i += kHeaderSize) {
    hs.push_back(*DecodeHeader(std::span(out).subspan(i, kHeaderSize), 1 << 30));
  }
  return hs;
}

// Two sessions wired back to back in memory.
class YamuxSessionTest : public ::testing::Test {
 protected:
  YamuxSessionTest() : client_(Role::kClient, config_), server_(Role::kServer, config_) {}

  // Moves queued control frames both ways until both queues are empty.
  void Pump() {
    // Both queues are taken before either is delivered, so an answer travels in the next round: a
    // SYN goes out in the first and its ACK comes back in the second. The bound ends the loop if
    // the sides keep answering each other.
    for (int i = 0; i < 10 && (client_.HasOutput() || server_.HasOutput()); ++i) {
      std::vector<std::byte> a, b;
      client_.TakeOutput(a);
      server_.TakeOutput(b);
      ASSERT_THAT(server_.Receive(a), IsOk());
      ASSERT_THAT(client_.Receive(b), IsOk());
    }
  }

  // What the adapter does for a stream write: credit, then header and bytes.
  void Send(YamuxSession& from, YamuxSession& to, StreamState& s, const std::string& text) {
    auto n = from.TakeCredit(s, static_cast<uint32_t>(text.size()));
    ASSERT_THAT(n, IsOk());
    // The text goes out as one frame, so it must fit into the credit that is left; these tests do
    // not split writes.
    ASSERT_EQ(*n, text.size());
    ASSERT_THAT(to.Receive(Frame(FrameType::kData, 0, s.id, *n, text)), IsOk());
  }

  // Asks for exactly what is buffered, so an empty stream gives an empty string. Like any Read it
  // may queue a window update.
  std::string ReadAll(YamuxSession& s, StreamState& st) {
    std::string out(st.Buffered(), '\0');
    auto r = s.Read(st, std::as_writable_bytes(std::span(out)));
    EXPECT_THAT(r, IsOk());
    return out;
  }

  // Must stay declared before the two sessions: members are initialised in declaration order, and
  // both constructors read it. With max_window equal to initial_window, windows do not grow in
  // tests that use it unchanged.
  YamuxConfig config_{
      .initial_window = 1024, .max_window = 1024, .max_streams = 4, .accept_backlog = 2};
  YamuxSession client_;
  YamuxSession server_;
};

TEST_F(YamuxSessionTest, OpensStreamsWithTheirOwnParity) {
  auto a = client_.Open();
  auto b = client_.Open();
  auto c = server_.Open();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ((*a)->id, 1u);
  EXPECT_EQ((*b)->id, 3u);
  EXPECT_EQ((*c)->id, 2u);
  Pump();
  EXPECT_EQ(server_.PopAccepted()->id, 1u);
  EXPECT_EQ(server_.PopAccepted()->id, 3u);
  EXPECT_EQ(client_.PopAccepted()->id, 2u);
  EXPECT_TRUE((*a)->acked);
  EXPECT_TRUE((*c)->acked);
}

TEST_F(YamuxSessionTest, CarriesDataAndHalfCloses) {
  auto a = *client_.Open();
  Pump();
  auto peer = server_.PopAccepted();
  Send(client_, server_, *a, "hello");
  EXPECT_EQ(ReadAll(server_, *peer), "hello");
  ASSERT_THAT(client_.CloseWrite(*a), IsOk());
  Pump();
  // An empty buffer is enough to see the end, because eof is reported once nothing is buffered.
  auto r = server_.Read(*peer, std::span<std::byte>());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->eof);
  // The other direction still flows.
  Send(server_, client_, *peer, "back");
  EXPECT_EQ(ReadAll(client_, *a), "back");
  ASSERT_THAT(server_.CloseWrite(*peer), IsOk());
  Pump();
  // Each side drops the stream at its second FIN: the server in CloseWrite, the client when the
  // frame arrives. `a` keeps the state alive for the check below.
  EXPECT_EQ(client_.open_streams(), 0u);
  EXPECT_EQ(server_.open_streams(), 0u);
  EXPECT_THAT(client_.TakeCredit(*a, 1), HasMessage(kWriteClosed));
}

TEST_F(YamuxSessionTest, WindowRefillsAfterHalfIsRead) {
  auto a = *client_.Open();
  Pump();
  auto peer = server_.PopAccepted();
  Send(client_, server_, *a, std::string(1024, 'x'));
  EXPECT_EQ(*client_.TakeCredit(*a, 1), 0u);  // window used up
  // Half of the 1024-byte window is 512, so 511 bytes stay just below the threshold and one more
  // byte crosses it.
  std::vector<std::byte> buf(511);
  ASSERT_THAT(server_.Read(*peer, buf), IsOk());
  EXPECT_FALSE(server_.HasOutput());  // less than half read: no update yet
  buf.resize(1);
  ASSERT_THAT(server_.Read(*peer, buf), IsOk());
  auto hs = Headers(server_);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].type, FrameType::kWindowUpdate);
  EXPECT_EQ(hs[0].length, 512u);
  ASSERT_THAT(client_.Receive(Frame(FrameType::kWindowUpdate, 0, a->id, 512)), IsOk());
  // Credit is cut to the window: 2000 wanted, 512 granted by the update.
  EXPECT_EQ(*client_.TakeCredit(*a, 2000), 512u);
}

TEST_F(YamuxSessionTest, WindowGrowsOnlyForAReaderThatKeepsUp) {
  YamuxConfig growing = config_;
  growing.max_window = 4096;
  YamuxSession server(Role::kServer, growing);
  ASSERT_THAT(server.Receive(Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0)), IsOk());
  auto s = server.PopAccepted();
  (void)Headers(server);
  // Read as it comes: the update grants the consumed bytes and doubles the window.
  const uint32_t expected_deltas[] = {512 + 1024, 1024 + 2048, 2048 + 0};
  // Each round reads half of the current window. Round 0 consumes 512 and grows by 1024, round 1
  // consumes 1024 and grows by 2048, and round 2 consumes 2048 at the maximum of 4096, so its
  // update carries no growth.
  uint32_t windows[] = {1024, 2048, 4096};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint32_t half = windows[round] / 2;
    ASSERT_THAT(server.Receive(Frame(FrameType::kData, 0, 1, half, std::string(half, 'a'))),
                IsOk());
    EXPECT_EQ(ReadAll(server, *s).size(), half);
    auto hs = Headers(server);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].length, expected_deltas[round]);
    EXPECT_EQ(s->window, std::min<uint32_t>(windows[round] * 2, 4096));
    EXPECT_EQ(s->cap, 0u);  // drained: the ring is gone
  }
  // A reader that leaves half of the window behind does not grow it.
  YamuxSession slow(Role::kServer, growing);
  ASSERT_THAT(slow.Receive(Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0)), IsOk());
  auto t = slow.PopAccepted();
  (void)Headers(slow);
  ASSERT_THAT(slow.Receive(Frame(FrameType::kData, 0, 1, 1024, std::string(1024, 'b'))), IsOk());
  std::vector<std::byte> buf(512);
  // 512 bytes stay behind, which is not less than half of 1024, so the update returns only the 512
  // consumed.
  ASSERT_THAT(slow.Read(*t, buf), IsOk());
  auto hs = Headers(slow);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].length, 512u);
  EXPECT_EQ(t->window, 1024u);
}

// A session stays broken after its first error, so each case gets a new server with stream 1 open.
// The first case is stopped when the header is decoded, against max_window; the second passes that
// limit and fails on what is left of the stream's own window.
TEST_F(YamuxSessionTest, ProtocolViolationsBreakTheSession) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;  // sent to the server after stream 1 was opened
    const char* message;
  };
  const Case cases[] = {
      {"data beyond the window", Frame(FrameType::kData, 0, 1, 1025),
       "data frame of 1025 bytes exceeds the largest window of 1024"},
      {"data beyond what is left of the window",
       [] {
         // 1000 of 1024 bytes leave 24, so the second header fails by itself; its 100 bytes need
         // not be sent.
         auto a = Frame(FrameType::kData, 0, 1, 1000, std::string(1000, 'a'));
         auto b = Frame(FrameType::kData, 0, 1, 100);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(),
       "data frame of 100 bytes on stream 1 exceeds its window of 24"},
      {"SYN of the server's parity", Frame(FrameType::kWindowUpdate, kFlagSyn, 2, 0),
       "SYN for stream 2 of the wrong parity"},
      {"SYN for an open stream", Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0),
       "SYN for stream 1 which is open"},
      {"window past 2^31", Frame(FrameType::kWindowUpdate, 0, 1, 0x7fffffff),
       "window update of stream 1 past 2^31"},
      {"data after FIN",
       [] {
         auto a = Frame(FrameType::kWindowUpdate, kFlagFin, 1, 0);
         auto b = Frame(FrameType::kData, 0, 1, 1, "x");
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(),
       "data after FIN on stream 1"},
      {"bad version",
       {std::byte(1), std::byte(0), std::byte(0), std::byte(0), std::byte(0), std::byte(0),
        std::byte(0), std::byte(1), std::byte(0), std::byte(0), std::byte(0), std::byte(0)},
       "unsupported version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YamuxSession server(Role::kServer, config_);
    ASSERT_THAT(server.Receive(Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0)), IsOk());
    (void)Headers(server);
    auto r = server.Receive(c.bytes);
    EXPECT_THAT(r, HasCode(kProtocolError));
    EXPECT_THAT(r, HasMessage(std::string("yamux_protocol_error: ") + c.message));
    EXPECT_TRUE(server.broken());
    auto hs = Headers(server);
    // Exactly one frame: the GoAway, with no RST or ACK beside it.
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].type, FrameType::kGoAway);
    EXPECT_EQ(hs[0].length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    // Later bytes fail the same way.
    EXPECT_THAT(server.Receive(Frame(FrameType::kPing, kFlagSyn, 0, 1)),
                HasMessage(std::string("yamux_protocol_error: ") + c.message));
  }
}

TEST_F(YamuxSessionTest, RefusesStreamsBeyondTheLimitAndTheBacklog) {
  // Backlog 2: the third unaccepted stream is refused.
  std::vector<std::shared_ptr<StreamState>> mine;
  // The client may open 4 streams, so all three SYNs go out and the server's backlog decides.
  for (int i = 0; i < 3; ++i) mine.push_back(*client_.Open());
  Pump();
  EXPECT_TRUE(mine[0]->acked && mine[1]->acked);
  EXPECT_TRUE(mine[2]->reset);
  // The RST came without an earlier ACK, which is what makes it a refusal and not a plain reset.
  EXPECT_THAT(client_.Read(*mine[2], std::span<std::byte>()), HasMessage(kStreamRefused));
  // Accepting makes room in the backlog; the limit of 4 open streams holds.
  ASSERT_NE(server_.PopAccepted(), nullptr);
  ASSERT_NE(server_.PopAccepted(), nullptr);
  // Ids need the right parity but not a gapless sequence. These two bring the server to 4 open
  // streams.
  ASSERT_THAT(server_.Receive(Frame(FrameType::kWindowUpdate, kFlagSyn, 101, 0)), IsOk());
  ASSERT_THAT(server_.Receive(Frame(FrameType::kWindowUpdate, kFlagSyn, 103, 0)), IsOk());
  // With the backlog emptied again, only the limit on open streams can refuse stream 105.
  ASSERT_NE(server_.PopAccepted(), nullptr);
  ASSERT_NE(server_.PopAccepted(), nullptr);
  (void)Headers(server_);
  // The refused SYN carries data; IsOk shows that the three bytes are skipped and the session goes
  // on.
  ASSERT_THAT(server_.Receive(Frame(FrameType::kData, kFlagSyn, 105, 3, "abc")), IsOk());
  auto hs = Headers(server_);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].stream_id, 105u);
  EXPECT_EQ(hs[0].flags, kFlagRst);
  EXPECT_EQ(server_.open_streams(), 4u);
  // Our own side keeps the same limit.
  YamuxSession full(Role::kClient, config_);
  for (int i = 0; i < 4; ++i) ASSERT_THAT(full.Open(), IsOk());
  EXPECT_THAT(full.Open(), HasMessage(kTooManyStreams));
}

TEST_F(YamuxSessionTest, ResetFailsBothSidesAndLateDataIsDropped) {
  auto a = *client_.Open();
  Pump();
  auto peer = server_.PopAccepted();
  server_.Reset(*peer);
  // Data the client sent before it saw the RST is dropped, not an error.
  ASSERT_THAT(server_.Receive(Frame(FrameType::kData, 0, 1, 2, "hi")), IsOk());
  Pump();
  // kStreamReset and not kStreamRefused, since the first Pump had already delivered the ACK.
  EXPECT_THAT(client_.Read(*a, std::span<std::byte>()), HasMessage(kStreamReset));
  EXPECT_THAT(client_.TakeCredit(*a, 1), HasMessage(kStreamReset));
  EXPECT_THAT(server_.Read(*peer, std::span<std::byte>()), HasMessage(kStreamReset));
  EXPECT_EQ(client_.open_streams(), 0u);
  EXPECT_EQ(server_.open_streams(), 0u);
}

TEST_F(YamuxSessionTest, ReleaseBeforeTheEndResets) {
  auto a = *client_.Open();
  Pump();
  auto peer = server_.PopAccepted();
  Send(client_, server_, *a, "unread");
  // The peer has not finished and six bytes are unread, so Release has to reset.
  server_.Release(*peer);
  auto hs = Headers(server_);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].flags, kFlagRst);
  // Read to the end: FIN, no RST.
  auto b = *client_.Open();
  Pump();
  auto peer_b = server_.PopAccepted();
  ASSERT_THAT(client_.CloseWrite(*b), IsOk());
  Pump();
  // The client's FIN has arrived and nothing is buffered, so Release only closes the server's own
  // direction.
  server_.Release(*peer_b);
  hs = Headers(server_);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].flags, kFlagFin);
}

TEST_F(YamuxSessionTest, AnswersPingsAndRecordsPongs) {
  // The number travels in the length field, and the answer must repeat it.
  ASSERT_THAT(server_.Receive(Frame(FrameType::kPing, kFlagSyn, 0, 77)), IsOk());
  auto hs = Headers(server_);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].type, FrameType::kPing);
  EXPECT_EQ(hs[0].flags, kFlagAck);
  EXPECT_EQ(hs[0].length, 77u);
  client_.Ping(5);
  Pump();
  EXPECT_TRUE(client_.PongReceived(5));
  // Only the number of the latest answer counts, not the fact that one came.
  EXPECT_FALSE(client_.PongReceived(6));
}

TEST_F(YamuxSessionTest, GoAwayStopsNewStreamsOnly) {
  auto a = *client_.Open();
  Pump();
  auto peer = server_.PopAccepted();
  server_.GoAway(GoAwayCode::kNormal);
  Pump();
  EXPECT_TRUE(client_.go_away_received());
  EXPECT_EQ(client_.peer_go_away_code(), GoAwayCode::kNormal);
  EXPECT_THAT(client_.Open(), HasMessage(kGoingAway));
  // Streams opened before the GoAway keep working in both sessions' state; only new ones are
  // stopped.
  Send(client_, server_, *a, "still");
  EXPECT_EQ(ReadAll(server_, *peer), "still");
  // The side that sent GoAway refuses new SYNs.
  ASSERT_THAT(server_.Receive(Frame(FrameType::kWindowUpdate, kFlagSyn, 9, 0)), IsOk());
  auto hs = Headers(server_);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].flags, kFlagRst);
}

TEST_F(YamuxSessionTest, ClosedSessionFailsStreams) {
  auto a = *client_.Open();
  // No Pump is needed: closing is local, and `a` holds the stream after the session has dropped it
  // from its map.
  client_.MarkClosed();
  EXPECT_THAT(client_.Read(*a, std::span<std::byte>()), HasMessage(kSessionClosed));
  EXPECT_THAT(client_.TakeCredit(*a, 1), HasMessage(kSessionClosed));
  EXPECT_THAT(client_.Open(), HasMessage(kSessionClosed));
}

TEST_F(YamuxSessionTest, DecodesFramesSplitAnywhere) {
  auto bytes = Frame(FrameType::kData, kFlagSyn, 1, 5, "hello");
  auto fin = Frame(FrameType::kData, kFlagFin, 1, 3, "abc");
  bytes.insert(bytes.end(), fin.begin(), fin.end());
  // The 32 bytes are two 12-byte headers with 5 and 3 payload bytes. Step 1 splits everywhere,
  // step 5 cuts through the headers, and step 13 puts the end of the first payload and 9 bytes of
  // the second header into one chunk.
  for (size_t step : {size_t{1}, size_t{5}, size_t{13}}) {
    YamuxSession server(Role::kServer, config_);
    for (size_t i = 0; i < bytes.size(); i += step) {
      ASSERT_THAT(server.Receive(std::span(bytes).subspan(i, std::min(step, bytes.size() - i))),
                  IsOk());
    }
    auto s = server.PopAccepted();
    ASSERT_NE(s, nullptr);
    // The FIN came with the last bytes, yet everything buffered can still be read.
    EXPECT_EQ(ReadAll(server, *s), "helloabc");
    EXPECT_TRUE(s->remote_fin);
  }
}

TEST_F(YamuxSessionTest, ReleaseDuringADirectReadKeepsTheTarget) {
  // Announces 8 bytes and sends none, so the decoder stops inside the payload and PayloadTarget
  // has something to offer.
  ASSERT_THAT(server_.Receive(Frame(FrameType::kData, kFlagSyn, 1, 8)), IsOk());
  auto s = server_.PopAccepted();
  auto target = server_.PayloadTarget();
  ASSERT_EQ(target.size(), 8u);
  // The application lets go while the reader fills the target without the lock.
  server_.Release(*s);
  EXPECT_GE(s->cap, 8u);  // still there for the reader
  std::memcpy(target.data(), "12345678", 8);
  // Completes the frame even though the stream was reset meanwhile, so the decoder expects a
  // header next.
  server_.CommitPayload(8);
  // The next frame of that stream is dropped.
  ASSERT_THAT(server_.Receive(Frame(FrameType::kData, 0, 1, 2, "zz")), IsOk());
  EXPECT_TRUE(server_.PayloadTarget().empty());
}

TEST_F(YamuxSessionTest, PayloadTargetTakesDataDirectly) {
  ASSERT_THAT(server_.Receive(Frame(FrameType::kData, kFlagSyn, 1, 6, "ab")), IsOk());
  auto target = server_.PayloadTarget();
  // Receive already stored two of the six announced bytes, so the target starts behind them and
  // covers the other four.
  ASSERT_EQ(target.size(), 4u);
  std::memcpy(target.data(), "cdef", 4);
  server_.CommitPayload(4);
  // The frame is complete, so no payload is pending until another Data header arrives.
  EXPECT_TRUE(server_.PayloadTarget().empty());
  auto s = server_.PopAccepted();
  EXPECT_EQ(ReadAll(server_, *s), "abcdef");
}

}  // namespace
}  // namespace ow::p2p::yamux
