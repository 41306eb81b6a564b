// Head sync of a space with nothing to do: both sides hold the same N
// elements (trees, access list, key-value entries), as a space keeps them
// cached between changes. Measured through the wire form, as over RPC.
//
//   BM_NothingToDo/N   our exchange (one round trip)
//   BM_Floor           the least such an exchange costs with our formats:
//                      each side hashes its (precomputed) sum into a
//                      fingerprint; encode, decode and compare one
//                      fingerprint message, encode and decode a one-range
//                      answer
//   BM_Uncached/N      the same exchange rebuilding the element sets every
//                      time: the deliberately slower build, which shows that
//                      the benchmark sees the per-element work it claims is
//                      absent from BM_NothingToDo
//
// Run pinned: taskset -c 2 ./build/bench/bench_head_sync
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>

#include "p2p/space/head_sync.h"

namespace ow::p2p::space {
namespace {

std::vector<Element> Elements(int n) {
  std::vector<Element> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    Element e;
    char id[65];
    std::snprintf(id, sizeof id, "%064d", i);
    e.id = id;
    std::memcpy(e.hash.data(), &i, sizeof i);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Difference>> Exchange(const ElementSet& a, const ElementSet& b) {
  return Reconcile("space", a, [&](const std::string& req) -> Result<std::string> {
    auto m = DecodeHeadSync({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (!m.ok()) return std::move(m).error();
    return EncodeHeadSync(Respond(b, *m));
  });
}

void BM_NothingToDo(benchmark::State& state) {
  auto elements = Elements(int(state.range(0)));
  ElementSet a(elements), b(elements);
  for (auto _ : state) {
    auto d = Exchange(a, b);
    if (!d.ok() || !d->empty()) state.SkipWithError("sets differ");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_NothingToDo)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_Floor(benchmark::State& state) {
  uint8_t sum[40] = {1};
  for (auto _ : state) {
    uint8_t digest[32], theirs[32];
    SHA256(sum, sizeof sum, digest);
    SHA256(sum, sizeof sum, theirs);
    Fingerprint mine;
    std::memcpy(mine.data(), digest, mine.size());
    HeadSyncMessage m{"space", {Range{"", true, Range::Mode::kFingerprint, mine, {}}}};
    std::string req = EncodeHeadSync(m);
    auto in = DecodeHeadSync({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    bool same = in.ok() && std::memcmp(in->ranges[0].fingerprint.data(), theirs, 16) == 0;
    HeadSyncMessage r{"space", {Range{"", true, Range::Mode::kSkip, {}, {}}}};
    std::string reply = EncodeHeadSync(r);
    auto back = DecodeHeadSync({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    benchmark::DoNotOptimize(same);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_Floor);

void BM_Uncached(benchmark::State& state) {
  auto elements = Elements(int(state.range(0)));
  for (auto _ : state) {
    ElementSet a(elements), b(elements);
    auto d = Exchange(a, b);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Uncached)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
}  // namespace ow::p2p::space

BENCHMARK_MAIN();
