// FaultProxy: a TCP proxy on 127.0.0.1 that tests put between a client and a
// server to delay, stall and cut its connections on command.
//
//   auto proxy = FaultProxy::Start(node_port, /*seed=*/7);
//   // ... the client dials 127.0.0.1:(*proxy)->port() ...
//   (*proxy)->SetFaults({.max_delay = 20ms, .cut_after_min = 4096, .cut_after_max = 65536});
//   (*proxy)->Stall(true);   // nothing moves until Stall(false)
//   (*proxy)->CutAll();      // every open connection is reset now
//   (*proxy)->SetFaults({}); // a clean pipe again
//
// What the faults do:
// - delay: every chunk read from one side is held for a draw in [0,
//   max_delay] before it is written to the other, never overtaking the chunk
//   before it;
// - stall: bytes stay queued (in both directions, for every connection,
//   accepted ones included) until the stall ends: a black hole that keeps the
//   connections open;
// - cut: a connection is reset (RST on both sides) after a draw in
//   [cut_after_min, cut_after_max] bytes forwarded, or at once by CutAll.
// Every draw comes from one generator seeded by `seed` (FaultPlan), taken in
// the order the proxy meets its chunks and connections, so a seed fixes the
// sequence of delays and cut points.
//
// One thread moves every byte (poll over non-blocking sockets). Thread-safe;
// Close is idempotent and resets whatever is still open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include "base/result.h"

namespace ow::testing {

struct ProxyFaults {
  std::chrono::milliseconds max_delay{0};  // 0: no delay
  uint64_t cut_after_min = 0;              // bytes; both 0: no cut
  uint64_t cut_after_max = 0;
};

// The proxy's draws: delays and cut points from one seeded generator.
class FaultPlan {
 public:
  explicit FaultPlan(uint64_t seed) : rng_(seed) {}
  std::chrono::microseconds NextDelay(const ProxyFaults& f);
  // Bytes a new connection may carry before it is cut; 0: never cut.
  uint64_t NextCut(const ProxyFaults& f);

 private:
  std::mt19937_64 rng_;
};

class FaultProxy {
 public:
  // Listens on 127.0.0.1 (`listen_port` 0: a free port) and forwards each
  // accepted connection to 127.0.0.1:`target_port`.
  static Result<std::unique_ptr<FaultProxy>> Start(uint16_t target_port, uint64_t seed,
                                                   uint16_t listen_port = 0);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t port() const;
  // Applies to chunks read and connections accepted from now on.
  void SetFaults(const ProxyFaults& faults);
  void Stall(bool on);
  // Resets every connection open now.
  void CutAll();
  // Connections accepted so far, and those the proxy cut.
  uint64_t accepted() const;
  uint64_t cuts() const;
  void Close();

  struct Impl;

 private:
  explicit FaultProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ow::testing
