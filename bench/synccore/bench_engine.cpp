// Engine benchmarks on the workload of workload.h (see BENCHMARKS.md, S1, S3,
// S4 and the record digest). The workload file is read from $OW_WORKLOAD when
// set (so that the peers' scripts fold the same edits), otherwise generated.
//
// Full paths (BM_S*_Merge) run packets through Engine::Merge: verification of
// every change, the tree's own verification when it stores them, the fold and
// the task schema's hooks. Fold paths (BM_S*_Fold) time the projection alone
// on a tree that already holds the changes (fresh tree, so payloads are
// decoded inside the timed region). Baselines measured in the same run: one
// Ed25519 verification per change, SHA-256 of the digest's text, and decoding
// the payloads' JSON.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/bind.h"
#include "json/digest.h"
#include "objecttree/testing_workspace.h"
#include "synccore/engine.h"
#include "synccore/projection_cache.h"
#include "tasks/schema.h"
#include "workload.h"

namespace ow::bench {
namespace {

using synccore::Engine;
using synccore::Packet;

[[noreturn]] void Die(const Error& e) {
  std::fprintf(stderr, "setup failed: %s\n", e.message().c_str());
  std::abort();
}
template <typename T>
T Must(Result<T> r) {
  if (!r.ok()) Die(r.error());
  return std::move(r).value();
}
void Must(Result<void> r) {
  if (!r.ok()) Die(r.error());
}

// Everything the benchmarks share, built once.
struct World {
  Workload w;
  std::unique_ptr<objecttree::testing::TestingWorkspace> ws;
  synccore::Config config = tasks::MakeConfig();
  std::unique_ptr<Engine> writer;  // member-1 with S1 written
  std::unique_ptr<Engine> base;    // member-0 with S1 merged
  std::vector<Packet> s1;
  Packet s3a;
  Packet s3b;
  std::unique_ptr<Engine> left;  // base + the left replica's overwrites
  std::vector<Packet> s4a_right;
  std::vector<Packet> s4b;
  std::unique_ptr<Engine> s4a_all;  // base + left + right, for the fold-only runs
  std::unique_ptr<Engine> s4b_all;
};

std::unique_ptr<Engine> OpenMember(World& world, int index) {
  auto m = world.ws->Material(index);
  return Must(
      Engine::Open(world.config, std::nullopt, m.user, m.key_bytes, m.acl, m.root, m.members));
}

// The changes `e` holds that `before` did not, in packets of at most 200.
std::vector<Packet> NewChanges(Engine& e, const std::vector<std::string>& before_ids) {
  std::vector<std::string> all = Must(e.AncestorIDs(e.storage().head_ids));
  std::vector<std::string> fresh;
  std::sort(const_cast<std::vector<std::string>&>(before_ids).begin(),
            const_cast<std::vector<std::string>&>(before_ids).end());
  for (auto& id : all) {
    if (!std::binary_search(before_ids.begin(), before_ids.end(), id)) fresh.push_back(id);
  }
  std::vector<Packet> packets;
  for (size_t i = 0; i < fresh.size(); i += 200) {
    std::vector<std::string> part(fresh.begin() + i,
                                  fresh.begin() + std::min(fresh.size(), i + 200));
    packets.push_back(Must(e.PacketIDs(part)));
  }
  return packets;
}

std::vector<std::string> Ids(Engine& e) {
  std::vector<std::string> ids;
  for (auto& [id, c] : e.storage().changes) ids.push_back(id);
  return ids;
}

// The parts of the world are built when a benchmark first asks for them, so
// that a filtered run (--benchmark_filter=S1) does not wait for S4b's setup.
World& BaseWorld() {
  static World* world = [] {
    auto* w = new World();
    const char* path = std::getenv("OW_WORKLOAD");
    w->w = path ? Must(ReadWorkload(path)) : GenerateWorkload();
    objecttree::testing::WorkspaceOptions options;
    options.members = 2;
    w->ws = std::make_unique<objecttree::testing::TestingWorkspace>(
        Must(objecttree::testing::TestingWorkspace::Create(options)));
    w->writer = OpenMember(*w, 1);
    const auto empty = Ids(*w->writer);
    for (auto& b : w->w.s1) Must(w->writer->ApplyBatch(b));
    w->s1 = NewChanges(*w->writer, empty);
    w->base = OpenMember(*w, 0);
    for (auto& p : w->s1) Must(w->base->Merge(p));
    return w;
  }();
  return *world;
}

// A part of the world built on the base once, when first asked for.
template <void (*Build)(World&)>
World& Part() {
  static World* world = [] {
    World* w = &BaseWorld();
    Build(*w);
    return w;
  }();
  return *world;
}

void BuildS3(World& w) {
  const auto s1_ids = Ids(*w.writer);
  auto a = Must(w.writer->Clone());
  Must(a->ApplyBatch(w.w.s3a));
  w.s3a = NewChanges(*a, s1_ids).at(0);
  auto b = Must(w.writer->Clone());
  for (auto& op : w.w.s3b) Must(b->ApplyBatch(op));
  w.s3b = NewChanges(*b, s1_ids).at(0);
}

void BuildS4a(World& w) {
  const auto s1_ids = Ids(*w.writer);
  w.left = Must(w.base->Clone());
  for (auto& batch : w.w.s4a_left) Must(w.left->ApplyBatch(batch));
  auto right = Must(w.writer->Clone());
  for (auto& batch : w.w.s4a_right) Must(right->ApplyBatch(batch));
  w.s4a_right = NewChanges(*right, s1_ids);
  w.s4a_all = Must(w.left->Clone());
  for (auto& p : w.s4a_right) Must(w.s4a_all->Merge(p));
}

void BuildS4b(World& w) {
  const auto s1_ids = Ids(*w.writer);
  auto many = Must(w.writer->Clone());
  for (auto& op : w.w.s4b) Must(many->ApplyBatch(op));
  w.s4b = NewChanges(*many, s1_ids);
  w.s4b_all = Must(w.base->Clone());
  for (auto& p : w.s4b) Must(w.s4b_all->Merge(p));
}

World& S3World() { return Part<BuildS3>(); }
World& S4aWorld() { return Part<BuildS4a>(); }
World& S4bWorld() { return Part<BuildS4b>(); }


// Cloning and tearing down are not part of what the budgets time: both run
// with timing paused (`slot` keeps the previous copy alive until then).
Engine& PausedClone(benchmark::State& state, Engine& e, std::unique_ptr<Engine>& slot) {
  state.PauseTiming();
  slot.reset();
  slot = Must(e.Clone());
  state.ResumeTiming();
  return *slot;
}

// The packets as a sync hands them over, copied while paused: a merge takes
// the bytes of the changes it adds out of them. The copies of the run before
// are freed while paused too.
template <typename T>
void PausedCopy(benchmark::State& state, const T& from, T& to) {
  state.PauseTiming();
  to = from;
  state.ResumeTiming();
}

// "N changes, M bytes" of a list of packets.
std::string PacketsLabel(const std::vector<Packet>& packets) {
  size_t changes = 0, bytes = 0;
  for (const Packet& p : packets) {
    changes += p.changes.size();
    for (const auto& c : p.changes) bytes += c.raw_change.size();
  }
  return std::to_string(changes) + " changes, " + std::to_string(bytes) + " bytes";
}

void BM_S1_ColdSync_Merge(benchmark::State& state) {
  World& w = BaseWorld();
  std::string digest;
  std::unique_ptr<Engine> e;
  std::vector<Packet> packets;
  for (auto _ : state) {
    state.PauseTiming();
    e.reset();
    e = OpenMember(w, 0);
    packets = w.s1;
    state.ResumeTiming();
    for (auto& p : packets) Must(e->Merge(std::move(p)));
    digest = Must(e->Digest());
  }
  state.SetLabel("values " + bench::ValueDigest(Must(e->View()).records).substr(0, 16) + ", " +
                 PacketsLabel(w.s1));
}

// A fresh tree over `from`'s storage (verified while paused) and a copy of
// `cache`; the timed part folds what the cache has not seen.
// Teardown of the previous run happens while paused too (`slot`).
struct FoldState {
  std::unique_ptr<objecttree::ObjectTree> tree;
  synccore::ProjectionCache cache;
};
// Sets `slot` up untimed: a fresh tree over `from`'s storage and a copy of
// `cache`. Returns with timing paused.
void PrepareFold(benchmark::State& state, World& w, Engine& from,
                 const synccore::ProjectionCache& cache, FoldState& slot) {
  state.PauseTiming();
  slot = FoldState{};
  auto storage = std::make_shared<objecttree::MemoryStorage>(from.storage());
  auto m = w.ws->Material(0);
  slot.tree = Must(objecttree::ObjectTree::Build(storage, Must(w.ws->AclFor(m.key))));
  slot.cache = cache;
}

// The fold alone: what `cache` has not seen of `from`.
const synccore::View* Fold(World& w, Engine& from, FoldState& slot) {
  std::lock_guard lock(slot.tree->mutex());
  return Must(slot.cache.Update(w.config, from.bundle().members, *slot.tree, "member-0"));
}

void FoldOnce(benchmark::State& state, World& w, Engine& from,
              const synccore::ProjectionCache& cache, bool digest, FoldState& slot) {
  PrepareFold(state, w, from, cache, slot);
  state.ResumeTiming();
  const synccore::View* view = Fold(w, from, slot);
  if (digest) benchmark::DoNotOptimize(synccore::RecordsDigest(view->records));
}

// The cache of an engine as its last fold left it.
synccore::ProjectionCache CacheOf(Engine& e) {
  synccore::ProjectionCache c;
  std::lock_guard lock(e.tree().mutex());
  Must(c.Update(e.config(), e.bundle().members, e.tree(), e.bundle().user));
  return c;
}

void BM_S1_ColdSync_Fold(benchmark::State& state) {
  World& w = BaseWorld();
  synccore::ProjectionCache empty;
  FoldState slot;
  for (auto _ : state) FoldOnce(state, w, *w.base, empty, true, slot);
}

// The cache's digest right after a cold fold (the last step of S1's merge):
// every record is encoded, none was before.
void BM_S1_DigestAfterFold(benchmark::State& state) {
  World& w = BaseWorld();
  synccore::ProjectionCache empty;
  FoldState slot;
  for (auto _ : state) {
    PrepareFold(state, w, *w.base, empty, slot);
    Fold(w, *w.base, slot);
    state.ResumeTiming();
    benchmark::DoNotOptimize(slot.cache.Digest());
  }
}

void BM_S3a_OneChange200Ops_Merge(benchmark::State& state) {
  World& w = S3World();
  std::unique_ptr<Engine> slot;
  Packet packet;
  for (auto _ : state) {
    PausedCopy(state, w.s3a, packet);
    Must(PausedClone(state, *w.base, slot).Merge(std::move(packet)));
  }
}

void BM_S3b_200OneOpChanges_Merge(benchmark::State& state) {
  World& w = S3World();
  std::unique_ptr<Engine> slot;
  Packet packet;
  for (auto _ : state) {
    PausedCopy(state, w.s3b, packet);
    Must(PausedClone(state, *w.base, slot).Merge(std::move(packet)));
  }
}

void BM_S4a_TwoReplicasOverwriteAll_Merge(benchmark::State& state) {
  World& w = S4aWorld();
  std::unique_ptr<Engine> slot;
  std::vector<Packet> packets;
  for (auto _ : state) {
    PausedCopy(state, w.s4a_right, packets);
    Engine& e = PausedClone(state, *w.left, slot);
    for (auto& p : packets) Must(e.Merge(std::move(p)));
  }
  state.SetLabel(PacketsLabel(w.s4a_right));
}

void BM_S4a_TwoReplicasOverwriteAll_Fold(benchmark::State& state) {
  World& w = S4aWorld();
  static synccore::ProjectionCache before = CacheOf(*w.left);
  FoldState slot;
  for (auto _ : state) FoldOnce(state, w, *w.s4a_all, before, false, slot);
}

void BM_S4b_1549ReplicasOneField_Merge(benchmark::State& state) {
  World& w = S4bWorld();
  std::unique_ptr<Engine> slot;
  std::vector<Packet> packets;
  for (auto _ : state) {
    PausedCopy(state, w.s4b, packets);
    Engine& e = PausedClone(state, *w.base, slot);
    for (auto& p : packets) Must(e.Merge(std::move(p)));
  }
}

void BM_S4b_1549ReplicasOneField_Fold(benchmark::State& state) {
  World& w = S4bWorld();
  static synccore::ProjectionCache before = CacheOf(*w.base);
  FoldState slot;
  for (auto _ : state) FoldOnce(state, w, *w.s4b_all, before, false, slot);
}

void BM_RecordsDigest10k(benchmark::State& state) {
  World& w = BaseWorld();
  synccore::View view = Must(w.base->View());
  for (auto _ : state) benchmark::DoNotOptimize(synccore::RecordsDigest(view.records));
  state.SetLabel(std::to_string(view.records.size()) + " records");
}

// The engine's own digest of the S1 view: records encoded by an earlier
// digest are not encoded again (the first call, made while setting up, encodes
// them all).
void BM_EngineDigest10k_Kept(benchmark::State& state) {
  World& w = BaseWorld();
  benchmark::DoNotOptimize(Must(w.base->Digest()));
  for (auto _ : state) benchmark::DoNotOptimize(Must(w.base->Digest()));
}

// The same after one 200-operation change: the digest encodes the 200
// changed records again.
void BM_EngineDigest10k_After200Ops(benchmark::State& state) {
  World& w = S3World();
  std::unique_ptr<Engine> slot;
  for (auto _ : state) {
    state.PauseTiming();
    slot.reset();
    slot = Must(w.base->Clone());
    Must(slot->Digest());
    Must(slot->Merge(w.s3a));
    state.ResumeTiming();
    benchmark::DoNotOptimize(Must(slot->Digest()));
  }
}

// S5: open the workspace after S4a (200,000 operations in 1,000 changes)
// from its stored changes, to the first view and digest. The storage is
// copied while paused; opening builds the tree (every stored change decoded
// and checked) and the first digest folds everything.
// Opens an engine over a fresh copy of the S4a storage; the copy and the
// previous engine's teardown are not timed.
Engine& OpenS5(benchmark::State& state, World& w, std::unique_ptr<Engine>& e) {
  auto m = w.ws->Material(0);
  state.PauseTiming();
  e.reset();
  std::optional<objecttree::MemoryStorage> storage = w.s4a_all->storage();
  state.ResumeTiming();
  e = Must(
      Engine::Open(w.config, std::move(storage), m.user, m.key_bytes, m.acl, m.root, m.members));
  return *e;
}

void BM_S5_ColdOpen(benchmark::State& state) {
  World& w = S4aWorld();
  std::unique_ptr<Engine> e;
  for (auto _ : state) benchmark::DoNotOptimize(Must(OpenS5(state, w, e).Digest()));
  state.SetLabel(std::to_string(w.s4a_all->storage().changes.size()) + " changes");
}

// S5 split: building the engine (the tree decodes, verifies and decrypts
// every stored change) without the first fold.
void BM_S5_OpenTreeOnly(benchmark::State& state) {
  World& w = S4aWorld();
  std::unique_ptr<Engine> e;
  for (auto _ : state) OpenS5(state, w, e);
}

// Baselines.

// One Ed25519 verification per change of `packets`.
void VerifyAll(benchmark::State& state, int n) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char msg[256] = {1}, sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg, sizeof msg, pk));
    }
  }
}
void BM_Baseline_Verify500(benchmark::State& state) { VerifyAll(state, 500); }
void BM_Baseline_Verify200(benchmark::State& state) { VerifyAll(state, 200); }
void BM_Baseline_Verify1500(benchmark::State& state) { VerifyAll(state, 1500); }

// The task schema's records hook on the S1 view: the fold runs it on the whole
// view after every change (it is part of every merge and local batch).
void BM_Hook_TaskValidateRecords10k(benchmark::State& state) {
  World& w = BaseWorld();
  synccore::View view = Must(w.base->View());
  for (auto _ : state) benchmark::DoNotOptimize(w.config.ValidateRecords(view).ok());
}

void BM_Baseline_Sha256DigestText(benchmark::State& state) {
  World& w = BaseWorld();
  std::string text = json::Encode(Must(w.base->View()).records);
  for (auto _ : state) benchmark::DoNotOptimize(json::Sha256(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_Baseline_DecodeS1Payloads(benchmark::State& state) {
  World& w = BaseWorld();
  std::vector<std::string> payloads;
  for (auto& b : w.w.s1) payloads.push_back(json::Encode(b));
  for (auto _ : state) {
    for (auto& p : payloads) benchmark::DoNotOptimize(json::Decode<Batch>(p));
  }
}

// The payload decoder the fold uses (direct reading of the canonical form) on
// the same texts as the baseline above.
void BM_DecodeS1Payloads_Direct(benchmark::State& state) {
  World& w = BaseWorld();
  std::vector<std::string> payloads;
  for (auto& b : w.w.s1) payloads.push_back(json::Encode(b));
  for (auto _ : state) {
    for (auto& p : payloads) benchmark::DoNotOptimize(synccore::DecodeOperations(p));
  }
}

BENCHMARK(BM_S1_ColdSync_Merge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S1_ColdSync_Fold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S1_DigestAfterFold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3a_OneChange200Ops_Merge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3b_200OneOpChanges_Merge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S4a_TwoReplicasOverwriteAll_Merge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S4a_TwoReplicasOverwriteAll_Fold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S4b_1549ReplicasOneField_Merge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S4b_1549ReplicasOneField_Fold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordsDigest10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineDigest10k_Kept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineDigest10k_After200Ops)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S5_ColdOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S5_OpenTreeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_Verify1500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hook_TaskValidateRecords10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Verify500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Verify200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Sha256DigestText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_DecodeS1Payloads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeS1Payloads_Direct)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ow::bench

BENCHMARK_MAIN();
