/*
 * Two flags under one mutex hold the whole state; the condition variable only prompts waiters to
 * read them again.
 */
#include "base/signal.h"

namespace ow {

bool Signal::Raise() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || raised_) return false;
    raised_ = true;
  }
  cv_.notify_one();
  return true;
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = raised_;
  raised_ = false;
  return was;
}

bool Signal::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.Wait(cv_, lock, [this] { return raised_ || closed_; });
  // A raise still pending at close or context end is taken first, giving true.
  if (!raised_) return false;
  raised_ = false;
  return true;
}

void Signal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace ow
