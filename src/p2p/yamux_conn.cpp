/*
 * Runs a YamuxSession over a ByteConn by turning blocking stream calls into short session calls
 * made under mu_. After such a call AfterSession wakes the threads whose state changed, and queued
 * control frames leave through SendFrames. A read failure, a write failure, a missed ping and a
 * local Close all end in Shutdown, whose body runs once and keeps the first reason. Socket reads
 * and writes happen without mu_, so a slow connection does not hold up the session state.
 */
#include "p2p/yamux_conn.h"

#include <algorithm>

namespace ow::p2p {

using yamux::StreamState;

namespace {

// Headers and small frames are read through this many bytes at a time.
constexpr size_t kStagingSize = 16 * 1024;
// Payload reads shorter than this go through the staging buffer with the
// next headers; longer ones go straight into the stream's buffer.
constexpr size_t kDirectReadMin = 16 * 1024;
// Payloads up to this size are copied behind their header into one write.
constexpr size_t kCoalesceMax = 16 * 1024;
// The longest Close waits for a writer to let go of the connection before
// it closes the connection under it.
constexpr std::chrono::milliseconds kCloseGrace{1000};

}  // namespace

// A handle on one stream. It shares ownership of the connection, so the YamuxConn cannot be
// destroyed while a stream is still held.
class YamuxStream final : public Stream {
 public:
  YamuxStream(std::shared_ptr<YamuxConn> conn, std::shared_ptr<StreamState> s)
      : conn_(std::move(conn)), s_(std::move(s)) {}
  // An explicit Close followed by destruction reaches StreamRelease twice, so the session's
  // Release has to accept a repeated call.
  ~YamuxStream() override { Close(); }

  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    return conn_->StreamRead(s_, ctx, buf);
  }
  Result<void> Write(const Context& ctx, std::span<const std::byte> data) override {
    return conn_->StreamWrite(s_, ctx, data);
  }
  Result<void> CloseWrite() override { return conn_->StreamCloseWrite(s_); }
  void Reset() override { conn_->StreamReset(s_); }
  void Close() override { conn_->StreamRelease(s_); }
  uint64_t Id() const override { return s_->id; }

 private:
  std::shared_ptr<YamuxConn> conn_;
  std::shared_ptr<StreamState> s_;
};

// The threads start only after construction is complete. They hold a plain pointer and so do not
// keep the connection alive; the destructor's Close joins them before the members go away.
std::shared_ptr<YamuxConn> YamuxConn::Start(std::unique_ptr<ByteConn> conn, yamux::Role role,
                                            PeerInfo peer, Options options) {
  auto c = std::make_shared<YamuxConn>(std::move(conn), role, std::move(peer), std::move(options));
  c->reader_ = std::thread([p = c.get()] { p->ReadLoop(); });
  c->writer_ = std::thread([p = c.get()] { p->WriteLoop(); });
  c->timer_ = std::thread([p = c.get()] { p->TimerLoop(); });
  return c;
}

YamuxConn::YamuxConn(std::unique_ptr<ByteConn> conn, yamux::Role role, PeerInfo peer,
                     Options options)
    : conn_(std::move(conn)),
      peer_(std::move(peer)),
      clock_(options.clock ? options.clock : &platform::SystemClock()),
      logger_(std::move(options.logger)),
      config_(options.config),
      session_(role, options.config),
      ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

YamuxConn::~YamuxConn() { Close(); }

void YamuxConn::Close() {
  Shutdown(Error::Plain(yamux::kSessionClosed), false);
  // A second caller of Close waits here until the first has finished joining, so no thread is
  // joined twice.
  std::call_once(join_once_, [this] {
    for (std::thread* t : {&reader_, &writer_, &timer_}) {
      // An object built through the constructor without Start has no threads to join.
      if (!t->joinable()) continue;
      // The last reference may go away on one of our own threads (inside a
      // callback); that thread is on its way out and cannot join itself.
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
  });
}

bool YamuxConn::IsClosed() const {
  std::lock_guard lock(mu_);
  return shut_;
}

std::optional<Error> YamuxConn::CloseReason() const {
  std::lock_guard lock(mu_);
  return close_reason_;
}

size_t YamuxConn::OpenStreams() const {
  std::lock_guard lock(mu_);
  return session_.open_streams();
}

uint64_t YamuxConn::PongsReceived() const {
  std::lock_guard lock(mu_);
  return session_.pongs();
}

bool YamuxConn::PeerWentAway() const {
  std::lock_guard lock(mu_);
  return session_.go_away_received();
}

// Whether fn is stored for Shutdown or run at once in the caller's thread, it runs without mu_
// held, so it may call back into the connection.
void YamuxConn::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!shut_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void YamuxConn::AfterSession() {
  for (auto& s : session_.TakeTouched()) s->cv.notify_all();
  if (session_.AcceptQueueSize() > 0) accept_cv_.notify_all();
  // One wake-up is enough, because WriteLoop is the only waiter on out_cv_.
  if (session_.HasOutput()) out_cv_.notify_one();
}

// The order matters: mark the session closed and wake the waiters under mu_, flush the last
// frames, close the connection, then run the callbacks on the calling thread. A caller that finds
// shut_ already set returns without waiting for those steps.
void YamuxConn::Shutdown(Error why, bool protocol) {
  std::vector<std::byte> last;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    shut_ = true;
    close_reason_ = why;
    session_.GoAway(yamux::GoAwayCode::kNormal);  // no-op after a protocol error's GoAway
    session_.MarkClosed();
    // Writers waiting for credit test shut_ in their wait condition, so they must be woken after
    // it is set.
    for (auto& w : waiters_) w.stream->cv.notify_all();
    AfterSession();
    accept_cv_.notify_all();
    out_cv_.notify_all();
    if (timer_wake_) timer_wake_();
    // Taken out under the lock and run after it is released, since a callback may call methods
    // that lock mu_.
    callbacks.swap(on_close_);
  }
  cancel_();
  if (protocol) {
    logger_.Warning("closing the connection to peer " + peer_.peer_id + " (" +
                    conn_->RemoteAddress() + "): " + why.message());
  }
  // The GoAway (and what was queued before it) goes out if the connection
  // takes it soon; a writer stuck on a full connection is not waited for.
  // (Polled rather than a timed lock: ThreadSanitizer here does not see
  // std::timed_mutex's timed locks and would report every Close.)
  std::unique_lock wlock(write_mu_, std::defer_lock);
  for (auto until = std::chrono::steady_clock::now() + kCloseGrace;
       !wlock.try_lock() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (wlock.owns_lock()) {
    {
      // The queue is emptied while write_mu_ is held, so these frames follow whatever another
      // writer had already sent.
      std::lock_guard lock(mu_);
      session_.TakeOutput(last);
    }
    if (!last.empty()) {
      (void)conn_->WriteAll(last, std::min(config_.write_timeout, kCloseGrace));
    }
    wlock.unlock();
  }
  // ReadLoop may be blocked in ReadSome, and Close can join it only once that call returns, so the
  // connection is closed before the join.
  conn_->Close();
  for (auto& fn : callbacks) fn();
}

// Each pass asks the session where the next bytes belong, reads them without mu_, then locks again
// to hand them over. A direct target points into a stream's buffer, so the session must keep that
// memory in place until CommitPayload.
void YamuxConn::ReadLoop() {
  // Not value-initialised: an idle connection touches only what it reads.
  std::unique_ptr<std::byte[]> staging_buf(new std::byte[kStagingSize]);
  const std::span<std::byte> staging(staging_buf.get(), kStagingSize);
  for (;;) {
    std::span<std::byte> target;
    size_t want = 0;
    {
      std::lock_guard lock(mu_);
      if (shut_) return;
      target = session_.PayloadTarget(kDirectReadMin);
      want = session_.NextReadSize(staging.size());
    }
    const bool direct = !target.empty();
    auto n = conn_->ReadSome(direct ? target : staging.first(want));
    if (!n.ok() || *n == 0) {
      Shutdown(n.ok() ? Error::Plain("connection closed by peer") : std::move(n).error(), false);
      return;
    }
    std::unique_lock lock(mu_);
    if (shut_) return;
    if (direct) {
      session_.CommitPayload(*n);
      AfterSession();
      continue;
    }
    auto r = session_.Receive(staging.first(*n));
    // Runs before the error check, because good frames ahead of a bad one in the same read may
    // already have changed some streams.
    AfterSession();
    if (!r.ok()) {
      // Shutdown locks mu_ itself, and the mutex is not recursive.
      lock.unlock();
      Shutdown(std::move(r).error(), true);
      return;
    }
  }
}

void YamuxConn::WriteLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      out_cv_.wait(lock, [&] { return shut_ || session_.HasOutput(); });
      if (shut_) return;
    }
    // mu_ is released first to respect the lock order. A stream writer may take the queued frames
    // in between; SendFrames then finds nothing and writes nothing. Stream 0 means no Data frame
    // follows.
    if (auto r = SendFrames(0, {}); !r.ok()) return;
  }
}

// Holds write_mu_ across both writes, so no other frame can land between a Data header and its
// payload. A payload of 16384 bytes is copied behind the header into one write; one of 16385 bytes
// goes out in a second write from the caller's buffer.
Result<void> YamuxConn::SendFrames(uint32_t data_stream, std::span<const std::byte> payload) {
  std::unique_lock wlock(write_mu_);
  wbuf_.clear();
  {
    std::lock_guard lock(mu_);
    if (shut_) return Error::Plain(yamux::kSessionClosed);
    session_.TakeOutput(wbuf_);
  }
  bool separate = false;
  if (data_stream != 0) {
    const size_t at = wbuf_.size();
    wbuf_.resize(at + yamux::kHeaderSize);
    yamux::EncodeHeaderTo(
        {yamux::FrameType::kData, 0, data_stream, static_cast<uint32_t>(payload.size())},
        wbuf_.data() + at);
    separate = payload.size() > kCoalesceMax;
    if (!separate) wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
  }
  Result<void> r = Ok();
  if (!wbuf_.empty()) r = conn_->WriteAll(wbuf_, config_.write_timeout);
  if (r.ok() && separate) r = conn_->WriteAll(payload, config_.write_timeout);
  // Released before Shutdown, which tries to take write_mu_ itself for the final flush.
  wlock.unlock();
  if (!r.ok()) {
    Error e = Error::Plain(yamux::kSessionClosed, std::move(r).error());
    Shutdown(e, false);
    return e;
  }
  return Ok();
}

// Sleeps until the nearest of the next ping, the ping deadline and the write deadlines. With a 30
// s keep-alive and a 15 s write limit, a ping sent at 30 s must be answered by 45 s, and the next
// one is due at 60 s.
void YamuxConn::TimerLoop() {
  using Time = platform::Clock::SteadyTime;
  const auto never = Time::max();
  std::unique_lock lock(mu_);
  Time next_ping = config_.keepalive.count() > 0 ? clock_->Steady() + config_.keepalive : never;
  uint32_t ping_id = 0;
  bool ping_out = false;  // a Ping waits for its answer until ping_deadline
  Time ping_deadline{};
  while (!shut_) {
    const Time now = clock_->Steady();
    // Checked before the deadline, so an answer that has arrived counts even if this thread wakes
    // late.
    if (ping_out && session_.PongReceived(ping_id)) ping_out = false;
    if (ping_out && now >= ping_deadline) {
      lock.unlock();
      Error e = Error::Plain(yamux::kKeepaliveTimeout);
      logger_.Warning("peer " + peer_.peer_id + " (" + conn_->RemoteAddress() +
                      ") did not answer a keep-alive ping");
      Shutdown(e, false);
      return;
    }
    if (now >= next_ping) {
      // At most one ping is outstanding. With a 10 s keep-alive and a 15 s limit, the ping sent at
      // 10 s is still pending at 20 s, so that turn only moves next_ping to 30 s.
      if (!ping_out) {
        session_.Ping(++ping_id);
        ping_out = true;
        ping_deadline = now + config_.write_timeout;
        AfterSession();
      }
      next_ping = now + config_.keepalive;
    }
    Time target = next_ping;
    if (ping_out) target = std::min(target, ping_deadline);
    for (auto& w : waiters_) {
      if (w.fired) continue;
      if (now >= w.deadline) {
        // The entry is only marked here; the waiting writer erases it, since it holds the
        // iterator.
        w.fired = true;
        w.stream->cv.notify_all();
      } else {
        target = std::min(target, w.deadline);
      }
    }
    // Each sleep gets its own child context, so timer_wake_ ends just this sleep while cancel_
    // ends them for good. Both fields are set before mu_ is released, so a new waiter sees the
    // target it has to beat.
    auto [sleep_ctx, wake] = Context::WithCancel(ctx_);
    timer_wake_ = wake;
    timer_target_ = target;
    // With nothing scheduled the thread sleeps a day and then simply recomputes.
    const auto wait = target == never ? platform::Clock::Duration(std::chrono::hours(24))
                                      : platform::Clock::Duration(target - now);
    lock.unlock();
    (void)clock_->Sleep(sleep_ctx, wait);
    lock.lock();
    timer_wake_ = nullptr;
  }
}

// Does not wait for the peer: a refusal shows up later, on the stream's own reads or writes.
Result<std::unique_ptr<Stream>> YamuxConn::OpenStream(const Context& ctx) {
  OW_RETURN_IF_ERROR(ctx.Err());
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard lock(mu_);
    if (shut_) return Error::Plain(yamux::kSessionClosed);
    OW_ASSIGN_OR_RETURN(s, session_.Open());
    AfterSession();
  }
  return std::unique_ptr<Stream>(new YamuxStream(shared_from_this(), std::move(s)));
}

Result<std::unique_ptr<Stream>> YamuxConn::AcceptStream(const Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.Wait(accept_cv_, lock, [&] { return shut_ || session_.AcceptQueueSize() > 0; });
  // Tried before the closed and context checks, so a stream that is still queued is handed out
  // even if the context has just ended.
  if (auto s = session_.PopAccepted()) {
    return std::unique_ptr<Stream>(new YamuxStream(shared_from_this(), std::move(s)));
  }
  if (shut_) return Error::Plain(yamux::kSessionClosed);
  OW_RETURN_IF_ERROR(ctx.Err());
  return Error::Plain(yamux::kSessionClosed);
}

Result<size_t> YamuxConn::StreamRead(const std::shared_ptr<StreamState>& s, const Context& ctx,
                                     std::span<std::byte> buf) {
  // Zero otherwise means end of stream, so a caller passing an empty buffer cannot tell the two
  // apart.
  if (buf.empty()) return size_t{0};
  std::unique_lock lock(mu_);
  for (;;) {
    OW_ASSIGN_OR_RETURN(yamux::ReadOutcome r, session_.Read(*s, buf));
    if (r.n > 0) {
      // Taking bytes out can queue a window update, which the writer thread has to be woken for.
      AfterSession();
      return r.n;
    }
    if (r.eof) return size_t{0};
    if (!ctx.Wait(s->cv, lock, [&] {
          return s->size > 0 || s->remote_fin || s->reset || s->session_closed || shut_;
        })) {
      OW_RETURN_IF_ERROR(ctx.Err());
    }
  }
}

// Sends data in pieces as large as the credit allows: 1 MiB against a 256 KiB window sends 262144
// bytes, then waits for more credit. On an error, earlier pieces may already have been sent, and
// the caller is not told how many.
Result<void> YamuxConn::StreamWrite(const std::shared_ptr<StreamState>& s, const Context& ctx,
                                    std::span<const std::byte> data) {
  OW_RETURN_IF_ERROR(ctx.Err());
  while (!data.empty()) {
    uint32_t n = 0;
    {
      std::unique_lock lock(mu_);
      // Frames are bounded by the credit the peer grants; this only keeps the length in range.
      const uint32_t want = static_cast<uint32_t>(std::min<size_t>(data.size(), 1u << 24));
      OW_ASSIGN_OR_RETURN(n, session_.TakeCredit(*s, want));
      if (n == 0) {
        // Wait for a window update, at most the write time limit on our clock.
        auto w = waiters_.insert(
            waiters_.end(), WriteWaiter{clock_->Steady() + config_.write_timeout, false, s.get()});
        // The timer is disturbed only if this deadline comes before its planned wake-up; otherwise
        // it finds the entry on its next pass.
        if (timer_wake_ && w->deadline < timer_target_) timer_wake_();
        Result<uint32_t> got = uint32_t{0};
        for (;;) {
          // Credit is tried before fired is looked at, so a window update that arrives together
          // with the timeout still lets the write go on.
          got = session_.TakeCredit(*s, want);
          if (!got.ok() || *got > 0) break;
          if (w->fired) {
            got = Error::Plain(yamux::kWriteTimeout);
            break;
          }
          if (!ctx.Wait(s->cv, lock,
                        [&] {
                          return s->send_window > 0 || s->reset || s->session_closed || shut_ ||
                                 w->fired;
                        }) &&
              ctx.Done()) {
            got = ctx.Err().error();
            break;
          }
        }
        // Reached on success and failure alike, because the entry holds a plain pointer to the
        // stream. List iterators stay valid while other writers add or remove their own entries.
        waiters_.erase(w);
        OW_ASSIGN_OR_RETURN(n, std::move(got));
      }
    }
    // mu_ has been released by now, as SendFrames must lock write_mu_ first.
    OW_RETURN_IF_ERROR(SendFrames(s->id, data.first(n)));
    data = data.subspan(n);
  }
  return Ok();
}

// A Write that has returned has already passed its data to the connection, so a FIN queued
// afterwards follows that data.
Result<void> YamuxConn::StreamCloseWrite(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lock(mu_);
  OW_RETURN_IF_ERROR(session_.CloseWrite(*s));
  AfterSession();
  return Ok();
}

void YamuxConn::StreamReset(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lock(mu_);
  session_.Reset(*s);
  // Wakes a Read or Write blocked on this stream in another thread, so that it looks at the new
  // state.
  s->cv.notify_all();
  AfterSession();
}

void YamuxConn::StreamRelease(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lock(mu_);
  session_.Release(*s);
  s->cv.notify_all();
  AfterSession();
}

}  // namespace ow::p2p
