/*
 * Each context is a node of shared state that owns its parent, so a chain of ancestors lives as
 * long as its youngest member. Cancellation is pushed down through stop callbacks, while values
 * are looked up by walking towards the root. Deadlines are copied down on creation and compared
 * with the clock only when someone asks, and the first such check that finds one passed turns it
 * into a cancellation.
 */
#include "base/context.h"

#include <atomic>
#include <map>

namespace ow {

const char kContextCanceled[] = "context canceled";
const char kDeadlineExceeded[] = "context deadline exceeded";

namespace {
enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };
}

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::atomic<int> reason{kNone};
  std::optional<TimePoint> deadline;  // effective (already min with parent)
  std::string key;
  std::any value;
  bool has_value = false;
  // Forwards the parent's cancellation; destroyed with this state.
  std::optional<std::stop_callback<std::function<void()>>> link;

  // The first reason stays: a cancel after an expired deadline still reports the deadline. The
  // reason is stored before the stop request because request_stop() runs the children's callbacks
  // at once, and they read it.
  void Cancel(int why) {
    int expected = kNone;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

namespace {

// The callback holds weak pointers, since a strong one to the child would sit inside the child's
// own link and keep it alive forever. If the parent has already ended, emplace() runs the callback
// immediately and the child starts out cancelled.
std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weak_parent = parent;
  s->link.emplace(parent->source.get_token(), std::function<void()>([weak, weak_parent] {
                    auto child = weak.lock();
                    auto up = weak_parent.lock();
                    if (child) child->Cancel(up ? up->reason.load() : int(kCanceled));
                  }));
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = MakeChild(parent.s_);
  // The cancel function doesn't keep the context alive; once the state is gone, calling it does
  // nothing.
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(kCanceled);
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // Only an earlier deadline replaces the inherited one: 1h under a parent with 10ms left keeps
  // the 10ms.
  if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) ctx.s_->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto s = MakeChild(parent.s_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

bool Context::Done() const {
  if (s_->source.stop_requested()) return true;
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    // A query can thus change shared state: it stops the token and cancels the children from the
    // calling thread.
    s_->Cancel(kDeadline);
    return true;
  }
  return false;
}

Result<void> Context::Err() const {
  // Done() must run first, as it records a passed deadline as the reason read below.
  if (!Done()) return Ok();
  return Error::Plain(s_->reason.load() == kDeadline ? kDeadlineExceeded : kContextCanceled);
}

std::optional<Context::TimePoint> Context::Deadline() const { return s_->deadline; }

const std::any* Context::Value(std::string_view key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    // The pointer refers into the state, so it's valid only while a context keeps that state
    // alive.
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

std::stop_token Context::Token() const { return s_->source.get_token(); }

Result<void> Context::Sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local variable and the predicate never holds, so only time or the stop
  // token ends the wait.
  Wait(cv, lock, [] { return false; }, Clock::now() + d);
  return Err();
}

}  // namespace ow
