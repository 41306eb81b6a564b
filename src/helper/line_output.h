// LineOutput: the helper's output lines, written in the order they were
// queued, by a thread of its own. Nobody waits for the reader of the output
// while holding a lock: an event is queued and the caller goes on at once; a
// response waits for its own line, with no lock held. A reader that stops
// reading (a full pipe) therefore holds up no refresh, intake or sync.
//
// Events pile up while the reader does not read; past `max_events` queued
// events the oldest queued event is dropped (each one carries the whole
// status, so the newest tell a reader that catches up what it needs).
// Responses are never dropped while a writer is installed.
//
// Thread-safe. The destructor finishes the line being written, drops the
// rest and joins the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ow::helper {

inline constexpr size_t kMaxQueuedEvents = 1024;

class LineOutput {
 public:
  using WriteFn = std::function<void(std::string_view line)>;

  explicit LineOutput(size_t max_events = kMaxQueuedEvents);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Where lines go from now on (one call per whole line, never two at once).
  // nullptr stops the output: the line being written is finished first, the
  // queued ones are dropped, and `write` is not called again after this
  // returns.
  void Install(WriteFn write);
  // Queues an event line and returns; dropped when no writer is installed.
  void Post(std::string line);
  // Queues a line and returns once it was written (or dropped because the
  // output was stopped meanwhile); dropped at once when no writer is
  // installed.
  void Write(std::string line);

 private:
  struct Line {
    std::string text;
    bool* done = nullptr;  // a waiting Write's flag; nullptr for an event
  };
  void Run();
  // Empties the queue, releasing every waiting Write. REQUIRES: mu_ held.
  void DropQueuedLocked();

  const size_t max_events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> queue_;  // GUARDED_BY(mu_)
  size_t events_ = 0;       // GUARDED_BY(mu_): events in queue_
  WriteFn write_;           // GUARDED_BY(mu_); called without mu_ while writing_
  bool writing_ = false;    // GUARDED_BY(mu_)
  int installing_ = 0;      // GUARDED_BY(mu_): Install calls waiting for writing_ to end
  bool stop_ = false;       // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace ow::helper
