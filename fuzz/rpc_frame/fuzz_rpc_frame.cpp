// Arbitrary bytes as one call's stream: the decoder never crashes, never
// buffers a frame over its bound, gives the same frames however the bytes
// are split, and every header and status it accepts encodes back to the very
// bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/rpc_frame.h"
#include "rpc_test.pb.h"

namespace {

using ow::p2p::RpcFrame;
using ow::p2p::RpcFrameDecoder;
using ow::p2p::RpcFrameType;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Decodes `data` fed in pieces of `step` bytes (0: all at once); stops at
// the first error.
std::vector<RpcFrame> DecodeAll(const uint8_t* data, size_t size, size_t step, bool* failed) {
  RpcFrameDecoder d;
  std::vector<RpcFrame> frames;
  *failed = false;
  size_t pos = 0;
  while (pos < size && !*failed) {
    size_t n = step == 0 ? size - pos : std::min(step, size - pos);
    d.Feed(std::as_bytes(std::span(data + pos, n)));
    pos += n;
    for (;;) {
      auto f = d.Next();
      if (!f.ok()) {
        *failed = true;
        break;
      }
      if (!*f) break;
      frames.push_back(std::move(**f));
    }
    Check(d.buffered() <= ow::p2p::kRpcFrameHeadSize + ow::p2p::kMaxRpcMessageSize);
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] % 17;
  ++data;
  --size;
  bool failed_whole, failed_split;
  auto whole = DecodeAll(data, size, 0, &failed_whole);
  auto split = DecodeAll(data, size, step, &failed_split);
  Check(failed_whole == failed_split && whole.size() == split.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    Check(whole[i].type == split[i].type && whole[i].payload == split[i].payload);
  }
  for (const RpcFrame& f : whole) {
    switch (f.type) {
      case RpcFrameType::kHeader: {
        auto h = ow::p2p::DecodeRpcCallHeader(f.payload);
        if (!h.ok()) break;
        auto again = ow::p2p::EncodeRpcHeaderFrame(*h);
        Check(again.ok());
        // A timeout past the cap is read as the cap, so only in-range ones
        // round-trip exactly.
        if (!h->timeout || *h->timeout < ow::p2p::kMaxRpcTimeout) {
          Check(again->substr(ow::p2p::kRpcFrameHeadSize) == f.payload);
        }
        break;
      }
      case RpcFrameType::kStatus: {
        auto s = ow::p2p::DecodeRpcStatus(f.payload);
        if (!s.ok()) break;
        Check(ow::p2p::EncodeRpcStatusFrame(*s).substr(ow::p2p::kRpcFrameHeadSize) == f.payload);
        break;
      }
      case RpcFrameType::kMessage: {
        ow::p2p::testpb::Echo e;
        (void)e.ParseFromString(f.payload);
        break;
      }
      case RpcFrameType::kEnd:
        Check(f.payload.empty());
        break;
    }
  }
  return 0;
}
