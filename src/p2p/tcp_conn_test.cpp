/*
 * Tests TCP connections and the listener over real loopback sockets. The fixture listens on a free
 * port, and Pair dials it while a second thread accepts, which yields both ends of one connection.
 * Blocking calls run in futures, so the test thread can close or cancel under them.
 */
#include "p2p/tcp_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

const Context kBg = Context::Background();

class TcpConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_THAT(l, IsOk());
    listener_ = std::move(*l);
  }
  std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> Pair() {
    auto accepted = std::async(std::launch::async, [&] { return listener_->Accept(kBg); });
    auto d = DialTcp(kBg, "127.0.0.1", listener_->port(), 5s);
    auto a = accepted.get();
    EXPECT_THAT(d, IsOk());
    EXPECT_THAT(a, IsOk());
    // Null pointers tell the caller that the setup failed, which is why each test asserts both
    // before use.
    if (!d.ok() || !a.ok()) return {};
    return {std::move(*d), std::move(*a)};
  }
  std::unique_ptr<TcpListener> listener_;
};

TEST_F(TcpConnTest, CarriesBytesAndEndsInOrder) {
  auto [a, b] = Pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->RemoteAddress(), "127.0.0.1:" + std::to_string(listener_->port()));
  std::string msg = "hello";
  ASSERT_THAT(a->WriteAll(std::as_bytes(std::span(msg)), 1s), IsOk());
  // Without this the loop below would wait for more data; the end of the stream makes ReadSome
  // return 0.
  a->ShutdownWrite();
  std::vector<std::byte> buf(16);
  size_t got = 0;
  for (;;) {
    // One write may arrive in several pieces, so each read continues where the last stopped.
    auto n = b->ReadSome(std::span(buf).subspan(got));
    ASSERT_THAT(n, IsOk());
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, 5u);
}

TEST_F(TcpConnTest, CloseWakesABlockedReaderAndIsIdempotent) {
  auto [a, b] = Pair();
  ASSERT_TRUE(a && b);
  auto reader = std::async(std::launch::async, [&, conn = b.get()] {
    std::vector<std::byte> buf(16);
    return conn->ReadSome(buf);
  });
  // Gives the reader time to block. If Close still comes first, ReadSome finds the flag set and
  // returns the same error.
  std::this_thread::sleep_for(10ms);
  b->Close();
  b->Close();
  EXPECT_THAT(reader.get(), HasMessage("connection closed"));
  std::string msg = "x";
  EXPECT_THAT(b->WriteAll(std::as_bytes(std::span(msg)), 1s), HasMessage("connection closed"));
}

TEST_F(TcpConnTest, WriteGivesUpAtItsTimeLimit) {
  auto [a, b] = Pair();
  ASSERT_TRUE(a && b);
  // Nobody reads b: the kernel's buffers fill up, then the limit passes.
  std::vector<std::byte> big(64 << 20);
  // The call fails although part of the 64 MiB was accepted by the kernel.
  EXPECT_THAT(a->WriteAll(big, 100ms), HasMessage("tcp write timeout"));
}

TEST_F(TcpConnTest, DialAndAcceptFailClearly) {
  auto closed = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_THAT(closed, IsOk());
  const uint16_t port = (*closed)->port();
  // Destroying the listener frees its port, so the dial below is refused rather than timing out.
  closed->reset();
  EXPECT_THAT(DialTcp(kBg, "127.0.0.1", port, 1s),
              HasMessage("dial_failed: connect: Connection refused"));

  auto [ctx, cancel] = Context::WithCancel(kBg);
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return listener_->Accept(c); });
  cancel();
  EXPECT_THAT(waiting.get(), HasMessage(kContextCanceled));
  auto closing = std::async(std::launch::async, [&] { return listener_->Accept(kBg); });
  // The cancelled wait above must leave the listener usable; this Accept has a context that never
  // ends, so only Close can finish it.
  listener_->Close();
  EXPECT_THAT(closing.get(), HasMessage("listener closed"));
}

}  // namespace
}  // namespace ow::p2p
