/*
 * Decodes yamux frames that arrive in pieces of any size, tracks the flow-control windows and the
 * FIN and RST state of streams, and queues the control frames that answer them. Receive collects a
 * header, OnHeader checks it and picks the stream that gets the payload, and FinishFrame runs once
 * the last payload byte is in. Payload enters a stream's ring through AppendPayload or
 * PayloadTarget and leaves through Read, which hands window back to the sender. Forget takes a
 * stream out of the map as soon as it ends, so a StreamState can outlive its entry for whoever
 * still holds it.
 */
#include "p2p/yamux_session.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ow::p2p::yamux {
namespace {

// Send windows never grow past this: a peer that grants more breaks the protocol.
constexpr uint64_t kMaxSendWindow = (uint64_t{1} << 31) - 1;
// Smallest ring a stream's buffer starts with.
constexpr size_t kMinRing = 16 * 1024;
// Data frames at least this long are read straight into their stream.
constexpr uint32_t kBulkFrame = 16 * 1024;
// Most bytes of empty rings a session keeps for reuse.
constexpr size_t kSpareBytes = 16 * 1024 * 1024;

std::string Id(uint32_t id) { return std::to_string(id); }

}  // namespace

YamuxSession::YamuxSession(Role role, const YamuxConfig& config)
    : role_(role), config_(config), next_id_(role == Role::kClient ? 1 : 2) {
  if (config_.initial_window == 0) config_.initial_window = 256 * 1024;
  config_.max_window = std::max(config_.max_window, config_.initial_window);
}

// Only the first error is kept and queues a GoAway; Receive returns that same error from then on.
Result<void> YamuxSession::Fail(Error e) {
  if (!broken_) {
    broken_ = e;
    GoAway(GoAwayCode::kProtocolError);
  }
  return e;
}

void YamuxSession::Queue(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  const size_t at = out_.size();
  out_.resize(at + kHeaderSize);
  EncodeHeaderTo(FrameHeader{type, flags, id, length}, out_.data() + at);
}

void YamuxSession::TakeOutput(std::vector<std::byte>& out) {
  out.insert(out.end(), out_.begin(), out_.end());
  out_.clear();
}

// Several frames for one stream between two TakeTouched calls give one entry. MarkClosed appends
// without this check.
void YamuxSession::Touch(const std::shared_ptr<StreamState>& s) {
  if (std::find(touched_.begin(), touched_.end(), s) == touched_.end()) touched_.push_back(s);
}

std::vector<std::shared_ptr<StreamState>> YamuxSession::TakeTouched() {
  std::vector<std::shared_ptr<StreamState>> t;
  t.swap(touched_);
  return t;
}

// A stream that the peer reset while it waited here is still handed out; Read on it then reports
// the reset.
std::shared_ptr<StreamState> YamuxSession::PopAccepted() {
  if (accepted_.empty()) return nullptr;
  auto s = std::move(accepted_.front());
  accepted_.pop_front();
  return s;
}

// The map may own the last reference, so a caller that uses s afterwards must hold one of its own.
void YamuxSession::Forget(StreamState& s) {
  streams_.erase(s.id);
  if (streams_.empty()) {
    spares_.clear();
    spare_bytes_ = 0;
  }
}

// Spares serve only a stream without a ring; an existing ring grows by doubling into a new block.
// With a 256 KiB window, need = 20000 takes 16 KiB doubled once, 32 KiB. With a 1 KiB window, need
// = 600 gives 1 KiB, because the window caps the result.
void YamuxSession::Reserve(StreamState& s, size_t need) {
  if (need <= s.cap) return;
  if (s.cap == 0) {
    // The smallest spare that fits and is no larger than this stream may hold.
    const size_t most = std::max<size_t>(need, s.window);
    Spare* best = nullptr;
    for (Spare& sp : spares_) {
      if (sp.cap >= need && sp.cap <= most && (!best || sp.cap < best->cap)) best = &sp;
    }
    if (best) {
      s.buf = std::move(best->buf);
      s.cap = best->cap;
      s.head = 0;
      // The capacity is read before the last spare overwrites this slot, which removes the entry
      // without shifting the others.
      spare_bytes_ -= best->cap;
      *best = std::move(spares_.back());
      spares_.pop_back();
      return;
    }
  }
  size_t cap = std::max(kMinRing, s.cap);
  while (cap < need) cap *= 2;
  // The window bounds what is buffered; the ring never needs more.
  cap = std::min<size_t>(cap, std::max<size_t>(need, s.window));
  std::unique_ptr<std::byte[]> grown(new std::byte[cap]);
  // The content may wrap: the first copy runs from head to the end of the old block, the second
  // takes what continued at its start, so head can go back to 0.
  const size_t first = std::min(s.size, s.cap - s.head);
  if (first > 0) std::memcpy(grown.get(), s.buf.get() + s.head, first);
  if (s.size > first) std::memcpy(grown.get() + first, s.buf.get(), s.size - first);
  s.buf = std::move(grown);
  s.cap = cap;
  s.head = 0;
}

void YamuxSession::Trim(StreamState& s) {
  if (s.size == 0 && !s.pinned && s.cap > 0) {
    // Past the byte limit, or with no stream left in the map to reuse it, the ring is freed
    // instead of kept.
    if (spare_bytes_ + s.cap <= kSpareBytes && !streams_.empty()) {
      spare_bytes_ += s.cap;
      spares_.push_back(Spare{std::move(s.buf), s.cap});
    }
    s.buf.reset();
    s.cap = 0;
    s.head = 0;
  }
}

void YamuxSession::AppendPayload(StreamState& s, std::span<const std::byte> data) {
  Reserve(s, s.size + data.size());
  const size_t cap = s.cap;
  // Computed after Reserve, which may move the content and set head to 0. The loop runs twice when
  // the free space wraps.
  size_t tail = (s.head + s.size) % cap;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), cap - tail);
    std::memcpy(s.buf.get() + tail, data.data(), n);
    s.size += n;
    tail = (tail + n) % cap;
    data = data.subspan(n);
  }
}

Result<void> YamuxSession::Receive(std::span<const std::byte> data) {
  if (broken_) return *broken_;
  while (!data.empty()) {
    if (payload_left_ > 0) {
      const size_t n = std::min<size_t>(data.size(), payload_left_);
      if (payload_stream_) AppendPayload(*payload_stream_, data.first(n));
      payload_left_ -= static_cast<uint32_t>(n);
      data = data.subspan(n);
      if (payload_left_ == 0) FinishFrame();
      continue;
    }
    const size_t n = std::min(data.size(), kHeaderSize - hdr_len_);
    std::memcpy(hdr_.data() + hdr_len_, data.data(), n);
    hdr_len_ += n;
    data = data.subspan(n);
    if (hdr_len_ < kHeaderSize) break;
    hdr_len_ = 0;
    auto h = DecodeHeader(hdr_, config_.max_window);
    if (!h.ok()) return Fail(std::move(h).error());
    cur_ = *h;
    OW_RETURN_IF_ERROR(OnHeader(cur_));
    // Only Data frames are followed by payload; in the other types the length field is itself the
    // value, such as a window increment or a ping's number.
    if (cur_.type == FrameType::kData && cur_.length > 0) {
      payload_left_ = cur_.length;
    } else {
      FinishFrame();
    }
  }
  return Ok();
}

// Returns one contiguous piece, so a payload that wraps takes two rounds. With cap 1024, head 900
// and size 24, the tail is 924: of 300 payload bytes the first target covers 100, and after its
// commit the next one covers 200 from offset 0.
std::span<std::byte> YamuxSession::PayloadTarget(size_t min) {
  if (payload_left_ == 0 || !payload_stream_ || broken_) return {};
  if (payload_left_ < min) return {};
  StreamState& s = *payload_stream_;
  Reserve(s, s.size + payload_left_);
  const size_t cap = s.cap;
  const size_t tail = (s.head + s.size) % cap;
  // Contiguous free space from the tail: up to the end of the ring, or up to
  // the head when the free space wraps.
  const size_t room = tail >= s.head && s.size < cap ? cap - tail : s.head - tail;
  const size_t n = std::min<size_t>(room, payload_left_);
  if (n < min) return {};
  // Keeps Trim from giving the ring away while the caller writes into it, even if Read or Release
  // empties the stream meanwhile.
  s.pinned = true;
  return std::span<std::byte>(s.buf.get() + tail, n);
}

void YamuxSession::CommitPayload(size_t n) {
  if (!payload_stream_) return;
  payload_stream_->pinned = false;
  if (n == 0) return;
  // A Read since PayloadTarget moved head forward and lowered size by the same amount, so the tail
  // still points at the bytes just written.
  payload_stream_->size += n;
  payload_left_ -= static_cast<uint32_t>(n);
  if (payload_left_ == 0) FinishFrame();
}

size_t YamuxSession::NextReadSize(size_t staging) const {
  // A larger read would pull the next payload into the staging buffer and cost a copy. The result
  // is never 0, since hdr_len_ goes back to 0 as soon as a header is complete.
  if (payload_left_ == 0 && last_was_bulk_) return kHeaderSize - hdr_len_;
  return staging;
}

// Called when a frame has been read completely (header and payload).
void YamuxSession::FinishFrame() {
  last_was_bulk_ = cur_.type == FrameType::kData && cur_.length >= kBulkFrame;
  auto s = std::move(payload_stream_);
  payload_stream_.reset();
  if (cur_.type != FrameType::kData && cur_.type != FrameType::kWindowUpdate) return;
  // Window updates and Data frames whose bytes were dropped come without a payload stream, but may
  // still carry a FIN.
  if (!s) {
    auto it = streams_.find(cur_.stream_id);
    if (it == streams_.end()) return;
    s = it->second;
  }
  if (s->reset) return;
  if (cur_.type == FrameType::kData && cur_.length > 0) Touch(s);
  // FIN takes effect only after the frame's payload; set at the header, it would let Read report
  // the end while bytes are still on their way.
  if (cur_.Has(kFlagFin) && !s->remote_fin) {
    s->remote_fin = true;
    if (s->local_fin) Forget(*s);
    Touch(s);
  }
}

Result<void> YamuxSession::OnHeader(const FrameHeader& h) {
  switch (h.type) {
    case FrameType::kPing:
      if (h.Has(kFlagSyn)) {
        Queue(FrameType::kPing, kFlagAck, 0, h.length);
      } else {
        last_pong_ = h.length;
        ++pongs_;
      }
      return Ok();
    case FrameType::kGoAway:
      go_away_received_ = true;
      peer_go_away_code_ = static_cast<GoAwayCode>(h.length);
      return Ok();
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      break;
  }

  std::shared_ptr<StreamState> s;
  if (h.Has(kFlagSyn)) {
    // A server expects odd ids and a client even ones: id 2 sent to a server gives false == true,
    // so it fails.
    const bool peer_parity = (h.stream_id % 2 == 1) == (role_ == Role::kServer);
    if (!peer_parity) {
      return Fail(ProtocolError("SYN for stream " + Id(h.stream_id) + " of the wrong parity"));
    }
    if (streams_.count(h.stream_id)) {
      return Fail(ProtocolError("SYN for stream " + Id(h.stream_id) + " which is open"));
    }
    // Refusing a stream is not a protocol error: the session goes on, and with payload_stream_
    // left null Receive skips the payload.
    if (go_away_sent_ || closed_ || streams_.size() >= config_.max_streams ||
        accepted_.size() >= config_.accept_backlog) {
      // Refused: the payload, if any, is dropped.
      Queue(FrameType::kWindowUpdate, kFlagRst, h.stream_id, 0);
      return Ok();
    }
    s = std::make_shared<StreamState>();
    s->id = h.stream_id;
    s->acked = true;
    s->send_window = config_.initial_window;
    s->recv_window = s->window = config_.initial_window;
    streams_.emplace(s->id, s);
    accepted_.push_back(s);
    // The SYN frame then passes through the checks below like any other, so it can already carry
    // window credit or data.
    Queue(FrameType::kWindowUpdate, kFlagAck, s->id, 0);
  } else {
    auto it = streams_.find(h.stream_id);
    if (it == streams_.end()) {
      // A stream that ended here already (reset, or both sides finished):
      // frames in flight are dropped.
      return Ok();
    }
    s = it->second;
  }

  // Handled before RST, so that a frame with both flags counts as a reset of an accepted stream,
  // not as a refusal.
  if (h.Has(kFlagAck) && s->local) s->acked = true;
  if (h.Has(kFlagRst)) {
    if (!s->reset) {
      s->reset = true;
      s->refused = s->local && !s->acked;
      Forget(*s);
      Touch(s);
    }
    return Ok();
  }

  if (h.type == FrameType::kWindowUpdate) {
    // Added in 64 bits, since a 32-bit sum could wrap and slip under the limit.
    if (s->send_window + uint64_t{h.length} > kMaxSendWindow) {
      return Fail(ProtocolError("window update of stream " + Id(s->id) + " past 2^31"));
    }
    if (h.length > 0) {
      s->send_window += h.length;
      Touch(s);
    }
    return Ok();
  }

  // Data.
  if (s->remote_fin) {
    return Fail(ProtocolError("data after FIN on stream " + Id(s->id)));
  }
  if (h.length > s->recv_window) {
    return Fail(ProtocolError("data frame of " + std::to_string(h.length) + " bytes on stream " +
                              Id(s->id) + " exceeds its window of " +
                              std::to_string(s->recv_window)));
  }
  // The whole frame is charged at its header. For a stream still in use, recv_window, the payload
  // still to come, the buffered bytes and consumed add up to window, which is why the ring never
  // has to exceed it.
  s->recv_window -= h.length;
  // The application let go of the stream: the bytes are dropped.
  if (!s->released) payload_stream_ = s;
  return Ok();
}

Result<std::shared_ptr<StreamState>> YamuxSession::Open() {
  if (closed_ || broken_ || go_away_sent_) return Error::Plain(kSessionClosed);
  if (go_away_received_) return Error::Plain(kGoingAway);
  if (streams_.size() >= config_.max_streams) return Error::Plain(kTooManyStreams);
  // Ids are not reused; stopping here keeps next_id_ from wrapping round to small ids.
  if (next_id_ > UINT32_MAX - 2) return Error::Plain(kTooManyStreams);
  auto s = std::make_shared<StreamState>();
  s->id = next_id_;
  next_id_ += 2;
  s->local = true;
  s->send_window = config_.initial_window;
  s->recv_window = s->window = config_.initial_window;
  streams_.emplace(s->id, s);
  Queue(FrameType::kWindowUpdate, kFlagSyn, s->id, 0);
  return s;
}

// A reset discards buffered bytes, while FIN and a closed session show only after the buffer has
// been read empty.
Result<ReadOutcome> YamuxSession::Read(StreamState& s, std::span<std::byte> buf) {
  if (s.reset) return Error::Plain(s.refused ? kStreamRefused : kStreamReset);
  ReadOutcome r;
  if (s.size > 0) {
    const size_t cap = s.cap;
    while (r.n < buf.size() && s.size > 0) {
      const size_t n = std::min({buf.size() - r.n, s.size, cap - s.head});
      std::memcpy(buf.data() + r.n, s.buf.get() + s.head, n);
      r.n += n;
      s.head = (s.head + n) % cap;
      s.size -= n;
    }
    s.consumed += static_cast<uint32_t>(r.n);
    if (!s.remote_fin && !closed_ && s.consumed >= s.window / 2) {
      uint32_t delta = s.consumed;
      // With a 256 KiB window, 128 KiB consumed and nothing waiting, the window grows by 256 KiB
      // to 512 KiB and the update grants 384 KiB. The last step is cut so that max_window is not
      // passed.
      if (s.size < s.window / 2 && s.window < config_.max_window) {
        // The reader keeps up (less than half the window waits): let the sender
        // have more in flight.
        const uint32_t grow = std::min(s.window, config_.max_window - s.window);
        s.window += grow;
        delta += grow;
      }
      Queue(FrameType::kWindowUpdate, 0, s.id, delta);
      s.recv_window += delta;
      s.consumed = 0;
    }
    Trim(s);
    return r;
  }
  if (s.remote_fin) {
    r.eof = true;
    return r;
  }
  if (s.session_closed || closed_) return Error::Plain(kSessionClosed);
  return r;
}

// The credit is gone once taken, so the caller must send exactly the returned number of bytes. It
// need not wait for the peer's ACK of the SYN.
Result<uint32_t> YamuxSession::TakeCredit(StreamState& s, uint32_t want) {
  if (s.reset) return Error::Plain(s.refused ? kStreamRefused : kStreamReset);
  if (s.session_closed || closed_ || broken_) return Error::Plain(kSessionClosed);
  if (s.local_fin) return Error::Plain(kWriteClosed);
  const uint32_t n = std::min(want, s.send_window);
  s.send_window -= n;
  return n;
}

Result<void> YamuxSession::CloseWrite(StreamState& s) {
  if (s.reset || s.local_fin) return Ok();
  if (s.session_closed || closed_) return Error::Plain(kSessionClosed);
  s.local_fin = true;
  Queue(FrameType::kWindowUpdate, kFlagFin, s.id, 0);
  // Both directions have ended, so the stream leaves the map; if the peer's FIN comes second,
  // FinishFrame does this.
  if (s.remote_fin) Forget(s);
  return Ok();
}

// Leaves `refused` false, so later calls report kStreamReset. A stream that already left the map
// gets no second farewell frame.
void YamuxSession::Reset(StreamState& s) {
  if (s.reset) return;
  s.reset = true;
  const bool live = streams_.count(s.id) != 0;
  if (live && !closed_) Queue(FrameType::kWindowUpdate, kFlagRst, s.id, 0);
  Forget(s);
}

void YamuxSession::Release(StreamState& s) {
  if (s.released) return;
  // FIN is enough only if the peer has finished and nothing is unread; otherwise the peer must be
  // told by RST to stop sending.
  if (!s.reset && s.remote_fin && s.size == 0) {
    (void)CloseWrite(s);
  } else {
    Reset(s);
  }
  // The buffer goes unless the reader is filling it right now; then it goes
  // with the last reference to the stream.
  s.released = true;
  s.size = 0;
  Trim(s);
}

void YamuxSession::Ping(uint32_t opaque) { Queue(FrameType::kPing, kFlagSyn, 0, opaque); }

void YamuxSession::GoAway(GoAwayCode code) {
  if (go_away_sent_) return;
  go_away_sent_ = true;
  Queue(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
}

void YamuxSession::MarkClosed() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, s] : streams_) {
    s->session_closed = true;
    touched_.push_back(s);
  }
  // A stream reset before it was popped is in this queue but no longer in streams_, so the loop
  // above misses it.
  for (auto& s : accepted_) s->session_closed = true;
  streams_.clear();
  accepted_.clear();
}

}  // namespace ow::p2p::yamux
