#include "testing/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ow::testing {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// An echo server on loopback that counts what it received.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] {
          char buf[4096];
          for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
            received_ += uint64_t(n);
            (void)!write(c, buf, size_t(n));
          }
          shutdown(c, SHUT_WR);
        });
      }
    });
  }
  ~Echo() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accepter_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) close(c);
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> received_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

int Dial(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval limit{10, 0};  // a failing case ends instead of hanging
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

// Reads until `n` bytes came, the stream ended or failed; what came, and
// errno of a failure (0 for an orderly end or success).
std::pair<std::string, int> ReadN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0) return {out, errno};
    if (r == 0) break;
    out.append(buf, size_t(r));
  }
  return {out, 0};
}

bool ReadableWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, int(limit.count())) == 1;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i * 7 % 26);
  return s;
}

TEST(FaultPlanTest, ASeedFixesTheDrawsAndAnotherSeedChangesThem) {
  const ProxyFaults f{.max_delay = 50ms, .cut_after_min = 100, .cut_after_max = 100000};
  auto draws = [&](uint64_t seed) {
    FaultPlan plan(seed);
    std::vector<int64_t> out;
    for (int i = 0; i < 20; ++i) {
      out.push_back(plan.NextDelay(f).count());
      out.push_back(int64_t(plan.NextCut(f)));
    }
    return out;
  };
  EXPECT_EQ(draws(7), draws(7));
  EXPECT_NE(draws(7), draws(8));
  for (size_t i = 0; i < draws(7).size(); i += 2) {
    EXPECT_LE(draws(7)[i], 50000);
    EXPECT_GE(draws(7)[i + 1], 100);
    EXPECT_LE(draws(7)[i + 1], 100000);
  }
  FaultPlan clean(7);
  EXPECT_EQ(clean.NextDelay({}).count(), 0);
  EXPECT_EQ(clean.NextCut({}), 0u);
}

// Bytes arrive whole and in order both ways, with and without delays, and an
// end of one side reaches the other.
TEST(FaultProxyTest, ForwardsBothWaysInOrderUnderDelays) {
  Echo echo;
  auto proxy = FaultProxy::Start(echo.port(), 1);
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  for (auto delay : {0ms, 5ms}) {
    (*proxy)->SetFaults({.max_delay = delay});
    int s = Dial((*proxy)->port());
    const std::string sent = Pattern(300000);
    std::thread writer([&] {
      EXPECT_EQ(write(s, sent.data(), sent.size()), ssize_t(sent.size()));
      shutdown(s, SHUT_WR);
    });
    auto [back, err] = ReadN(s, sent.size() + 1);
    writer.join();
    EXPECT_EQ(err, 0) << delay.count();
    EXPECT_EQ(back, sent) << delay.count();  // and then the echo's end
    close(s);
  }
  EXPECT_EQ((*proxy)->accepted(), 2u);
  EXPECT_EQ((*proxy)->cuts(), 0u);
}

// A connection drawn to be cut after 1,000 bytes carries exactly 1,000 and
// is then reset on both sides.
TEST(FaultProxyTest, CutsAConnectionAfterItsDrawnBytes) {
  Echo echo;
  auto proxy = FaultProxy::Start(echo.port(), 1);
  ASSERT_TRUE(proxy.ok());
  (*proxy)->SetFaults({.cut_after_min = 1000, .cut_after_max = 1000});
  int s = Dial((*proxy)->port());
  const std::string sent = Pattern(600);
  ASSERT_EQ(write(s, sent.data(), sent.size()), 600);
  // 600 bytes up and the first 400 of the echo make the 1,000.
  EXPECT_EQ(ReadN(s, 400).first, sent.substr(0, 400));
  auto [rest, err] = ReadN(s, 1000);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_EQ(echo.received(), 600u);
  EXPECT_EQ((*proxy)->cuts(), 1u);
  close(s);
}

// A stall holds every byte with the connection open; CutAll then resets it,
// and a new connection goes through once the faults are cleared.
TEST(FaultProxyTest, StallHoldsBytesAndCutAllResets) {
  Echo echo;
  auto proxy = FaultProxy::Start(echo.port(), 1);
  ASSERT_TRUE(proxy.ok());
  int s = Dial((*proxy)->port());
  ASSERT_EQ(write(s, "ping", 4), 4);
  EXPECT_EQ(ReadN(s, 4).first, "ping");
  (*proxy)->Stall(true);
  ASSERT_EQ(write(s, "held", 4), 4);
  EXPECT_FALSE(ReadableWithin(s, 100ms));
  EXPECT_EQ(echo.received(), 4u);
  (*proxy)->Stall(false);
  EXPECT_EQ(ReadN(s, 4).first, "held");

  (*proxy)->CutAll();
  auto [rest, err] = ReadN(s, 1);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_EQ((*proxy)->cuts(), 1u);
  close(s);

  int again = Dial((*proxy)->port());
  ASSERT_EQ(write(again, "next", 4), 4);
  EXPECT_EQ(ReadN(again, 4).first, "next");
  close(again);
  (*proxy)->Close();
  (*proxy)->Close();
}

}  // namespace
}  // namespace ow::testing
