// PanvyWidgets over a 10,000-task snapshot.json (under the 4 MiB cap):
//   read     reading and decoding snapshot.json alone (the baseline)
//   entry    building an entry (snapshot, stores, directory listing) plus
//            filtering and paging                               budget 20 ms
//   render   entry, view layout and painting a large widget      budget 16 ms
//   memory   resident growth of the process while rendering      budget 30 MB
// First a table of medians of five runs after one warm-up, with ratios to
// the baseline measured in the same run; then the Google Benchmark runs.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "json/writer.h"
#include "widgetkit/qt/renderer.h"
#include "widgetkit/user_defaults.h"
#include "widgets/provider.h"
#include "widgets/view.h"

namespace {

using namespace ow;
using widgetkit::Family;

const std::chrono::system_clock::time_point kNow(std::chrono::milliseconds(1715342400000));

std::filesystem::path g_dir;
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

void ReadOnly() {
  auto s = widgets::ReadSnapshot(g_dir, nullptr, "fr_FR");
  benchmark::DoNotOptimize(s);
  if (!s.is_available) std::abort();
}

void EntryFilterPage(widgetkit::UserDefaults& d) {
  auto e = Provider(&d).Snapshot(g_config, Family::kLarge);
  auto tasks = e.FilteredTasks();
  auto preset = widgets::PresetForHeight(350);
  auto pages =
      e.TaskPages(tasks, preset.paging_height, false, preset.row_height, preset.heading_height);
  benchmark::DoNotOptimize(pages);
}

void RenderLarge(widgetkit::UserDefaults& d, const widgetkit::TextMetrics& m) {
  auto e = Provider(&d).Snapshot(g_config, Family::kLarge);
  widgets::ViewEnvironment env{&m, OW_WIDGETS_RESOURCE_DIR};
  auto v = widgets::TaskWidgetView(e, Family::kLarge, 0, env);
  QImage img = widgetkit::qt::RenderImage(v.display, {false, 2, true});
  benchmark::DoNotOptimize(img);
}

double MedianMs(const std::function<void()>& f) {
  f();  // warm-up
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    runs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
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
  // Resident growth over the process before any snapshot was read: reading
  // alone first (the baseline), then the whole rendering path.
  const long start = StatusKiB("VmRSS:");
  ResetPeak();
  const double read = MedianMs(ReadOnly);
  const long read_peak = StatusKiB("VmHWM:");
  const double entry = MedianMs([&] { EntryFilterPage(d); });
  const double render = MedianMs([&] { RenderLarge(d, m); });
  const long render_peak = StatusKiB("VmHWM:");
  std::printf("snapshot.json: %ju bytes, 10000 tasks\n",
              static_cast<uintmax_t>(std::filesystem::file_size(g_dir / "snapshot.json")));
  std::printf("| measure | median ms | ratio to read | budget |\n|---|---|---|---|\n");
  std::printf("| read + decode snapshot.json (baseline) | %.2f | 1.00 | |\n", read);
  std::printf("| entry + filter + pages | %.2f | %.2f | 20 ms |\n", entry, entry / read);
  std::printf("| entry + view + paint, large | %.2f | %.2f | 16 ms |\n", render, render / read);
  std::printf("| resident growth: read alone | %.1f MiB | 1.00 | |\n",
              static_cast<double>(read_peak - start) / 1024.0);
  std::printf("| resident growth: entry, view and paint | %.1f MiB | %.2f | 30 MB |\n",
              static_cast<double>(render_peak - start) / 1024.0,
              static_cast<double>(render_peak - start) / static_cast<double>(read_peak - start));
}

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
  std::string snap = MakeSnapshot(10000);
  if (snap.size() > widgets::kMaxSnapshotBytes) {
    std::fprintf(stderr, "snapshot too large: %zu\n", snap.size());
    return 1;
  }
  std::ofstream(g_dir / "snapshot.json", std::ios::binary) << snap;
  std::ofstream(g_dir / "last-confirmed") << "1715342400000";
  snap.clear();
  snap.shrink_to_fit();
  g_config.sort_order = widgets::WidgetSortOrder::kTitle;  // the costlier order (collation)
  Table();
  g_config.sort_order = widgets::WidgetSortOrder::kDueDate;
  std::printf("(due-date order) entry + filter + pages: %.2f ms\n", [] {
    widgetkit::MemoryUserDefaults d;
    return MedianMs([&] { EntryFilterPage(d); });
  }());
  g_config.sort_order = widgets::WidgetSortOrder::kTitle;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(g_dir);
  return 0;
}
