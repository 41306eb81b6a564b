// One projection and encode of a 10,000-task workspace (budget 15 ms), an
// unchanged refresh's projection (which writes nothing), and as the baseline
// of the same run the canonical encoding of the same records.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "helper/snapshot.h"
#include "json/bind.h"
#include "json/writer.h"
#include "synccore/model.h"

namespace {

// `spaced`: the JSON fields (tags, checklist, recurrence) written with white
// space, the same values in a form only the generic decoder reads.
// Hands the file's bytes over as the helper's write does, to a sink that
// only counts them.
size_t WriteOut(const ow::helper::Snapshot& s) {
  size_t bytes = 0;
  (void)ow::helper::WriteFileJSON(s, [&](std::string_view piece) -> ow::Result<void> {
    benchmark::DoNotOptimize(piece.data());
    bytes += piece.size();
    return ow::Ok();
  });
  return bytes;
}

std::vector<ow::synccore::Record> Workspace(int tasks, bool spaced = false) {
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
    if (!spaced) {
      set(r, "tags", R"(["tag-000000000001","tag-000000000002"])");
      set(r, "checklist", R"([{"id":"a","title":"first","completed":false}])");
      set(r, "recurrence",
          i % 4 == 0 ? R"({"frequency":"weekly","interval":1,"anchor":"2026-12-16"})" : "null");
    } else {
      set(r, "tags", R"([ "tag-000000000001", "tag-000000000002" ])");
      set(r, "checklist", R"([ {"id": "a", "title": "first", "completed": false} ])");
      set(r, "recurrence",
          i % 4 == 0 ? R"({"frequency": "weekly", "interval": 1, "anchor": "2026-12-16"})"
                     : "null");
    }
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
// The file's bytes are handed over in pieces, as the helper writes them.
void BM_ProjectAndEncode10k(benchmark::State& state) {
  ow::helper::Snapshot previous = ow::helper::DefaultSnapshot();
  for (auto _ : state) {
    ow::helper::Projection p = ow::helper::Project(Records(), previous);
    benchmark::DoNotOptimize(WriteOut(p.snapshot));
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
    benchmark::DoNotOptimize(WriteOut(p.snapshot));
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
    benchmark::DoNotOptimize(WriteOut(p.snapshot));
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

// The floor of a refresh that writes the file in pieces: handing every
// task's bytes over, with no projection.
void BM_FilePiecesFloor(benchmark::State& state) {
  ow::helper::Projection p = ow::helper::Project(Workspace(static_cast<int>(state.range(0))),
                                                 ow::helper::DefaultSnapshot());
  for (auto _ : state) benchmark::DoNotOptimize(WriteOut(p.snapshot));
}
BENCHMARK(BM_FilePiecesFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The two fast paths of a projection, each against the generic code it
// stands beside, in the same run. Encoding: the task writer generated from
// the binder's table against the binder's own encoder, on the same Task
// values (the same bytes).
const std::vector<ow::helper::Task>& ProjectedTasks() {
  static const auto* tasks = [] {
    auto* out = new std::vector<ow::helper::Task>;
    ow::helper::Projection p =
        ow::helper::Project(Workspace(100000), ow::helper::DefaultSnapshot());
    for (const ow::helper::Task& t : *p.snapshot.tasks) out->push_back(t);
    for (const ow::helper::Task& t : *out) {
      std::string fast;
      ow::helper::AppendTaskJSON(t, &fast);
      if (fast != ow::json::Encode(t)) std::abort();
    }
    return out;
  }();
  return *tasks;
}

void EncodeTasks(benchmark::State& state, bool fast) {
  const std::vector<ow::helper::Task>& tasks = ProjectedTasks();
  std::string out;
  for (auto _ : state) {
    for (const ow::helper::Task& t : tasks) {
      out.clear();
      if (fast) {
        ow::helper::AppendTaskJSON(t, &out);
      } else {
        ow::json::Writer w(&out);
        ow::json::EncodeTo(w, t);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
}
void BM_EncodeTasks100kFast(benchmark::State& state) { EncodeTasks(state, true); }
void BM_EncodeTasks100kBinder(benchmark::State& state) { EncodeTasks(state, false); }
BENCHMARK(BM_EncodeTasks100kFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTasks100kBinder)->Unit(benchmark::kMillisecond);

// Decoding: a projection from nothing whose JSON fields are in the compact
// form (read by the compact reader) against the same values with white
// space (which only the generic decoder reads); both give the same file.
void ProjectFromNothing(benchmark::State& state, bool spaced) {
  static const auto* compact = new std::vector<ow::synccore::Record>(Workspace(100000));
  static const auto* generic = new std::vector<ow::synccore::Record>(Workspace(100000, true));
  if (ow::helper::FileJSON(ow::helper::Project(*compact, ow::helper::DefaultSnapshot()).snapshot) !=
      ow::helper::FileJSON(ow::helper::Project(*generic, ow::helper::DefaultSnapshot()).snapshot)) {
    state.SkipWithError("the two forms project differently");
  }
  for (auto _ : state) {
    ow::helper::Projection p =
        ow::helper::Project(spaced ? *generic : *compact, ow::helper::DefaultSnapshot());
    benchmark::DoNotOptimize(WriteOut(p.snapshot));
  }
}
void BM_ProjectFromNothing100kCompact(benchmark::State& state) { ProjectFromNothing(state, false); }
void BM_ProjectFromNothing100kGeneric(benchmark::State& state) { ProjectFromNothing(state, true); }
BENCHMARK(BM_ProjectFromNothing100kCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectFromNothing100kGeneric)->Unit(benchmark::kMillisecond);

// Heap held by one projected snapshot (tasks and their JSON), from the
// allocator's own count; the file's bytes are the floor any snapshot that
// keeps its tasks' JSON holds.
void BM_SnapshotHeap100k(benchmark::State& state) {
  const std::vector<ow::synccore::Record> records = Workspace(100000);
  for (auto _ : state) {
    const size_t before = ::mallinfo2().uordblks;
    ow::helper::Projection p = ow::helper::Project(records, ow::helper::DefaultSnapshot());
    const size_t held = ::mallinfo2().uordblks - before;
    const size_t file = ow::helper::FileJSON(p.snapshot).size();
    state.counters["held_MB"] = static_cast<double>(held) / 1e6;
    state.counters["file_MB"] = static_cast<double>(file) / 1e6;
    state.counters["bytes_per_task"] = static_cast<double>(held) / 100000;
  }
}
BENCHMARK(BM_SnapshotHeap100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
