// Arbitrary bytes into the yamux header decoder and into a session, as the
// network would deliver them, with the application's actions interleaved.
//
// Input: byte 0 picks the role and the window (small windows reach the
// window checks quickly); then records of [chunk length, action] followed by
// that many bytes for the session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/yamux_frame.h"
#include "p2p/yamux_session.h"

using namespace ow::p2p;
using namespace ow::p2p::yamux;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A decoded header encodes back to the same bytes.
void FuzzHeader(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return;
  auto in = std::span(reinterpret_cast<const std::byte*>(data), kHeaderSize);
  auto h = DecodeHeader(in, 1 << 20);
  if (!h.ok()) return;
  auto out = EncodeHeader(*h);
  Check(std::memcmp(out.data(), data, kHeaderSize) == 0);
}

void CheckStream(const StreamState& s, uint32_t max_window) {
  Check(s.window <= max_window);
  Check(s.size <= s.cap);
  Check(s.cap <= s.window);
  Check(s.head < (s.cap == 0 ? 1 : s.cap));
  // What the peer may still send, what is buffered and what was read since
  // the last update never add up to more than the window (less while a
  // payload is on its way).
  Check(uint64_t{s.recv_window} + s.size + s.consumed <= s.window || s.released || s.reset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHeader(data, size);
  if (size < 1) return 0;
  YamuxConfig config;
  config.initial_window = (data[0] & 1) ? 256 * 1024 : 64;
  config.max_window = config.initial_window * ((data[0] & 4) ? 4 : 1);
  config.max_streams = 8;
  config.accept_backlog = 4;
  YamuxSession session((data[0] & 2) ? Role::kClient : Role::kServer, config);
  std::vector<std::shared_ptr<StreamState>> streams;
  std::vector<std::byte> out;
  std::vector<std::byte> buf(97);
  size_t i = 1;
  while (i + 2 <= size) {
    const size_t len = data[i];
    const uint8_t action = data[i + 1];
    i += 2;
    const size_t n = std::min(len, size - i);
    auto chunk = std::span(reinterpret_cast<const std::byte*>(data + i), n);
    i += n;
    // Half of the time the payload goes in through the direct path.
    if ((action & 0x80) && !chunk.empty()) {
      auto target = session.PayloadTarget();
      if (!target.empty()) {
        const size_t k = std::min(target.size(), chunk.size());
        std::memcpy(target.data(), chunk.data(), k);
        session.CommitPayload(k);
        chunk = chunk.subspan(k);
      }
    }
    Check(session.NextReadSize(4096) >= 1);
    auto r = session.Receive(chunk);
    if (!r.ok()) {
      Check(session.broken());
      Check(CodeOr(r.error(), "") == kProtocolError);
    }
    while (auto s = session.PopAccepted()) streams.push_back(std::move(s));
    if (!streams.empty()) {
      StreamState& s = *streams[action % streams.size()];
      switch ((action >> 3) & 7) {
        case 0:
        case 1:
          (void)session.Read(s, buf);
          break;
        case 2:
          (void)session.TakeCredit(s, action);
          break;
        case 3:
          (void)session.CloseWrite(s);
          break;
        case 4:
          session.Reset(s);
          break;
        case 5:
          session.Release(s);
          break;
        case 6:
          if (auto o = session.Open(); o.ok()) streams.push_back(*o);
          break;
        case 7:
          session.Ping(action);
          break;
      }
    }
    for (auto& s : streams) CheckStream(*s, config.max_window);
    (void)session.TakeTouched();
    out.clear();
    session.TakeOutput(out);
    Check(out.size() % kHeaderSize == 0);
  }
  session.MarkClosed();
  for (auto& s : streams) (void)session.Read(*s, buf);
  return 0;
}
