/*
 * Exercises the pool of reusable answer strings through Give, Take and kept. A buffer is
 * recognised by its capacity, as its content is gone once it is taken back.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/service.h"

namespace ow::server {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The short text fits the reserved room, so the assignment leaves the capacity alone. It is there
// so that a Take which forgot to clear the string would be noticed.
std::string WithRoom(size_t room) {
  std::string s;
  s.reserve(room);
  s = "old content";
  return s;
}

TEST(AnswerBuffersTest, AGivenBufferIsTakenBackEmptyForAnAnswerItHolds) {
  AnswerBuffers buffers;
  buffers.Give(WithRoom(4 * kMiB));
  ASSERT_EQ(buffers.kept(), 1u);
  std::string taken = buffers.Take(3 * kMiB);
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), 4 * kMiB);
  EXPECT_EQ(buffers.kept(), 0u);
  // Too small for the answer: a new one, and the kept one stays.
  buffers.Give(std::move(taken));
  std::string larger = buffers.Take(5 * kMiB);
  EXPECT_GE(larger.capacity(), 5 * kMiB);
  EXPECT_EQ(buffers.kept(), 1u);
}

TEST(AnswerBuffersTest, TheSmallestBufferThatHoldsTheAnswerIsTaken) {
  AnswerBuffers buffers;
  for (size_t mib : {8, 2, 4}) buffers.Give(WithRoom(mib * kMiB));
  // An upper bound is checked because a capacity may be rounded up: below 8 MiB rules out the
  // largest buffer.
  EXPECT_LT(buffers.Take(3 * kMiB).capacity(), 8 * kMiB);  // the 4 MiB one
  EXPECT_LT(buffers.Take(1 * kMiB).capacity(), 4 * kMiB);  // the 2 MiB one
  EXPECT_GE(buffers.Take(1 * kMiB).capacity(), 8 * kMiB);  // the 8 MiB one
  EXPECT_EQ(buffers.kept(), 0u);
}

TEST(AnswerBuffersTest, OnlyLargeBuffersAreKeptAndOnlyAFew) {
  struct Case {
    const char* name;
    size_t room;
    bool kept;
  };
  for (const Case& c : {Case{"small answers are cheap to make", 4096, false},
                        Case{"the least kept", AnswerBuffers::kMinKept, true},
                        Case{"a large answer", 8 * kMiB, true},
                        Case{"too large to hold on to", AnswerBuffers::kMaxKept + kMiB, false}}) {
    SCOPED_TRACE(c.name);
    AnswerBuffers buffers;
    buffers.Give(WithRoom(c.room));
    EXPECT_EQ(buffers.kept(), c.kept ? 1u : 0u);
  }
  // Full: a larger buffer replaces the smallest, a smaller one is dropped.
  AnswerBuffers buffers;
  for (size_t i = 0; i < AnswerBuffers::kKept; ++i) buffers.Give(WithRoom(2 * kMiB));
  buffers.Give(WithRoom(1 * kMiB));
  buffers.Give(WithRoom(6 * kMiB));
  EXPECT_EQ(buffers.kept(), AnswerBuffers::kKept);
  // A string newly made for 5 MiB need not reach 6 MiB, so this shows that the large buffer
  // displaced a 2 MiB one. The count falling by one below confirms that it came from the pool.
  EXPECT_GE(buffers.Take(5 * kMiB).capacity(), 6 * kMiB);
  EXPECT_EQ(buffers.kept(), AnswerBuffers::kKept - 1);
}

}  // namespace
}  // namespace ow::server
