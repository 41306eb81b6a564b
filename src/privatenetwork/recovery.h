// StreamRecovery: the task that keeps a space host's subscriptions alive.
//
// Whenever an object-sync stream ends or cannot be opened, the host calls
// Request(); one reconnection pass then runs after a growing wait. A burst of
// requests while a pass is pending or running causes one further pass at most
// (the request signal has capacity one).
//
// The waits before consecutive passes are 1, 2, 4, 8, 16, 30, 30, ...
// seconds; after more than 60 seconds without an attempt the wait starts at 1
// second again. A failed pass requests the next one itself (while the task's
// context lives). Each pass gets 30 seconds.
//
// Run executes the loop on the caller's thread until the context ends; the
// host starts it on a thread of its own and stops it by cancelling that
// context. Request may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "platform/clock.h"

namespace ow::privatenetwork {

class StreamRecovery {
 public:
  using Reconnect = std::function<Result<void>(const Context&)>;

  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{30};
  static constexpr std::chrono::seconds kResetAfter{60};
  static constexpr std::chrono::seconds kPassLimit{30};

  StreamRecovery(platform::Clock& clock, Reconnect reconnect)
      : clock_(clock), reconnect_(std::move(reconnect)) {}

  // Asks for a reconnection pass without blocking; ignored once `ctx` (the
  // host's context) ended.
  void Request(const Context& ctx);
  // The loop; returns when `ctx` ends.
  void Run(const Context& ctx);
  // Passes run so far.
  int passes() const { return passes_.load(); }

 private:
  platform::Clock& clock_;
  Reconnect reconnect_;
  Signal signal_;
  std::atomic<int> passes_{0};
};

}  // namespace ow::privatenetwork
