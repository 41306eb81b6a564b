// The update event stream: the sync server announces new changes on a
// long-lived "GET /api/v1/events" answer of type text/event-stream.
//
// EventStreamParser is the pure part: body bytes in, event names out. The
// body is read as lines ending in "\n" (a "\r" before it is dropped), each at
// most 65536 bytes; an empty line ends a block. A line beginning "event:"
// names the block's event (the rest, trimmed of white space at both ends; of
// several such lines the last counts); every other line is ignored.
//
// WatchEvents is the adapter: it keeps the stream open, reconnecting with
// back-off, and calls back on "change" and "revoked".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/clock.h"

namespace ow::synccore {

// The longest line the stream may carry, without its line end.
inline constexpr size_t kMaxEventLine = 65536;

// Splits an event stream into blocks. One parser per connection;
// thread-compatible.
class EventStreamParser {
 public:
  // Consumes `bytes` and appends to *events the event name of every block
  // that ended in them and had an event line (names may be empty). Fails
  // with the plain error "event stream line too long" once a line passes
  // kMaxEventLine bytes; the parser is then unusable.
  Result<void> Feed(std::string_view bytes, std::vector<std::string>* events);

 private:
  void Line(std::string_view line, std::vector<std::string>* events);
  Error Fail();

  std::string partial_;  // the current line so far (without its end)
  std::string event_;    // the block's event name so far
  bool has_event_ = false;
  bool failed_ = false;
};

// The back-off between two connection attempts: 1 s first, doubled after
// every wait up to 30 s, and back to 1 s after an attempt that lasted more
// than 30 s.
inline constexpr std::chrono::seconds kFirstEventBackoff{1};
inline constexpr std::chrono::seconds kMaxEventBackoff{30};
inline constexpr std::chrono::seconds kLongEventConnection{30};

// Watches the event stream of `origin` with the bearer `token` and the
// namespace header `ns`, calling `callback` after every block whose event is
// "change" or "revoked". Reconnects on its own after any failure (no answer,
// an answer other than 200 with an event-stream content type, a body that
// ends or breaks, an over-long line), waiting on `clock` between attempts.
//
// Ends only with: the error of validOrigin(origin); "sign_in_required" when
// the server answers 401 or 403 (no retry); success right after a "revoked"
// block; or the context's error when the context ends (at once, also during
// a wait or a connection).
//
// Runs in the caller's thread; the callback runs there too and must not
// block for long. Opens its own connections and closes them when it returns.
Result<void> WatchEvents(const Context& ctx, std::string_view origin, std::string_view token,
                         std::string_view ns, const std::function<void()>& callback,
                         platform::Clock& clock = platform::SystemClock());

}  // namespace ow::synccore
