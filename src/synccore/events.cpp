/*
 * Parses the body of a long-lived HTTP answer into event names and runs the reconnect loop around
 * it. Each pass of WatchEvents makes one Stream exchange: the head callback decides whether the
 * answer is usable, the data callback feeds the bytes to a parser and calls back for the names
 * that come out. The callbacks can only say stop or go on, so they leave the reason in `refused`
 * and `revoked`, which the loop reads after Stream returns. Parser and flags are new in each pass,
 * so a half-read line or block cannot reach the next connection.
 */
#include "synccore/events.h"

#include <cstring>

#include "synccore/errors.h"
#include "synccore/http.h"
#include "synccore/origin.h"

namespace ow::synccore {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `prefix` must be lower case, since only `s` is folded.
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<void> EventStreamParser::Feed(std::string_view bytes, std::vector<std::string>* events) {
  if (failed_) return Error::Plain("event stream line too long");
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    size_t take = nl ? size_t(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    size_t total = partial_.size() + take;
    if (!nl) {
      // One byte more than the limit may still be the "\r" of the line end.
      if (total > kMaxEventLine + 1) return Fail();
      partial_.append(bytes);
      return Ok();
    }
    // The "\r" does not count towards the limit: 65536 bytes plus "\r" make a total of 65537 and
    // pass. If "\n" is the first byte of this piece, `take` is 0 and the "\r" can only be the last
    // byte of partial_.
    char last = take > 0 ? bytes[take - 1] : (partial_.empty() ? '\0' : partial_.back());
    if (total - (last == '\r' ? 1 : 0) > kMaxEventLine) return Fail();
    if (partial_.empty()) {
      Line(bytes.substr(0, take), events);
    } else {
      partial_.append(bytes.substr(0, take));
      Line(partial_, events);
      partial_.clear();
    }
    bytes.remove_prefix(take + 1);
  }
  return Ok();
}

Error EventStreamParser::Fail() {
  failed_ = true;
  partial_.clear();
  return Error::Plain("event stream line too long");
}

void EventStreamParser::Line(std::string_view line, std::vector<std::string>* events) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    // has_event_ is kept apart from event_ because a bare "event:" line gives an empty name that
    // is still reported.
    if (has_event_) events->push_back(event_);
    has_event_ = false;
    event_.clear();
    return;
  }
  constexpr std::string_view kEvent = "event:";
  if (line.starts_with(kEvent)) {
    event_ = std::string(TrimSpace(line.substr(kEvent.size())));
    has_event_ = true;
  }
}

Result<void> WatchEvents(const Context& ctx, std::string_view origin, std::string_view token,
                         std::string_view ns, const std::function<void()>& callback,
                         platform::Clock& clock) {
  OW_ASSIGN_OR_RETURN(std::string base, validOrigin(origin));

  // A stream stays open as long as the server keeps it: no overall time-out.
  CurlClient http(HttpOptions{.timeout = std::chrono::milliseconds(0)});
  HttpRequest request;
  request.method = "GET";
  request.url = base + "/api/v1/events";
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"X-Sync-Namespace", std::string(ns)},
                     {"Accept", "text/event-stream"}};

  platform::Clock::Duration backoff = kFirstEventBackoff;
  while (!ctx.Done()) {
    platform::Clock::SteadyTime start = clock.Steady();
    EventStreamParser parser;
    std::vector<std::string> events;
    bool refused = false;
    bool revoked = false;
    auto on_head = [&](const HttpResponse& head) {
      if (head.status == 401 || head.status == 403) {
        refused = true;
        return false;
      }
      return head.status == 200 &&
             StartsWithIgnoreCase(head.Header("Content-Type"), "text/event-stream");
    };
    auto on_data = [&](std::string_view bytes) {
      events.clear();
      Result<void> fed = parser.Feed(bytes, &events);
      // Runs before the result of Feed is returned, so events completed ahead of an over-long line
      // are still delivered.
      for (const std::string& event : events) {
        if (event == "change") {
          callback();
        } else if (event == "revoked") {
          callback();
          revoked = true;
          return false;
        }
      }
      return fed.ok();
    };
    // Failures of one connection only lengthen the wait.
    (void)http.Stream(ctx, request, on_head, on_data);
    if (refused) return Error::Coded(kSignInRequired);
    if (revoked) return Ok();
    if (ctx.Done()) break;

    // The reset comes before the wait, the doubling after it: short connections in a row wait 1,
    // 2, 4, 8, 16, 30 and then 30 s each time.
    if (clock.Steady() - start > kLongEventConnection) backoff = kFirstEventBackoff;
    OW_RETURN_IF_ERROR(clock.Sleep(ctx, backoff));
    backoff = std::min<platform::Clock::Duration>(backoff * 2, kMaxEventBackoff);
  }
  return ctx.Err();
}

}  // namespace ow::synccore
