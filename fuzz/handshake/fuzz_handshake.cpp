// Arbitrary bytes as handshake messages. The decoder must never crash and
// must decode only what encodes back to the same bytes. Then the bytes play
// the peer of a whole handshake run (our writes are dropped): it must end,
// and may only succeed for a peer that proved an account, since the run
// requires one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "objecttree/account_keys.h"
#include "p2p/handshake.h"

namespace {

class InputIo final : public ow::p2p::HandshakeIo {
 public:
  explicit InputIo(std::span<const uint8_t> in) : in_(in) {}
  ow::Result<void> Write(std::span<const uint8_t>) override { return ow::Ok(); }
  ow::Result<void> ReadExact(std::span<uint8_t> buf) override {
    if (buf.size() > in_.size()) return ow::Error::Plain("end of input");
    std::memcpy(buf.data(), in_.data(), buf.size());
    in_ = in_.subspan(buf.size());
    return ow::Ok();
  }

 private:
  std::span<const uint8_t> in_;
};

const ow::p2p::Identity& Me() {
  static const ow::p2p::Identity* id = [] {
    auto* i = new ow::p2p::Identity();
    uint8_t seed[32] = {7};
    i->peer_key = *ow::objecttree::PrivKey::FromSeed(seed);
    i->account_key = i->peer_key;
    i->versions = {1, 2, 3};
    return i;
  }();
  return *id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto msg = ow::p2p::DecodeHandshakeMsg(in);
  if (msg.ok()) {
    auto back = ow::p2p::EncodeHandshakeMsg(*msg);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  InputIo io(in);
  ow::p2p::HandshakeParams params{&Me(), "local", "remote", "fuzz", nullptr};
  auto info = ow::p2p::RunHandshake(io, params);
  if (info.ok() && info->account.empty()) std::abort();
  return 0;
}
