// CurlClient: one HTTP exchange at a time over libcurl, bound to a Context.
//
// What every exchange of the sync core needs and nothing more:
//   - cancellation: cancelling the context aborts the exchange at once (the
//     transfer loop is woken through the context's stop token); the context's
//     deadline bounds the exchange as well;
//   - an overall time-out per exchange (HttpOptions::timeout; zero = none);
//   - redirects are never followed: a 3xx answer is returned as it stands;
//   - a cap on the buffered response body (more fails "response_too_large");
//   - a streaming mode (Stream) that hands body bytes to a callback as they
//     arrive, for long-lived answers such as the event stream.
// Only http and https URLs are fetched.
//
// Errors: a failure to send the request or read the answer is a plain error
// "http exchange failed" with libcurl's description as cause; a cancelled or
// expired context gives the context's own error; an over-long body gives
// the code "response_too_large". HTTP statuses are never errors here.
//
// Idle connections are kept per client and reused by later exchanges; Close()
// (also run by the destructor) drops them. Thread-safe: any number of threads
// may run exchanges on one client at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ow::synccore {

// The largest response body a sync API call may return.
inline constexpr size_t kMaxResponseBytes = 8388608;
// The overall time-out of one sync API exchange.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", ...
  std::string url;             // absolute http or https URL
  HttpHeaders headers;         // sent in this order
  std::string body;            // sent when not empty, or always for POST
};

struct HttpResponse {
  long status = 0;      // the final status (a 3xx is kept as it is)
  HttpHeaders headers;  // of the final answer, in arrival order, names as sent
  std::string body;     // empty for Stream()

  // The value of the first header with this name (ASCII case-insensitive),
  // or the empty text.
  std::string Header(std::string_view name) const;
};

struct HttpOptions {
  // Overall limit of one exchange, from connect to the last body byte. Zero
  // means none (the context's deadline still applies).
  std::chrono::milliseconds timeout = kRequestTimeout;
  // Limit of connection set-up (name lookup, TCP, TLS).
  std::chrono::milliseconds connect_timeout{30000};
  // Most body bytes Do() accepts; one more fails "response_too_large".
  size_t max_body = kMaxResponseBytes;
};

class CurlClient {
 public:
  // Called once when the final answer's status line and headers are in.
  // Returning false ends the exchange without reading the body.
  using HeadCallback = std::function<bool(const HttpResponse& head)>;
  // Called with each piece of body as it arrives. Returning false ends the
  // exchange.
  using DataCallback = std::function<bool(std::string_view bytes)>;

  explicit CurlClient(HttpOptions options = {});
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  const HttpOptions& options() const { return options_; }

  // One exchange with the body buffered (at most options().max_body bytes).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  // One exchange whose body goes to `on_data` as it arrives; no body cap.
  // Returns the head (status and headers, empty body) when the body ended or
  // a callback stopped the exchange; an error when the exchange failed
  // (including a connection broken in the middle of the body).
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& request,
                              const HeadCallback& on_head, const DataCallback& on_data);

  // Drops the idle connections. Exchanges may still run afterwards (they
  // open new connections). Safe to call more than once.
  void Close();

 private:
  struct Exchange;
  struct Pool;

  Result<HttpResponse> Perform(const Context& ctx, const HttpRequest& request, Exchange& ex);

  HttpOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace ow::synccore
