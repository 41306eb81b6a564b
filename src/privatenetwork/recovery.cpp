/*
 * One signal links the two methods: Request raises it, and Run answers with a wait, a time-limited
 * reconnection and, on failure, a new request.
 */
#include "privatenetwork/recovery.h"

#include <algorithm>
#include <optional>

namespace ow::privatenetwork {

void StreamRecovery::Request(const Context& ctx) {
  if (!ctx.Done()) signal_.Raise();
}

void StreamRecovery::Run(const Context& ctx) {
  std::chrono::nanoseconds delay = kFirstDelay;
  std::optional<platform::Clock::SteadyTime> last_attempt;
  while (signal_.Wait(ctx)) {
    // Checked after the signal, so idle time counts: 61 s since the last attempt brings back the 1
    // s wait.
    if (last_attempt && clock_.Steady() - *last_attempt > kResetAfter) delay = kFirstDelay;
    if (!clock_.Sleep(ctx, delay).ok()) return;
    last_attempt = clock_.Steady();
    auto [pass_ctx, cancel] = Context::WithTimeout(ctx, kPassLimit);
    Result<void> r = reconnect_(pass_ctx);
    cancel();
    passes_.fetch_add(1);
    if (!r.ok()) Request(ctx);
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxDelay);
  }
}

}  // namespace ow::privatenetwork
