// Head-sync messages: the bounded decoder, and both sides' handling of
// whatever it accepts, against a fixed set of elements.
#include <cstdlib>
#include <cstring>

#include "p2p/space/head_sync.h"

using namespace ow::p2p::space;

static const ElementSet& Mine() {
  static const ElementSet* set = [] {
    std::vector<Element> e;
    for (int i = 0; i < 300; ++i) {
      Element x;
      x.id = "tree-" + std::to_string(i * 7);
      std::memcpy(x.hash.data(), &i, sizeof i);
      e.push_back(x);
    }
    return new ElementSet(std::move(e));
  }();
  return *set;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = DecodeHeadSync({data, size});
  if (!m.ok()) return 0;
  std::string bytes = EncodeHeadSync(*m);
  auto back = DecodeHeadSync({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!back.ok() || !(*back == *m)) std::abort();
  HeadSyncMessage reply = Respond(Mine(), *m);
  std::string reply_bytes = EncodeHeadSync(reply);
  // What a responder writes, the other side must read.
  if (!reply.ranges.empty() &&
      !DecodeHeadSync({reinterpret_cast<const uint8_t*>(reply_bytes.data()), reply_bytes.size()})
           .ok()) {
    std::abort();
  }
  Initiator init(m->space_id, Mine());
  (void)init.Process(*m);
  (void)init.differences();
  return 0;
}
