/*
 * Serves one RPC call per stream on a shared worker pool. For each connection a worker accepts
 * streams and submits them to RunStream, which adds the stream to the active set, reads the header
 * under a timeout and finds the handler. A known method gets a Call, split over two workers:
 * ReadLoop moves the caller's messages into an inbox, while Serve runs the handler that empties
 * it, then writes the status and lingers. Flags under the Call's mutex join the two. Closing the
 * server resets the active streams, cancels the root Context and waits for the workers.
 */
#include "p2p/rpc_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "base/close_once.h"
#include "p2p/rpc_frame.h"
#include "p2p/rpc_stream.h"
#include "p2p/rpc_worker_pool.h"

namespace ow::p2p {

namespace {
class Call;
}

// Shared by the server, its worker tasks and the calls, so that a task never depends on the
// RpcServer object itself.
struct RpcServer::Core {
  Core(platform::Logger l, RpcServerOptions o)
      : log(std::move(l)), options(o), ctx(Context::Background()) {
    auto [c, cancel_fn] = Context::WithCancel(Context::Background());
    // The Contexts of all calls derive from this one, so a single cancel reaches them all.
    ctx = c;
    cancel = cancel_fn;
  }

  // The lock ends on return while the caller goes on using the pointer; std::map does not move its
  // nodes when other services are added. An unknown service and an unknown method look the same to
  // the caller.
  const RpcHandler* Find(std::string_view service, std::string_view method) {
    std::shared_lock lock(services_mu);
    auto s = services.find(service);
    if (s == services.end()) return nullptr;
    auto m = s->second.find(method);
    return m == s->second.end() ? nullptr : &m->second;
  }

  platform::Logger log;
  const RpcServerOptions options;
  Context ctx;
  CancelFunc cancel;
  RpcWorkerPool workers;
  std::shared_mutex services_mu;
  // Handlers are never removed, so pointers into the maps stay valid.
  std::map<std::string, RpcMethods, std::less<>> services;  // GUARDED_BY(services_mu)
  // Guards `closed` and `active` together: a stream is either inserted in time for Close to reset
  // it, or RunStream sees `closed` and resets it itself.
  std::mutex calls_mu;
  std::set<Stream*> active;  // GUARDED_BY(calls_mu)
  bool closed = false;       // GUARDED_BY(calls_mu)
  CloseOnce closer;
};

namespace {

using Core = RpcServer::Core;

void LogViolation(Core& core, const PeerInfo& peer, uint64_t stream_id, const Error& why) {
  core.log.Warning("peer " + peer.peer_id + " broke the rpc framing on stream " +
                   std::to_string(stream_id) + ", stream reset: " + why.message());
}

// Meeting point of the reader and the handler's worker. The reader's task holds a shared_ptr to
// it, because the reader may still be in notify_all when the other worker is finished.
class Call final : public ServerCall {
 public:
  Call(std::shared_ptr<Core> core, std::unique_ptr<RpcFrameStream> fs, PeerInfo peer,
       RpcCallHeader header)
      : core_(std::move(core)),
        fs_(std::move(fs)),
        peer_(std::move(peer)),
        header_(std::move(header)) {
    // Layers the caller's peer, the deadline and a cancel of this call's own over the server's
    // Context. The timeout counts from here, not from when the caller sent the header.
    Context base = WithPeer(core_->ctx, peer_);
    if (header_.timeout) {
      auto [timed, cancel_timed] = Context::WithTimeout(base, *header_.timeout);
      base = timed;
      cancel_timed_ = cancel_timed;
    }
    auto [c, cancel] = Context::WithCancel(base);
    ctx_ = c;
    cancel_ = cancel;
  }

  const Context& ctx() const override { return ctx_; }
  const PeerInfo& peer() const override { return peer_; }
  const std::string& service() const override { return header_.service; }
  const std::string& method() const override { return header_.method; }

  Result<bool> Recv(google::protobuf::MessageLite* msg) override {
    std::string payload;
    {
      std::unique_lock lock(mu_);
      ctx_.Wait(cv_, lock, [&] { return !inbox_.empty() || ended_ || read_error_; });
      // Queued messages go first, so what arrived before an end or an error is still delivered.
      // The last return is reached when the Context ended with nothing else to report.
      if (inbox_.empty()) {
        if (read_error_) return *read_error_;
        if (ended_) return false;
        return ctx_.Err().error();
      }
      payload = std::move(inbox_.front());
      inbox_.pop_front();
    }
    // Wakes ReadLoop, which may be holding the next message until the inbox is empty.
    cv_.notify_all();
    OW_RETURN_IF_ERROR(ParseRpcMessage(payload, msg));
    return true;
  }

  Result<void> Send(const google::protobuf::MessageLite& msg) override {
    std::string frame;
    OW_RETURN_IF_ERROR(AppendRpcMessageFrame(frame, msg));
    return fs_->Write(ctx_, frame);
  }

  // Writes nothing yet: Serve sends the frame only with an ok status, so an error returned after
  // this drops the reply. A second call replaces the first.
  Result<void> SendLast(const google::protobuf::MessageLite& msg) override {
    std::string frame;
    OW_RETURN_IF_ERROR(AppendRpcMessageFrame(frame, msg));
    reply_ = std::move(frame);
    return Ok();
  }

  // The reader: runs on its own worker until the caller half-closes, resets,
  // or breaks the framing.
  void ReadLoop() {
    for (;;) {
      // Uses the server's Context rather than the call's, so that reading goes on after the call's
      // deadline and still notices the caller closing its side.
      auto frame = fs_->ReadFrame(core_->ctx);
      if (!frame.ok()) {
        const Error& e = frame.error();
        if (fs_->protocol_error()) {
          const Error* coded = FirstCoded(e);
          if (coded && coded->code() == RpcCodeName(RpcCode::kResourceExhausted)) {
            // Fail comes before Discard: it releases the handler, whose worker can then write the
            // status while this one drains. The refused payload follows as raw bytes that no
            // longer parse as frames.
            Fail(RpcError(RpcCode::kResourceExhausted, kTooLargeMessage), true);
            Discard();
          } else {
            LogViolation(*core_, peer_, fs_->stream().Id(), e);
            fs_->stream().Reset();
            Fail(RpcError(RpcCode::kInternal, "rpc protocol violation"), false);
          }
        } else {
          // A reset or a closed connection: the caller has gone.
          Fail(RpcError(RpcCode::kCancelled, "call cancelled by the caller"), false);
        }
        break;
      }
      if (!*frame) {
        // A half-close without an end frame also ends the caller's messages.
        std::lock_guard lock(mu_);
        ended_ = true;
        break;
      }
      RpcFrame& f = **frame;
      bool ended;
      {
        std::lock_guard lock(mu_);
        ended = ended_;
      }
      // Any frame after the end frame is a violation, even a second end, and so is another header.
      if (ended || (f.type != RpcFrameType::kMessage && f.type != RpcFrameType::kEnd)) {
        LogViolation(*core_, peer_, fs_->stream().Id(),
                     Error::Plain("unexpected rpc frame of type " +
                                  std::to_string(static_cast<int>(f.type))));
        fs_->stream().Reset();
        Fail(RpcError(RpcCode::kInternal, "rpc protocol violation"), false);
        break;
      }
      std::unique_lock lock(mu_);
      if (f.type == RpcFrameType::kEnd) {
        // The loop goes on after the end frame, because a later reset must still cancel a running
        // handler.
        ended_ = true;
      } else {
        // One message waits in the inbox at most: a caller that sends faster
        // than the handler reads is held back by the stream's flow control.
        cv_.wait(lock, core_->ctx.Token(), [&] { return inbox_.empty() || handler_done_; });
        // Once the handler is done, payloads are dropped, so that the reader can get to the end of
        // the stream.
        if (!handler_done_) inbox_.push_back(std::move(f.payload));
      }
      lock.unlock();
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      // Finish closes the stream only after this is set, so it must follow the last read.
      reader_done_ = true;
    }
    cv_.notify_all();
  }

  // The worker's part: the handler, then the status.
  void Serve(const RpcHandler& handler) {
    Result<void> r = handler(*this);
    std::optional<RpcStatus> forced;
    bool caller_gone;
    {
      std::lock_guard lock(mu_);
      // Also frees a ReadLoop that waits for room in the inbox.
      handler_done_ = true;
      forced = forced_;
      caller_gone = caller_gone_;
    }
    cv_.notify_all();
    if (!caller_gone) {
      // A forced status wins over the handler's result: after an oversized message the caller gets
      // status 8 even if the handler ignored the error and returned Ok.
      RpcStatus status = forced ? *forced : r.ok() ? RpcStatus{} : StatusFromError(r.error());
      std::string out = status.code == RpcCode::kOk ? std::move(reply_) : std::string();
      out += EncodeRpcStatusFrame(status);
      // Written under the server's Context, since the call's own may have expired and the deadline
      // status still has to go out. Reply and status share one write.
      if (fs_->Write(core_->ctx, out).ok()) (void)fs_->stream().CloseWrite();
    }
    Finish();
  }

  // Waits (a bounded time) for the caller to close its side, then releases
  // the stream.
  void Finish() {
    {
      std::unique_lock lock(mu_);
      // ReadLoop ends by itself when the caller closes its side; by default this waits up to 5
      // seconds for that.
      core_->ctx.Wait(
          cv_, lock, [&] { return reader_done_; }, Context::Clock::now() + core_->options.linger);
      if (!reader_done_) {
        // ReadLoop needs mu_ to finish, so the lock is not held during the reset. The reset makes
        // its pending read fail, which is why the wait after it has no time limit.
        lock.unlock();
        fs_->stream().Reset();
        lock.lock();
        cv_.wait(lock, [&] { return reader_done_; });
      }
    }
    cancel_();
    if (cancel_timed_) cancel_timed_();
    {
      std::lock_guard lock(core_->calls_mu);
      // Must come before the stream is closed, because RpcServer::Close resets whatever `active`
      // still holds.
      core_->active.erase(&fs_->stream());
    }
    fs_->stream().Close();
  }

 private:
  // Ends the caller's side: Recv returns `e` once the inbox is empty; the
  // handler's Context is cancelled. `status` forces the call's status.
  void Fail(Error e, bool status) {
    {
      std::lock_guard lock(mu_);
      if (status) {
        // caller_gone_ stays false here, so Serve still writes a status.
        forced_ = StatusFromError(e);
      } else {
        caller_gone_ = true;
      }
      read_error_ = std::move(e);
    }
    cv_.notify_all();
    // Cancelling after read_error_ is set lets a handler woken in Recv get that error rather than
    // the Context's.
    cancel_();
  }

  // Reads and drops what the caller still sends, so that it gets to read the
  // status; the worker's linger bounds it.
  void Discard() {
    std::array<std::byte, 16 * 1024> buf;
    for (;;) {
      auto n = fs_->stream().Read(core_->ctx, buf);
      if (!n.ok() || *n == 0) return;
    }
  }

  std::shared_ptr<Core> core_;
  std::unique_ptr<RpcFrameStream> fs_;
  const PeerInfo peer_;
  const RpcCallHeader header_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  CancelFunc cancel_timed_;
  std::string reply_;  // written with the status; handler thread only

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> inbox_;    // GUARDED_BY(mu_)
  bool ended_ = false;               // GUARDED_BY(mu_): the caller sent its end
  std::optional<Error> read_error_;  // GUARDED_BY(mu_)
  std::optional<RpcStatus> forced_;  // GUARDED_BY(mu_)
  bool caller_gone_ = false;         // GUARDED_BY(mu_): reset or broken, no status
  bool handler_done_ = false;        // GUARDED_BY(mu_)
  bool reader_done_ = false;         // GUARDED_BY(mu_)
};

// Answers a call that has no handler, waits for the caller's side to close.
void Refuse(Core& core, RpcFrameStream& fs, const RpcStatus& status) {
  if (fs.Write(core.ctx, EncodeRpcStatusFrame(status)).ok()) (void)fs.stream().CloseWrite();
  // One timeout covers the whole loop, so a caller that keeps sending cannot stretch it beyond
  // `linger`.
  auto [ctx, cancel] = Context::WithTimeout(core.ctx, core.options.linger);
  for (;;) {
    auto frame = fs.ReadFrame(ctx);
    if (!frame.ok() || !*frame) break;
  }
  cancel();
}

void RunStream(std::shared_ptr<Core> core, std::unique_ptr<Stream> stream, PeerInfo peer) {
  // Stays valid while ownership moves from `stream` to the RpcFrameStream and on to the Call.
  Stream* raw = stream.get();
  {
    std::lock_guard lock(core->calls_mu);
    if (core->closed) {
      stream->Reset();
      return;
    }
    core->active.insert(raw);
  }
  auto fs = std::make_unique<RpcFrameStream>(std::move(stream));
  // For the exits before a Call owns the stream. It uses `fs`, so it must not run once that has
  // been moved; Call::Finish then does the same work.
  auto release = [&] {
    {
      std::lock_guard lock(core->calls_mu);
      core->active.erase(raw);
    }
    fs->stream().Close();
  };
  auto [hctx, hcancel] = Context::WithTimeout(core->ctx, core->options.header_timeout);
  auto first = fs->ReadFrame(hctx);
  hcancel();
  if (!first.ok() || !*first) {
    // A timeout, a reset or a stream closed without any bytes is ordinary and not logged; only
    // broken framing is.
    if (!first.ok() && fs->protocol_error()) {
      LogViolation(*core, peer, raw->Id(), first.error());
      raw->Reset();
    }
    return release();
  }
  if ((*first)->type != RpcFrameType::kHeader) {
    LogViolation(*core, peer, raw->Id(), Error::Plain("rpc call without a header"));
    raw->Reset();
    return release();
  }
  auto header = DecodeRpcCallHeader((*first)->payload);
  if (!header.ok()) {
    LogViolation(*core, peer, raw->Id(), header.error());
    raw->Reset();
    return release();
  }
  const RpcHandler* handler = core->Find(header->service, header->method);
  if (!handler) {
    Refuse(*core, *fs, {RpcCode::kUnimplemented, kUnimplementedMessage});
    return release();
  }
  auto call = std::make_shared<Call>(core, std::move(fs), std::move(peer), std::move(*header));
  if (!core->workers.Submit([call] { call->ReadLoop(); })) {
    raw->Reset();
    call->Finish();
    return;
  }
  // The handler runs on this worker, so a call occupies two workers while its reader is active.
  call->Serve(*handler);
}

void SubmitStream(const std::shared_ptr<Core>& core, std::unique_ptr<Stream> stream,
                  PeerInfo peer) {
  // A lambda owning the unique_ptr directly could not be copied. The shared holder also keeps the
  // stream within reach for the reset when Submit refuses the task.
  auto holder = std::make_shared<std::unique_ptr<Stream>>(std::move(stream));
  if (!core->workers.Submit([core, holder, peer = std::move(peer)]() mutable {
        RunStream(core, std::move(*holder), std::move(peer));
      })) {
    (*holder)->Reset();
  }
}

}  // namespace

RpcServer::RpcServer(platform::Logger log, RpcServerOptions options)
    : core_(std::make_shared<Core>(std::move(log), options)) {}

RpcServer::~RpcServer() { (void)Close(Context::Background()); }

Result<void> RpcServer::Register(std::string service, RpcMethods methods) {
  std::unique_lock lock(core_->services_mu);
  // Check and insert share one exclusive lock; a duplicate leaves the methods registered first in
  // place.
  if (core_->services.count(service)) {
    return Error::Plain("rpc service " + service + " is already registered");
  }
  core_->services.emplace(std::move(service), std::move(methods));
  return Ok();
}

void RpcServer::Serve(std::shared_ptr<MuxedConn> conn) {
  std::shared_ptr<Core> core = core_;
  // Keeps a worker busy until accepting fails, either because the connection ended or because the
  // server's Context was cancelled.
  core->workers.Submit([core, conn] {
    for (;;) {
      auto stream = conn->AcceptStream(core->ctx);
      if (!stream.ok()) return;
      SubmitStream(core, std::move(*stream), conn->Peer());
    }
  });
}

void RpcServer::ServeStream(std::unique_ptr<Stream> stream, PeerInfo peer) {
  SubmitStream(core_, std::move(stream), std::move(peer));
}

Result<void> RpcServer::Close(const Context& ctx) {
  return core_->closer.Run([&]() -> Result<void> {
    {
      std::lock_guard lock(core_->calls_mu);
      core_->closed = true;
      // The pointers are valid here: calls leave `active` under this same lock before their
      // streams are closed.
      for (Stream* s : core_->active) s->Reset();
    }
    core_->cancel();
    // Comes last, since the resets and the cancel are what unblock the workers it waits for.
    return core_->workers.Close(ctx);
  });
}

}  // namespace ow::p2p
