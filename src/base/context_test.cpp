/*
 * Checks how contexts end and what they pass on, using short real timeouts and one extra thread.
 * Cancellation and deadlines are observed through Done(), Err() and Sleep(), and values through
 * lookups along a chain of children.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/matchers.h"

namespace ow {
namespace {

using namespace std::chrono_literals;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_THAT(bg.Err(), IsOk());
  EXPECT_FALSE(bg.Deadline().has_value());
}

// Cancelling the middle of three contexts ends it and the one below, which reports the
// cancellation although its own hour hasn't passed. The parent must stay live.
TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_THAT(grandchild.Err(), HasMessage("context canceled"));
  cancel_child();  // repeat is harmless
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineIsEarliestOfChain) {
  auto [outer, c1] = Context::WithTimeout(Context::Background(), 10ms);
  auto [inner, c2] = Context::WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  // The inner context asked for an hour but inherits the outer 10ms, so the sleep below ends after
  // about 10ms.
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_THAT(inner.Sleep(1h), HasMessage("context deadline exceeded"));
  // Expiry isn't passed upwards; the outer context finds it by its own clock check.
  EXPECT_TRUE(outer.Done());
  c1();
  c2();
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ctx.Sleep(1h), HasMessage("context canceled"));
  // Far below the hour requested, so only the cancel can explain the return, yet roomy enough for
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
}

TEST(ContextTest, SleepRunsToEndWithoutCancel) {
  EXPECT_THAT(Context::Background().Sleep(1ms), IsOk());
}

TEST(ContextTest, ValuesAreFoundThroughTheChain) {
  Context a = Context::WithValue(Context::Background(), "peer", std::string("p1"));
  auto [b, cancel] = Context::WithCancel(a);
  Context c = Context::WithValue(b, "other", 3);
  // The lookup starts at "other", passes the cancel-only context, which holds no value, and finds
  // "peer" in the first one.
  ASSERT_NE(c.Value("peer"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value("peer")), "p1");
  EXPECT_EQ(std::any_cast<int>(*c.Value("other")), 3);
  EXPECT_EQ(c.Value("missing"), nullptr);
  Context shadow = Context::WithValue(c, "peer", std::string("p2"));
  // The nearest value wins; the older "p1" is hidden, not replaced.
  EXPECT_EQ(std::any_cast<std::string>(*shadow.Value("peer")), "p2");
  cancel();
}

}  // namespace
}  // namespace ow
