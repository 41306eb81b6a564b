/*
 * Pins down the message format, the order in which codes are searched, and how Result and its
 * macros carry errors through nested calls. Small arithmetic helpers supply both the success and
 * the failure paths.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "testing/matchers.h"

namespace ow {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

TEST(ErrorTest, MessageIsCodeOrCodeColonCause) {
  struct Case {
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {Error::Coded("offline"), "offline"},
      {Error::Coded("offline", Error::Plain("timeout")), "offline: timeout"},
      {Error::Plain("tree is missing"), "tree is missing"},
      {Error::Plain("read change", Error::Coded("invalid_task")), "read change: invalid_task"},
      {Error::Coded("a", Error::Coded("b", Error::Plain("c"))), "a: b: c"},
      {Error::Join({Error::Coded("x"), Error::Plain("y")}), "x\ny"},
  };
  // Errors have no equality operator, so the cases compare message text.
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want);
}

TEST(ErrorTest, FirstCodedSearchesCausesAndJoins) {
  EXPECT_EQ(FirstCoded(Error::Plain("x")), nullptr);
  EXPECT_EQ(CodeOr(Error::Plain("x"), "sync_failed"), "sync_failed");
  EXPECT_EQ(CodeOr(Error::Plain("wrap", Error::Coded("offline")), "sync_failed"), "offline");
  EXPECT_EQ(CodeOr(Error::Coded("outer", Error::Coded("inner")), ""), "outer");
  Error joined = Error::Join(
      {Error::Plain("a"), Error::Plain("b", Error::Coded("deep")), Error::Coded("later")});
  // The search is depth first: "a" has no code, then "b" yields "deep" from its cause before
  // "later" is reached.
  EXPECT_EQ(CodeOr(joined, ""), "deep");
  // Joining one error returns that error, so its code isn't lost.
  EXPECT_EQ(Error::Join({Error::Coded("only")}).code(), "only");
}

Result<int> Half(int n) {
  if (n % 2) return Error::Coded("odd");
  return n / 2;
}

// Halves twice, and either step may fail: 8 gives 4, then 2, while 6 gives 3, which is odd. The
// second macro assigns to the existing variable instead of declaring one.
Result<int> Quarter(int n) {
  OW_ASSIGN_OR_RETURN(int h, Half(n));
  OW_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

// Passes an error from a Result<int> into a Result<void> and drops the value on success.
Result<void> CheckQuarter(int n) {
  OW_RETURN_IF_ERROR(Quarter(n));
  return Ok();
}

TEST(ResultTest, PropagatesErrorsAndValues) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_THAT(Quarter(6), HasCode("odd"));
  EXPECT_THAT(CheckQuarter(4), IsOk());
  // Here the second halving fails: 2 gives 1, which is odd.
  EXPECT_THAT(CheckQuarter(2), HasMessage("odd"));
  Result<std::string> s = "text";
  EXPECT_EQ(s->size(), 4u);
  EXPECT_EQ(Result<int>(Error::Plain("x")).value_or(7), 7);
}

TEST(ResultDeathTest, ValueOfFailureAborts) {
  Result<int> r = Error::Coded("boom");
  // The process must die with the error's text on stderr, so the failure can be identified.
  EXPECT_DEATH((void)r.value(), "boom");
}

}  // namespace
}  // namespace ow
