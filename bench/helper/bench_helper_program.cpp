// The helper as a whole program against the sync server, on a workspace of
// 10,000 tasks (100,000 operations):
//   - the helper's own work per tick, seen from outside with inotify: from the
//     helper opening the command file until snapshot.json is renamed into
//     place, over --work-ticks ticks (default 200) arriving uniformly over the
//     intake period; beside it the tick's disk floor measured in the same
//     run (the same appends, fsyncs and renames of the same byte counts), and
//     the helper's CPU per tick with every follow-up (sync round, change
//     event) included;
//   - tick latency: a command file appears at a random moment, until
//     snapshot.json is replaced; baseline of the same run: a file the intake
//     rejects at once, which measures the 500 ms intake period alone;
//   - resident memory of the connected helper, next to the sizes of
//     snapshot.json and of the sync database;
//   - start-up until the first answer, with the full database; baseline of
//     the same run: the same with an empty data directory.
// Run it through bench/helper/run-program-bench.sh (it needs a keyring).
// OW_BENCH_HELPER_WRAPPER runs the helper under a profiler (see Helper::Start);
// OW_BENCH_SLOW_TICKS prints every tick whose work took over 100 ms.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appclient/client.h"
#include "helper/child_process.h"
#include "helper/recurrence.h"
#include "helper/snapshot.h"
#include "json/bind.h"
#include "json/ids.h"
#include "json/value.h"
#include "platform/files.h"
#include "platform/random.h"
#include "synccore/http.h"
#include "synccore/model.h"
#include "tasks/schema.h"

namespace fs = std::filesystem;
using ow::helper::ChildProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Children to stop when the benchmark dies half-way (exit runs no destructors
// of locals).
std::vector<pid_t> g_children;

[[noreturn]] void Die(const std::string& m) {
  std::cerr << "bench: " << m << "\n";
  for (pid_t pid : g_children) ::kill(pid, SIGTERM);
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p99, max;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99), v.back()};
}

class Admin {
 public:
  Admin(std::string origin, std::string token) : origin_(std::move(origin)), token_(token) {}
  ow::json::Value Call(const std::string& name, const std::string& body) {
    ow::synccore::HttpRequest req;
    req.method = "POST";
    req.url = origin_ + "/admin/v1/" + name;
    req.headers = {{"Authorization", "Bearer " + token_}};
    req.body = body;
    auto r = http_.Do(ow::Context::Background(), req);
    if (!r.ok()) Die("admin " + name + ": " + r.error().message());
    if (r->status != 200) Die("admin " + name + ": " + std::to_string(r->status) + " " + r->body);
    return *ow::json::Value::Parse(r->body);
  }

 private:
  std::string origin_, token_;
  ow::synccore::CurlClient http_{[] {
    ow::synccore::HttpOptions o;
    o.timeout = milliseconds(600000);
    return o;
  }()};
};

std::string TaskID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "task-bench-%010d", i);
  return id;
}

uint64_t FileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// VmRSS and VmHWM of a process, in KiB.
std::pair<long, long> Memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

ino_t Inode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Bench {
 public:
  fs::path root;
  std::string origin, workspace;
  std::unique_ptr<Admin> admin;
  std::unique_ptr<ChildProcess> server;
  bool keep = false;  // leave the directory for a later look (its keyring items name its paths)

  ~Bench() {
    if (server) {
      server->Kill(SIGTERM);
      server->Wait(seconds(30));
    }
    std::error_code ec;
    if (!root.empty() && !keep) fs::remove_all(root, ec);
  }

  void StartServer() {
    char tmpl[] = "/tmp/ostrelo-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    root = tmpl;
    std::string token = ow::platform::RandomHex(ow::platform::SystemRandom(), 24);
    fs::create_directories(root / "server");
    (void)ow::platform::WriteAtomic(ow::platform::PosixFiles(), root / "server" / "token", token);
    auto s =
        ChildProcess::Start({OW_SERVER_BINARY, "--db", (root / "server" / "db.sqlite").string(),
                             "--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0",
                             "--admin-token-file", (root / "server" / "token").string()},
                            {}, (root / "server.log").string());
    if (!s.ok()) Die(s.error().message());
    server = std::move(s).value();
    g_children.push_back(server->pid());
    std::string port, admin_port;
    for (int i = 0; i < 2; ++i) {
      auto line = server->ReadLine(seconds(30));
      if (!line) Die("server did not start");
      if (line->rfind("listen ", 0) == 0) port = line->substr(7);
      if (line->rfind("admin ", 0) == 0) admin_port = line->substr(6);
    }
    origin = "http://127.0.0.1:" + port;
    admin = std::make_unique<Admin>("http://127.0.0.1:" + admin_port, token);
  }

  void Seed(int tasks) {
    workspace = admin->Call("workspaces", R"({"users":["alice"]})").Find("workspace")->as_string();
    const int batch = 20;  // 200 operations, the most one change may carry
    for (int start = 0; start < tasks; start += batch) {
      std::vector<ow::synccore::Operation> ops;
      for (int i = start; i < std::min(tasks, start + batch); ++i) {
        auto op = [&](const std::string& f, const std::string& v) {
          ops.push_back({ow::json::NewUUID(), TaskID(i), "task", f, v,
                         std::vector<ow::SharedText>{}, std::nullopt});
        };
        op("title", "Task number " + std::to_string(i));
        op("details", "Details of task " + std::to_string(i));
        op("completed", "false");
        op("priority", std::to_string(i % 5));
        op("dueDate", "2026-12-" + std::to_string(10 + i % 19));
        op("dueTime", "9:30");
        op("tags", "[]");
        op("checklist", R"([{"id":"a","title":"first","completed":false}])");
        op("recurrence",
           i % 2 == 0 ? R"({"frequency":"weekly","interval":1,"anchor":"2026-12-16"})" : "null");
        op("createdAt", "1797000000000");
      }
      admin->Call("operations", R"({"workspace":")" + workspace +
                                    R"(","user":"alice","operations":)" + ow::json::Encode(ops) +
                                    "}");
    }
  }

  std::string Code() {
    return admin->Call("codes", R"({"workspace":")" + workspace + R"(","user":"alice"})")
        .Find("code")
        ->as_string();
  }
};

// CPU time (user + system) a process used so far, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which sits in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return 1000.0 * double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Watches the widget directory and its commands directory from outside the
// helper: when it opens a command file, and when it renames snapshot.json in.
class TickWatch {
 public:
  TickWatch(const fs::path& widgets) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) Die("inotify_init1");
    fs::create_directories(widgets / "commands");
    commands_ = ::inotify_add_watch(fd_, (widgets / "commands").c_str(), IN_OPEN);
    widgets_ = ::inotify_add_watch(fd_, widgets.c_str(), IN_MOVED_TO);
    if (commands_ < 0 || widgets_ < 0) Die("inotify_add_watch");
  }
  ~TickWatch() { ::close(fd_); }

  // Waits for the helper to open commands/<name> and then for snapshot.json
  // to be renamed in; returns the time between the two, or -1 (no open seen)
  // or -2 (opened, no rename) when `timeout` passed first. Our own drop writes a
  // temporary name and renames it, so the first open of <name> is the
  // helper's.
  double Work(const std::string& name, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::optional<Clock::time_point> opened;
    alignas(inotify_event) char buf[8192];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      int left = int(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      const auto now = Clock::now();
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        std::string_view file = ev->len ? std::string_view(ev->name) : std::string_view();
        if (ev->wd == commands_ && (ev->mask & IN_OPEN) && file == name && !opened) opened = now;
        if (ev->wd == widgets_ && (ev->mask & IN_MOVED_TO) && file == "snapshot.json" && opened) {
          return Ms(now - *opened);
        }
        off += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
    return opened ? -2 : -1;
  }
  // Drops events that came in between ticks.
  void Drain() {
    char buf[8192];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int fd_ = -1, commands_ = -1, widgets_ = -1;
};

// The least a tick costs on this disk: a log append of `log_bytes` with its
// fdatasync, applied.json and snapshot.json written, synced and renamed in
// (`applied_bytes`, `snapshot_bytes`), all in `dir`. Milliseconds.
double DiskFloorMs(const fs::path& dir, size_t log_bytes, size_t applied_bytes,
                   size_t snapshot_bytes) {
  const fs::path log = dir / "floor.log";
  int lfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (lfd < 0) Die("floor log");
  const std::string log_chunk(log_bytes, 'l'), applied(applied_bytes, 'a'),
      snapshot(snapshot_bytes, 's');
  auto replace = [&](const std::string& name, const std::string& bytes) {
    const fs::path tmp = dir / (".tmp-" + name), to = dir / name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
        ::fsync(fd) != 0) {
      Die("floor write");
    }
    ::close(fd);
    if (::rename(tmp.c_str(), to.c_str()) != 0) Die("floor rename");
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    (void)::fsync(d);
    ::close(d);
  };
  std::vector<double> runs;
  for (int i = 0; i < 21; ++i) {
    auto t = Clock::now();
    if (::write(lfd, log_chunk.data(), log_chunk.size()) != ssize_t(log_chunk.size()) ||
        ::fdatasync(lfd) != 0) {
      Die("floor append");
    }
    replace("applied.json", applied);
    replace("snapshot.json", snapshot);
    if (i > 0) runs.push_back(Ms(Clock::now() - t));
  }
  ::close(lfd);
  std::error_code ec;
  fs::remove(log, ec);
  return Summarise(runs).median;
}

struct Helper {
  fs::path data, widgets;
  std::unique_ptr<ChildProcess> child;

  void Start() {
    // OW_BENCH_HELPER_WRAPPER (words split on spaces, e.g. "heaptrack -o /tmp/h")
    // runs the helper under a profiler inside this run's keyring session.
    std::vector<std::string> argv;
    if (const char* wrapper = std::getenv("OW_BENCH_HELPER_WRAPPER")) {
      std::istringstream words(wrapper);
      for (std::string w; words >> w;) argv.push_back(w);
    }
    for (std::string a : {std::string(OW_HELPER_BINARY), std::string("--data-dir"), data.string(),
                          std::string("--widget-dir"), widgets.string()}) {
      argv.push_back(std::move(a));
    }
    auto c = ChildProcess::Start(argv);
    if (!c.ok()) Die(c.error().message());
    child = std::move(c).value();
    g_children.push_back(child->pid());
  }
  std::string WaitFor(const std::string& needle, seconds timeout = seconds(300)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto line =
          child->ReadLine(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
      if (!line) break;
      if (line->find(needle) != std::string::npos) return *line;
    }
    Die("helper line with " + needle + " did not come");
  }
  // Reads the events the helper wrote since the last read: a helper whose
  // output nobody reads blocks on its pipe once the pipe is full (after
  // about ninety ticks of events) and stops taking commands.
  void DrainOutput() {
    while (child->ReadLine(milliseconds(1))) {
    }
  }
  void Stop() {
    child->CloseInput();
    child->Wait(seconds(60));
    child.reset();
  }
  // Drops a command file as a widget does; returns when it was renamed in.
  void Drop(const std::string& name, const std::string& text) {
    fs::create_directories(widgets / "commands");
    (void)ow::platform::WriteAtomic(ow::platform::PosixFiles(), widgets / "commands" / name, text);
  }
};

std::string Command(const std::string& id, const std::string& task) {
  return R"({"version":1,"id":")" + id + R"(","action":"complete","taskId":")" + task +
         R"(","completed":true,"title":""})";
}

}  // namespace

// --keep LINK leaves the run's directory in place and links LINK to it; the
// helper's data directory is LINK/a/data, its widget directory LINK/a/widgets.
// --open-only DIR: opens the transport of such a data directory, reads one
// status and one lent view, prints the resident memory and exits; the form
// to run under a heap profiler (the keyring of the run that kept DIR must be
// the session's: its items are named after the database's absolute path).
int OpenOnly(const fs::path& data) {
  // Resident memory, and what the allocator holds in use, at each step; after
  // malloc_trim the resident figure shows what freed memory had kept.
  auto step = [rss_before = Memory(::getpid()).first](const char* name) {
    const long heap = static_cast<long>(::mallinfo2().uordblks / 1024);
    const long rss = Memory(::getpid()).first;
    ::malloc_trim(0);
    const long trimmed = Memory(::getpid()).first;
    std::printf(
        "open-only: %-28s VmRSS +%.1f MB (+%.1f MB after malloc_trim), heap in use %.1f MB\n", name,
        (rss - rss_before) / 1024.0, (trimmed - rss_before) / 1024.0, heap / 1024.0);
  };
  step("before");
  auto client = ow::appclient::Client::New(data / "sync-v1", ow::tasks::MakeConfig());
  if (!client.ok()) Die("open: " + client.error().message());
  step("transport opened");
  auto st = (*client)->Status();
  if (!st.ok()) Die("status: " + st.error().message());
  step("first status");
  size_t n = 0;
  (void)(*client)->WithView([&](const auto&, const auto& records) { n = records.size(); });
  step("lent view");
  auto check = (*client)->Check(ow::Context::Background());
  std::printf("open-only: %zu records; check %s\n", n,
              check.ok() ? "ok" : check.error().message().c_str());
  step("health check (server gone)");
  {
    // The yardstick: what a health check used to hold, one copy of the records.
    auto copy = (*client)->View();
    if (!copy.ok()) Die("view: " + copy.error().message());
    step("one View copy held");
  }
  (void)(*client)->Close();
  return 0;
}

int main(int argc, char** argv) {
  int tasks = 10000, ticks = 20, work_ticks = 200;
  fs::path keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--tasks") tasks = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--ticks") ticks = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--work-ticks") work_ticks = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--keep") keep = argv[i + 1];
    if (std::string(argv[i]) == "--open-only") return OpenOnly(argv[i + 1]);
  }
  Bench b;
  b.StartServer();
  auto t0 = Clock::now();
  b.Seed(tasks);
  std::printf("workspace: %d tasks, %d operations, seeded in %.0f ms\n", tasks, tasks * 10,
              Ms(Clock::now() - t0));

  Helper h{b.root / "a" / "data", b.root / "a" / "widgets", nullptr};
  h.Start();
  h.WaitFor("\"event\":\"status\"");
  std::string code = b.Code();
  (void)h.child->Write(R"({"id":"c","method":"connect","origin":")" + b.origin + R"(","code":")" +
                       code + "\"}\n");
  t0 = Clock::now();
  h.WaitFor("\"id\":\"c\"");
  h.WaitFor("\"event\":\"status\"");
  std::printf("first sync of the helper: %.0f ms\n", Ms(Clock::now() - t0));

  // Memory and sizes.
  std::this_thread::sleep_for(seconds(1));
  auto [rss, hwm] = Memory(h.child->pid());
  uint64_t snap = FileSize(h.widgets / "snapshot.json");
  uint64_t db = FileSize(h.data / "sync-v1" / "sync.sqlite") +
                FileSize(h.data / "sync-v1" / "sync.sqlite-wal");
  std::printf("\nmemory: VmRSS %.1f MB, peak VmHWM %.1f MB (budget 60 MB: %.2fx)\n", rss / 1024.0,
              hwm / 1024.0, hwm / 1024.0 / 60.0);
  std::printf(
      "        snapshot.json %.2f MB, sync database %.2f MB; peak = %.1fx snapshot, %.1fx "
      "database\n",
      snap / 1048576.0, db / 1048576.0, hwm * 1024.0 / snap, hwm * 1024.0 / db);

  int next_task = 0;  // even: recurring, odd: plain

  // The helper's own work per tick, and its CPU with every follow-up.
  if (work_ticks > 0) {
    TickWatch watch(h.widgets);
    std::mt19937 arrivals(7);
    std::uniform_int_distribution<int> phase_us(0, 500000);  // the intake period
    const fs::path wal = h.data / "sync-v1" / "sync.sqlite-wal";
    std::vector<double> work;
    double cpu_start = 0;  // /proc counts CPU in clock ticks: only a sum over many ticks is exact
    uint64_t wal_growth = 0, wal_samples = 0;
    for (int i = 0; i < work_ticks + 2; ++i) {
      // Let the previous tick's follow-ups (sync round, change event) end.
      std::this_thread::sleep_for(milliseconds(1200));
      std::this_thread::sleep_for(std::chrono::microseconds(phase_us(arrivals)));
      watch.Drain();
      h.DrainOutput();
      if (i == 2) cpu_start = CpuMs(h.child->pid());
      const uint64_t wal_before = FileSize(wal);
      std::string id = ow::json::NewUUID();
      h.Drop(id + ".json", Command(id, TaskID(next_task++)));
      const double w = watch.Work(id + ".json", seconds(10));
      if (w < 0) {
        Die("tick " + std::to_string(i) +
            (w == -1 ? ": the helper never opened the command file"
                     : ": snapshot.json was never renamed in"));
      }
      std::this_thread::sleep_for(milliseconds(1200));
      const uint64_t wal_after = FileSize(wal);
      if (wal_after > wal_before) {
        wal_growth += wal_after - wal_before;
        ++wal_samples;
      }
      if (i >= 2) work.push_back(w);  // after two warm-up ticks
      if (std::getenv("OW_BENCH_SLOW_TICKS") != nullptr && w > 100) {
        std::printf("slow tick %d: %.1f ms\n", i, w);
      }
    }
    const double cpu_per_tick = (CpuMs(h.child->pid()) - cpu_start) / work_ticks;
    const size_t log_bytes = wal_samples ? size_t(wal_growth / wal_samples) : 4096;
    const double floor = DiskFloorMs(b.root, log_bytes, size_t(FileSize(h.data / "applied.json")),
                                     size_t(FileSize(h.widgets / "snapshot.json")));
    Stats ws = Summarise(work);
    std::printf(
        "\nhelper work per tick (command file opened -> snapshot.json renamed), %d ticks "
        "uniform over the intake period: median %.1f  p99 %.1f  max %.1f ms\n",
        work_ticks, ws.median, ws.p99, ws.max);
    std::printf(
        "  disk floor of a tick, same run (append %zu B + fdatasync, applied.json and "
        "snapshot.json %.2f MB written, synced, renamed): %.1f ms; work / floor %.2fx (2x "
        "asked)\n",
        log_bytes, FileSize(h.widgets / "snapshot.json") / 1048576.0, floor, ws.median / floor);
    std::printf(
        "  helper CPU per tick, follow-ups included (mean over the ticks): %.1f ms; / work on "
        "the latency path %.2fx (3x asked)\n",
        cpu_per_tick, cpu_per_tick / ws.median);
  }

  // Tick latency against the intake period alone.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> wait_ms(0, 700);
  auto measure = [&](bool real, int n, std::vector<double>* latency, std::vector<double>* gone) {
    for (int i = 0; i < n; ++i) {
      h.DrainOutput();
      std::this_thread::sleep_for(milliseconds(300 + wait_ms(rng)));
      const fs::path snapshot = h.widgets / "snapshot.json";
      ino_t before = Inode(snapshot);
      std::string id = ow::json::NewUUID();
      std::string name = id + ".json";
      auto start = Clock::now();
      h.Drop(name, real ? Command(id, TaskID(next_task++)) : "{not a command");
      bool file_gone = false;
      while (Clock::now() - start < seconds(10)) {
        bool present = fs::exists(h.widgets / "commands" / name);
        if (!present && !file_gone) {
          file_gone = true;
          gone->push_back(Ms(Clock::now() - start));
          if (!real) break;
        }
        if (real && Inode(snapshot) != before) {
          latency->push_back(Ms(Clock::now() - start));
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
  };
  std::vector<double> base_gone, unused, tick_latency, tick_gone;
  measure(false, 2, &unused, &base_gone);  // warm-up
  measure(true, 2, &unused, &tick_gone);
  base_gone.clear();
  tick_gone.clear();
  unused.clear();
  measure(false, ticks, &unused, &base_gone);
  measure(true, ticks, &tick_latency, &tick_gone);
  if (tick_latency.size() != static_cast<size_t>(ticks)) Die("some ticks never reached the file");
  Stats base = Summarise(base_gone), lat = Summarise(tick_latency), gone = Summarise(tick_gone);
  std::printf("\ntick latency, %d ticks at random moments:\n", ticks);
  std::printf(
      "  baseline (file rejected at once = intake period alone): median %6.1f  p99 %6.1f  "
      "max %6.1f ms\n",
      base.median, base.p99, base.max);
  std::printf(
      "  tick until command file deleted (applied, committed):    median %6.1f  p99 %6.1f  "
      "max %6.1f ms\n",
      gone.median, gone.p99, gone.max);
  std::printf(
      "  tick until snapshot.json replaced:                       median %6.1f  p99 %6.1f  "
      "max %6.1f ms\n",
      lat.median, lat.p99, lat.max);
  std::printf(
      "  ratio to baseline: median %.2fx; work per tick (median difference) %.1f ms "
      "(budget: median 300, p99 560 ms)\n",
      lat.median / base.median, lat.median - base.median);
  {
    auto [rss_after, hwm_after] = Memory(h.child->pid());
    std::printf("memory after the ticks: VmRSS %.1f MB, peak VmHWM %.1f MB\n", rss_after / 1024.0,
                hwm_after / 1024.0);
  }
  h.Stop();

  // The work of one tick, step by step, in this process over the helper's
  // own sync state (the helper is stopped meanwhile).
  {
    long rss_before = Memory(::getpid()).first;
    auto t = Clock::now();
    auto client = ow::appclient::Client::New(h.data / "sync-v1", ow::tasks::MakeConfig());
    if (!client.ok()) Die("open: " + client.error().message());
    double open_ms = Ms(Clock::now() - t);
    std::vector<double> view, status, build, apply, project, write;
    ow::helper::ProjectionScratch cache;
    long rss_open = Memory(::getpid()).first;
    ow::helper::Projection current;
    auto lent = (*client)->WithView([&](const auto&, const auto& records) {
      current = ow::helper::Project(records, ow::helper::DefaultSnapshot(), &cache);
    });
    if (!lent.ok()) Die("view: " + lent.error().message());
    ow::synccore::Source source{"0123456789abcdef0123456789abcdef", "Widgets", "linux"};
    for (int i = 0; i < 7; ++i) {
      // What the helper no longer does: a full copy of the records.
      t = Clock::now();
      auto copied = (*client)->View();
      view.push_back(Ms(Clock::now() - t));
      if (!copied.ok()) Die("view: " + copied.error().message());
      copied = ow::synccore::ClientState{};
      // Intake: the operations from the lent records.
      ow::Result<std::vector<ow::synccore::Operation>> ops = std::vector<ow::synccore::Operation>{};
      t = Clock::now();
      (void)(*client)->WithView([&](const auto&, const auto& records) {
        ops = ow::helper::Completion(records, TaskID(next_task++), source, ow::helper::NewID);
      });
      build.push_back(Ms(Clock::now() - t));
      if (!ops.ok()) Die("completion: " + ops.error().message());
      t = Clock::now();
      auto applied = (*client)->Apply(ow::Context::Background(), *ops);
      apply.push_back(Ms(Clock::now() - t));
      if (!applied.ok()) Die("apply: " + applied.error().message());
      // Refresh: projection from the lent records, then the file.
      ow::helper::Projection p;
      t = Clock::now();
      (void)(*client)->WithView([&](const auto&, const auto& records) {
        p = ow::helper::Project(records, current.snapshot, &cache);
      });
      project.push_back(Ms(Clock::now() - t));
      t = Clock::now();
      (void)ow::platform::WriteAtomicWith(
          ow::platform::PosixFiles(), b.root / "probe.json", [&](ow::platform::WritableFile& f) {
            return ow::helper::WriteFileJSON(
                p.snapshot, [&](std::string_view piece) { return f.Append(piece); });
          });
      write.push_back(Ms(Clock::now() - t));
      // The status of the "changed" event.
      t = Clock::now();
      auto st = (*client)->Status();
      status.push_back(Ms(Clock::now() - t));
      if (!st.ok()) Die("status: " + st.error().message());
      current = std::move(p);
    }
    (void)(*client)->Close();
    const double work = Summarise(build).median + Summarise(apply).median +
                        Summarise(project).median + Summarise(write).median +
                        Summarise(status).median;
    std::printf(
        "\nwork of one tick in-process (median of 7): intake (lent records, operations) %.2f ms, "
        "Apply with its durable commit %.1f ms, projection+encode from the lent records %.1f ms, "
        "atomic write %.1f ms, status %.2f ms; sum %.1f ms (budget about 50 ms)\n",
        Summarise(build).median, Summarise(apply).median, Summarise(project).median,
        Summarise(write).median, Summarise(status).median, work);
    std::printf("  reference of the same run: one View with a copy of the records %.1f ms\n",
                Summarise(view).median);
    std::printf(
        "  transport open %.0f ms; resident memory of this process grew %.1f MB by opening "
        "the transport\n",
        open_ms, (rss_open - rss_before) / 1024.0);
  }

  // Start-up with the full database against an empty data directory.
  auto startup = [&](Helper& helper) {
    auto s = Clock::now();
    helper.Start();
    (void)helper.child->Write("{\"id\":\"s\",\"method\":\"status\"}\n");
    helper.WaitFor("\"id\":\"s\"");
    double ms = Ms(Clock::now() - s);
    helper.Stop();
    return ms;
  };
  {
    // Restart with the full database: the transport opens while the last
    // snapshot is read, then the first refresh and the sync with the server.
    h.Start();
    (void)h.child->Write("{\"id\":\"r\",\"method\":\"status\"}\n");
    h.WaitFor("\"id\":\"r\"");
    std::this_thread::sleep_for(milliseconds(2000 + tasks / 20));
    auto [rss_restart, hwm_restart] = Memory(h.child->pid());
    std::printf("\nmemory on restart: VmRSS %.1f MB, peak VmHWM %.1f MB\n", rss_restart / 1024.0,
                hwm_restart / 1024.0);
    h.Stop();
  }
  std::vector<double> full, empty;
  Helper fresh{b.root / "fresh" / "data", b.root / "fresh" / "widgets", nullptr};
  {
    // The floor of the figures above: a helper with an empty data directory.
    fresh.Start();
    (void)fresh.child->Write("{\"id\":\"e\",\"method\":\"status\"}\n");
    fresh.WaitFor("\"id\":\"e\"");
    auto [rss_empty, hwm_empty] = Memory(fresh.child->pid());
    std::printf("memory of a helper with an empty data directory: VmRSS %.1f MB, VmHWM %.1f MB\n",
                rss_empty / 1024.0, hwm_empty / 1024.0);
    fresh.Stop();
  }
  startup(h);
  startup(fresh);  // warm-up
  for (int i = 0; i < 5; ++i) {
    full.push_back(startup(h));
    empty.push_back(startup(fresh));
  }
  Stats f = Summarise(full), e = Summarise(empty);
  std::printf(
      "\nstart-up to the first answer (5 runs): %d-operation database median %.1f ms (max "
      "%.1f), empty data directory %.1f ms; ratio %.2fx (budget 500 ms)\n",
      tasks * 10, f.median, f.max, e.median, f.median / e.median);
  if (!keep.empty()) {
    // The helper's data directory stays where it is: the keyring item of its
    // database is named after the database's absolute path.
    b.keep = true;
    std::error_code ec;
    fs::create_symlink(b.root, keep, ec);
    if (ec) Die("keep: " + ec.message());
    std::printf("kept: %s -> %s\n", keep.c_str(), b.root.c_str());
  }
  return 0;
}
