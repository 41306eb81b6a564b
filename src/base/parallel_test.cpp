#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace ow {
namespace {

TEST(ParallelFor, RunsEveryIndexExactlyOnce) {
  for (size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> runs(n);
    ParallelFor(n, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

TEST(ParallelFor, UsesAtLeastOneAndAtMostEightWorkers) {
  EXPECT_GE(ParallelWorkers(), 1u);
  EXPECT_LE(ParallelWorkers(), 8u);
}

TEST(ParallelFor, UnevenItemsAllFinishBeforeItReturns) {
  // Item i does work proportional to i; the sum is only right when every
  // item has finished by the time ParallelFor returns.
  std::vector<uint64_t> out(64);
  ParallelFor(out.size(), [&](size_t i) {
    uint64_t s = 0;
    for (uint64_t k = 0; k < i * 10000; ++k) s += k;
    out[i] = s;
  });
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t m = i * 10000;
    EXPECT_EQ(out[i], m == 0 ? 0 : m * (m - 1) / 2) << i;
  }
}

}  // namespace
}  // namespace ow
