#include "server/http_server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/options.h"

namespace ow::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A larger header makes the header read fail, and the connection is then closed without a reply.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr char kEventsPath[] = "/api/v1/events";

bool IsLoopback(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

}  // namespace

class Session;
class EventStream;

struct HttpServer::Impl {
  // Declared first so that they outlive the io_context, whose destruction
  // may still end connections.
  std::mutex live_mu;
  std::condition_variable live_cv;
  size_t live = 0;                                      // GUARDED_BY(live_mu)
  std::map<Session*, std::weak_ptr<Session>> sessions;  // GUARDED_BY(live_mu)
  std::atomic<bool> stopping{false};
  std::atomic<size_t> streams{0};
  std::mutex conn_mu;
  size_t connections = 0;                     // GUARDED_BY(conn_mu)
  std::map<std::string, size_t> per_address;  // GUARDED_BY(conn_mu)

  // Not owned. Connections and Close() use it, so it must outlive the server.
  Service* service = nullptr;
  HttpServerOptions options;
  // The work guard and the acceptors refer to this context, so they are declared after it and
  // destroyed before it.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::thread_pool workers{1};
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> api_acceptor;
  std::unique_ptr<tcp::acceptor> admin_acceptor;
  uint16_t api_port = 0;
  uint16_t admin_port = 0;
  bool closed = false;

  // A count of 0 or -1 becomes 1. Without a thread no request would be answered, and a negative
  // number would turn into a huge size_t.
  explicit Impl(int workers_n) : workers(size_t(std::max(1, workers_n))) {}

  void Accept(tcp::acceptor* acceptor, bool admin);
  // Answers a connection over the caps 503 "server_busy" and closes it.
  void Busy(tcp::socket socket);
  void AddSession(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lock(live_mu);
    ++live;
    sessions.emplace(s, std::move(w));
  }
  void AddLive() {
    std::lock_guard lock(live_mu);
    ++live;
  }
  void DropLive(Session* s) {
    std::lock_guard lock(live_mu);
    if (s) sessions.erase(s);
    --live;
    live_cv.notify_all();
  }
};

namespace {

// How long a refused connection's unread input is drained after the answer.
constexpr auto kLinger = std::chrono::seconds(1);

// Ends a connection whose peer may still be sending what was never read:
// closing at once would reset it and could destroy the answer before the
// peer read it. The sending side is shut down, then input is read and
// dropped until the peer closes too or kLinger has passed.
void LingerClose(std::shared_ptr<beast::tcp_stream> stream) {
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    stream->socket().close(ec);
    return;
  }
  stream->expires_after(kLinger);
  auto buf = std::make_shared<std::array<char, 4096>>();
  auto drain = std::make_shared<std::function<void()>>();
  *drain = [stream, buf, drain] {
    stream->async_read_some(net::buffer(*buf), [stream, buf, drain](beast::error_code e, size_t) {
      if (e) {
        beast::error_code ignored;
        stream->socket().close(ignored);
        *drain = nullptr;  // ends the cycle of references
        return;
      }
      (*drain)();
    });
  };
  (*drain)();
}

// One connection's place under the connection caps, given back when the
// last owner (the session, then its update stream) goes.
class ConnectionSlot {
 public:
  // Null when the caps are reached.
  static std::shared_ptr<ConnectionSlot> Take(HttpServer::Impl* impl, std::string address) {
    std::lock_guard lock(impl->conn_mu);
    size_t& mine = impl->per_address[address];
    if (impl->connections >= impl->options.max_connections ||
        mine >= impl->options.max_connections_per_address) {
      if (mine == 0) impl->per_address.erase(address);
      return nullptr;
    }
    ++mine;
    ++impl->connections;
    return std::shared_ptr<ConnectionSlot>(new ConnectionSlot(impl, std::move(address)));
  }
  ~ConnectionSlot() {
    std::lock_guard lock(impl_->conn_mu);
    --impl_->connections;
    auto it = impl_->per_address.find(address_);
    if (--it->second == 0) impl_->per_address.erase(it);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  ConnectionSlot(HttpServer::Impl* impl, std::string address)
      : impl_(impl), address_(std::move(address)) {}
  HttpServer::Impl* impl_;
  std::string address_;
};

// Registers a connection as alive for as long as it exists.
class LiveMark {
 public:
  LiveMark(HttpServer::Impl* impl, Session* s) : impl_(impl), s_(s) {}
  ~LiveMark() { impl_->DropLive(s_); }
  LiveMark(const LiveMark&) = delete;
  LiveMark& operator=(const LiveMark&) = delete;

 private:
  HttpServer::Impl* impl_;
  Session* s_;
};

}  // namespace

// One update stream. Everything runs on the connection's strand; the hub's
// calls only post onto it.
class EventStream : public EventSink, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(HttpServer::Impl* impl, beast::tcp_stream stream,
              std::shared_ptr<ConnectionSlot> slot)
      : impl_(impl),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        slot_(std::move(slot)) {
    impl_->AddLive();
    ++impl_->streams;
  }
  ~EventStream() override {
    --impl_->streams;
    impl_->DropLive(nullptr);
  }

  // Must run on the strand, as it touches the queue directly. The response header is queued before
  // the stream is registered, so no event can get ahead of it.
  void Start(StreamGrant grant) {
    grant_ = std::move(grant);
    Enqueue(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\nX-Accel-Buffering: no\r\n\r\n" +
        FormatKeepAlive());
    // When the hub is already shut down it calls Close() from inside Add() and returns 0. Close()
    // only posts, so the stream ends after this method has returned and the queued header has been
    // written.
    id_ = impl_->service->hub().Add(grant_.workspace, grant_.token_hash, shared_from_this());
    // A revocation that landed between the token check and Add() found no
    // stream to end: look again now that the stream is registered.
    if (id_ != 0 && !impl_->service->TokenLive(grant_.token_hash)) Revoked();
    ArmTimer();
    ReadLoop();
  }

  void Change(uint64_t cursor) override {
    // The hub calls in from other threads with its lock held. Posting keeps that call short and
    // leaves the queue to the strand.
    net::post(stream_.get_executor(), [self = shared_from_this(), cursor] {
      self->Enqueue(FormatEvent("change", "{\"cursor\":" + std::to_string(cursor) + "}"));
    });
  }
  void Revoked() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->Enqueue(FormatEvent("revoked", "{}"));
      // Set after queueing: the write cannot complete before this handler returns, so WriteNext
      // sees the flag once the queue is empty and shuts the stream down behind the event.
      self->closing_ = true;
    });
  }
  void Close() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      // While a write is running, WriteNext ends the stream after the queue has drained. With no
      // write running nothing else would do it.
      if (!self->writing_) self->Shutdown();
    });
  }

 private:
  void Enqueue(std::string text) {
    if (closed_) return;
    queue_.push_back(std::move(text));
    // On an open stream a non-empty queue implies a running write, so one async_write is in flight
    // at a time and the texts cannot mix.
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (closed_) return;
    if (queue_.empty()) {
      if (closing_) Shutdown();
      return;
    }
    writing_ = true;
    stream_.expires_after(impl_->options.io_timeout);
    // The buffer points into the front string. Adding to the back of a deque does not move it, and
    // it is popped only after the write has completed.
    net::async_write(stream_, net::buffer(queue_.front()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (self->closed_) return;
                       self->stream_.expires_never();
                       if (ec) return self->Shutdown();
                       self->queue_.pop_front();
                       self->WriteNext();
                     });
  }

  void ArmTimer() {
    timer_.expires_after(impl_->options.keep_alive);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // Shutdown cancels the timer, which arrives here as an error. The closed_ test covers a wait
      // that had already expired and was queued by then.
      if (ec || self->closed_) return;
      self->Enqueue(FormatKeepAlive());
      self->ArmTimer();
    });
  }

  // The client sends nothing more; a finished read means it went away.
  void ReadLoop() {
    stream_.async_read_some(net::buffer(read_buf_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Shutdown();
                              self->ReadLoop();
                            });
  }

  // Closing the socket makes the pending read and write complete, and their handlers stop at
  // closed_. Once those handlers are gone, nothing but the hub could still hold the stream, hence
  // the Remove. After a revocation the id is already unknown there, which does no harm.
  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    if (id_ != 0) impl_->service->hub().Remove(id_);
  }

  HttpServer::Impl* impl_;
  beast::tcp_stream stream_;
  net::steady_timer timer_;
  std::shared_ptr<ConnectionSlot> slot_;
  StreamGrant grant_;
  EventHub::Id id_ = 0;
  std::deque<std::string> queue_;
  std::array<char, 512> read_buf_{};
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// One HTTP connection: reads requests one at a time and answers them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl* impl, tcp::socket socket, bool admin,
          std::shared_ptr<ConnectionSlot> slot)
      : impl_(impl), stream_(std::move(socket)), admin_(admin), slot_(std::move(slot)) {
    beast::error_code ec;
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    loopback_ = !ec && IsLoopback(peer);
  }
  ~Session() {
    if (registered_) impl_->DropLive(this);
  }

  void Start() {
    // Done here and not in the constructor, because weak_from_this() works only once a shared_ptr
    // owns the object. registered_ lets the destructor undo exactly this step.
    impl_->AddSession(this, weak_from_this());
    registered_ = true;
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(true); });
  }

  // Shutdown: a connection waiting for its next request is closed now; one
  // that is busy closes after its answer.
  void CloseIfIdle() {
    // idle_ belongs to the strand, so it is tested there and not on the thread that runs Close().
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Finish();
    });
  }

 private:
  void Read(bool first) {
    if (impl_->stopping) return Finish();
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(impl_->options.max_body);
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(first ? impl_->options.io_timeout : impl_->options.idle_timeout);
    // Stays set until the header is complete, so a half-sent header counts as idle at shutdown.
    idle_ = true;
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    // An announced Content-Length over the limit fails the header read.
    if (ec == http::error::body_limit) return Refuse(Error::Coded("payload_too_large"));
    if (ec) return Finish();
    stream_.expires_after(impl_->options.io_timeout);
    // The body is read only for a caller that may send it: authentication
    // (a store look-up, on a worker) runs on the headers alone.
    Request head;
    const auto& req = parser_->get();
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), f.value());
    head.loopback_peer = loopback_;
    version_ = req.version();
    net::post(impl_->workers, [self = shared_from_this(), head = std::move(head)]() mutable {
      Result<bool> admitted = self->impl_->service->Admit(head, self->admin_);
      net::post(self->stream_.get_executor(),
                [self, admitted = std::move(admitted)]() mutable { self->OnAdmitted(admitted); });
    });
  }

  void OnAdmitted(Result<bool>& admitted) {
    if (!admitted.ok()) return Refuse(admitted.error());
    if (!*admitted) {
      const size_t limit = impl_->options.max_open_body;
      auto length = parser_->content_length();
      if (length && *length > limit) return Refuse(Error::Coded("payload_too_large"));
      parser_->body_limit(limit);
    }
    auto& req = parser_->get();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     req.version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec2, size_t) {
                          if (ec2) return self->Finish();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // Answers without reading the body, then closes: what the client still
  // sends is never read.
  void Refuse(const Error& e) {
    keep_alive_ = false;
    refused_ = true;
    Write(ErrorReply(e), version_);
  }

  void ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(Error::Coded("payload_too_large"));
    if (ec) return Finish();
    http::request<http::string_body> req = parser_->release();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), f.value());
    r.body = std::move(req.body());
    r.loopback_peer = loopback_;

    if (!admin_ && r.Path() == kEventsPath && r.method == "GET") return OpenStream(std::move(r));

    stream_.expires_never();
    started_ = Clock::now();
    net::post(impl_->workers, [self = shared_from_this(), r = std::move(r)]() mutable {
      Service* svc = self->impl_->service;
      Reply reply = self->admin_ ? svc->HandleAdmin(r) : svc->HandleApi(r);
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - self->started_);
      svc->log().Info(r.method + " " + std::string(r.Path()) + " " + std::to_string(reply.status) +
                      " " + std::to_string(ms.count()) + "ms");
      net::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->Write(std::move(reply), self->version_);
      });
    });
  }

  void OpenStream(Request r) {
    // Authorisation runs on a worker: it reads the store.
    net::post(impl_->workers, [self = shared_from_this(), r = std::move(r)]() mutable {
      Service* svc = self->impl_->service;
      Result<StreamGrant> grant = svc->AuthorizeEvents(r);
      net::post(self->stream_.get_executor(),
                [self, grant = std::move(grant)]() mutable { self->OnStreamGrant(grant); });
    });
  }

  void OnStreamGrant(Result<StreamGrant>& grant) {
    if (!grant.ok()) {
      keep_alive_ = false;
      impl_->service->log().Info("GET /api/v1/events refused: " + grant.error().message());
      return Write(ErrorReply(grant.error()), version_);
    }
    if (impl_->stopping) return Finish();
    stream_.expires_never();
    impl_->service->log().Info("event stream opened for " + grant->workspace);
    auto events = std::make_shared<EventStream>(impl_, std::move(stream_), slot_);
    moved_ = true;
    events->Start(std::move(*grant));
  }

  void Write(Reply reply, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    res->set(http::field::content_type, reply.content_type);
    res->set(http::field::cache_control, "no-store");
    res->body() = std::move(reply.body);
    // Once stopping is set, a busy connection announces its close in this answer and ends after
    // it.
    res->keep_alive(keep_alive_ && !impl_->stopping);
    // Sets the content length from the body, so it has to follow the body assignment.
    res->prepare_payload();
    stream_.expires_after(impl_->options.io_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        // Sent or failed, the write no longer needs the body, so its memory goes
                        // back for a later answer. The keep-alive test below reads the header,
                        // which the move leaves intact.
                        self->impl_->service->answers().Give(std::move(res->body()));
                        if (ec || !res->keep_alive()) return self->Finish();
                        self->Read(false);
                      });
  }

  void Finish() {
    if (moved_ || finished_) return;
    finished_ = true;
    if (refused_) return LingerClose(std::make_shared<beast::tcp_stream>(std::move(stream_)));
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  HttpServer::Impl* impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool admin_;
  std::shared_ptr<ConnectionSlot> slot_;
  bool loopback_ = false;
  bool registered_ = false;
  bool idle_ = false;
  bool keep_alive_ = true;
  bool moved_ = false;
  bool finished_ = false;
  bool refused_ = false;  // answered without reading the body
  // Beast writes HTTP/1.1 as 11 and HTTP/1.0 as 10.
  unsigned version_ = 11;
  Clock::time_point started_;
};

void HttpServer::Impl::Busy(tcp::socket socket) {
  // Written without reading the request; the peer sees the answer, then the
  // end of the connection.
  static const std::string kAnswer = [] {
    Reply reply = ErrorReply(Error::Coded("server_busy"));
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
           "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
           std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  }();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  stream->expires_after(options.io_timeout);
  net::async_write(*stream, net::buffer(kAnswer), [stream](beast::error_code ec, size_t) {
    if (ec) {
      beast::error_code ignored;
      stream->socket().close(ignored);
      return;
    }
    LingerClose(stream);
  });
}

void HttpServer::Impl::Accept(tcp::acceptor* acceptor, bool admin) {
  acceptor->async_accept(
      net::make_strand(ioc), [this, acceptor, admin](beast::error_code ec, tcp::socket socket) {
        if (stopping || !acceptor->is_open()) return;
        if (ec) {
          // Out of descriptors and the like: try again shortly instead of
          // spinning.
          auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(100));
          timer->async_wait([this, acceptor, admin, timer](beast::error_code) {
            if (!stopping) Accept(acceptor, admin);
          });
          return;
        }
        beast::error_code peer_ec;
        tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        // The admin listener is loopback-only and needs the admin token:
        // the caps are for the public one.
        std::shared_ptr<ConnectionSlot> slot;
        if (!admin) {
          slot = ConnectionSlot::Take(this, peer_ec ? std::string() : peer.address().to_string());
        }
        if (slot || admin) {
          std::make_shared<Session>(this, std::move(socket), admin, std::move(slot))->Start();
        } else {
          Busy(std::move(socket));
        }
        Accept(acceptor, admin);
      });
}

namespace {

Result<std::unique_ptr<tcp::acceptor>> Bind(net::io_context& ioc, const ListenAddress& addr) {
  beast::error_code ec;
  // make_address parses numeric addresses and resolves no names, so this one name is mapped by
  // hand, to IPv4 only.
  std::string host = addr.host == "localhost" ? "127.0.0.1" : addr.host;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (ec) {
    return Error::Coded("invalid_request", Error::Plain("invalid listen host " + addr.host));
  }
  tcp::endpoint ep(ip, addr.port);
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  acceptor->open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::Plain("listen on " + addr.host + ":" + std::to_string(addr.port) + " failed",
                        Error::Plain(ec.message()));
  }
  return acceptor;
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Close(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service* service, HttpServerOptions options) {
  auto impl = std::make_unique<Impl>(options.workers);
  impl->service = service;
  impl->options = options;
  OW_ASSIGN_OR_RETURN(ListenAddress api, ParseListenAddress(options.listen));
  OW_ASSIGN_OR_RETURN(impl->api_acceptor, Bind(impl->ioc, api));
  // Read back from the socket, because with port 0 the system picks the number.
  impl->api_port = impl->api_acceptor->local_endpoint().port();
  if (!options.admin_listen.empty()) {
    OW_ASSIGN_OR_RETURN(ListenAddress admin, ParseListenAddress(options.admin_listen));
    if (!IsLoopbackHost(admin.host)) {
      return Error::Coded("invalid_request",
                          Error::Plain("the admin listener must be on a loopback address"));
    }
    OW_ASSIGN_OR_RETURN(impl->admin_acceptor, Bind(impl->ioc, admin));
    impl->admin_port = impl->admin_acceptor->local_endpoint().port();
  }
  // Keeps run() from returning when nothing is pending, for example after the acceptors have
  // closed while a worker still has a reply to post.
  impl->work.emplace(impl->ioc.get_executor());
  impl->Accept(impl->api_acceptor.get(), false);
  if (impl->admin_acceptor) impl->Accept(impl->admin_acceptor.get(), true);
  // The threads start last, so an earlier error can return with no thread to join.
  for (int i = 0; i < std::max(1, options.io_threads); ++i) {
    impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->api_port; }
uint16_t HttpServer::admin_port() const { return impl_->admin_port; }
size_t HttpServer::open_streams() const { return impl_->streams.load(); }

void HttpServer::Close() {
  Impl& s = *impl_;
  if (s.closed) return;
  s.closed = true;
  s.stopping = true;
  // 1. Stop accepting, on an I/O thread (the acceptors are theirs). The
  // hand-back is a mutex, a condition variable and a flag on the heap, owned
  // by both sides: with a promise on this stack, libstdc++ lets the waiter
  // see the value through a futex inside its uninstrumented library, so
  // ThreadSanitizer could not tell that the I/O thread was done with the
  // promise before Close() returned and its frame was reused.
  struct Handback {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // GUARDED_BY(mu)
  };
  auto closed_acceptors = std::make_shared<Handback>();
  net::post(s.ioc, [&s, closed_acceptors] {
    beast::error_code ec;
    s.api_acceptor->close(ec);
    if (s.admin_acceptor) s.admin_acceptor->close(ec);
    std::lock_guard lock(closed_acceptors->mu);
    closed_acceptors->done = true;
    closed_acceptors->cv.notify_all();
  });
  {
    std::unique_lock lock(closed_acceptors->mu);
    closed_acceptors->cv.wait(lock, [&] { return closed_acceptors->done; });
  }
  // 2. End the update streams.
  s.service->hub().Shutdown();
  // 3. Let in-flight requests finish; close connections that wait idle.
  auto deadline = Clock::now() + s.options.drain_timeout;
  while (Clock::now() < deadline) {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::unique_lock lock(s.live_mu);
      if (s.live == 0) break;
      for (auto& [p, weak] : s.sessions) {
        if (auto session = weak.lock()) open.push_back(std::move(session));
      }
    }
    // Released outside the lock: the last reference ends the session.
    for (auto& session : open) session->CloseIfIdle();
    open.clear();
    std::unique_lock lock(s.live_mu);
    s.live_cv.wait_for(lock, std::chrono::milliseconds(50), [&s] { return s.live == 0; });
  }
  // 4. Stop the threads; whatever is still open is dropped.
  s.workers.join();
  s.work.reset();
  s.ioc.stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
}

}  // namespace ow::server
