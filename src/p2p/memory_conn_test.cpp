/*
 * Exercises a connected pair from MakeMemoryConnPair through its Stream calls: half-close in both
 * directions, flow control at the window, and reset of a stream or of the whole connection. A
 * stream is opened on one end and accepted on the other, then bytes are pushed through and
 * compared by ReadAll. Tests that would block in one thread put the blocking side in a second one
 * and join it before the streams go away.
 */
#include "p2p/memory_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

PeerInfo Peer(std::string id) {
  PeerInfo p;
  p.peer_id = std::move(id);
  return p;
}

// The span points into `s`, so a literal argument lives just until the end of the full expression;
// pass the result straight to Write.
std::span<const std::byte> B(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The 7-byte buffer makes longer texts take several reads: "hello there" needs at least two. An
// error ends the loop as an end of stream does, so the bytes before it are still compared.
std::string ReadAll(Stream& s) {
  std::string out;
  std::array<std::byte, 7> buf;
  for (;;) {
    auto n = s.Read(Context::Background(), buf);
    if (!n.ok() || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(MemoryConnTest, StreamsCarryBytesBothWaysWithHalfClose) {
  auto [a, b] = MakeMemoryConnPair(Peer("pa"), Peer("pb"));
  EXPECT_EQ(a->Peer().peer_id, "pb");
  EXPECT_EQ(b->Peer().peer_id, "pa");
  auto sa = a->OpenStream(Context::Background());
  ASSERT_THAT(sa, IsOk());
  auto sb = b->AcceptStream(Context::Background());
  ASSERT_THAT(sb, IsOk());
  EXPECT_EQ((*sa)->Id(), (*sb)->Id());
  ASSERT_THAT((*sa)->Write(Context::Background(), B("hello there")), IsOk());
  ASSERT_THAT((*sa)->CloseWrite(), IsOk());
  EXPECT_EQ(ReadAll(**sb), "hello there");
  // The other direction is still open after the half-close.
  ASSERT_THAT((*sb)->Write(Context::Background(), B("back")), IsOk());
  ASSERT_THAT((*sb)->CloseWrite(), IsOk());
  EXPECT_EQ(ReadAll(**sa), "back");
  EXPECT_THAT((*sa)->Write(Context::Background(), B("x")), HasMessage("stream closed for writing"));
}

TEST(MemoryConnTest, WriterWaitsForTheReaderPastTheWindow) {
  auto [a, b] = MakeMemoryConnPair(Peer("pa"), Peer("pb"), {.window = 4});
  auto sa = *a->OpenStream(Context::Background());
  auto sb = *b->AcceptStream(Context::Background());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Four of the six bytes fit the window and stay buffered after the timeout; "56" is never
  // delivered. That is why the reader below sees "1234" before "abcdefgh".
  EXPECT_THAT(sa->Write(ctx, B("123456")), HasMessage("context deadline exceeded"));
  cancel();
  // Must run before the next Write: the window is still full, so that Write cannot finish until
  // someone reads.
  std::thread reader([&] { EXPECT_EQ(ReadAll(*sb), "1234abcdefgh"); });
  ASSERT_THAT(sa->Write(Context::Background(), B("abcdefgh")), IsOk());
  ASSERT_THAT(sa->CloseWrite(), IsOk());
  reader.join();
}

TEST(MemoryConnTest, ResetAndConnectionClose) {
  auto [a, b] = MakeMemoryConnPair(Peer("pa"), Peer("pb"));
  auto s1 = *a->OpenStream(Context::Background());
  auto r1 = *b->AcceptStream(Context::Background());
  s1->Reset();
  std::array<std::byte, 4> buf;
  EXPECT_THAT(r1->Read(Context::Background(), buf), HasMessage("stream reset"));
  EXPECT_THAT(s1->Write(Context::Background(), B("x")), HasMessage("stream reset"));

  auto s2 = *a->OpenStream(Context::Background());
  std::atomic<int> closed{0};
  a->OnClose([&] { ++closed; });
  b->OnClose([&] { ++closed; });
  // s2 is still unaccepted, so the first AcceptStream returns it and the second one waits until
  // Close. The init-capture gives the thread its own reference to the connection.
  std::thread accepter([&, b = b] {
    (void)b->AcceptStream(Context::Background());  // takes s2's far end
    EXPECT_THAT(b->AcceptStream(Context::Background()), HasMessage("connection closed"));
  });
  std::this_thread::sleep_for(10ms);
  b->Close();
  accepter.join();
  // Closing `b` alone ran the callbacks of both ends.
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(a->IsClosed());
  EXPECT_THAT(s2->Read(Context::Background(), buf), HasMessage("stream reset"));
  EXPECT_THAT(a->OpenStream(Context::Background()), HasMessage("connection closed"));
  a->OnClose([&] { ++closed; });  // runs at once
  EXPECT_EQ(closed, 3);
}

}  // namespace
}  // namespace ow::p2p
