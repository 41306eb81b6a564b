// Clock: wall time, monotonic time and sleeping, injected so that timers and
// back-off rules can be tested without sleeping (testing/fake_clock.h).
//
// Wall time (Now, NowMillis) is what crosses programs and files: signed 64-bit
// Unix milliseconds. Steady time only measures intervals and is what Sleep
// counts in. Sleep wakes early, with the context's error, when the context is
// cancelled or its deadline passes.
//
// SystemClock() is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/result.h"

namespace ow::platform {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  virtual WallTime Now() = 0;
  virtual SteadyTime Steady() = 0;
  // Sleeps for `d` of this clock's steady time. Returns the context's error
  // ("context canceled", "context deadline exceeded") when it ends first.
  virtual Result<void> Sleep(const Context& ctx, Duration d) = 0;

  // Now() as Unix milliseconds (floor, also before 1970).
  int64_t NowMillis();
};

// Unix milliseconds of a wall time, rounded towards negative infinity.
int64_t ToUnixMillis(Clock::WallTime t);
Clock::WallTime FromUnixMillis(int64_t ms);

// The operating system's clocks.
Clock& SystemClock();

}  // namespace ow::platform
