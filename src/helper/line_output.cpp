/*
 * Passes queued lines one at a time to a writer callback, on a thread started by the first
 * non-null Install. Post and Write share one queue, which Run empties from the front. A Write
 * sleeps until Run has written its line or a drop releases it.
 */
#include "helper/line_output.h"

#include <algorithm>
#include <utility>

namespace ow::helper {

// At least 1, so that a full queue in Post holds an event to erase.
LineOutput::LineOutput(size_t max_events) : max_events_(std::max<size_t>(max_events, 1)) {}

LineOutput::~LineOutput() {
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !writing_; });
    DropQueuedLocked();
  }
  if (thread_.joinable()) thread_.join();
}

void LineOutput::Install(WriteFn write) {
  std::unique_lock lock(mu_);
  // The writing thread takes no further line until the writer is replaced.
  ++installing_;
  cv_.wait(lock, [&] { return !writing_; });
  --installing_;
  write_ = std::move(write);
  if (!write_) {
    DropQueuedLocked();
    return;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void LineOutput::Post(std::string line) {
  std::lock_guard lock(mu_);
  if (!write_ || stop_) return;
  if (events_ == max_events_) {
    auto oldest =
        std::find_if(queue_.begin(), queue_.end(), [](const Line& l) { return l.done == nullptr; });
    queue_.erase(oldest);
    --events_;
  }
  queue_.push_back(Line{std::move(line), nullptr});
  ++events_;
  cv_.notify_all();
}

void LineOutput::Write(std::string line) {
  std::unique_lock lock(mu_);
  if (!write_ || stop_) return;
  bool done = false;
  queue_.push_back(Line{std::move(line), &done});
  cv_.notify_all();
  // `done` lives on this stack, so the queued pointer stays valid only while this waits.
  cv_.wait(lock, [&] { return done; });
}

void LineOutput::DropQueuedLocked() {
  for (Line& l : queue_) {
    if (l.done != nullptr) *l.done = true;
  }
  queue_.clear();
  events_ = 0;
  cv_.notify_all();
}

void LineOutput::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || (installing_ == 0 && write_ && !queue_.empty()); });
    if (stop_) return;
    Line line = std::move(queue_.front());
    queue_.pop_front();
    // The line being written no longer counts: with a limit of 2, e1 under way and e2, e3 queued,
    // e4 drops e2.
    if (line.done == nullptr) --events_;
    writing_ = true;
    lock.unlock();
    // Unlocked so Post can queue meanwhile; `writing_` keeps Install from replacing `write_`.
    write_(line.text);
    lock.lock();
    writing_ = false;
    if (line.done != nullptr) *line.done = true;
    cv_.notify_all();
  }
}

}  // namespace ow::helper
