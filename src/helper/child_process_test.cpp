#include "helper/child_process.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ow::helper {
namespace {

using ::ow::testing::IsOk;
using std::chrono::milliseconds;

// A child that wrote its lines and ended: everything it wrote waits in the
// pipe, so a read must not need any time to pass.
TEST(ChildProcessTest, ShortTimeoutsStillReadWhatWasWritten) {
  auto child = ChildProcess::Start({"/bin/sh", "-c", "printf 'one\\ntwo\\nthree\\n'"});
  ASSERT_THAT(child, IsOk());
  ASSERT_EQ((*child)->Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ((*child)->ReadLine(milliseconds(0)), "one");
  EXPECT_EQ((*child)->ReadLine(milliseconds(1)), "two");
  EXPECT_EQ((*child)->ReadLine(milliseconds(0)), "three");
  EXPECT_EQ((*child)->ReadLine(milliseconds(1)), std::nullopt);  // end of output
}

TEST(ChildProcessTest, ReadLineGivesUpWhenNothingComes) {
  auto child = ChildProcess::Start({"/bin/sh", "-c", "read line; echo \"got $line\""});
  ASSERT_THAT(child, IsOk());
  EXPECT_EQ((*child)->ReadLine(milliseconds(0)), std::nullopt);
  EXPECT_EQ((*child)->ReadLine(milliseconds(20)), std::nullopt);
  ASSERT_THAT((*child)->Write("x\n"), IsOk());
  EXPECT_EQ((*child)->ReadLine(std::chrono::seconds(10)), "got x");
}

}  // namespace
}  // namespace ow::helper
