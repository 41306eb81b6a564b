// FakeClock: a Clock whose time moves only when the test says so, for testing
// timers and back-off without sleeping.
//
// Steady time starts at an arbitrary fixed point; Advance(d) moves wall and
// steady time together and wakes every sleeper whose wake-up point is
// reached. Set(t) moves only the wall clock (like the user changing the
// system time), so sleepers are not affected. A sleeper also wakes when its
// context ends.
//
// A test drives a back-off loop running on another thread like this:
//   ASSERT_TRUE(clock.WaitForSleepers(1));   // the loop is now sleeping
//   EXPECT_EQ(clock.LastSleep(), 4s);
//   clock.Advance(4s);                       // and now it runs on
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace ow::testing {

class FakeClock final : public platform::Clock {
 public:
  // Wall time starts at `start` (default 2026-12-16T00:00:00Z).
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1797379200)));

  WallTime Now() override;
  SteadyTime Steady() override;
  Result<void> Sleep(const Context& ctx, Duration d) override;

  // Moves time forward (negative durations are ignored) and wakes sleepers
  // that are due.
  void Advance(Duration d);
  // Sets the wall time only.
  void Set(WallTime t);

  // Number of threads blocked in Sleep whose wake-up point has not come.
  // A sleeper stops counting the moment Advance reaches its wake-up point,
  // so a test can wait for the next sleep right after advancing.
  int sleepers() const;
  // Waits (in real time, at most `timeout`) until at least `n` threads are
  // blocked in Sleep; false on time-out.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every duration passed to Sleep so far, in call order.
  std::vector<Duration> sleeps() const;
  // The last duration passed to Sleep (zero when none).
  Duration LastSleep() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // time moved, or a sleeper came or went
  WallTime wall_;                   // GUARDED_BY(mu_)
  SteadyTime steady_;               // GUARDED_BY(mu_)
  uint64_t next_id_ = 0;            // GUARDED_BY(mu_)
  // Pending sleepers by id: their wake-up points.
  std::map<uint64_t, SteadyTime> waiting_;  // GUARDED_BY(mu_)
  std::vector<Duration> sleeps_;            // GUARDED_BY(mu_)
};

}  // namespace ow::testing
