// ParallelFor: runs independent pieces of work on the machine's cores.
//
//   ParallelFor(items.size(), [&](size_t i) { results[i] = Verify(items[i]); });
//
// The calling thread takes part; the others are started for the call and
// joined before it returns, so nothing outlives it. Items are handed out one
// at a time from a shared counter, so uneven items balance themselves. The
// function must not throw and must be safe to run for different indexes at
// the same time.
#pragma once

#include <cstddef>
#include <functional>

namespace ow {

// The number of threads ParallelFor uses at most: the cores this process may
// run on (its CPU affinity), at most 8; at least 1.
unsigned ParallelWorkers();

// Runs fn(i) for every i in [0, n), on up to ParallelWorkers() threads (never
// more than n). When a thread cannot be started the others do its share.
void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

}  // namespace ow
