#include "p2p/quic_stream.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "p2p/quic_conn.h"

namespace ow::p2p::internal {
namespace {

// Writes are copied into chunks of at most this size, and wait while this
// much of the stream is unacknowledged.
constexpr size_t kChunkSize = 64 * 1024;
constexpr uint64_t kSendBuffer = 1024 * 1024;

// Holds the transport's mutex; on the way out sends what the caller queued
// from the caller's own thread and wakes the loop only if its timers moved.
struct KickingLock {
  explicit KickingLock(QuicConn& c) : conn(c), lock(c.mu()) {}
  ~KickingLock() {
    if (!lock.owns_lock()) lock.lock();
    conn.Kick();
    lock.unlock();
    conn.WakeIfOwed();
  }
  QuicConn& conn;
  std::unique_lock<std::mutex> lock;
};

}  // namespace

void QuicStreamState::Acknowledge(uint64_t offset) {
  if (offset <= acked) return;
  acked = std::min(offset, written);
  while (!chunks.empty() && chunks_base + chunks.front().size() <= acked) {
    chunks_base += chunks.front().size();
    chunks.pop_front();
  }
}

QuicStream::QuicStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<QuicStreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

QuicStream::~QuicStream() { Close(); }

Result<size_t> QuicStream::Read(const Context& ctx, std::span<std::byte> buf) {
  KickingLock guard(*conn_);
  auto& lock = guard.lock;
  QuicStreamState& s = *state_;
  if (buf.empty()) return size_t{0};
  std::optional<Error> failure;
  ++s.readers;
  ctx.Wait(s.cv, lock, [&] {
    if (s.reset || !s.recv.empty() || s.fin_received) return true;
    failure = conn_->StreamFailure();
    return failure.has_value() || s.lib_closed;
  });
  --s.readers;
  if (s.reset) return Error::Plain(kQuicStreamReset);
  if (!s.recv.empty()) {
    size_t n = std::min(buf.size(), s.recv.size());
    auto* out = reinterpret_cast<uint8_t*>(buf.data());
    std::copy_n(s.recv.begin(), n, out);
    s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(n));
    conn_->Consumed(s, n);
    return n;
  }
  if (s.fin_received) return size_t{0};
  if (failure) return *failure;
  if (s.lib_closed) return Error::Plain(kQuicConnClosed);
  OW_RETURN_IF_ERROR(ctx.Err());
  return Error::Plain(kDeadlineExceeded);
}

Result<void> QuicStream::Write(const Context& ctx, std::span<const std::byte> data) {
  const auto limit = std::chrono::steady_clock::now() + conn_->write_timeout();
  KickingLock guard(*conn_);
  auto& lock = guard.lock;
  QuicStreamState& s = *state_;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    std::optional<Error> failure;
    bool ready = ctx.Wait(
        s.cv, lock,
        [&] {
          failure = conn_->StreamFailure();
          return s.reset || s.fin_queued || s.lib_closed || failure.has_value() ||
                 s.Unacked() < kSendBuffer;
        },
        limit);
    if (s.reset) return Error::Plain(kQuicStreamReset);
    if (s.fin_queued) return Error::Plain(kQuicWriteClosed);
    if (failure) return *failure;
    if (s.lib_closed) return Error::Plain(kQuicConnClosed);
    if (!ready) {
      OW_RETURN_IF_ERROR(ctx.Err());
      // Part of the data may be out already: the stream cannot go on.
      s.reset = true;
      conn_->ShutdownStream(s);
      s.cv.notify_all();
      return Error::Plain(kQuicWriteTimeout);
    }
    while (left > 0 && s.Unacked() < kSendBuffer) {
      size_t n = std::min<size_t>({left, kChunkSize, kSendBuffer - s.Unacked()});
      if (!s.chunks.empty() && s.chunks.back().size() + n <= kChunkSize &&
          s.chunks.back().capacity() >= s.chunks.back().size() + n) {
        s.chunks.back().insert(s.chunks.back().end(), p, p + n);
      } else {
        // A chunk that ngtcp2 may point into is never reallocated: new bytes
        // go into a fresh chunk unless they fit the reserved capacity.
        std::vector<uint8_t> chunk;
        chunk.reserve(std::min(kChunkSize, std::max<size_t>(n, 16 * 1024)));
        chunk.insert(chunk.end(), p, p + n);
        s.chunks.push_back(std::move(chunk));
      }
      p += n;
      left -= n;
      s.written += n;
    }
    conn_->MarkDirty();
    conn_->Kick();  // large writes go out while they are copied in
  }
  return Ok();
}

Result<void> QuicStream::CloseWrite() {
  KickingLock guard(*conn_);
  QuicStreamState& s = *state_;
  if (s.fin_queued) return Ok();
  if (s.reset) return Error::Plain(kQuicStreamReset);
  if (std::optional<Error> failure = conn_->StreamFailure()) return *failure;
  if (s.lib_closed) return Error::Plain(kQuicConnClosed);
  s.fin_queued = true;
  conn_->MarkDirty();
  return Ok();
}

void QuicStream::Reset() {
  KickingLock guard(*conn_);
  QuicStreamState& s = *state_;
  if (s.reset) return;
  s.reset = true;
  s.recv.clear();
  conn_->ShutdownStream(s);
  s.cv.notify_all();
}

void QuicStream::Close() {
  KickingLock guard(*conn_);
  QuicStreamState& s = *state_;
  if (s.released) return;
  s.released = true;
  if (s.reset) return;
  if (!s.fin_received || !s.recv.empty()) {
    s.reset = true;
    s.recv.clear();
    conn_->ShutdownStream(s);
    s.cv.notify_all();
    return;
  }
  if (!s.fin_queued) {
    s.fin_queued = true;
    conn_->MarkDirty();
  }
}

void QuicStream::Release() {
  KickingLock guard(*conn_);
  QuicStreamState& s = *state_;
  if (s.released) return;
  s.released = true;
  // What is still buffered is given back as credit.
  size_t unread = s.recv.size();
  s.recv.clear();
  conn_->Consumed(s, unread);
  if (!s.reset && !s.fin_queued) {
    s.fin_queued = true;
    conn_->MarkDirty();
  }
}

}  // namespace ow::p2p::internal
