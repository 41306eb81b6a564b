// Signal: a capacity-one wake-up queue. Raise() never blocks and coalesces:
// any number of raises before a Wait() count as one. Used where a producer
// must poke a consumer ("something changed, look again") without queueing.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace ow {

class Signal {
 public:
  // Marks the signal raised; returns false when it already was (coalesced)
  // or the signal is closed.
  bool Raise();
  // Takes a pending raise without waiting.
  bool TryTake();
  // Waits for a raise and takes it. Returns false when the context ended or
  // the signal was closed first.
  bool Wait(const Context& ctx);
  // Wakes every waiter for good; later raises are ignored. Safe to repeat.
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;  // GUARDED_BY(mu_)
  bool closed_ = false;  // GUARDED_BY(mu_)
};

}  // namespace ow
