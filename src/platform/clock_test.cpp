/*
 * Checks millisecond rounding, the system clock and FakeClock, the hand-driven clock that other
 * timing tests rely on. The system clock tests use real time with wide margins. The FakeClock
 * tests put the sleeper on a second thread and follow one order: wait until the sleep is
 * registered, move the time, then join or look at the counters.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ow::platform {
namespace {

using ::ow::testing::FakeClock;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

TEST(UnixMillisTest, RoundsTowardsNegativeInfinity) {
  struct Case {
    Clock::WallTime t;
    int64_t ms;
  };
  // The negative cases tell floor from truncation: -1000001 ns is one nanosecond past -1 ms, so it
  // belongs to -2.
  const Case cases[] = {
      {Clock::WallTime(0ns), 0},
      {Clock::WallTime(999999ns), 0},
      {Clock::WallTime(1ms), 1},
      {Clock::WallTime(-1ns), -1},
      {Clock::WallTime(-1ms), -1},
      {Clock::WallTime(-1000001ns), -2},
      {Clock::WallTime(1797379200123ms), 1797379200123},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUnixMillis(c.t), c.ms) << c.t.time_since_epoch().count();
  }
  EXPECT_EQ(ToUnixMillis(FromUnixMillis(-1797379200123)), -1797379200123);
}

TEST(SystemClockTest, NowAgreesWithTheSystem) {
  int64_t before = ToUnixMillis(std::chrono::system_clock::now());
  int64_t now = SystemClock().NowMillis();
  EXPECT_GE(now, before);
  // Five seconds of slack lets a slow machine pass while a wrong unit or epoch still fails.
  EXPECT_LE(now, before + 5000);
}

TEST(SystemClockTest, SleepWakesEarlyOnCancellation) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(SystemClock().Sleep(ctx, 60s), HasMessage("context canceled"));
  // Far below the 60 s asked for, so passing means that cancellation ended the sleep, with room
  // for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  EXPECT_THAT(SystemClock().Sleep(Context::Background(), 1ms), IsOk());
}

TEST(FakeClockTest, TimeMovesOnlyWhenTold) {
  FakeClock clock;
  EXPECT_EQ(clock.NowMillis(), 1797379200000);  // 2026-12-16T00:00:00Z
  auto steady = clock.Steady();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.NowMillis(), 1797379201500);
  EXPECT_EQ(clock.Steady() - steady, 1500ms);

  // Setting the wall clock leaves steady time alone, also backwards.
  clock.Set(FromUnixMillis(1000));
  EXPECT_EQ(clock.NowMillis(), 1000);
  EXPECT_EQ(clock.Steady() - steady, 1500ms);
}

TEST(FakeClockTest, SleeperWakesWhenItsTimeIsReached) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_THAT(clock.Sleep(Context::Background(), 10s), IsOk());
    woke = true;
  });
  // Without this wait Advance() could run before the sleep starts; the 10 s would then count from
  // a later time and join() could hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  clock.Set(FromUnixMillis(0));  // wall time jumps do not wake sleepers
  // Real time, to let a wrongly woken thread set woke before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 1);
  // 9 s + 1 s reaches the 10 s asked for.
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClockTest, CancelledSleeperStopsCounting) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread sleeper(
      [&, ctx = ctx] { EXPECT_THAT(clock.Sleep(ctx, 1h), HasMessage("context canceled")); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  sleeper.join();
  EXPECT_EQ(clock.sleepers(), 0);
  // A context that has already ended wins even over a sleep of zero length.
  EXPECT_THAT(clock.Sleep(ctx, 0s), HasMessage("context canceled"));
  EXPECT_THAT(clock.Sleep(Context::Background(), 0s), IsOk());
}

TEST(FakeClockTest, WaitForSleepersTimesOut) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForSleepers(1, 10ms));
}

// A retry loop of the kind the sync layers run: double the pause after each
// failure, from 1 s up to 30 s. Driven step by step without real sleeping.
TEST(FakeClockTest, DrivesABackOffSequence) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> attempts{0};
  std::thread loop([&, ctx = ctx] {
    auto pause = 1s;
    for (;;) {
      ++attempts;
      if (!clock.Sleep(ctx, pause).ok()) return;
      // The cap first matters after 16 s: doubling gives 32 s, which is cut to 30 s and stays
      // there.
      pause = std::min<std::chrono::seconds>(pause * 2, 30s);
    }
  });

  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1)) << i;
    // The loop counts an attempt before it sleeps, so during pause i (from 0) it has made i + 1.
    EXPECT_EQ(attempts, static_cast<int>(i) + 1);
    EXPECT_EQ(clock.LastSleep(), expected[i]);
    // Just short of the pause, the loop still waits.
    clock.Advance(expected[i] - 1ms);
    EXPECT_EQ(clock.sleepers(), 1);
    clock.Advance(1ms);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The loop has no other way out than a failed Sleep(), so join() depends on this.
  cancel();
  loop.join();
  // The seven expected pauses plus the eighth, which was cancelled.
  EXPECT_EQ(clock.sleeps().size(), std::size(expected) + 1);
}

}  // namespace
}  // namespace ow::platform
