// RpcWorkerPool: the threads RPC calls and stream readers run on.
//
// Submit hands a job to an idle worker or starts a new one, so a job never
// waits behind another (a call may block for as long as its caller lets it).
// A worker that stays idle for `idle_exit` ends. Close refuses new jobs and
// waits for the running ones, at most until `ctx` ends.
//
// Thread-safe. Jobs must not call Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"

namespace ow::p2p {

class RpcWorkerPool {
 public:
  explicit RpcWorkerPool(std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~RpcWorkerPool();

  // False once Close has begun (the job is not run) or no thread could start.
  bool Submit(std::function<void()> job);
  // Fails "workers did not finish in time" when `ctx` ends first; the
  // unfinished workers then end on their own.
  Result<void> Close(const Context& ctx);

  // Threads alive now (running or idle).
  size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ow::p2p
