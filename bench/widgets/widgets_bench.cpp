// PanvyWidgets over a 10,000-task snapshot.json (--tasks N for another size):
//   simdjson reading and a bare simdjson DOM parse, nothing kept: the
//            baseline, and the floor of any reader that parses the file
//   parse    reading and parsing into the generic document tree of ow_json
//   read     ReadSnapshot keeping every task in the snapshot structs
//   entry    building an entry as a live widget does (snapshot streamed
//            through the selection, stores, directory listing) plus the
//            layout and rows of the shown page      budget 20 ms at 10,000,
//                                                   2 x simdjson at 100,000
//   render   entry, view layout and painting a large widget      budget 16 ms
//   memory   resident growth of the process while rendering      budget 30 MB
// First a table of medians of five runs after one warm-up, with ratios to
// the baseline measured in the same run; then the Google Benchmark runs.
//
// --memory=qt|parse|simdjson|read|entry|render runs only that path (warm-up and five
// runs) after Qt is up and prints the growth of the peak resident size over
// the resident size before it; run each under /usr/bin/time -v to get the
// whole process's peak as well.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "json/value.h"
#include "json/writer.h"
#include "widgetkit/files.h"
#include "widgetkit/qt/renderer.h"
#include "widgetkit/user_defaults.h"
#include "widgets/provider.h"
#include "widgets/view.h"

namespace {

using namespace ow;
using widgetkit::Family;

const std::chrono::system_clock::time_point kNow(std::chrono::milliseconds(1715342400000));

std::filesystem::path g_dir;
int g_tasks = 10000;
widgets::WidgetConfiguration g_config;

std::string MakeSnapshot(int tasks) {
  std::mt19937 rng(42);
  const char* words[] = {"plan",   "review", "écrire", "call",   "buy",
                         "Report", "garden", "ménage", "budget", "meeting",
                         "letter", "photos", "école",  "repair", "draft"};
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("revision");
  w.Int(1000);
  w.Key("locale");
  w.String("fr");
  w.Key("tasks");
  w.BeginArray();
  for (int i = 0; i < tasks; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "task-%08d-%08x", i, static_cast<unsigned>(rng()));
    std::string title;
    for (int k = 0; k < 4; ++k) title += std::string(k ? " " : "") + words[rng() % 15];
    std::string due, time;
    if (rng() % 5) {
      auto d = std::chrono::sys_days(std::chrono::year(2024) / 5 / 10) +
               std::chrono::days(static_cast<int>(rng() % 120) - 60);
      std::chrono::year_month_day ymd(d);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
      due = buf;
      if (rng() % 2) {
        std::snprintf(buf, sizeof buf, "%02u:%02u", static_cast<unsigned>(rng() % 24),
                      static_cast<unsigned>((rng() % 4) * 15));
        time = buf;
      }
    }
    w.BeginObject();
    w.Key("id");
    w.String(id);
    w.Key("title");
    w.String(title);
    w.Key("completed");
    w.Bool(rng() % 10 == 0);
    w.Key("details");
    w.String(rng() % 3 ? "" : "Some details about this task");
    w.Key("tags");
    w.BeginArray();
    for (unsigned k = 0; k < rng() % 4; ++k) w.String("tag-" + std::to_string(rng() % 20));
    w.EndArray();
    w.Key("priority");
    w.Int(rng() % 4);
    w.Key("dueDate");
    w.String(due);
    w.Key("dueTime");
    w.String(time);
    w.Key("timeZone");
    w.String("");
    w.Key("checklist");
    w.BeginArray();
    w.EndArray();
    w.Key("recurrence");
    w.Null();
    w.Key("createdAt");
    w.Int(1715000000000 + i);
    w.Key("parentId");
    w.String("");
    w.Key("rollover");
    w.Null();
    w.EndObject();
  }
  w.EndArray();
  w.Key("tags");
  w.BeginArray();
  const char* icons[] = {"work", "home", "star", "heart", "book", "cart", "flag", "tag"};
  for (int t = 0; t < 20; ++t) {
    w.BeginObject();
    w.Key("id");
    w.String("tag-" + std::to_string(t));
    w.Key("name");
    w.String("Tag " + std::to_string(t));
    w.Key("color");
    w.String("#3877B8");
    w.Key("icon");
    w.String(icons[t % 8]);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

widgets::CollectionProvider Provider(widgetkit::UserDefaults* d) {
  return widgets::CollectionProvider(widgets::ProviderEnvironment{
      [] { return std::optional(g_dir); }, d, nullptr, [] { return kNow; }, "fr_FR", "UTC"});
}

void ParseOnly() {
  auto text = widgetkit::ReadWholeFile(g_dir / "snapshot.json", widgets::kMaxSnapshotBytes);
  if (!text.ok()) std::abort();
  auto v = json::Value::Parse(*text);
  if (!v.ok()) std::abort();
  benchmark::DoNotOptimize(v);
}

void SimdjsonOnly() {
  auto text = widgetkit::ReadWholeFile(g_dir / "snapshot.json", widgets::kMaxSnapshotBytes,
                                       simdjson::SIMDJSON_PADDING);
  if (!text.ok()) std::abort();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text->data(), text->size(), false).get(root)) std::abort();
  benchmark::DoNotOptimize(root);
}

// The same with one parser kept across runs: its buffers are allocated and
// faulted in once, so this is the least a DOM parse of the file costs.
void SimdjsonWarm() {
  static simdjson::dom::parser parser;
  auto text = widgetkit::ReadWholeFile(g_dir / "snapshot.json", widgets::kMaxSnapshotBytes,
                                       simdjson::SIMDJSON_PADDING);
  if (!text.ok()) std::abort();
  simdjson::dom::element root;
  if (parser.parse(text->data(), text->size(), false).get(root)) std::abort();
  benchmark::DoNotOptimize(root);
}

void ReadOnly() {
  auto s = widgets::ReadSnapshot(g_dir, nullptr, "fr_FR");
  benchmark::DoNotOptimize(s);
  if (!s.is_available) std::abort();
}

// What the view does with an entry before laying out rows: the shown tasks,
// the layout of the shown page, its rows.
void EntryFilterPage(widgetkit::UserDefaults& d) {
  auto e = Provider(&d).Snapshot(g_config, Family::kLarge);
  auto shown = e.Shown(widgets::TasksForShownPage(e, Family::kLarge, 0));
  auto preset = widgets::PresetForHeight(350);
  auto layout = e.LayoutPages(shown, preset.paging_height, false, preset.row_height,
                              preset.heading_height, e.page_index);
  if (layout.pages.empty()) std::abort();
  auto page = e.MaterializePage(layout, 0, shown);
  benchmark::DoNotOptimize(page);
}

void ViewLarge(const widgets::TaskEntry& e, const widgetkit::TextMetrics& m) {
  widgets::ViewEnvironment env{&m, OW_WIDGETS_RESOURCE_DIR, false};
  auto v = widgets::TaskWidgetView(e, Family::kLarge, 0, env);
  QImage img = widgetkit::qt::RenderImage(v.display, {false, 2, true});
  benchmark::DoNotOptimize(img);
}

void RenderLarge(widgetkit::UserDefaults& d, const widgetkit::TextMetrics& m) {
  auto e = Provider(&d).Snapshot(g_config, Family::kLarge);
  widgets::ViewEnvironment env{&m, OW_WIDGETS_RESOURCE_DIR, false};
  auto v = widgets::TaskWidgetView(e, Family::kLarge, 0, env);
  QImage img = widgetkit::qt::RenderImage(v.display, {false, 2, true});
  benchmark::DoNotOptimize(img);
}

// Medians of five runs after one warm-up: wall time and the CPU time of
// the process (the machine is shared; CPU time is what the code costs).
struct Timing {
  double wall = 0;
  double cpu = 0;
};

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Timing Median(const std::function<void()>& f) {
  f();  // warm-up
  std::vector<double> wall, cpu;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CpuMs();
    f();
    cpu.push_back(CpuMs() - c0);
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[2], cpu[2]};
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Table() {
  widgetkit::MemoryUserDefaults d;
  widgetkit::qt::QtTextMetrics m;
  const Timing simd = Median(SimdjsonOnly);
  const Timing warm = Median(SimdjsonWarm);
  const Timing parse = Median(ParseOnly);
  const Timing read = Median(ReadOnly);
  const Timing entry = Median([&] { EntryFilterPage(d); });
  const Timing render = Median([&] { RenderLarge(d, m); });
  const widgets::TaskEntry built = Provider(&d).Snapshot(g_config, Family::kLarge);
  const Timing view = Median([&] { ViewLarge(built, m); });
  std::printf("snapshot.json: %ju bytes, %d tasks\n",
              static_cast<uintmax_t>(std::filesystem::file_size(g_dir / "snapshot.json")), g_tasks);
  std::printf(
      "| measure | CPU ms | ratio to simdjson (CPU) | wall ms | ratio to simdjson (wall) | budget "
      "|\n"
      "|---|---|---|---|---|---|\n");
  auto row = [&](const char* name, Timing t, const char* budget) {
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %s |\n", name, t.cpu, t.cpu / simd.cpu, t.wall,
                t.wall / simd.wall, budget);
  };
  row("read + bare simdjson parse (baseline)", simd, "");
  row("read + simdjson parse, parser kept warm", warm, "");
  row("read + generic tree parse", parse, "");
  row("read + decode every task into structs (ReadSnapshot)", read, "");
  row("entry + shown page", entry, "20 ms at 10k; 2 x at 100k");
  row("view + paint, large (entry built)", view, "16 ms");
  row("entry + view + paint, large", render, "");
  std::printf("entry + page / simdjson: %.2f x CPU, %.2f x wall (2 x asked)\n",
              entry.cpu / simd.cpu, entry.wall / simd.wall);
  std::printf("entry + page / simdjson with a warm parser: %.2f x CPU, %.2f x wall\n",
              entry.cpu / warm.cpu, entry.wall / warm.wall);
}

// Runs one path alone and prints the growth of the peak resident size over
// the resident size before it (after Qt and the text metrics are up).
int Memory(const std::string& what) {
  widgetkit::MemoryUserDefaults d;
  widgetkit::qt::QtTextMetrics m;
  // "Qt is up": the platform, the fonts of every style and the painter have
  // been used once, on a widget without tasks.
  {
    widgetkit::DisplayList warm;
    warm.size = widgetkit::FamilySize(Family::kLarge);
    for (int st = 0; st <= static_cast<int>(widgetkit::TextStyle::kSymbol9Semibold); ++st) {
      widgetkit::Element e;
      e.text = "Warm up 1234 éà";
      e.style = static_cast<widgetkit::TextStyle>(st);
      e.frame = {10, 20.0 * st, 200, 20};
      warm.elements.push_back(e);
    }
    QImage img = widgetkit::qt::RenderImage(warm, {false, 2, true});
    benchmark::DoNotOptimize(img);
  }
  const long start = StatusKiB("VmRSS:");
  ResetPeak();
  std::function<void()> f;
  if (what == "qt") {
    f = [] {};
  } else if (what == "parse") {
    f = ParseOnly;
  } else if (what == "simdjson") {
    f = SimdjsonOnly;
  } else if (what == "simdjson-warm") {
    f = SimdjsonWarm;
  } else if (what == "read") {
    f = ReadOnly;
  } else if (what == "entry") {
    f = [&] { EntryFilterPage(d); };
  } else if (what == "render") {
    f = [&] { RenderLarge(d, m); };
  } else {
    std::fprintf(stderr, "unknown --memory=%s\n", what.c_str());
    return 2;
  }
  const Timing t = Median(f);
  const long peak = StatusKiB("VmHWM:");
  std::printf("memory %s: median %.2f ms CPU, resident before %.1f MiB, peak growth %.1f MiB\n",
              what.c_str(), t.cpu, static_cast<double>(start) / 1024.0,
              static_cast<double>(peak - start) / 1024.0);
  return 0;
}

void BM_SimdjsonSnapshot(benchmark::State& state) {
  for (auto _ : state) SimdjsonOnly();
}
BENCHMARK(BM_SimdjsonSnapshot)->Unit(benchmark::kMillisecond);

void BM_ParseSnapshot(benchmark::State& state) {
  for (auto _ : state) ParseOnly();
}
BENCHMARK(BM_ParseSnapshot)->Unit(benchmark::kMillisecond);

void BM_ReadSnapshot(benchmark::State& state) {
  for (auto _ : state) ReadOnly();
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond);

void BM_EntryFilterPage(benchmark::State& state) {
  widgetkit::MemoryUserDefaults d;
  for (auto _ : state) EntryFilterPage(d);
}
BENCHMARK(BM_EntryFilterPage)->Unit(benchmark::kMillisecond);

void BM_RenderLarge(benchmark::State& state) {
  widgetkit::MemoryUserDefaults d;
  widgetkit::qt::QtTextMetrics m;
  for (auto _ : state) RenderLarge(d, m);
}
BENCHMARK(BM_RenderLarge)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!std::getenv("TZ")) setenv("TZ", "UTC", 1);
  QGuiApplication app(argc, argv);
  char tmpl[] = "/tmp/ow-widgets-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--tasks") g_tasks = std::atoi(argv[i + 1]);
  }
  std::string snap = MakeSnapshot(g_tasks);
  if (snap.size() > widgets::kMaxSnapshotBytes) {
    std::fprintf(stderr, "snapshot too large: %zu\n", snap.size());
    return 1;
  }
  std::ofstream(g_dir / "snapshot.json", std::ios::binary) << snap;
  std::ofstream(g_dir / "last-confirmed") << "1715342400000";
  snap.clear();
  snap.shrink_to_fit();
  g_config.sort_order = widgets::WidgetSortOrder::kTitle;  // the costlier order (collation)
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Leaves the workload in a directory for the program-level benchmarks.
    if (a.starts_with("--write-snapshot=")) {
      const std::filesystem::path to(a.substr(17));
      std::filesystem::create_directories(to);
      std::filesystem::copy_file(g_dir / "snapshot.json", to / "snapshot.json",
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(g_dir / "last-confirmed", to / "last-confirmed",
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove_all(g_dir);
      return 0;
    }
    if (a.starts_with("--memory=")) {
      int rc = Memory(std::string(a.substr(9)));
      std::filesystem::remove_all(g_dir);
      return rc;
    }
  }
  Table();
  g_config.sort_order = widgets::WidgetSortOrder::kDueDate;
  std::printf("(due-date order) entry + filter + pages: %.2f ms CPU\n", [] {
    widgetkit::MemoryUserDefaults d;
    return Median([&] { EntryFilterPage(d); }).cpu;
  }());
  g_config.sort_order = widgets::WidgetSortOrder::kTitle;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(g_dir);
  return 0;
}
