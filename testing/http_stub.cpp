/*
 * Runs a small HTTP server on the loopback address that answers each connection with one prepared
 * reply. The constructor binds the socket and starts the accept thread, which gives each accepted
 * connection its own thread running Serve. Serve reads and parses one request, records it, asks
 * Next for the reply and writes that out. The mutex mu_ guards the reply queue, the recorded
 * requests and the lists of threads and open sockets. Stop ends blocked threads through the flag
 * stopping_, the condition variable, a wake pipe and socket shutdown, then joins them before
 * closing the shared descriptors.
 */
#include "testing/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ow::testing {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Other codes still get a non-empty phrase, so 418 is sent as "HTTP/1.1 418 Status".
    default:
      return "Status";
  }
}

// Sends everything; false when the peer went away.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could kill the test process. A send may take only part of the data, so the loop drops what
    // was sent and goes on.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

std::string StubRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

StubReply StubReply::Status(int status, std::string body, std::string content_type) {
  StubReply r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

StubReply StubReply::CloseAtOnce() {
  StubReply r;
  r.mode = Mode::kCloseAtOnce;
  return r;
}

StubReply StubReply::NeverAnswer() {
  StubReply r;
  r.mode = Mode::kNeverAnswer;
  return r;
}

HttpStub::HttpStub() {
  default_ = StubReply::Status(404, "", "");
  if (::pipe(wake_pipe_) != 0) std::abort();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(listen_fd_, 64) != 0) std::abort();
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) std::abort();
  port_ = ntohs(addr.sin_port);
  // Started last, because the accept thread uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpStub::~HttpStub() { Stop(); }

std::string HttpStub::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpStub::Script(std::vector<StubReply> replies) {
  std::lock_guard lock(mu_);
  // Replaces replies still waiting in the queue, whereas Push adds behind them.
  script_.assign(replies.begin(), replies.end());
}

void HttpStub::Push(StubReply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void HttpStub::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HttpStub::SetDefault(StubReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

size_t HttpStub::request_count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

bool HttpStub::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void HttpStub::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // A later call returns here, so the descriptors are closed only once.
    if (stopping_) return;
    stopping_ = true;
    // Shutdown also wakes a worker blocked in send, which doesn't watch the wake pipe. The
    // descriptor itself stays open, because its worker closes it in finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Nobody reads this byte, so the pipe stays readable and the one write wakes every thread that
  // polls it, now or later.
  char c = 1;
  (void)!::write(wake_pipe_[1], &c, 1);
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor must end before the workers are collected, or it could add a thread that is never
  // joined.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // The threads are moved out so that the joins run without mu_, which each worker needs in
    // finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void HttpStub::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Stop may have gone through open_fds_ before this connection was accepted, so it would not be
    // shut down there and is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Listing the socket and starting its thread under one lock means finish can't look for the
    // entry before it exists.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

StubReply HttpStub::Next(const StubRequest& req) {
  std::unique_lock lock(mu_);
  if (!script_.empty()) {
    StubReply r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  if (handler_) {
    // The handler is copied and called without the lock, so it may itself call Push or requests()
    // without deadlock, and SetHandler can replace it meanwhile.
    Handler h = handler_;
    lock.unlock();
    return h(req);
  }
  return default_;
}

bool HttpStub::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, so a full wait gives true and a stop gives false. The
  // predicate also keeps notifications about new requests from ending the pause early.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void HttpStub::Serve(int fd) {
  // Reads until the head is complete, then the Content-Length body.
  auto read_some = [&](std::string* buf) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    // The wake pipe is checked first, so a stop wins even when request data is waiting.
    if (fds[1].revents) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf->append(tmp, size_t(n));
    return true;
  };
  // Waits until the peer closes or the stub stops.
  auto wait_for_close = [&] {
    std::string sink;
    while (read_some(&sink)) sink.clear();
  };

  auto finish = [&] {
    std::lock_guard lock(mu_);
    // Erasing and closing under one lock keeps Stop from shutting down a descriptor number that
    // has already been reused for something else. Every way out of Serve goes through here once.
    std::erase(open_fds_, fd);
    ::close(fd);
  };

  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_some(&buf)) return finish();
  }
  StubRequest req;
  std::string_view head(buf.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the 6-character target "/a?b=1".
  // With fewer than two spaces, method and target stay empty and the request is still answered.
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  // A head with only a request line has no line break, so pos starts at the end and the header
  // loop is skipped.
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
    }
    pos = end + 2;
  }
  // A missing header yields "", which strtoul turns into 0, so the body is empty.
  size_t content_length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  // The last read may already have brought in part of the body; it starts 4 bytes on, past the
  // blank line.
  std::string rest = buf.substr(head_end + 4);
  while (rest.size() < content_length) {
    if (!read_some(&rest)) return finish();
  }
  req.body = rest.substr(0, content_length);
  {
    // Recorded before the reply is chosen, so a test can see requests that are never answered too.
    std::lock_guard lock(mu_);
    received_.push_back(req);
  }
  cv_.notify_all();

  StubReply reply = Next(req);
  switch (reply.mode) {
    case StubReply::Mode::kCloseAtOnce:
      return finish();
    case StubReply::Mode::kNeverAnswer:
      wait_for_close();
      return finish();
    case StubReply::Mode::kAnswer:
      break;
  }

  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n";
  // When there are chunks, reply.body is not sent.
  bool chunked = !reply.chunks.empty();
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    out += reply.body;
  }
  if (!SendAll(fd, out)) return finish();
  if (chunked) {
    for (size_t i = 0; i < reply.chunks.size(); ++i) {
      if (i > 0 && reply.pause.count() > 0 && !Pause(reply.pause)) return finish();
      const std::string& c = reply.chunks[i];
      if (c.empty()) continue;  // an empty chunk would end the body
      char size[32];
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", c.size());
      if (!SendAll(fd, std::string(size) + c + "\r\n")) return finish();
    }
    if (reply.hold_open) {
      wait_for_close();
      return finish();
    }
    if (reply.break_stream) return finish();
    if (!SendAll(fd, "0\r\n\r\n")) return finish();
  }
  // Lets the client read everything before the connection goes away.
  ::shutdown(fd, SHUT_WR);
  // Closing a socket with unread input can make TCP send a reset, which may destroy data the
  // client hasn't read yet. Draining until the client closes avoids that.
  wait_for_close();
  finish();
}

}  // namespace ow::testing
