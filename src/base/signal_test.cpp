/*
 * Checks that raises coalesce, that a wait ends by raise, timeout or close, and that racing
 * closers share one teardown.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/close_once.h"

namespace ow {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, RaisesCoalesce) {
  Signal s;
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

TEST(SignalTest, WaitTakesARaiseFromAnotherThread) {
  Signal s;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    s.Raise();
  });
  EXPECT_TRUE(s.Wait(Context::Background()));
  t.join();
}

TEST(SignalTest, WaitEndsWithContextOrClose) {
  Signal s;
  // Nothing raises or closes the signal here, so only the 5 ms timeout can end the wait.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(s.Wait(ctx));
  cancel();
  // Close may run before or after Wait begins; the closed flag stays set, so both orders give
  // false.
  std::thread t([&] { s.Close(); });
  EXPECT_FALSE(s.Wait(Context::Background()));
  t.join();
  EXPECT_FALSE(s.Raise());
  s.Close();
}

TEST(CloseOnceTest, RunsTeardownOnceAndRepeatsItsResult) {
  CloseOnce once;
  std::atomic<int> runs = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Result<void> r = once.Run([&]() -> Result<void> {
        ++runs;
        // A failing result shows that callers which did not run the teardown still receive its
        // error.
        return Error::Plain("close failed");
      });
      EXPECT_FALSE(r.ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.closed());
}

}  // namespace
}  // namespace ow
