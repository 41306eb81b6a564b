// PrefetchLine: asks the processor to start loading the cache line at an
// address that the caller will read soon.
//
// For loops over keys known ahead of their look-ups (hash tables far larger
// than the caches): each look-up would otherwise wait for memory in turn.
// The address need not be valid; a prefetch never faults. A null address
// (the data of an empty vector) asks for nothing.
//
// On x86-64 this is the instruction itself: GCC 12 treats __builtin_prefetch
// as a hint it may move or drop, and drops it outright behind a branch on the
// address's container (an emptiness test, say).
#pragma once

namespace ow {

inline void PrefetchLine(const void* address) {
  if (address == nullptr) return;
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

}  // namespace ow
