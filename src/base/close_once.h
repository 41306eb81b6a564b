// CloseOnce: runs a teardown exactly once, however many threads call Close().
// Later callers wait until the first teardown has finished, so "Close()
// returned" always means "everything is released".
//
//   Result<void> Close() { return closer_.Run([&] { return ReleaseAll(); }); }
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace ow {

class CloseOnce {
 public:
  // Runs `teardown` (returning Result<void> or void) on the first call;
  // every call returns the first call's result.
  template <typename F>
  Result<void> Run(F&& teardown) {
    std::call_once(once_, [&] {
      if constexpr (std::is_void_v<decltype(teardown())>) {
        teardown();
        result_ = Ok();
      } else {
        result_ = teardown();
      }
      done_.store(true, std::memory_order_release);
    });
    return *result_;
  }
  // True once a teardown has finished.
  bool closed() const { return done_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::atomic<bool> done_{false};
  std::optional<Result<void>> result_;
};

}  // namespace ow
