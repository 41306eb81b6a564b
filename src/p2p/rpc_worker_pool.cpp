/*
 * Runs jobs on detached threads that share a State, which each worker holds by shared_ptr and
 * which therefore outlives the pool if Close gives up. Submit either queues a job for a waiting
 * worker or starts a thread with it. Close wakes the waiters and waits for alive to reach zero.
 */
#include "p2p/rpc_worker_pool.h"

#include <system_error>
#include <thread>

namespace ow::p2p {

struct RpcWorkerPool::State {
  std::chrono::milliseconds idle_exit;
  std::mutex mu;
  std::condition_variable_any cv;          // a job came, or the pool closes
  std::condition_variable_any finished;    // a worker ended
  std::deque<std::function<void()>> jobs;  // GUARDED_BY(mu)
  size_t idle = 0;                         // GUARDED_BY(mu)
  size_t alive = 0;                        // GUARDED_BY(mu)
  bool closed = false;                     // GUARDED_BY(mu)
};

namespace {

void WorkerLoop(std::shared_ptr<RpcWorkerPool::State> s, std::function<void()> job) {
  for (;;) {
    job();
    // Drops what the job captured before the worker goes idle, possibly for the whole idle_exit.
    job = nullptr;
    std::unique_lock lock(s->mu);
    ++s->idle;
    bool got = s->cv.wait_for(lock, s->idle_exit, [&] { return !s->jobs.empty() || s->closed; });
    --s->idle;
    if (!got || s->jobs.empty()) {
      --s->alive;
      s->finished.notify_all();
      return;
    }
    job = std::move(s->jobs.front());
    s->jobs.pop_front();
  }
}

}  // namespace

RpcWorkerPool::RpcWorkerPool(std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->idle_exit = idle_exit;
}

RpcWorkerPool::~RpcWorkerPool() { (void)Close(Context::Background()); }

bool RpcWorkerPool::Submit(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return false;
  // Queued jobs already claim idle workers: with 2 idle and 2 queued, a third job gets its own
  // thread.
  if (state_->idle > state_->jobs.size()) {
    state_->jobs.push_back(std::move(job));
    state_->cv.notify_one();
    return true;
  }
  // Counted before the thread starts, so a Close in between waits for it; undone below if none
  // starts.
  ++state_->alive;
  lock.unlock();
  try {
    std::thread(WorkerLoop, state_, std::move(job)).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --state_->alive;
    state_->finished.notify_all();
    return false;
  }
  return true;
}

Result<void> RpcWorkerPool::Close(const Context& ctx) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
  // Workers finish their job and then see `closed`; queued jobs were handed
  // to idle workers already, so they run too.
  if (!ctx.Wait(state_->finished, lock, [&] { return state_->alive == 0; })) {
    return Error::Plain("workers did not finish in time");
  }
  return Ok();
}

size_t RpcWorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

}  // namespace ow::p2p
