// Cost of one change carrying 200 operations' worth of data (~20 KB): build
// (encrypt + sign) and decode-and-verify (verify + decrypt), against
// libsodium's raw Ed25519 verify of a 64-byte message in the same run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "objecttree/raw_change.h"
#include "objecttree/testing_workspace.h"

namespace {

using namespace ow::objecttree;

// Inputs shared by the build and decode benchmarks. The change is built from this same data, key
// and ACL, so both measure the same payload.
struct Fixture {
  std::unique_ptr<testing::TestingWorkspace> ws;
  std::shared_ptr<AclList> acl;
  std::vector<uint8_t> data;
  RawChangeWithId change;
};

// The static initialiser runs on the first call only, and the fixture is never freed. Both
// benchmarks call this before their timed loop, so set-up stays out of the figures.
Fixture& Get() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    auto ws = testing::TestingWorkspace::Create();
    if (!ws.ok()) std::abort();
    fx->ws = std::make_unique<testing::TestingWorkspace>(std::move(*ws));
    fx->acl = *fx->ws->AclFor(fx->ws->member_keys()[0]);
    // 200 operations of about 100 bytes of canonical JSON each.
    std::string text = "[";
    for (int i = 0; i < 200; ++i) {
      if (i) text += ",";
      // Adding i to a twelve-digit base keeps every id distinct and equally long: 100000000000 for
      // i = 0, 100000000199 for i = 199. Each operation is 119 bytes, which with commas and
      // brackets gives 24,001 bytes.
      text += R"({"id":"00000000-0000-4000-8000-)" + std::to_string(100000000000 + i) +
              R"(","record":"task-1","kind":"task","field":"title","value":"v","replaces":[]})";
    }
    text += "]";
    fx->data.assign(text.begin(), text.end());
    // These arguments match those of the build benchmark; change both together, or the two will
    // measure different work.
    fx->change =
        *BuildChange(ContentArgs{fx->data, fx->ws->member_keys()[0], false, false, true, 1, "ns"},
                     fx->ws->root().id, {fx->ws->root().id}, *fx->acl);
    return fx;
  }();
  return *f;
}

void BM_BaselineRawVerify64(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char msg[64] = {1}, sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, msg, sizeof(msg), sk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg, sizeof(msg), pk));
  }
}
BENCHMARK(BM_BaselineRawVerify64);

void BM_BuildChange20KB(benchmark::State& state) {
  Fixture& f = Get();
  ContentArgs args{f.data, f.ws->member_keys()[0], false, false, true, 1, "ns"};
  for (auto _ : state) {
    auto c = BuildChange(args, f.ws->root().id, {f.ws->root().id}, *f.acl);
    benchmark::DoNotOptimize(c);
  }
  // Throughput counts the JSON payload, 24,001 bytes a round, not the size of the encoded change.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}
BENCHMARK(BM_BuildChange20KB);

void BM_DecodeAndVerify20KB(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    auto c = DecodeAndVerify(f.change, f.ws->root().id, *f.acl);
    // A rejected change could return early and pass for a fast decode, so a failure ends the run.
    if (!c.ok()) std::abort();
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}
BENCHMARK(BM_DecodeAndVerify20KB);

}  // namespace

BENCHMARK_MAIN();
