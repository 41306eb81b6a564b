/*
 * Runs HTTP exchanges over libcurl in the calling thread. Do and Stream prepare an Exchange,
 * buffered or streaming, and pass it to Perform, which sets up a new easy handle, borrows a multi
 * handle from the pool and drives the transfer to its end. Meanwhile libcurl calls OnHeader and
 * OnBody, which fill the Exchange and note in its flags why they broke a transfer off; Perform
 * needs these flags to tell a wanted stop from a failure. Threads share only the pool, and a multi
 * handle is out of its idle list while in use, so no two exchanges drive the same one.
 */
#include "synccore/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>

#include "synccore/errors.h"

namespace ow::synccore {
namespace {

// Idle connection caches kept beyond this are dropped.
constexpr size_t kMaxIdleHandles = 4;

// Clients may be created in several threads at once; call_once makes the others wait until libcurl
// is ready.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Also drops the line end that libcurl leaves on header lines, so the blank line after a head
// becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

// Multi handles hold the connection cache; an idle one keeps its open
// connections for the next exchange.
struct CurlClient::Pool {
  std::mutex mu;
  std::vector<CURLM*> idle;  // GUARDED_BY(mu)

  // The caller owns the handle until Give. The result is null when libcurl cannot create one.
  CURLM* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  // The handle must have no transfer attached. Surplus handles are cleaned up outside the lock, so
  // closing connections does not hold up other threads.
  void Give(CURLM* m) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
  // Reaches idle handles only; one in use comes back through Give later.
  void Drain() {
    std::vector<CURLM*> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
    for (CURLM* m : all) curl_multi_cleanup(m);
  }
};

// The state of one exchange, shared with libcurl's callbacks.
struct CurlClient::Exchange {
  bool streaming = false;
  size_t max_body = 0;
  // Both callbacks point at Stream's arguments, which outlive the exchange because Perform returns
  // first.
  const HeadCallback* on_head = nullptr;
  const DataCallback* on_data = nullptr;

  HttpResponse response;
  bool head_done = false;
  bool too_large = false;  // the body passed max_body
  bool stopped = false;    // a callback asked to end the exchange

  // Returns false when the head callback asked to stop.
  bool FinishHead() {
    // Reached from the blank line, from OnBody and from the end of Perform; the flag keeps on_head
    // to a single call.
    if (head_done) return true;
    head_done = true;
    if (!streaming) {
      // Room for the announced body (up to the cap) at once, instead of
      // growing, copying and faulting in a large body step by step.
      std::string length = response.Header("Content-Length");
      char* end = nullptr;
      unsigned long long n = std::strtoull(length.c_str(), &end, 10);
      if (!length.empty() && end != nullptr && *end == '\0' && n > 0) {
        // The length is only a hint: "2048" reserves 2048 bytes, a huge number no more than
        // max_body, and "12a" nothing. OnBody enforces the real limit.
        response.body.reserve(size_t(std::min<unsigned long long>(n, max_body)));
      }
    }
    if (streaming && on_head && *on_head && !(*on_head)(response)) {
      stopped = true;
      return false;
    }
    return true;
  }

  // Gets one header line per call, not null-terminated. Returning anything but `len` makes libcurl
  // abort the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after an interim 1xx answer, or the first one).
      ex->response.headers.clear();
      ex->response.status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // In "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give
        // 200. The copy supplies the null end that strtol needs.
        ex->response.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      }
      return len;
    }
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
      if (ex->response.status >= 100 && ex->response.status < 200) return len;  // interim
      return ex->FinishHead() ? len : 0;
    }
    // Splits at the first colon only, so a value such as "10:30" stays whole. A line without a
    // colon is skipped.
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      ex->response.headers.emplace_back(std::string(Trim(trimmed.substr(0, colon))),
                                        std::string(Trim(trimmed.substr(colon + 1))));
    }
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * n;
    if (!ex->FinishHead()) return 0;
    if (ex->streaming) {
      if (ex->on_data && *ex->on_data && !(*ex->on_data)(std::string_view(data, len))) {
        ex->stopped = true;
        return 0;
      }
      return len;
    }
    // Needed even with the early size check, as an answer may not announce its length. With the
    // default cap and 8388600 bytes held, 8 more fit and 9 fail.
    if (ex->response.body.size() + len > ex->max_body) {
      ex->too_large = true;
      return 0;
    }
    ex->response.body.append(data, len);
    return len;
  }
};

CurlClient::CurlClient(HttpOptions options) : options_(options), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

CurlClient::~CurlClient() { Close(); }

void CurlClient::Close() { pool_->Drain(); }

Result<HttpResponse> CurlClient::Do(const Context& ctx, const HttpRequest& request) {
  Exchange ex;
  ex.max_body = options_.max_body;
  return Perform(ctx, request, ex);
}

Result<HttpResponse> CurlClient::Stream(const Context& ctx, const HttpRequest& request,
                                        const HeadCallback& on_head, const DataCallback& on_data) {
  Exchange ex;
  ex.streaming = true;
  ex.on_head = &on_head;
  ex.on_data = &on_data;
  return Perform(ctx, request, ex);
}

// A long, because curl_easy_setopt is variadic and reads this option as one.
constexpr long kBodyReadSize = 512 * 1024;

Result<HttpResponse> CurlClient::Perform(const Context& ctx, const HttpRequest& request,
                                         Exchange& ex) {
  OW_RETURN_IF_ERROR(ctx.Err());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::Plain("http exchange failed", Error::Plain("cannot create handle"));
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  if (!ex.streaming) {
    // Refuses early when the announced length is already too long.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(ex.max_body));
    // A first sync's answers run to megabytes: read them in large pieces
    // rather than in curl's default 16 KiB, one system call and one
    // callback each.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBodyReadSize);
  }

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      // libcurl does not copy the body, so `request` must stay unchanged until the transfer ends.
      // The explicit size allows zero bytes inside it and an empty POST.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Append returns the head of the same list, so ownership is released before the reset;
    // otherwise the deleter would free the list still in use.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // No "Expect: 100-continue" round trip for larger bodies.
  add_header("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  // The overall limit is the earlier of the client's time-out and the
  // context's deadline.
  std::optional<std::chrono::milliseconds> limit;
  if (options_.timeout.count() > 0) limit = options_.timeout;
  bool deadline_binds = false;
  if (auto deadline = ctx.Deadline()) {
    // Rounded up so that 0.4 ms left becomes 1 and not 0, which libcurl takes as no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left.count() <= 0)
      return ctx.Err().ok() ? Error::Plain(kDeadlineExceeded) : ctx.Err().error();
    // With a time-out of 30000 ms and 5000 ms left, the limit is 5000 and deadline_binds records
    // whose limit it is, for choosing the error below.
    if (!limit || left < *limit) {
      limit = left;
      deadline_binds = true;
    }
  }
  if (limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(limit->count()));

  // Taken after the early returns above; from here on each path must reach Give, which is why the
  // loop leaves by break.
  CURLM* multi = pool_->Take();
  if (!multi) return Error::Plain("http exchange failed", Error::Plain("cannot create handle"));
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    // Cancelling the context wakes the transfer loop at once.
    std::stop_callback wake(ctx.Token(), [multi] { curl_multi_wakeup(multi); });
    curl_multi_add_handle(multi, e);
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int queued = 0;
        // The outcome must be read before the easy handle is removed, since removal discards its
        // message.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
        }
        break;
      }
      // Checked after `running`, so a transfer that finished in this pass keeps its result despite
      // a cancellation.
      if (ctx.Token().stop_requested()) {
        canceled = true;
        break;
      }
      // Sleeps until there is socket activity, a wake-up or a libcurl timer, at most 1000 ms.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
    }
    curl_multi_remove_handle(multi, e);
  }
  // The stop callback was destroyed with the block above, so a late cancellation cannot wake a
  // handle that is already freed or serving another exchange.
  pool_->Give(multi);

  if (canceled) return ctx.Err().ok() ? Error::Plain(kContextCanceled) : ctx.Err().error();
  if (result == CURLE_OK) {
    ex.FinishHead();
    if (ex.streaming) ex.response.body.clear();
    return std::move(ex.response);
  }
  // libcurl reports a callback's stop as an error, but the caller asked for it, so the head is
  // returned as success.
  if (ex.stopped) {
    ex.response.body.clear();
    return std::move(ex.response);
  }
  if (ex.too_large || result == CURLE_FILESIZE_EXCEEDED) return Error::Coded(kResponseTooLarge);
  if (ctx.Done()) return ctx.Err().error();
  // Covers a limit taken from the context's deadline that libcurl reports before the context
  // itself counts as done. The client's own time-out falls through to the plain error.
  if (result == CURLE_OPERATION_TIMEDOUT && deadline_binds) return Error::Plain(kDeadlineExceeded);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  return Error::Plain("http exchange failed", Error::Plain(detail));
}

}  // namespace ow::synccore
