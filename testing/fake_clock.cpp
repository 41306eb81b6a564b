/*
 * Simulates wall and steady time behind one mutex. Sleep enters its wake-up point in a map and
 * blocks until that entry is gone; Advance moves the time, erases the entries that are due and
 * then wakes the waiters. The same map tells a test how many threads are asleep.
 */
#include "testing/fake_clock.h"

namespace ow::testing {

FakeClock::FakeClock(WallTime start)
    : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}

platform::Clock::WallTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

platform::Clock::SteadyTime FakeClock::Steady() {
  std::lock_guard lock(mu_);
  return steady_;
}

Result<void> FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  // Such a sleep is recorded but never blocks, nor does it count as a sleeper.
  if (d <= Duration::zero()) return ctx.Err();
  const uint64_t id = next_id_++;
  waiting_.emplace(id, steady_ + d);
  cv_.notify_all();
  // Real deadlines of the context still apply, so a test that forgets to
  // advance the clock fails instead of hanging when it uses one.
  bool due = ctx.Wait(cv_, lock, [&] { return !waiting_.contains(id); });
  if (due) return Ok();
  // The context ended first, so the entry must go here, or sleepers() would keep counting this
  // thread.
  waiting_.erase(id);
  cv_.notify_all();
  return ctx.Err();
}

void FakeClock::Advance(Duration d) {
  if (d <= Duration::zero()) return;
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    // Reaching the point exactly is enough: a 4s sleep ends on Advance(4s).
    std::erase_if(waiting_, [&](const auto& entry) { return entry.second <= steady_; });
  }
  cv_.notify_all();
}

void FakeClock::Set(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.size());
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(waiting_.size()) >= n; });
}

std::vector<platform::Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

platform::Clock::Duration FakeClock::LastSleep() const {
  std::lock_guard lock(mu_);
  return sleeps_.empty() ? Duration::zero() : sleeps_.back();
}

}  // namespace ow::testing
