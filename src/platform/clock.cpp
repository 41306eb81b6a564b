/*
 * Converts between wall time and Unix milliseconds and implements Clock on the standard library's
 * clocks, with sleeping left to the context.
 */
#include "platform/clock.h"

namespace ow::platform {

int64_t Clock::NowMillis() { return ToUnixMillis(Now()); }

int64_t ToUnixMillis(Clock::WallTime t) {
  // floor, not duration_cast, which truncates towards zero: -1 ns must give -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Clock::WallTime FromUnixMillis(int64_t ms) {
  return Clock::WallTime(
      std::chrono::duration_cast<Clock::WallTime::duration>(std::chrono::milliseconds(ms)));
}

namespace {

class OsClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }
  Result<void> Sleep(const Context& ctx, Duration d) override {
    return ctx.Sleep(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};

}  // namespace

Clock& SystemClock() {
  // Not destroyed at exit, so static destructors can still use it.
  static OsClock* clock = new OsClock();
  return *clock;
}

}  // namespace ow::platform
