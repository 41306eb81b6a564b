// Throughput of the canonical writer and the binding reader on a view of
// 10,000 records with 10 fields each, shaped like the sync core's records.
// Baselines measured in the same run: memcpy of the same bytes, and
// nlohmann::json dump/parse of the same document when its header is present.
// After the runs a table gives each figure as a ratio to memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/bind.h"
#include "json/ids.h"
#include "json/testdata/record_shapes.h"
#include "json/value.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define OW_HAVE_NLOHMANN 1
#endif

namespace bench = ow::json::shapes;

namespace {

using bench::View;

std::string FakeUUID(std::mt19937_64& rng) {
  std::array<uint8_t, 16> b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return ow::json::FormatUUID(b);
}

// 10,000 tasks x 10 fields; about one field in eight holds two concurrent
// versions, one version in three names its source, and a few values carry
// characters that must be escaped or are not ASCII.
View MakeView() {
  std::mt19937_64 rng(42);
  static const char* const kFields[] = {"title", "notes", "due",      "completed",  "priority",
                                        "tags",  "list",  "rollover", "recurrence", "order"};
  static const char* const kValues[] = {
      "Buy milk",
      "Call the plumber about the kitchen sink",
      "2026-12-24",
      "true",
      "false",
      "3",
      "[\"home\",\"errands\"]",
      "{\"freq\":\"weekly\",\"interval\":2,\"anchor\":\"2026-01-05\"}",
      "R\xC3\xA9viser le rapport trimestriel",
      "Line one\nLine two <b>bold</b> & more",
  };
  const bench::Source sources[] = {{"src-0123456789abcdef0123", "MacBook Pro", "macos"},
                                   {"src-fedcba9876543210fedc", "Pixel", "android"}};
  View view;
  view.user = "alice";
  view.records.reserve(10000);
  for (int r = 0; r < 10000; ++r) {
    bench::Record rec;
    rec.id = FakeUUID(rng);
    rec.kind = "task";
    for (int f = 0; f < 10; ++f) {
      auto& versions = rec.fields[kFields[f]];
      const int n = rng() % 8 == 0 ? 2 : 1;
      for (int k = 0; k < n; ++k) {
        bench::Version v;
        v.id = FakeUUID(rng);
        v.value = kValues[(f + r + k) % std::size(kValues)];
        v.author = "alice";
        if (rng() % 3 == 0) v.source = sources[rng() % 2];
        versions.push_back(std::move(v));
      }
      std::sort(versions.begin(), versions.end(),
                [](const auto& a, const auto& b) { return a.id < b.id; });
      ++view.changes;
    }
    view.records.push_back(std::move(rec));
  }
  std::sort(view.records.begin(), view.records.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return view;
}

const View& TheView() {
  static const View v = MakeView();
  return v;
}

const std::string& TheText() {
  static const std::string t = ow::json::Encode(TheView());
  return t;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_json: %s\n", what);
  std::exit(1);
}

// Both sides must end with the same content before anything is timed.
void CheckContent() {
  const std::string& text = TheText();
  auto back = ow::json::Decode<View>(text);
  if (!back.ok() || *back != TheView()) Fail("decode of the encoded view differs");
  if (ow::json::Encode(*back) != text) Fail("re-encoding differs");
#ifdef OW_HAVE_NLOHMANN
  // nlohmann writes members in its own order and escapes less; its output must
  // still decode to the same view.
  const std::string theirs = nlohmann::json::parse(text).dump();
  auto via = ow::json::Decode<View>(theirs);
  if (!via.ok() || *via != TheView()) Fail("nlohmann's round trip differs");
#endif
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TheText().size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& text = TheText();
  std::string dst(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), text.data(), text.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_Encode(benchmark::State& state) {
  const View& view = TheView();
  std::string out;
  for (auto _ : state) {
    out.clear();  // keeps the capacity, as a caller that reuses its buffer would
    ow::json::Writer w(&out);
    ow::json::EncodeTo(w, view);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

void BM_EncodeFresh(benchmark::State& state) {
  const View& view = TheView();
  for (auto _ : state) {
    std::string out = ow::json::Encode(view);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

// From the text to the struct; freeing the previous result is not timed.
void BM_Decode(benchmark::State& state) {
  const std::string& text = TheText();
  for (auto _ : state) {
    auto v = ow::json::Decode<View>(text);
    if (!v.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    { auto gone = std::move(v); }
    state.ResumeTiming();
  }
  SetBytes(state);
}

// The parse alone (simdjson into its tape), the floor under BM_Decode.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = TheText();
  for (auto _ : state) {
    ow::json::internal::Document doc;
    auto root = doc.Parse(text);
    if (!root.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  SetBytes(state);
}

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = TheText();
  for (auto _ : state) {
    auto v = ow::json::Value::Parse(text);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  SetBytes(state);
}

#ifdef OW_HAVE_NLOHMANN
void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json doc = nlohmann::json::parse(TheText());
  for (auto _ : state) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = TheText();
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  SetBytes(state);
}
#endif

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);
#ifdef OW_HAVE_NLOHMANN
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
#endif

// Prints the usual console output, then each throughput as MB/s and as a
// ratio to memcpy (medians when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!single && !median) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      rates_[name] = it->second.value;
      if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double base = rates_.count("BM_Memcpy") ? rates_["BM_Memcpy"] : 0;
    std::printf("\ndocument: %zu bytes, %zu records\n", TheText().size(), TheView().records.size());
    std::printf("%-18s %12s %14s\n", "benchmark", "MB/s", "x memcpy");
    for (const std::string& n : order_) {
      std::printf("%-18s %12.1f %14.4f\n", n.c_str(), rates_[n] / 1e6,
                  base > 0 ? rates_[n] / base : 0.0);
    }
    auto ratio = [&](const char* a, const char* b) {
      if (rates_.count(a) && rates_.count(b) && rates_[b] > 0) {
        std::printf("%s / %s = %.2f\n", a, b, rates_[a] / rates_[b]);
      }
    };
    ratio("BM_Encode", "BM_NlohmannDump");
    ratio("BM_Decode", "BM_NlohmannParse");
#ifndef OW_HAVE_NLOHMANN
    std::printf("nlohmann::json comparison skipped: <nlohmann/json.hpp> not installed\n");
#endif
  }

 private:
  std::map<std::string, double> rates_;
  std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
  CheckContent();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
