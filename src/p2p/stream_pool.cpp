/*
 * Exchanges length-prefixed messages with peers over long-lived streams. A Send puts its message
 * on a live stream's queue, or on a per-peer waiting queue while a dial thread opens a stream; a
 * Broadcast goes to a dial thread, which asks the finder for the peers. Open and AddStream both
 * lead to Start, which runs a write loop and a read loop per stream on workers. Whichever loop
 * fails first calls End, which stops the other and unregisters the stream. State::mu guards the
 * maps and counters, each PeerStream locks its own queue, and where both locks are held mu comes
 * first.
 */
#include "p2p/stream_pool.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/close_once.h"
#include "p2p/rpc_worker_pool.h"

namespace ow::p2p {
namespace {

// Thins the drop warnings: of the counts 1 to 8, only 1, 2, 4 and 8 pass. For 8, 8 & 7 is 0; for
// 6, 6 & 5 is 4. Zero needs its own test, since it would pass the mask.
bool PowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

struct DialJob {
  std::string peer;   // a Send to one peer
  PeerFinder finder;  // or a Broadcast
  std::string message;
};

}  // namespace

// One live stream: a writer draining its queue and a reader feeding the
// handler, each on a worker.
struct PeerStream {
  PoolStream s;
  size_t capacity = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> queue;  // GUARDED_BY(mu)
  bool ended = false;             // GUARDED_BY(mu)
  uint64_t dropped = 0;           // GUARDED_BY(mu)
  std::once_flag end_once;
};

struct StreamPool::State : std::enable_shared_from_this<StreamPool::State> {
  State(StreamOpener o, StreamMessageHandler h, StreamPoolOptions opts, platform::Logger l)
      : opener(std::move(o)),
        handler(std::move(h)),
        options(opts),
        log(std::move(l)),
        ctx(Context::Background()) {
    auto [c, cancel_fn] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = cancel_fn;
  }

  // Queues on the peer's stream or dialling queue. REQUIRES: mu is held.
  // Returns false when the peer has neither.
  bool QueueLocked(const std::string& peer, std::string& message);
  void Drop(const std::string& peer, uint64_t count);
  void DialWorker();
  void Open(const std::string& peer);
  void Start(std::shared_ptr<PeerStream> ps, std::deque<std::string> early);
  void WriteLoop(std::shared_ptr<PeerStream> ps);
  void ReadLoop(std::shared_ptr<PeerStream> ps);
  void End(const std::shared_ptr<PeerStream>& ps);

  StreamOpener opener;
  StreamMessageHandler handler;
  const StreamPoolOptions options;
  platform::Logger log;
  Context ctx;
  CancelFunc cancel;
  RpcWorkerPool workers;

  mutable std::mutex mu;
  std::condition_variable_any cv;  // a dial job came, or the pool closes
  // One peer can have several streams; QueueLocked uses the one registered first. End erases a
  // peer whose list became empty, so the map's size is the number of peers with a stream.
  std::map<std::string, std::vector<std::shared_ptr<PeerStream>>, std::less<>>
      streams;                                                           // GUARDED_BY(mu)
  // A key here means a dial for that peer is pending or running, so further messages join its
  // queue instead of starting a second dial.
  std::map<std::string, std::deque<std::string>, std::less<>> dialling;  // GUARDED_BY(mu)
  std::deque<DialJob> dial_queue;                                        // GUARDED_BY(mu)
  std::vector<std::thread> dial_threads;                                 // GUARDED_BY(mu)
  bool closed = false;                                                   // GUARDED_BY(mu)
  StreamPoolStats stats;                                                 // GUARDED_BY(mu)
  CloseOnce closer;
};

// True means the peer was found, even if its queue was full and the message was dropped. On false
// the message has not been moved from, so the caller can still put it in a new dialling entry.
bool StreamPool::State::QueueLocked(const std::string& peer, std::string& message) {
  auto s = streams.find(peer);
  if (s != streams.end() && !s->second.empty()) {
    auto& ps = s->second.front();
    uint64_t dropped_now = 0;
    {
      std::lock_guard lock(ps->mu);
      if (ps->queue.size() >= ps->capacity) {
        dropped_now = ++ps->dropped;
      } else {
        ps->queue.push_back(std::move(message));
      }
    }
    if (dropped_now) {
      ++stats.dropped;
      Drop(peer, dropped_now);
    } else {
      ps->cv.notify_all();
    }
    return true;
  }
  auto d = dialling.find(peer);
  if (d != dialling.end()) {
    if (d->second.size() >= options.send_queue) {
      ++stats.dropped;
      Drop(peer, stats.dropped);
    } else {
      d->second.push_back(std::move(message));
    }
    return true;
  }
  return false;
}

void StreamPool::State::Drop(const std::string& peer, uint64_t count) {
  if (PowerOfTwo(count)) {
    log.Warning("send queue full for peer " + peer + ", message dropped (" + std::to_string(count) +
                " dropped)");
  }
}

void StreamPool::State::DialWorker() {
  for (;;) {
    DialJob job;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return closed || !dial_queue.empty(); });
      if (closed) return;
      job = std::move(dial_queue.front());
      dial_queue.pop_front();
    }
    if (!job.finder) {
      Open(job.peer);
      continue;
    }
    auto peers = job.finder(ctx);
    if (!peers.ok()) {
      {
        std::lock_guard lock(mu);
        ++stats.dial_failures;
      }
      log.Warning("broadcast without receivers: " + peers.error().message());
      continue;
    }
    for (const auto& peer : *peers) {
      std::string copy = job.message;
      bool open = false;
      {
        std::lock_guard lock(mu);
        if (closed) return;
        // The lookup and the new dialling entry share one hold of mu. Two dial workers
        // broadcasting to the same unconnected peer therefore don't both dial for it: the second
        // finds the entry and queues its copy.
        if (!QueueLocked(peer, copy)) {
          dialling[peer].push_back(std::move(copy));
          open = true;
        }
      }
      if (open) Open(peer);
    }
  }
}

void StreamPool::State::Open(const std::string& peer) {
  auto opened = opener(ctx, peer);
  std::deque<std::string> early;
  {
    std::lock_guard lock(mu);
    // The waiting queue is taken whether or not the dial succeeded. An entry left behind after a
    // failure would make QueueLocked keep filling it with no dial on the way; with it gone, the
    // next Send starts a new dial.
    auto d = dialling.find(peer);
    if (d != dialling.end()) {
      early = std::move(d->second);
      dialling.erase(d);
    }
    if (!opened.ok()) {
      ++stats.dial_failures;
      stats.dropped += early.size();
    }
  }
  if (!opened.ok()) {
    log.Warning("cannot open a stream to peer " + peer + " (" + std::to_string(early.size()) +
                " messages dropped): " + opened.error().message());
    return;
  }
  auto ps = std::make_shared<PeerStream>();
  ps->s = std::move(*opened);
  // Start and End key the stream by this id, so an empty one falls back to the id that was
  // dialled, under which later Sends look.
  if (ps->s.peer.peer_id.empty()) ps->s.peer.peer_id = peer;
  Start(std::move(ps), std::move(early));
}

void StreamPool::State::Start(std::shared_ptr<PeerStream> ps, std::deque<std::string> early) {
  ps->capacity = ps->s.queue_size ? ps->s.queue_size : options.send_queue;
  while (early.size() > ps->capacity) early.pop_back();
  ps->queue = std::move(early);
  bool registered = false;
  {
    std::lock_guard lock(mu);
    if (!closed) {
      streams[ps->s.peer.peer_id].push_back(ps);
      registered = true;
    }
  }
  auto self = shared_from_this();
  if (!registered || !workers.Submit([self, ps] { self->WriteLoop(ps); }) ||
      !workers.Submit([self, ps] { self->ReadLoop(ps); })) {
    End(ps);  // a writer that started sees `ended` and stops
  }
}

void StreamPool::State::WriteLoop(std::shared_ptr<PeerStream> ps) {
  std::string frame;
  for (;;) {
    std::string message;
    {
      std::unique_lock lock(ps->mu);
      ps->cv.wait(lock, [&] { return ps->ended || !ps->queue.empty(); });
      if (ps->ended) return;
      message = std::move(ps->queue.front());
      ps->queue.pop_front();
    }
    frame.clear();
    uint32_t n = static_cast<uint32_t>(message.size());
    // Big-endian length prefix, which ReadLoop decodes: a 258-byte message starts with the bytes
    // 0, 0, 1, 2. Prefix and body go out in a single Write.
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame += message;
    if (!ps->s.stream->Write(ctx, std::as_bytes(std::span(frame.data(), frame.size()))).ok()) {
      End(ps);
      return;
    }
    std::lock_guard lock(mu);
    ++stats.sent;
  }
}

namespace {

// Reads exactly buf.size() bytes. False on end or error; `clean` tells a
// half-close before the first byte from anything else.
bool ReadFull(const Context& ctx, Stream& s, std::span<std::byte> buf, bool* clean) {
  size_t got = 0;
  *clean = false;
  while (got < buf.size()) {
    auto n = s.Read(ctx, buf.subspan(got));
    if (!n.ok()) return false;
    if (*n == 0) {
      *clean = got == 0;
      return false;
    }
    got += *n;
  }
  return true;
}

}  // namespace

void StreamPool::State::ReadLoop(std::shared_ptr<PeerStream> ps) {
  Context peer_ctx = WithPeer(ctx, ps->s.peer);
  std::array<std::byte, 4> head;
  std::string message;
  for (;;) {
    bool clean;
    if (!ReadFull(ctx, *ps->s.stream, head, &clean)) break;
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    // Checked before the resize, so the length a peer claims cannot force a huge allocation. With
    // the body left unread there is no way to find the next frame, hence the whole stream is given
    // up through End.
    if (n > kMaxStreamMessageSize) {
      log.Warning("peer " + ps->s.peer.peer_id + " sent a message larger than 4194304 bytes on " +
                  "stream " + std::to_string(ps->s.stream->Id()) + ", stream reset");
      break;
    }
    message.resize(n);
    if (n && !ReadFull(ctx, *ps->s.stream, std::as_writable_bytes(std::span(message)), &clean)) {
      if (!ctx.Done()) {
        log.Warning("peer " + ps->s.peer.peer_id + " ended stream " +
                    std::to_string(ps->s.stream->Id()) + " inside a message");
      }
      break;
    }
    {
      std::lock_guard lock(mu);
      ++stats.received;
    }
    // Runs on this stream's read worker, so its messages are handled one at a time in arrival
    // order, and a slow handler delays the next read.
    handler(peer_ctx, ps->s.peer.peer_id, std::move(message));
    message = std::string();
  }
  End(ps);
}

// REQUIRES: neither mu nor ps->mu is held. The two locks are taken one after the other, not
// nested, because QueueLocked takes ps->mu while holding mu and the reverse order could deadlock.
// A stream that was not registered can be ended too: there is then nothing to erase. on_end runs
// with both locks released.
void StreamPool::State::End(const std::shared_ptr<PeerStream>& ps) {
  std::call_once(ps->end_once, [&] {
    {
      std::lock_guard lock(ps->mu);
      ps->ended = true;
    }
    ps->cv.notify_all();
    ps->s.stream->Reset();  // wakes the other loop
    {
      std::lock_guard lock(mu);
      auto it = streams.find(ps->s.peer.peer_id);
      if (it != streams.end()) {
        std::erase(it->second, ps);
        if (it->second.empty()) streams.erase(it);
      }
    }
    if (ps->s.on_end) ps->s.on_end();
  });
}

StreamPool::StreamPool(StreamOpener opener, StreamMessageHandler handler, StreamPoolOptions options,
                       platform::Logger log)
    : state_(
          std::make_shared<State>(std::move(opener), std::move(handler), options, std::move(log))) {
  // New workers block on mu in DialWorker until the constructor is done with dial_threads. They
  // hold a bare State pointer, which stays valid because the destructor's Close joins them before
  // state_ is released.
  std::lock_guard lock(state_->mu);
  for (size_t i = 0; i < options.dial_workers; ++i) {
    try {
      state_->dial_threads.emplace_back([s = state_.get()] { s->DialWorker(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; dials still run
    }
  }
}

StreamPool::~StreamPool() { (void)Close(Context::Background()); }

// Ok means the message was queued or counted as dropped, not that it was sent; errors are kept for
// an oversized message and a closed pool.
Result<void> StreamPool::Send(std::string_view peer_id, std::string message) {
  if (message.size() > kMaxStreamMessageSize) {
    return Error::Plain("message larger than 4194304 bytes");
  }
  auto& s = *state_;
  std::string peer(peer_id);
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Error::Plain("stream pool closed");
    if (s.QueueLocked(peer, message)) return Ok();
    if (s.dial_queue.size() >= s.options.dial_queue) {
      uint64_t n = ++s.stats.dial_dropped;
      if (PowerOfTwo(n)) {
        s.log.Warning("dial queue full, message for peer " + peer + " dropped (" +
                      std::to_string(n) + " dropped)");
      }
      return Ok();
    }
    // The message waits in dialling and the job only names the peer, so three quick Sends to an
    // unconnected peer make one job and a queue of three.
    s.dialling[peer].push_back(std::move(message));
    s.dial_queue.push_back(DialJob{peer, nullptr, {}});
  }
  s.cv.notify_one();
  return Ok();
}

// Only queues a job: the finder is called later on a dial thread, and however many peers it
// returns, the broadcast takes one place in dial_queue.
Result<void> StreamPool::Broadcast(PeerFinder finder, std::string message) {
  if (message.size() > kMaxStreamMessageSize) {
    return Error::Plain("message larger than 4194304 bytes");
  }
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Error::Plain("stream pool closed");
    if (s.dial_queue.size() >= s.options.dial_queue) {
      uint64_t n = ++s.stats.dial_dropped;
      if (PowerOfTwo(n)) {
        s.log.Warning("dial queue full, broadcast dropped (" + std::to_string(n) + " dropped)");
      }
      return Ok();
    }
    s.dial_queue.push_back(DialJob{{}, std::move(finder), std::move(message)});
  }
  s.cv.notify_one();
  return Ok();
}

Result<void> StreamPool::AddStream(PoolStream stream) {
  auto ps = std::make_shared<PeerStream>();
  ps->s = std::move(stream);
  bool closed;
  {
    std::lock_guard lock(state_->mu);
    closed = state_->closed;
  }
  if (closed) {
    state_->End(ps);
    return Error::Plain("stream pool closed");
  }
  state_->Start(std::move(ps), {});
  return Ok();
}

Result<void> StreamPool::Close(const Context& ctx) {
  auto& s = *state_;
  return s.closer.Run([&]() -> Result<void> {
    std::vector<std::shared_ptr<PeerStream>> live;
    std::vector<std::thread> dialers;
    {
      std::lock_guard lock(s.mu);
      // Set under mu before the copy: from here Start registers no stream, so live holds every
      // registered one. The copy is needed because End takes mu itself and erases from streams.
      s.closed = true;
      for (auto& [peer, list] : s.streams) live.insert(live.end(), list.begin(), list.end());
      s.dial_queue.clear();
      s.dialling.clear();
      // Swapped out so they can be joined without mu, which a dial worker needs to see closed and
      // leave.
      dialers.swap(s.dial_threads);
    }
    s.cv.notify_all();
    s.cancel();
    for (auto& ps : live) s.End(ps);
    // A dial worker inside the opener returns once the cancelled Context
    // reaches the opener's own waits.
    for (auto& t : dialers) t.join();
    return s.workers.Close(ctx);
  });
}

StreamPoolStats StreamPool::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

size_t StreamPool::peers() const {
  std::lock_guard lock(state_->mu);
  return state_->streams.size();
}

}  // namespace ow::p2p
