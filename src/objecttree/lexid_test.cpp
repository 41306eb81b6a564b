#include "objecttree/lexid.h"

#include <gtest/gtest.h>

namespace ow::objecttree {
namespace {

TEST(LexIdTest, FirstIsOneStepIntoTheFirstBlock) {
  // 100 in base 92 is 1*92 + 8: digits 0,0,1,8 of the alphabet "!#$%&'()*...".
  EXPECT_EQ(OrderIds().First(), "!!#*");
  EXPECT_EQ(OrderIds().Next(""), OrderIds().First());
}

TEST(LexIdTest, LongSequenceIsStrictlyIncreasing) {
  // A small generator overflows its blocks quickly, so the sequence crosses
  // many block boundaries; the real one is checked over a long run too.
  const LexIdGenerator small("abc", 2, 4);
  struct Run {
    const LexIdGenerator* generator;
    int count;
  };
  for (const Run& run : {Run{&small, 300}, Run{&OrderIds(), 200000}}) {
    const LexIdGenerator* g = run.generator;
    std::string prev;
    for (int i = 0; i < run.count; ++i) {
      std::string next = g->Next(prev);
      ASSERT_GT(next, prev) << i;
      prev = std::move(next);
    }
  }
}

TEST(LexIdTest, OverflowCarriesIntoANewBlock) {
  // "~~~~" is the largest block; the next id keeps it and opens a new one.
  EXPECT_EQ(OrderIds().Next("~~~~"), "~~~~!!#*");
}

TEST(LexIdTest, ForeignInputStillYieldsAGreaterId) {
  for (std::string after : {"\"", "ab\\", "\x7f", "\xff\xff", "abc", "!"}) {
    std::string next = OrderIds().Next(after);
    EXPECT_GT(next, after) << after;
  }
}

}  // namespace
}  // namespace ow::objecttree
