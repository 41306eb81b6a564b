/*
 * Connects two MuxedConn ends within one process, with no network below. Both MemoryConn ends
 * share a Link, which holds the closed state and the queues of streams waiting to be accepted;
 * each stream is a Pipe shared by two MemoryStream ends. The side number, 0 or 1, picks an end's
 * half of the paired arrays: it writes to dir[side] and reads from dir[1 - side]. Blocked calls
 * wait on the condition variable of their Pipe or Link, so a state change must be followed by
 * notify_all. The Link and Pipe mutexes are never held together.
 */
#include "p2p/memory_conn.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace ow::p2p {
namespace {

// Both ends of one stream. dir[s] carries the bytes that end s writes.
struct Pipe {
  struct Direction {
    std::deque<std::byte> bytes;
    // Set when no more bytes will be written; bytes already queued can still be read.
    bool fin = false;
  };
  explicit Pipe(uint64_t id, size_t window) : id(id), window(window) {}

  const uint64_t id;
  const size_t window;
  std::mutex mu;
  std::condition_variable_any cv;
  Direction dir[2];       // GUARDED_BY(mu)
  bool reset = false;     // GUARDED_BY(mu)
  bool released[2] = {};  // GUARDED_BY(mu)

  void Reset() {
    {
      std::lock_guard lock(mu);
      reset = true;
    }
    cv.notify_all();
  }
};

struct Link {
  explicit Link(MemoryConnOptions o) : options(o) {}

  const MemoryConnOptions options;
  std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;                             // GUARDED_BY(mu)
  uint64_t next_id = 1;                            // GUARDED_BY(mu)
  std::deque<std::unique_ptr<Stream>> accept[2];   // GUARDED_BY(mu)
  std::vector<std::function<void()>> on_close[2];  // GUARDED_BY(mu)
  // Weak, so a pipe dies with its two ends and the link resets only those still in use.
  std::vector<std::weak_ptr<Pipe>> pipes;          // GUARDED_BY(mu)
  // Streams this side opened and has not closed; accepted ones do not count.
  size_t open_by[2] = {};                          // GUARDED_BY(mu)

  void Close() {
    std::vector<std::function<void()>> callbacks;
    std::vector<std::shared_ptr<Pipe>> to_reset;
    std::deque<std::unique_ptr<Stream>> pending[2];
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      for (auto& w : pipes) {
        if (auto p = w.lock()) to_reset.push_back(std::move(p));
      }
      pipes.clear();
      for (int s = 0; s < 2; ++s) {
        for (auto& f : on_close[s]) callbacks.push_back(std::move(f));
        on_close[s].clear();
        // A waiting stream holds a shared_ptr to this Link, so a queue left filled would keep both
        // alive for good.
        pending[s].swap(accept[s]);
      }
    }
    cv.notify_all();
    for (auto& p : to_reset) p->Reset();
    // Callbacks run without the lock because one that calls IsClosed or OnClose would deadlock on
    // mu.
    for (auto& f : callbacks) f();
    // `pending` streams are released here, outside the lock.
  }
};

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::shared_ptr<Pipe> pipe, std::shared_ptr<Link> link, int side)
      : pipe_(std::move(pipe)), link_(std::move(link)), side_(side) {}
  ~MemoryStream() override { Close(); }

  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    std::unique_lock lock(pipe_->mu);
    Pipe::Direction& in = pipe_->dir[1 - side_];
    bool ready = ctx.Wait(pipe_->cv, lock, [&] {
      return pipe_->reset || pipe_->released[side_] || !in.bytes.empty() || in.fin;
    });
    if (pipe_->reset) return Error::Plain("stream reset");
    if (pipe_->released[side_]) return Error::Plain("stream closed");
    if (!ready) return ctx.Err().error();
    // The wait ended without reset or release, so an empty queue here means fin, and 0 tells the
    // reader that the stream has ended.
    if (in.bytes.empty()) return size_t{0};
    size_t n = std::min(buf.size(), in.bytes.size());
    std::copy_n(in.bytes.begin(), n, buf.begin());
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    pipe_->cv.notify_all();
    return n;
  }

  Result<void> Write(const Context& ctx, std::span<const std::byte> data) override {
    std::unique_lock lock(pipe_->mu);
    Pipe::Direction& out = pipe_->dir[side_];
    // Data larger than the window goes in pieces: with a window of 4, 10 bytes go as 4, 4 and 2 if
    // the reader empties the queue each time. The wait leaves at least one byte of room, so the
    // subtraction cannot wrap. On an error, pieces already queued stay there.
    while (!data.empty()) {
      bool ready = ctx.Wait(pipe_->cv, lock, [&] {
        return pipe_->reset || out.fin || pipe_->released[side_] ||
               out.bytes.size() < pipe_->window;
      });
      if (pipe_->reset) return Error::Plain("stream reset");
      if (out.fin || pipe_->released[side_]) return Error::Plain("stream closed for writing");
      if (!ready) return ctx.Err().error();
      size_t n = std::min(data.size(), pipe_->window - out.bytes.size());
      out.bytes.insert(out.bytes.end(), data.begin(),
                       data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      pipe_->cv.notify_all();
    }
    return Ok();
  }

  Result<void> CloseWrite() override {
    {
      std::lock_guard lock(pipe_->mu);
      if (pipe_->reset) return Error::Plain("stream reset");
      pipe_->dir[side_].fin = true;
    }
    pipe_->cv.notify_all();
    return Ok();
  }

  void Reset() override { pipe_->Reset(); }

  void Close() override {
    bool reset = false;
    {
      std::lock_guard lock(pipe_->mu);
      // The destructor calls Close again, and this return keeps open_by from being lowered twice.
      if (pipe_->released[side_]) return;
      pipe_->released[side_] = true;
      pipe_->dir[side_].fin = true;
      const Pipe::Direction& in = pipe_->dir[1 - side_];
      // A close is quiet only when the peer has finished and everything was read. Otherwise the
      // pipe is reset, which frees a peer blocked on a full window. For example, 5 bytes and fin
      // with 3 read leaves 2, so it resets.
      reset = !pipe_->reset && !(in.fin && in.bytes.empty());
    }
    if (reset) pipe_->Reset();
    pipe_->cv.notify_all();
    if (opened_here_) {
      std::lock_guard lock(link_->mu);
      --link_->open_by[side_];
    }
  }

  uint64_t Id() const override { return pipe_->id; }

  bool opened_here_ = false;

 private:
  std::shared_ptr<Pipe> pipe_;
  std::shared_ptr<Link> link_;
  const int side_;
};

class MemoryConn final : public MuxedConn {
 public:
  MemoryConn(std::shared_ptr<Link> link, int side, PeerInfo peer)
      : link_(std::move(link)), side_(side), peer_(std::move(peer)) {}
  ~MemoryConn() override { Close(); }

  Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx) override {
    OW_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard lock(link_->mu);
    if (link_->closed) return Error::Plain("connection closed");
    // Reaching the limit fails at once rather than waiting for a stream to close.
    if (link_->open_by[side_] >= link_->options.max_streams) {
      return Error::Plain("too many open streams");
    }
    auto pipe = std::make_shared<Pipe>(link_->next_id++, link_->options.window);
    link_->pipes.erase(std::remove_if(link_->pipes.begin(), link_->pipes.end(),
                                      [](const std::weak_ptr<Pipe>& w) { return w.expired(); }),
                       link_->pipes.end());
    link_->pipes.push_back(pipe);
    auto mine = std::make_unique<MemoryStream>(pipe, link_, side_);
    mine->opened_here_ = true;
    ++link_->open_by[side_];
    link_->accept[1 - side_].push_back(std::make_unique<MemoryStream>(pipe, link_, 1 - side_));
    // Both sides wait on the same cv, so notify_one could wake the wrong end.
    link_->cv.notify_all();
    return std::unique_ptr<Stream>(std::move(mine));
  }

  Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx) override {
    std::unique_lock lock(link_->mu);
    bool ready =
        ctx.Wait(link_->cv, lock, [&] { return link_->closed || !link_->accept[side_].empty(); });
    // Checked before the queue is used: Close empties it, and ready is true then as well.
    if (link_->closed) return Error::Plain("connection closed");
    if (!ready) return ctx.Err().error();
    auto s = std::move(link_->accept[side_].front());
    link_->accept[side_].pop_front();
    return s;
  }

  const PeerInfo& Peer() const override { return peer_; }

  bool IsClosed() const override {
    std::lock_guard lock(link_->mu);
    return link_->closed;
  }

  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(link_->mu);
      if (!link_->closed) {
        link_->on_close[side_].push_back(std::move(fn));
        return;
      }
    }
    // Already closed, so the list will not be run again; fn is called here, after the lock is
    // released.
    fn();
  }

  void Close() override { link_->Close(); }

 private:
  std::shared_ptr<Link> link_;
  const int side_;
  const PeerInfo peer_;
};

}  // namespace

std::pair<std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedConn>> MakeMemoryConnPair(
    PeerInfo a_peer, PeerInfo b_peer, MemoryConnOptions options) {
  auto link = std::make_shared<Link>(options);
  // Each end reports the PeerInfo of the other one, which is why b_peer goes to side 0.
  return {std::make_shared<MemoryConn>(link, 0, std::move(b_peer)),
          std::make_shared<MemoryConn>(link, 1, std::move(a_peer))};
}

}  // namespace ow::p2p
