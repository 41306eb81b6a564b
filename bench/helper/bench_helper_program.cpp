// The helper as a whole program against the sync server, on a workspace of
// --tasks tasks (ten operations each; 10,000 unless given):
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
//   - resident memory of the connected helper after its first sync, while
//     ticking and at restarts, next to the sizes of snapshot.json and of the
//     sync database;
//   - start-up until the first answer, with the full database; baseline of
//     the same run: the same with an empty data directory.
// Run it through bench/helper/run-program-bench.sh (it needs a keyring).
// OW_BENCH_HELPER_WRAPPER runs the helper under a profiler (see Helper::Start);
// OW_BENCH_SLOW_TICKS prints every tick whose work took over 100 ms.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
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
#include <variant>
#include <vector>

#include "appclient/client.h"
#include "helper/child_process.h"
#include "helper/recurrence.h"
#include "helper/snapshot.h"
#include "json/bind.h"
#include "json/ids.h"
#include "json/value.h"
#include "objecttree/tree_storage.h"
#include "platform/files.h"
#include "platform/random.h"
#include "program_bench_support.h"
#include "synccore/http.h"
#include "synccore/model.h"
#include "tasks/schema.h"

namespace fs = std::filesystem;
using ow::bench::Command;
using ow::bench::Memory;
using ow::bench::Stats;
using ow::bench::Summarise;
using ow::bench::TaskID;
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

uint64_t FileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Bytes a process handed to write calls so far (wchar of /proc/<pid>/io).
uint64_t WrittenBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("wchar:", 0) == 0) return std::stoull(line.substr(6));
  }
  Die("no /proc/<pid>/io");
}

// The least a start-up reads: every row of the changes table, scanned in
// the order Load reads them, and once more decoded as stored changes.
struct StorageFloor {
  size_t rows = 0, bytes = 0;
  double scan_ms = 0, decode_ms = 0;
};
StorageFloor ReadStorage(const fs::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Die("open the database");
  }
  StorageFloor f;
  for (bool decode : {false, true}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM changes ORDER BY seq", -1, &st, nullptr) !=
        SQLITE_OK) {
      Die("prepare");
    }
    size_t rows = 0, bytes = 0;
    const auto t = Clock::now();
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
      const size_t n = size_t(sqlite3_column_bytes(st, 0));
      if (decode && !ow::json::Decode<ow::objecttree::StoredChange>(std::string_view(p, n)).ok()) {
        Die("a stored change does not decode");
      }
      ++rows;
      bytes += n;
    }
    (decode ? f.decode_ms : f.scan_ms) = Ms(Clock::now() - t);
    f.rows = rows;
    f.bytes = bytes;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return f;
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
      const auto ops = ow::bench::SeedOperations(start, std::min(tasks, start + batch));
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

  struct Tick {
    Clock::time_point opened, renamed;
  };
  // Waits for the helper to open commands/<name> and then for snapshot.json
  // to be renamed in; -1 (no open seen) or -2 (opened, no rename) when
  // `timeout` passed first. Our own drop writes a temporary name and renames
  // it, so the first open of <name> is the helper's.
  std::variant<Tick, int> Work(const std::string& name, Clock::duration timeout) {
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
          return Tick{*opened, now};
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

// The least a tick costs on this disk, with the same writes as the helper's:
// `log_bytes` written into a log file that already has that room, as a WAL
// in use does (no size change, so fdatasync commits no metadata), then
// applied.json and
// snapshot.json (`applied_bytes`, `snapshot_bytes`) each written to a
// temporary file, fsynced and renamed over the old one, all in `dir`.
class DiskFloor {
 public:
  explicit DiskFloor(const fs::path& dir) : dir_(dir) {
    log_ = ::open((dir / "floor.log").c_str(), O_WRONLY | O_CREAT, 0600);
    if (log_ < 0 || ::posix_fallocate(log_, 0, kLogRoom) != 0 || ::fsync(log_) != 0) {
      Die("floor log");
    }
  }
  ~DiskFloor() {
    ::close(log_);
    std::error_code ec;
    for (const char* f : {"floor.log", "floor-applied.json", "floor-snapshot.json"}) {
      fs::remove(dir_ / f, ec);
    }
  }
  // One tick's writes; milliseconds.
  double Once(size_t log_bytes, size_t applied_bytes, size_t snapshot_bytes) {
    Fill(log_chunk_, log_bytes, 'l');
    Fill(applied_, applied_bytes, 'a');
    Fill(snapshot_, snapshot_bytes, 's');
    if (log_at_ + log_bytes > kLogRoom) log_at_ = 0;
    const auto t = Clock::now();
    if (::pwrite(log_, log_chunk_.data(), log_chunk_.size(), off_t(log_at_)) !=
            ssize_t(log_chunk_.size()) ||
        ::fdatasync(log_) != 0) {
      Die("floor append");
    }
    log_at_ += log_bytes;
    Replace("floor-applied.json", applied_);
    Replace("floor-snapshot.json", snapshot_);
    return Ms(Clock::now() - t);
  }

 private:
  static void Fill(std::string& s, size_t n, char c) {
    if (s.size() != n) s.assign(n, c);
  }
  void Replace(const std::string& name, const std::string& bytes) {
    const fs::path tmp = dir_ / (".tmp-" + name), to = dir_ / name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
        ::fsync(fd) != 0) {
      Die("floor write");
    }
    ::close(fd);
    if (::rename(tmp.c_str(), to.c_str()) != 0) Die("floor rename");
  }

  static constexpr size_t kLogRoom = size_t{16} << 20;
  fs::path dir_;
  int log_ = -1;
  size_t log_at_ = 0;
  std::string log_chunk_, applied_, snapshot_;
};

struct Helper {
  fs::path data, widgets;
  std::unique_ptr<ChildProcess> child;
  ChildProcess* server = nullptr;  // its output is drained beside the helper's

  void Start() {
    fs::create_directories(data.parent_path());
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
    auto c = ChildProcess::Start(argv, {}, (data.parent_path() / "helper.log").string());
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
  // Reads what the helper and the server wrote since the last read, and
  // whatever they write for `d` more: no pipe of theirs may fill while the
  // benchmark waits.
  void Pump(Clock::duration d = Clock::duration::zero()) {
    const auto until = Clock::now() + d;
    while (true) {
      if (server != nullptr) {
        while (server->ReadLine(milliseconds(0))) {
        }
      }
      const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
      if (!child->ReadLine(std::max(left, milliseconds(0))) && Clock::now() >= until) return;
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

  Helper h{b.root / "a" / "data", b.root / "a" / "widgets", nullptr, b.server.get()};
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
  // 60 MB up to 10,000 tasks; 2.5 KB a task and 25 MB beyond.
  const double budget_mb = tasks <= 10000 ? 60.0 : 2.5 * tasks / 1000.0 + 25.0;
  std::printf(
      "\nmemory after the first sync: VmRSS %.1f MB, peak VmHWM %.1f MB (budget %.0f MB: %.2fx)\n",
      rss / 1024.0, hwm / 1024.0, budget_mb, hwm / 1024.0 / budget_mb);
  std::printf(
      "        snapshot.json %.2f MB, sync database %.2f MB; peak = %.1fx snapshot, %.1fx "
      "database\n",
      snap / 1048576.0, db / 1048576.0, hwm * 1024.0 / snap, hwm * 1024.0 / db);

  int next_task = 0;  // even: recurring, odd: plain
  long rss_ticks = 0;

  // The helper's own work per tick, and its CPU with every follow-up.
  if (work_ticks > 0) {
    TickWatch watch(h.widgets);
    std::mt19937 arrivals(7);
    std::uniform_int_distribution<int> phase_us(0, 500000);  // the intake period
    // latency_floor: the tick's own wait for the next intake pass plus the
    // disk floor sampled just before it, the least its latency could be.
    std::vector<double> work, latency, floors, latency_floor;
    DiskFloor floor_writes(b.root);
    // The last tick's log append: what the helper wrote between the drop and
    // the rename, less applied.json and snapshot.json (the WAL file's size
    // says nothing once SQLite writes over frames it already has).
    size_t log_bytes = 0;
    double cpu_start = 0;  // /proc counts CPU in clock ticks: only a sum over many ticks is exact
    uint64_t log_total = 0, log_samples = 0;
    for (int i = 0; i < work_ticks + 2; ++i) {
      // Let the previous tick's follow-ups (sync round, change event) end.
      h.Pump(milliseconds(1200) + std::chrono::microseconds(phase_us(arrivals)));
      // The floor of the same writes, sampled tick by tick beside them (the
      // disk is shared: its latency drifts over a run).
      if (i >= 2 && log_bytes > 0) {
        floors.push_back(floor_writes.Once(log_bytes, size_t(FileSize(h.data / "applied.json")),
                                           size_t(FileSize(h.widgets / "snapshot.json"))));
      }
      watch.Drain();
      if (i == 2) cpu_start = CpuMs(h.child->pid());
      const uint64_t written_before = WrittenBytes(h.child->pid());
      std::string id = ow::json::NewUUID();
      const auto dropped = Clock::now();
      h.Drop(id + ".json", Command(id, TaskID(next_task++)));
      const auto w = watch.Work(id + ".json", seconds(10));
      if (const int* failed = std::get_if<int>(&w)) {
        Die("tick " + std::to_string(i) +
            (*failed == -1 ? ": the helper never opened the command file"
                           : ": snapshot.json was never renamed in"));
      }
      // The commit is in the log once snapshot.json is renamed in; the
      // follow-up sync writes later.
      const uint64_t written = WrittenBytes(h.child->pid()) - written_before;
      const uint64_t files =
          FileSize(h.data / "applied.json") + FileSize(h.widgets / "snapshot.json");
      log_bytes = size_t(std::max<uint64_t>(written > files ? written - files : 0, 4096));
      log_total += log_bytes;
      ++log_samples;
      h.Pump(milliseconds(1200));
      rss_ticks = std::max(rss_ticks, Memory(h.child->pid()).first);
      if (i >= 2) {  // after two warm-up ticks
        const auto& t = std::get<TickWatch::Tick>(w);
        work.push_back(Ms(t.renamed - t.opened));
        latency.push_back(Ms(t.renamed - dropped));
        if (!floors.empty()) latency_floor.push_back(Ms(t.opened - dropped) + floors.back());
      }
      if (i >= 2 && std::getenv("OW_BENCH_SLOW_TICKS") != nullptr) {
        const auto& t = std::get<TickWatch::Tick>(w);
        if (Ms(t.renamed - t.opened) > 100) {
          std::printf("slow tick %d: %.1f ms\n", i, Ms(t.renamed - t.opened));
        }
      }
    }
    const double cpu_per_tick = (CpuMs(h.child->pid()) - cpu_start) / work_ticks;
    const size_t mean_log = log_samples ? size_t(log_total / log_samples) : 4096;
    std::vector<double> burst;  // the same writes back to back, once the helper is idle
    for (int i = 0; i < 21; ++i) {
      const double t = floor_writes.Once(mean_log, size_t(FileSize(h.data / "applied.json")),
                                         size_t(FileSize(h.widgets / "snapshot.json")));
      if (i > 0) burst.push_back(t);
    }
    const Stats fs_ticks = Summarise(floors), fs_burst = Summarise(burst);
    const double floor = fs_ticks.median;
    Stats ws = Summarise(work), ls = Summarise(latency);
    std::printf(
        "\nhelper work per tick (command file opened -> snapshot.json renamed), %d ticks "
        "uniform over the intake period: median %.1f  p99 %.1f  max %.1f ms\n",
        work_ticks, ws.median, ws.p99, ws.max);
    std::printf(
        "  disk floor of a tick, same run (append of the tick's log growth, mean %zu B, + "
        "fdatasync; applied.json and snapshot.json %.2f MB written, fsynced, renamed), one "
        "before each tick: median %.1f  p99 %.1f ms; work / floor %.2fx (2x asked); p99 / p99 "
        "%.2fx\n",
        mean_log, FileSize(h.widgets / "snapshot.json") / 1048576.0, floor, fs_ticks.p99,
        ws.median / floor, ws.p99 / fs_ticks.p99);
    std::printf(
        "  the same writes back to back with the helper idle: median %.1f ms (work / that %.2fx)\n",
        fs_burst.median, ws.median / fs_burst.median);
    std::printf(
        "  helper CPU per tick, follow-ups included (mean over the ticks): %.1f ms; / work on "
        "the latency path %.2fx (3x asked)\n",
        cpu_per_tick, cpu_per_tick / ws.median);
    std::printf(
        "  tick from command file dropped to snapshot.json renamed, same ticks: median %.1f  "
        "p99 %.1f  max %.1f ms (budget median 300, p99 560 ms)\n",
        ls.median, ls.p99, ls.max);
    const Stats lf = Summarise(latency_floor);
    std::printf(
        "  its floor, same ticks (wait for the intake pass + the disk floor before the tick): "
        "median %.1f  p99 %.1f ms; latency / floor: median %.2fx, p99 %.2fx\n",
        lf.median, lf.p99, ls.median / lf.median, ls.p99 / lf.p99);
    std::printf("  resident while ticking: largest VmRSS seen %.1f MB\n", rss_ticks / 1024.0);
  }

  // Tick latency against the intake period alone.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> wait_ms(0, 700);
  auto measure = [&](bool real, int n, std::vector<double>* latency, std::vector<double>* gone) {
    for (int i = 0; i < n; ++i) {
      h.Pump(milliseconds(300 + wait_ms(rng)));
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
    // What a start-up does after opening, phase by phase: the first view
    // folds every stored operation into records; a full projection follows.
    t = Clock::now();
    if (!(*client)->WithView([](const auto&, const auto&) {}).ok()) Die("first view");
    const double fold_ms = Ms(Clock::now() - t);
    ow::helper::Projection current;
    t = Clock::now();
    auto lent = (*client)->WithView([&](const auto&, const auto& records) {
      current = ow::helper::Project(records, ow::helper::DefaultSnapshot(), &cache);
    });
    const double project_ms = Ms(Clock::now() - t);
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
    const StorageFloor sf = ReadStorage(h.data / "sync-v1" / "sync.sqlite");
    std::printf(
        "\nstart-up in-process: transport open (changes read, tree built and verified) %.0f ms, "
        "first view (every operation folded into records) %.0f ms, full projection %.0f ms; "
        "sum %.0f ms\n"
        "  floor of the same run: the changes table scanned alone (%zu rows, %.1f MB) %.0f ms, "
        "and decoded as stored changes %.0f ms; sum / scan %.1fx\n",
        open_ms, fold_ms, project_ms, open_ms + fold_ms + project_ms, sf.rows, sf.bytes / 1048576.0,
        sf.scan_ms, sf.decode_ms, (open_ms + fold_ms + project_ms) / sf.scan_ms);
  }

  // Start-up with the full database against an empty data directory.
  // With `peak`, also the restarted helper's peak resident memory (VmHWM)
  // once its first sync (forced at start) has ended.
  long answer_peak = 0;  // VmHWM at the first answer
  auto startup = [&](Helper& helper, long* peak) {
    auto s = Clock::now();
    helper.Start();
    (void)helper.child->Write("{\"id\":\"s\",\"method\":\"status\"}\n");
    helper.WaitFor("\"id\":\"s\"");
    double ms = Ms(Clock::now() - s);
    if (peak != nullptr) {
      answer_peak = std::max(answer_peak, Memory(helper.child->pid()).second);
      helper.WaitFor("\"event\":\"status\"");
      *peak = std::max(*peak, Memory(helper.child->pid()).second);
    }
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
  long restart_peak = 0;
  Helper fresh{b.root / "fresh" / "data", b.root / "fresh" / "widgets", nullptr, b.server.get()};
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
  startup(h, nullptr);
  startup(fresh, nullptr);  // warm-up
  for (int i = 0; i < 5; ++i) {
    full.push_back(startup(h, &restart_peak));
    empty.push_back(startup(fresh, nullptr));
  }
  Stats f = Summarise(full), e = Summarise(empty);
  std::printf(
      "\nstart-up to the first answer (5 runs): %d-operation database median %.1f ms (max "
      "%.1f), empty data directory %.1f ms; ratio %.2fx (budget 1.5 s with 1,000,000)\n",
      tasks * 10, f.median, f.max, e.median, f.median / e.median);
  std::printf(
      "restart with the full database: peak VmHWM %.1f MB at the first answer, %.1f MB once "
      "its first sync ended (largest of 5)\n",
      answer_peak / 1024.0, restart_peak / 1024.0);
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
