// HttpStub: a scripted HTTP/1.1 server on 127.0.0.1 for tests.
//
// It accepts connections on an ephemeral port, reads each request (head and
// Content-Length body), records it, and answers with the next scripted reply
// (or the handler's reply, or the default one). A reply can carry a plain
// body, a body streamed in chunks with pauses, an abrupt close, or no answer
// at all until the client gives up. Every connection is served by its own
// thread and closed after one answer ("Connection: close").
//
// Thread-safe. Stop() (also run by the destructor) closes every connection
// and joins every thread; it is safe to call more than once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ow::testing {

struct StubRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (ASCII case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct StubReply {
  enum class Mode {
    kAnswer,       // status, headers, body (or chunks)
    kCloseAtOnce,  // close the connection without answering
    kNeverAnswer,  // keep the connection open, silent, until the client or Stop() ends it
  };
  Mode mode = Mode::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // When not empty, the body is sent with chunked transfer encoding, one
  // chunk per entry, waiting `pause` before each chunk after the first.
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
  // After the chunks: keep the stream open silently until the client or
  // Stop() closes it (instead of ending it).
  bool hold_open = false;
  // After the chunks: close the connection without the final empty chunk.
  bool break_stream = false;

  static StubReply Status(int status, std::string body = "",
                          std::string content_type = "application/json");
  static StubReply CloseAtOnce();
  static StubReply NeverAnswer();
};

class HttpStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  // Listens on 127.0.0.1 with an ephemeral port; aborts on failure.
  HttpStub();
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  uint16_t port() const { return port_; }

  // Replies are used in order, one per request; when none is left, the
  // handler answers, or else the default reply (404 with an empty body).
  void Script(std::vector<StubReply> replies);
  void Push(StubReply reply);
  void SetHandler(Handler handler);
  void SetDefault(StubReply reply);

  // What was received so far, in order of arrival.
  std::vector<StubRequest> requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests arrived or `timeout` passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  StubReply Next(const StubRequest& req);
  // Waits up to `d` or until Stop(); returns false when stopping.
  bool Pause(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;              // GUARDED_BY(mu_)
  std::deque<StubReply> script_;       // GUARDED_BY(mu_)
  Handler handler_;                    // GUARDED_BY(mu_)
  StubReply default_;                  // GUARDED_BY(mu_)
  std::vector<StubRequest> received_;  // GUARDED_BY(mu_)
  std::vector<std::thread> workers_;   // GUARDED_BY(mu_)
  std::vector<int> open_fds_;          // GUARDED_BY(mu_)
};

}  // namespace ow::testing
