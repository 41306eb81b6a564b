// Context: cancellation, a deadline and values handed down a call tree.
//
// A Context is a cheap handle; copies refer to the same state. Children made
// with WithCancel/WithDeadline/WithTimeout end when their parent ends, when
// their own cancel function runs, or when their deadline passes; values made
// with WithValue are looked up through the parent chain. Every network call
// and every wait of the system takes one.
//
// Waits (Wait, Sleep) wake as soon as the context is cancelled. A deadline is
// noticed by the waits (they never sleep past it) and by Done()/Err(); nothing
// runs in the background to enforce it.
//
// Thread-safe: any thread may cancel, wait or query.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace ow {

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The root: never cancelled, no deadline, no values.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The effective deadline is the earlier of `deadline` and the parent's.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithValue(const Context& parent, std::string key, std::any value);

  // True once the context was cancelled (here or above) or its deadline passed.
  bool Done() const;
  // Why the context ended: plain errors "context canceled" or "context
  // deadline exceeded"; success while it has not ended.
  Result<void> Err() const;
  std::optional<TimePoint> Deadline() const;
  // The value stored under `key` by the nearest WithValue, or nullptr.
  const std::any* Value(std::string_view key) const;
  // A token that is stopped when the context is cancelled (and, once a wait
  // or Done() noticed it, when the deadline passed).
  std::stop_token Token() const;

  // Waits on `cv` (with `lock` held) until pred() holds, the context ends or
  // `until` passes; returns pred(). Spurious wake-ups are handled.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred,
            std::optional<TimePoint> until = std::nullopt) const {
    std::optional<TimePoint> limit = Deadline();
    if (until && (!limit || *until < *limit)) limit = until;
    bool result = limit ? cv.wait_until(lock, Token(), *limit, pred) : cv.wait(lock, Token(), pred);
    Done();  // records a passed deadline as the reason
    return result;
  }

  // Sleeps for `d`; returns early with Err() when the context ends first.
  Result<void> Sleep(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

extern const char kContextCanceled[];
extern const char kDeadlineExceeded[];

}  // namespace ow
