// One projection and encode of a 10,000-task workspace (budget 15 ms), an
// unchanged refresh's projection (which writes nothing), and as the baseline
// of the same run the canonical encoding of the same records.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "helper/snapshot.h"
#include "json/bind.h"
#include "synccore/model.h"

namespace {

std::vector<ow::synccore::Record> Workspace(int tasks) {
  std::vector<ow::synccore::Record> records;
  auto set = [](ow::synccore::Record& r, const std::string& f, const std::string& v) {
    r.fields[f] = {ow::synccore::Version{"op-" + r.id + "-" + f, v, "alice", std::nullopt}};
  };
  for (int i = 0; i < tasks; ++i) {
    ow::synccore::Record r;
    char id[32];
    std::snprintf(id, sizeof id, "task-%012d", i);
    r.id = id;
    r.kind = "task";
    set(r, "title", "Task number " + std::to_string(i) + " with a reasonably long title");
    set(r, "details", "Some details & notes <b>" + std::to_string(i) + "</b>");
    set(r, "completed", i % 3 == 0 ? "true" : "false");
    set(r, "priority", std::to_string(i % 5));
    set(r, "dueDate", "2026-12-" + std::to_string(10 + i % 19));
    set(r, "dueTime", "9:30");
    set(r, "tags", R"(["tag-000000000001","tag-000000000002"])");
    set(r, "checklist", R"([{"id":"a","title":"first","completed":false}])");
    set(r, "recurrence",
        i % 4 == 0 ? R"({"frequency":"weekly","interval":1,"anchor":"2026-12-16"})" : "null");
    set(r, "createdAt", "1797000000000");
    records.push_back(std::move(r));
  }
  return records;
}

const std::vector<ow::synccore::Record>& Records() {
  static const auto* records = new std::vector<ow::synccore::Record>(Workspace(10000));
  return *records;
}

// The baseline: the canonical encoding of the records the projection reads.
void BM_EncodeRecords10k(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = ow::json::Encode(Records());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeRecords10k)->Unit(benchmark::kMillisecond);

// A refresh that changed something: project, encode, decide the revision.
// The projection's content is the file's bytes, written as they are.
void BM_ProjectAndEncode10k(benchmark::State& state) {
  ow::helper::Snapshot previous = ow::helper::DefaultSnapshot();
  for (auto _ : state) {
    ow::helper::Projection p = ow::helper::Project(Records(), previous);
    benchmark::DoNotOptimize(p.content.data());
  }
}
BENCHMARK(BM_ProjectAndEncode10k)->Unit(benchmark::kMillisecond);

// A refresh that changed nothing: same projection, no file bytes produced.
void BM_UnchangedProject10k(benchmark::State& state) {
  ow::helper::Projection first = ow::helper::Project(Records(), ow::helper::DefaultSnapshot());
  for (auto _ : state) {
    ow::helper::Projection p = ow::helper::Project(Records(), first.snapshot);
    if (p.snapshot.revision != first.snapshot.revision) state.SkipWithError("revision rose");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_UnchangedProject10k)->Unit(benchmark::kMillisecond);

// A refresh as the helper runs it (with its projection cache) after one task
// changed.
void BM_RefreshOneChanged10k(benchmark::State& state) {
  std::vector<ow::synccore::Record> records = Records();
  ow::helper::ProjectionScratch cache;
  ow::helper::Projection current =
      ow::helper::Project(records, ow::helper::DefaultSnapshot(), &cache);
  int n = 0;
  for (auto _ : state) {
    auto& title = records[n % records.size()].fields["title"];
    title[0].id = "op-changed-" + std::to_string(n);
    title[0].value = "changed " + std::to_string(n++);
    ow::helper::Projection p = ow::helper::Project(records, current.snapshot, &cache);
    if (p.snapshot.revision == current.snapshot.revision) state.SkipWithError("revision stayed");
    benchmark::DoNotOptimize(p.content.data());
    current = std::move(p);
  }
}
BENCHMARK(BM_RefreshOneChanged10k)->Unit(benchmark::kMillisecond);

// A refresh as the helper runs it when nothing changed: no file bytes.
void BM_RefreshUnchanged10k(benchmark::State& state) {
  ow::helper::ProjectionScratch cache;
  ow::helper::Projection first =
      ow::helper::Project(Records(), ow::helper::DefaultSnapshot(), &cache);
  for (auto _ : state) {
    ow::helper::Projection p = ow::helper::Project(Records(), first.snapshot, &cache);
    if (p.snapshot.revision != first.snapshot.revision) state.SkipWithError("revision rose");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_RefreshUnchanged10k)->Unit(benchmark::kMillisecond);

// A tick's refresh at N tasks: one task changed. Full: every record read
// again (with the projection cache's fingerprints), the slower path as its
// own check; ChangedOnly: the records the journal names alone. Both end in
// the file's bytes; the floor is assembling those bytes alone.
void RefreshOneChanged(benchmark::State& state, bool changed_only) {
  std::vector<ow::synccore::Record> records = Workspace(static_cast<int>(state.range(0)));
  ow::helper::ProjectionScratch cache;
  ow::helper::Projection current =
      ow::helper::Project(records, ow::helper::DefaultSnapshot(), &cache);
  int n = 0;
  for (auto _ : state) {
    ow::synccore::Record& r = records[(n * 7919) % records.size()];
    auto& title = r.fields["title"];
    title[0].id = "op-changed-" + std::to_string(n);
    title[0].value = "changed " + std::to_string(n++);
    ow::helper::Projection p = changed_only
                                   ? *ow::helper::ProjectChanged(records, current.snapshot, {r.id})
                                   : ow::helper::Project(records, current.snapshot, &cache);
    if (p.snapshot.revision == current.snapshot.revision) state.SkipWithError("revision stayed");
    benchmark::DoNotOptimize(p.content.data());
    // As the helper does: the bytes are written and dropped, the snapshot
    // is kept for the next refresh.
    current.snapshot = std::move(p.snapshot);
  }
}
void BM_RefreshOneChangedFull(benchmark::State& state) { RefreshOneChanged(state, false); }
void BM_RefreshOneChangedOnly(benchmark::State& state) { RefreshOneChanged(state, true); }
BENCHMARK(BM_RefreshOneChangedFull)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshOneChangedOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FileBytesFloor(benchmark::State& state) {
  ow::helper::Projection p = ow::helper::Project(Workspace(static_cast<int>(state.range(0))),
                                                 ow::helper::DefaultSnapshot());
  for (auto _ : state) {
    std::string bytes = ow::helper::FileJSON(p.snapshot);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_FileBytesFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
