#include "privatenetwork/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_clock.h"

namespace ow::privatenetwork {
namespace {

using namespace std::chrono_literals;

struct Loop {
  testing::FakeClock clock;
  std::atomic<bool> fail{true};
  std::atomic<int> calls{0};
  StreamRecovery recovery{clock, [this](const Context& ctx) -> Result<void> {
                            calls.fetch_add(1);
                            EXPECT_TRUE(ctx.Deadline().has_value());
                            if (fail.load()) return Error::Plain("all nodes down");
                            return Ok();
                          }};
  std::pair<Context, CancelFunc> ctx = Context::WithCancel(Context::Background());
  std::thread thread{[this] { recovery.Run(ctx.first); }};

  ~Loop() { Stop(); }
  void Stop() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
  // Waits for the loop to sleep, checks the wait and lets it pass.
  void ExpectWait(std::chrono::seconds d) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(clock.LastSleep(), std::chrono::nanoseconds(d));
    const int before = recovery.passes();
    clock.Advance(d);
    for (int i = 0; i < 1000 && recovery.passes() == before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(recovery.passes(), before + 1);
  }
};

TEST(StreamRecoveryTest, FailingPassesBackOffUpToThirtySeconds) {
  Loop loop;
  loop.recovery.Request(loop.ctx.first);
  for (auto d : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(d.count());
    loop.ExpectWait(d);
  }
  EXPECT_EQ(loop.calls.load(), 7);
}

TEST(StreamRecoveryTest, ASuccessfulPassWaitsForTheNextRequest) {
  Loop loop;
  loop.fail = false;
  loop.recovery.Request(loop.ctx.first);
  loop.recovery.Request(loop.ctx.first);  // absorbed by the waiting one
  loop.ExpectWait(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loop.clock.sleepers(), 0);  // waiting for a request, not sleeping
  EXPECT_EQ(loop.calls.load(), 1);
  // A request soon after: the doubled wait.
  loop.recovery.Request(loop.ctx.first);
  loop.ExpectWait(2s);
  // After more than a minute without an attempt the wait starts again at 1 s.
  loop.clock.Advance(61s);
  loop.recovery.Request(loop.ctx.first);
  loop.ExpectWait(1s);
}

TEST(StreamRecoveryTest, EndsWithItsContextAndIgnoresLateRequests) {
  Loop loop;
  loop.recovery.Request(loop.ctx.first);
  ASSERT_TRUE(loop.clock.WaitForSleepers(1));
  loop.Stop();
  EXPECT_EQ(loop.calls.load(), 0);
  loop.recovery.Request(loop.ctx.first);  // ignored: the host is closing
}

}  // namespace
}  // namespace ow::privatenetwork
