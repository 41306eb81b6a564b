// The helper on the private network against the same helper on HTTP only,
// whole programs on loopback: a local network of ostrelo-sync-node processes,
// two ostrelo-sync-server processes seeded with the same 10,000-task
// workspace (one with network settings, whose helpers upgrade; one without),
// and ostrelo-widget-helper processes over their pipes. Measured in one run:
//
//   upgrade   connect until the first status that shows the workspace
//             confirmed, for a fresh helper on the networked server (it
//             signs in, upgrades, syncs the private tree). Baselines of the
//             same run: S1 durable over HTTP (a fresh replica pulls the 500
//             changes, commits them, digests the view: the sync library in
//             this process against the same server process), and a fresh
//             helper on the HTTP-only server, connect until confirmed.
//             Beside it: where the time went, as the helper's files show it
//             (inotify), and the CPU of each process (all share one core).
//   memory    resident memory (VmRSS steady, VmHWM peak) of the upgraded
//             helper against the HTTP-only helper, after connecting and after
//             the ticks.
//   tick      a command file, from the helper opening it until the change is
//             stored: in a tree node's space.sqlite (native), in the server's
//             database (HTTP). Native and HTTP ticks alternate.
//
// Every figure that compares both sides checks that they end with the same
// content. --slow-sync-ms and --ballast-mb make a deliberately slower or
// larger build (a preloaded library) to check that the figures see it. Run
// it through bench/native/run-native-bench.sh (it needs a
// keyring and pins everything to one core).
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/child_process.h"
#include "json/bind.h"
#include "json/ids.h"
#include "json/value.h"
#include "platform/credentials.h"
#include "platform/files.h"
#include "platform/random.h"
#include "program_bench_support.h"
#include "server/wire.h"
#include "synccore/client.h"
#include "synccore/http.h"
#include "synccore/model.h"
#include "tasks/schema.h"
#include "testing/local_network.h"
#include "testing/temp_dir.h"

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

std::vector<pid_t> g_children;  // stopped when the benchmark dies half-way

[[noreturn]] void Die(const std::string& m) {
  std::cerr << "bench_native: " << m << "\n";
  for (pid_t pid : g_children) ::kill(pid, SIGTERM);
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time (user + system) of every process, in milliseconds, by pid; and
// the command names of this process's children.
struct CpuSample {
  std::map<pid_t, double> ms;
  std::map<pid_t, std::string> child_names;
  double Of(pid_t pid) const {
    auto it = ms.find(pid);
    return it == ms.end() ? 0 : it->second;
  }
};
CpuSample SampleCpu() {
  CpuSample out;
  const double tick_ms = 1000.0 / double(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Fields after the command name (which may hold spaces): state, ppid, ...
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long ppid = 0, utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 4) ppid = std::stoll(field);
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    const pid_t pid = std::stoi(name);
    out.ms[pid] = double(utime + stime) * tick_ms;
    if (ppid == ::getpid()) out.child_names[pid] = text.substr(open + 1, close - open - 1);
  }
  return out;
}

// Where the wall time of a stretch went, every process being pinned to one
// core: the CPU of the named processes, of the tree nodes, and what is left
// (waiting on nothing runnable: timers, time-outs, disk).
struct CpuSplit {
  double helper = 0, server = 0, nodes = 0, other = 0, wall = 0;
  std::string Format() const {
    char b[256];
    std::snprintf(b, sizeof b,
                  "helper %.0f ms, server %.0f ms, tree and coordinator nodes %.0f ms, "
                  "others %.0f ms, idle %.0f ms",
                  helper, server, nodes, other,
                  std::max(0.0, wall - helper - server - nodes - other));
    return b;
  }
};
CpuSplit Split(const CpuSample& a, const CpuSample& b, double wall_ms, pid_t helper, pid_t server) {
  CpuSplit s;
  s.wall = wall_ms;
  for (const auto& [pid, ms] : b.ms) {
    const double d = ms - a.Of(pid);
    if (pid == helper) {
      s.helper += d;
    } else if (pid == server) {
      s.server += d;
    } else if (b.child_names.count(pid) && b.child_names.at(pid).starts_with("ostrelo-sync-no")) {
      s.nodes += d;
    } else if (b.child_names.count(pid) || pid == ::getpid()) {
      s.other += d;
    }
  }
  return s;
}

// One ostrelo-sync-server process with its admin API.
class Server {
 public:
  Server(const fs::path& dir, const fs::path& network_config) : dir_(dir) {
    fs::create_directories(dir);
    token_ = ow::platform::RandomHex(ow::platform::SystemRandom(), 24);
    (void)ow::platform::WriteAtomic(ow::platform::PosixFiles(), dir / "token", token_);
    std::vector<std::string> argv = {OW_SERVER_BINARY,
                                     "--db",
                                     (dir / "db.sqlite").string(),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--admin-listen",
                                     "127.0.0.1:0",
                                     "--admin-token-file",
                                     (dir / "token").string()};
    if (!network_config.empty()) {
      argv.insert(argv.end(), {"--network-config", network_config.string(), "--peer-key",
                               (dir / "peer.key").string()});
    }
    auto s = ChildProcess::Start(argv, {}, (dir / "stderr.log").string());
    if (!s.ok()) Die(s.error().message());
    proc_ = std::move(s).value();
    g_children.push_back(proc_->pid());
    std::string port, admin_port;
    for (int i = 0; i < 2; ++i) {
      auto line = proc_->ReadLine(seconds(30));
      if (!line) Die("server did not start: see " + (dir / "stderr.log").string());
      if (line->rfind("listen ", 0) == 0) port = line->substr(7);
      if (line->rfind("admin ", 0) == 0) admin_port = line->substr(6);
    }
    origin_ = "http://127.0.0.1:" + port;
    admin_origin_ = "http://127.0.0.1:" + admin_port;
  }
  ~Server() {
    proc_->Kill(SIGTERM);
    proc_->Wait(seconds(30));
  }

  const std::string& origin() const { return origin_; }
  pid_t pid() const { return proc_->pid(); }
  const std::string& workspace() const { return workspace_; }
  fs::path db() const { return dir_ / "db.sqlite"; }

  std::string Admin(const std::string& name, const std::string& body) {
    ow::synccore::HttpRequest req;
    req.method = "POST";
    req.url = admin_origin_ + "/admin/v1/" + name;
    req.headers = {{"Authorization", "Bearer " + token_}};
    req.body = body;
    auto r = http_.Do(ow::Context::Background(), req);
    if (!r.ok()) Die("admin " + name + ": " + r.error().message());
    if (r->status != 200) Die("admin " + name + ": " + std::to_string(r->status) + " " + r->body);
    return r->body;
  }

  // A workspace of `tasks` tasks of ten fields, written by the web app in
  // changes of 200 operations (the S1 shape: 500 changes for 10,000 tasks).
  void Seed(int tasks) {
    workspace_ = ow::json::Value::Parse(Admin("workspaces", R"({"users":["alice"]})"))
                     ->Find("workspace")
                     ->as_string();
    const int batch = 20;
    for (int start = 0; start < tasks; start += batch) {
      const auto ops = ow::bench::SeedOperations(start, std::min(tasks, start + batch));
      Admin("operations", R"({"workspace":")" + workspace_ + R"(","user":"alice","operations":)" +
                              ow::json::Encode(ops) + "}");
    }
  }

  std::string Code() {
    return ow::json::Value::Parse(
               Admin("codes", R"({"workspace":")" + workspace_ + R"(","user":"alice"})"))
        ->Find("code")
        ->as_string();
  }

  ow::server::RecordsResponse Records() {
    auto r = ow::json::Decode<ow::server::RecordsResponse>(
        Admin("records", R"({"workspace":")" + workspace_ + R"("})"));
    if (!r.ok()) Die("records: " + r.error().message());
    return std::move(*r);
  }

 private:
  fs::path dir_;
  std::string token_, origin_, admin_origin_, workspace_;
  std::unique_ptr<ChildProcess> proc_;
  ow::synccore::CurlClient http_{[] {
    ow::synccore::HttpOptions o;
    o.timeout = milliseconds(600000);
    o.max_body = size_t{256} << 20;
    return o;
  }()};
};

struct Helper {
  fs::path data, widgets;
  std::vector<std::string> env;
  std::vector<std::string> wrap;  // a profiler command line the helper runs under
  std::string binary = OW_HELPER_BINARY;
  std::unique_ptr<ChildProcess> child;
  int next_id = 0;

  void Start() {
    fs::create_directories(data);
    std::vector<std::string> argv = {binary, "--data-dir", data.string(), "--widget-dir",
                                     widgets.string()};
    argv.insert(argv.begin(), wrap.begin(), wrap.end());
    auto c = ChildProcess::Start(argv, env, (data.parent_path() / "helper.log").string());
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
  // One request; its answer.
  ow::json::Value Request(const std::string& method, const std::string& rest = "") {
    const std::string id = "r" + std::to_string(next_id++);
    if (!child->Write(R"({"id":")" + id + R"(","method":")" + method + "\"" + rest + "}\n").ok()) {
      Die("helper pipe");
    }
    auto v = ow::json::Value::Parse(WaitFor("\"id\":\"" + id + "\""));
    if (!v.ok()) Die("helper answer");
    return std::move(*v);
  }
  bool Confirmed() {
    ow::json::Value st = Request("status");
    const ow::json::Value* s = st.Find("status");
    return s && s->Find("confirmed") && s->Find("confirmed")->as_bool();
  }
  // Reads what the helper wrote meanwhile: a helper whose output nobody reads
  // blocks once its pipe is full.
  // (A zero timeout would not look at the pipe at all: ReadLine gives up
  // once no whole millisecond is left.)
  void DrainOutput() {
    while (child->ReadLine(milliseconds(5))) {
    }
  }
  void Stop() {
    child->CloseInput();
    child->Wait(seconds(60));
    child.reset();
  }
  void Drop(const std::string& name, const std::string& text) {
    fs::create_directories(widgets / "commands");
    (void)ow::platform::WriteAtomic(ow::platform::PosixFiles(), widgets / "commands" / name, text);
  }
  bool Native() const { return fs::exists(data / "sync-v1" / "native-active.json"); }
};

// Counts rows of one table in SQLite files that other processes write (WAL
// lets this reader see each commit as soon as it is made).
class RowCounter {
 public:
  RowCounter(const std::vector<fs::path>& files, const std::string& sql) {
    for (const fs::path& f : files) {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(f.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        Die("open " + f.string());
      }
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        Die("prepare on " + f.string() + ": " + sqlite3_errmsg(db));
      }
      dbs_.push_back({db, st});
    }
  }
  ~RowCounter() {
    for (auto& [db, st] : dbs_) {
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
  }
  std::vector<int64_t> Counts() {
    std::vector<int64_t> out;
    for (auto& [db, st] : dbs_) {
      int64_t n = -1;
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
      out.push_back(n);
    }
    return out;
  }
  size_t size() const { return dbs_.size(); }

 private:
  std::vector<std::pair<sqlite3*, sqlite3_stmt*>> dbs_;
};

struct TickTimes {
  double drop_to_stored;   // command file renamed in -> first store has the change
  double open_to_stored;   // helper opened the command file -> first store has it
  double open_to_all = 0;  // -> every store has it
};

// One tick: drops a command file for `task` and waits until the helper opened
// it and the first of `stores` holds one more row.
TickTimes Tick(Helper& h, RowCounter& stores, const std::string& task) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  fs::create_directories(h.widgets / "commands");
  if (fd < 0 || ::inotify_add_watch(fd, (h.widgets / "commands").c_str(), IN_OPEN) < 0) {
    Die("inotify");
  }
  h.DrainOutput();
  const std::vector<int64_t> before = stores.Counts();
  const std::string id = ow::json::NewUUID(), name = id + ".json";
  const auto dropped = Clock::now();
  h.Drop(name, Command(id, task));
  std::optional<Clock::time_point> opened, first;
  TickTimes t{};
  alignas(inotify_event) char buf[4096];
  const auto deadline = dropped + seconds(15);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 1);  // the stores are polled every millisecond
    const auto now = Clock::now();
    for (ssize_t n = ::read(fd, buf, sizeof buf), off = 0; n > 0 && off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      // Our own write goes to a temporary name: the first open of `name`
      // is the helper's.
      if (ev->len && name == ev->name && !opened) opened = now;
      off += ssize_t(sizeof(inotify_event) + ev->len);
    }
    if (!opened) continue;
    const std::vector<int64_t> counts = stores.Counts();
    size_t have = 0;
    for (size_t i = 0; i < counts.size(); ++i) have += counts[i] > before[i];
    if (have > 0 && !first) {
      first = now;
      t.drop_to_stored = Ms(now - dropped);
      t.open_to_stored = Ms(now - *opened);
    }
    if (have == counts.size()) {
      t.open_to_all = Ms(now - *opened);
      break;
    }
    if (first && now - *first > seconds(3)) break;  // some store never got it
  }
  ::close(fd);
  if (!opened) Die("the helper never opened the command file of " + task);
  if (!first) Die("the change of " + task + " was never stored");
  if (t.open_to_all == 0) t.open_to_all = -1;  // some store never got it
  h.DrainOutput();
  return t;
}

// The upgrade's steps as the helper's files show them, watched from outside
// with inotify on a thread of its own: the HTTP replica's database writes,
// the private directory and its connection.json, the space's database
// writes, native-active.json. Times in ms from Start().
class PhaseWatch {
 public:
  struct Phases {
    double http_last = -1;    // last write of sync.sqlite before the private directory
    double native_dir = -1;   // native/ made
    double connection = -1;   // native/connection.json in place
    double space_first = -1;  // first write of the space's space.sqlite
    double space_last = -1;   // last one before native-active.json
    double activation = -1;   // native-active.json in place
  };

  explicit PhaseWatch(const fs::path& sync_dir) : sync_dir_(sync_dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) Die("inotify_init1");
    fs::create_directories(sync_dir);
    Add(sync_dir);
    start_ = Clock::now();
    thread_ = std::thread([this] { Loop(); });
  }
  ~PhaseWatch() { Stop(); }
  Phases Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      ::close(fd_);
    }
    return phases_;
  }

 private:
  void Add(const fs::path& dir) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    if (wd >= 0) dirs_[wd] = dir;
    // What was made before the watch took hold.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_directory() && !Watched(e.path())) Add(e.path());
    }
  }
  bool Watched(const fs::path& dir) const {
    for (const auto& [wd, d] : dirs_) {
      if (d == dir) return true;
    }
    return false;
  }
  void Loop() {
    alignas(inotify_event) char buf[16384];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      const double now = Ms(Clock::now() - start_);
      for (ssize_t n = ::read(fd_, buf, sizeof buf), off = 0; n > 0 && off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += ssize_t(sizeof(inotify_event) + ev->len);
        if (!ev->len || !dirs_.count(ev->wd)) continue;
        const fs::path path = dirs_[ev->wd] / ev->name;
        const std::string name = ev->name;
        if ((ev->mask & IN_CREATE) && (ev->mask & IN_ISDIR)) {
          Add(path);
          if (path == sync_dir_ / "native" && phases_.native_dir < 0) phases_.native_dir = now;
          continue;
        }
        if (name.starts_with("sync.sqlite") && phases_.native_dir < 0) phases_.http_last = now;
        if (name == "connection.json" && (ev->mask & IN_MOVED_TO)) phases_.connection = now;
        if (name.starts_with("space.sqlite") && phases_.activation < 0) {
          if (phases_.space_first < 0) phases_.space_first = now;
          phases_.space_last = now;
        }
        if (name == "native-active.json" && (ev->mask & IN_MOVED_TO)) phases_.activation = now;
      }
    }
  }

  fs::path sync_dir_;
  int fd_ = -1;
  std::map<int, fs::path> dirs_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Phases phases_;
};

// The upgrade's steps as durations, ms: HTTP sync, until the private
// connection is written, until the space is first written, the space's
// writes (the tree arriving), until native-active.json, until confirmed.
std::vector<double> Steps(const PhaseWatch::Phases& p, double confirmed) {
  return {p.http_last,
          p.connection - p.http_last,
          p.space_first - p.connection,
          p.space_last - p.space_first,
          p.activation - p.space_last,
          confirmed - p.activation};
}
const char* const kStepNames[] = {
    "connect -> last write of the HTTP replica (sign-in, provision, HTTP sync)",
    "-> native/connection.json (snapshot of the HTTP replica, runtime start)",
    "-> first write of the space's space.sqlite (dial, head sync)",
    "-> last write of space.sqlite (the tree from the nodes, stored)",
    "-> native-active.json (replica attached, VerifyLegacy)",
    "-> first confirmed status"};

// Connect until the first status showing the workspace confirmed; also when
// the connect answer came.
struct ConnectTimes {
  double answered, confirmed;
  CpuSplit cpu;
  std::string error;  // the connect answer's error, when it failed
  PhaseWatch::Phases phases;
};
ConnectTimes ConnectUntilConfirmed(Helper& h, Server& server, const std::string& code) {
  const CpuSample before = SampleCpu();
  PhaseWatch watch(h.data / "sync-v1");
  const auto start = Clock::now();
  ow::json::Value r =
      h.Request("connect", R"(,"origin":")" + server.origin() + R"(","code":")" + code + "\"");
  ConnectTimes t{Ms(Clock::now() - start), 0, {}, "", {}};
  if (const ow::json::Value* e = r.Find("error")) {
    t.error = e->as_string();
    t.phases = watch.Stop();
    return t;
  }
  while (Clock::now() - start < seconds(300)) {
    if (h.Confirmed()) {
      t.confirmed = Ms(Clock::now() - start);
      t.cpu = Split(before, SampleCpu(), t.confirmed, h.child->pid(), server.pid());
      t.phases = watch.Stop();
      return t;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  Die("the helper never showed the workspace confirmed");
}

// S1 durable over HTTP: a fresh replica pulls the workspace from `server`,
// commits it and digests the lent view (the sync library in this process).
double S1Durable(Server& server, const std::string& expected_digest) {
  ow::testing::TempDir dir;
  ow::synccore::ClientOptions options;
  options.credentials = std::make_shared<ow::platform::MemoryCredentialStore>();
  auto c = ow::synccore::NewClient(dir.path(), ow::tasks::MakeConfig(), options);
  if (!c.ok()) Die("client: " + c.error().message());
  if (auto r = (*c)->Connect(ow::Context::Background(), server.origin(), server.Code()); !r.ok()) {
    Die("S1 connect: " + r.error().message());
  }
  const auto start = Clock::now();
  if (auto r = (*c)->Sync(ow::Context::Background()); !r.ok())
    Die("S1 sync: " + r.error().message());
  std::string digest;
  auto v = (*c)->WithView([&](const ow::synccore::ClientState&,
                              const std::vector<ow::synccore::Record>& records,
                              uint64_t) { digest = ow::synccore::RecordsDigest(records); });
  const double ms = Ms(Clock::now() - start);
  if (!v.ok()) Die("S1 view: " + v.error().message());
  if (digest != expected_digest) Die("S1 digest differs from the server's");
  (void)(*c)->Close();
  return ms;
}

// Waits until `server` shows every task of `ticked` completed.
bool ServerHasTicks(Server& server, const std::vector<std::string>& ticked, seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    ow::server::RecordsResponse r = server.Records();
    size_t done = 0;
    for (const auto& rec : r.records) {
      if (std::find(ticked.begin(), ticked.end(), rec.id) != ticked.end() &&
          rec.Value("completed").str() == "true") {
        ++done;
      }
    }
    if (done == ticked.size()) return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

std::vector<fs::path> Glob(const fs::path& root, const std::string& file) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == file) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Args {
  int tasks = 10000, ticks = 150, runs = 5, tree_nodes = 2;
  // A deliberately slower build: each fsync waits this long in the chosen
  // processes ("nodes", "native-helper").
  int slow_sync_ms = 0;
  std::string slow_in;
  int ballast_mb = 0;  // more memory held by the native helper
  bool keep = false;
  // A profiler command line (words split at spaces) that the native helper of
  // the first measured run runs under, e.g. "perf record -g -o FILE --" or
  // "heaptrack -o FILE"; that run's figures are then the profiler's.
  std::vector<std::string> wrap;
  // Another build of the helper for the native side (e.g. one without a
  // change, to compare both in one run).
  std::string native_helper = OW_HELPER_BINARY;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string f = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value of " + f);
      return argv[++i];
    };
    if (f == "--tasks") {
      a.tasks = std::stoi(value());
    } else if (f == "--ticks") {
      a.ticks = std::stoi(value());
    } else if (f == "--runs") {
      a.runs = std::stoi(value());
    } else if (f == "--tree-nodes") {
      a.tree_nodes = std::stoi(value());
    } else if (f == "--slow-sync-ms") {
      a.slow_sync_ms = std::stoi(value());
    } else if (f == "--slow-in") {
      a.slow_in = value();
    } else if (f == "--ballast-mb") {
      a.ballast_mb = std::stoi(value());
    } else if (f == "--wrap-native") {
      std::istringstream words(value());
      for (std::string w; words >> w;) a.wrap.push_back(w);
    } else if (f == "--native-helper") {
      a.native_helper = value();
    } else if (f == "--keep") {
      a.keep = true;
    } else {
      Die("unknown flag " + f +
          " (--tasks N --ticks N --runs N --tree-nodes N --slow-sync-ms N --slow-in "
          "nodes|native-helper --ballast-mb N --wrap-native CMD --native-helper PATH --keep)");
    }
  }
  if (a.slow_sync_ms > 0 && a.slow_in != "nodes" && a.slow_in != "native-helper") {
    Die("--slow-sync-ms needs --slow-in nodes|native-helper");
  }
  const std::string preload = std::string("LD_PRELOAD=") + OW_SLOW_PRELOAD;
  const std::string slow = "OW_SLOW_SYNC_MS=" + std::to_string(a.slow_sync_ms);

  char tmpl[] = "/tmp/ostrelo-native-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const fs::path root = tmpl;
  std::printf("# Native sync on the device against HTTP only\n\n");
  std::printf("run directory %s; %d tasks, %d tree nodes, %d ticks per side, %d runs + 1 warm-up\n",
              root.c_str(), a.tasks, a.tree_nodes, a.ticks, a.runs);
  if (a.slow_sync_ms > 0) {
    std::printf("DELIBERATELY SLOWER BUILD: every fsync in the %s waits %d ms\n", a.slow_in.c_str(),
                a.slow_sync_ms);
  }
  if (a.ballast_mb > 0) {
    std::printf("DELIBERATELY LARGER BUILD: the native helper holds %d MiB more\n", a.ballast_mb);
  }

  if (a.slow_in == "nodes") {
    ::setenv("LD_PRELOAD", OW_SLOW_PRELOAD, 1);
    ::setenv("OW_SLOW_SYNC_MS", std::to_string(a.slow_sync_ms).c_str(), 1);
  }
  auto net = ow::testing::LocalNetwork::Start(OW_SYNC_NODE_BINARY, root / "network", a.tree_nodes);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("OW_SLOW_SYNC_MS");
  if (!net.ok()) Die("network: " + net.error().message());
  {
    Server networked(root / "server-native", net->config());
    Server http_only(root / "server-http", fs::path());
    auto t0 = Clock::now();
    networked.Seed(a.tasks);
    http_only.Seed(a.tasks);
    std::printf("both servers seeded in %.0f ms\n", Ms(Clock::now() - t0));
    const ow::server::RecordsResponse seeded = networked.Records();
    if (seeded.records.size() != size_t(a.tasks)) Die("the server does not hold every task");

    std::vector<std::string> native_env;
    if (a.slow_in == "native-helper") native_env = {preload, slow};
    if (a.ballast_mb > 0) {
      native_env.push_back(preload);
      native_env.push_back("OW_BALLAST_MB=" + std::to_string(a.ballast_mb));
    }

    // --- upgrade (P7) against S1 durable over HTTP and the HTTP-only helper ---
    std::vector<double> s1, upgrade, upgrade_answer, http_connect, http_answer;
    double first_upgrade = 0, first_answer = 0;
    std::unique_ptr<Helper> native, http;
    int refused = 0;
    std::string refusals;
    std::vector<double> step_ms[std::size(kStepNames)];
    for (int run = 0, attempt = 0; run <= a.runs; ++attempt) {
      if (attempt > 3 * (a.runs + 1)) Die("too many refused upgrades");
      // Each measurement starts once the one before it has settled (the
      // helpers keep working for a while after their first confirmed
      // status).
      auto settle = [] { std::this_thread::sleep_for(milliseconds(1500)); };
      auto n = std::make_unique<Helper>();
      n->data = root / ("native-" + std::to_string(attempt)) / "data";
      n->widgets = root / ("native-" + std::to_string(attempt)) / "widgets";
      n->env = native_env;
      n->binary = a.native_helper;
      if (run == 1) n->wrap = a.wrap;
      n->Start();
      n->WaitFor("\"event\":\"status\"");
      auto h = std::make_unique<Helper>();
      h->data = root / ("http-" + std::to_string(attempt)) / "data";
      h->widgets = root / ("http-" + std::to_string(attempt)) / "widgets";
      h->Start();
      h->WaitFor("\"event\":\"status\"");
      settle();
      const double s1_ms = S1Durable(networked, seeded.digest);
      settle();
      const ConnectTimes ht = ConnectUntilConfirmed(*h, http_only, http_only.Code());
      if (!ht.error.empty()) Die("HTTP-only connect: " + ht.error);
      if (h->Native()) Die("the helper on the HTTP-only server upgraded");
      settle();
      h->DrainOutput();
      const ConnectTimes nt = ConnectUntilConfirmed(*n, networked, networked.Code());
      if (!nt.error.empty()) {
        // Counted and reported; the run is made again with fresh helpers.
        ++refused;
        refusals += " \"" + nt.error + "\"";
        std::printf(
            "attempt %d: upgrade refused \"%s\" after %.0f ms, helper left on %s (HTTP replica "
            "last written at %.0f ms, space first/last written at %.0f/%.0f ms)\n",
            attempt, nt.error.c_str(), nt.answered, n->Native() ? "the network" : "HTTP",
            nt.phases.http_last, nt.phases.space_first, nt.phases.space_last);
        n->Stop();
        h->Stop();
        continue;
      }
      if (!n->Native()) Die("the helper on the networked server did not upgrade");
      std::printf(
          "run %d%s: upgrade %.0f ms (connect answered at %.0f ms); S1 durable %.0f ms; "
          "HTTP-only helper %.0f ms (answered at %.0f ms)\n",
          run, run == 0 ? " (warm-up)" : "", nt.confirmed, nt.answered, s1_ms, ht.confirmed,
          ht.answered);
      std::printf("  upgrade CPU: %s\n  HTTP-only CPU: %s\n", nt.cpu.Format().c_str(),
                  ht.cpu.Format().c_str());
      const std::vector<double> steps = Steps(nt.phases, nt.confirmed);
      std::printf("  upgrade steps:");
      for (double d : steps) std::printf(" %.0f", d);
      std::printf(" ms\n");
      if (run > 0) {
        for (size_t i = 0; i < steps.size(); ++i) step_ms[i].push_back(steps[i]);
      }
      if (run == 0) {
        // The first attempt of all provisions the space on the network.
        if (attempt == 0) first_upgrade = nt.confirmed;
        first_answer = nt.answered;
      } else {
        s1.push_back(s1_ms);
        upgrade.push_back(nt.confirmed);
        upgrade_answer.push_back(nt.answered);
        http_connect.push_back(ht.confirmed);
        http_answer.push_back(ht.answered);
      }
      if (run < a.runs) {
        n->Stop();
        h->Stop();
      } else {
        native = std::move(n);
        http = std::move(h);
      }
      ++run;
    }
    std::this_thread::sleep_for(seconds(2));
    native->DrainOutput();
    http->DrainOutput();
    const auto [native_rss0, native_hwm0] = Memory(native->child->pid());
    const auto [http_rss0, http_hwm0] = Memory(http->child->pid());
    // What each helper spends with nothing to do, over 5 s.
    const CpuSample idle_before = SampleCpu();
    std::this_thread::sleep_for(seconds(5));
    const CpuSample idle_after = SampleCpu();
    native->DrainOutput();
    http->DrainOutput();
    const double native_idle =
        (idle_after.Of(native->child->pid()) - idle_before.Of(native->child->pid())) / 5;
    const double http_idle =
        (idle_after.Of(http->child->pid()) - idle_before.Of(http->child->pid())) / 5;

    // --- ticks, native and HTTP alternating ---
    // The stores: each tree node's copy of the space, and the HTTP-only
    // server's database.
    std::vector<fs::path> node_spaces = Glob(root / "network", "space.sqlite");
    if (node_spaces.empty()) Die("no tree node holds the space");
    RowCounter node_rows(node_spaces, "SELECT count(*) FROM tree_changes");
    RowCounter server_rows({http_only.db()}, "SELECT count(*) FROM changes");
    const auto node_before = node_rows.Counts();
    const auto server_before = server_rows.Counts();
    std::vector<TickTimes> native_ticks, http_ticks;
    std::vector<std::string> ticked;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pause_ms(300, 800);
    CpuSample cpu_before;  // after the warm-up ticks
    for (int i = 0; i < a.ticks + 2; ++i) {
      if (i == 2) cpu_before = SampleCpu();
      const std::string task = TaskID(2 * i + 1);  // odd tasks do not recur
      ticked.push_back(task);
      std::this_thread::sleep_for(milliseconds(pause_ms(rng)));
      TickTimes nt = Tick(*native, node_rows, task);
      std::this_thread::sleep_for(milliseconds(pause_ms(rng)));
      TickTimes ht = Tick(*http, server_rows, task);
      if (i >= 2) {  // two warm-up ticks
        native_ticks.push_back(nt);
        http_ticks.push_back(ht);
      }
    }
    std::this_thread::sleep_for(seconds(2));
    const CpuSample cpu_after = SampleCpu();
    // Every follow-up of the ticks included (sync rounds, checks, refreshes).
    const double native_cpu =
        (cpu_after.Of(native->child->pid()) - cpu_before.Of(native->child->pid())) /
        std::max(1, a.ticks);
    const double http_cpu = (cpu_after.Of(http->child->pid()) - cpu_before.Of(http->child->pid())) /
                            std::max(1, a.ticks);
    native->DrainOutput();
    http->DrainOutput();
    const auto [native_rss1, native_hwm1] = Memory(native->child->pid());
    const auto [http_rss1, http_hwm1] = Memory(http->child->pid());

    // Both sides end with the same content: every ticked task completed on
    // both servers (the networked one receives the native ticks through the
    // tree nodes), one stored change per tick on every tree node and on the
    // HTTP-only server, the same number of records.
    const auto node_after = node_rows.Counts();
    for (size_t i = 0; i < node_after.size(); ++i) {
      if (node_after[i] - node_before[i] != int64_t(ticked.size())) {
        Die("tree node " + node_spaces[i].string() + " gained " +
            std::to_string(node_after[i] - node_before[i]) + " changes for " +
            std::to_string(ticked.size()) + " ticks");
      }
    }
    if (server_rows.Counts()[0] - server_before[0] != int64_t(ticked.size())) {
      Die("the HTTP-only server did not gain one change per tick");
    }
    if (!ServerHasTicks(http_only, ticked, seconds(30))) Die("HTTP ticks missing on the server");
    if (!ServerHasTicks(networked, ticked, seconds(60))) {
      Die("native ticks never reached the networked server");
    }
    if (networked.Records().records.size() != http_only.Records().records.size()) {
      Die("the servers hold different record counts");
    }

    auto col = [](const std::vector<TickTimes>& v, double TickTimes::*m) {
      std::vector<double> out;
      for (const TickTimes& t : v) out.push_back(t.*m);
      return Summarise(out);
    };
    const Stats s1s = Summarise(s1), up = Summarise(upgrade), upa = Summarise(upgrade_answer),
                hc = Summarise(http_connect), ha = Summarise(http_answer);
    std::printf("\n## Upgrade of a %d-task workspace (median of %d runs after a warm-up)\n\n",
                a.tasks, a.runs);
    std::printf("| figure | median | max | ratio | budget |\n|---|---|---|---|---|\n");
    std::printf(
        "| S1 durable over HTTP (baseline: pull 500 changes, commit, digest) | %.0f ms | %.0f ms | "
        "1.00x | |\n",
        s1s.median, s1s.max);
    std::printf(
        "| upgrade: connect -> first confirmed status on the private network | %.0f ms | %.0f ms "
        "| %.2fx S1 durable | 2x |\n",
        up.median, up.max, up.median / s1s.median);
    std::printf(
        "|   of which until the connect answer (sign-in, upgrade) | %.0f ms | %.0f ms | %.2fx S1 "
        "durable | |\n",
        upa.median, upa.max, upa.median / s1s.median);
    std::printf(
        "| HTTP-only helper: connect -> first confirmed status | %.0f ms | %.0f ms | %.2fx S1 "
        "durable; upgrade / this %.2fx | |\n",
        hc.median, hc.max, hc.median / s1s.median, up.median / hc.median);
    std::printf("|   of which until the connect answer | %.0f ms | %.0f ms | | |\n", ha.median,
                ha.max);
    if (first_upgrade > 0) {
      std::printf(
          "| first upgrade of the workspace (provisions the space on the network) | %.0f ms | | "
          "%.2fx S1 durable | |\n",
          first_upgrade, first_upgrade / s1s.median);
    } else {
      std::printf("| first upgrade of the workspace (provisions the space) | refused | | | |\n");
    }
    (void)first_answer;
    std::printf("| upgrades refused on the way (each run made again) | %d:%s | | | |\n", refused,
                refusals.c_str());
    std::printf(
        "\nWhere the upgrade's time goes (median of each step over the runs, from the "
        "helper's files):\n\n| step | median | share |\n|---|---|---|\n");
    for (size_t i = 0; i < std::size(kStepNames); ++i) {
      const double m = Summarise(step_ms[i]).median;
      std::printf("| %s | %.0f ms | %.0f%% |\n", kStepNames[i], m, 100.0 * m / up.median);
    }

    std::printf("\n## Helper resident memory, %d tasks\n\n", a.tasks);
    std::printf(
        "| when | native VmRSS | HTTP VmRSS | ratio | native VmHWM | HTTP VmHWM | ratio |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    std::printf(
        "| 2 s after the confirmed connect | %.1f MB | %.1f MB | %.2fx | %.1f MB | %.1f MB | %.2fx "
        "|\n",
        native_rss0 / 1024.0, http_rss0 / 1024.0, double(native_rss0) / http_rss0,
        native_hwm0 / 1024.0, http_hwm0 / 1024.0, double(native_hwm0) / http_hwm0);
    std::printf("| 2 s after %zu ticks | %.1f MB | %.1f MB | %.2fx | %.1f MB | %.1f MB | %.2fx |\n",
                ticked.size(), native_rss1 / 1024.0, http_rss1 / 1024.0,
                double(native_rss1) / http_rss1, native_hwm1 / 1024.0, http_hwm1 / 1024.0,
                double(native_hwm1) / http_hwm1);

    const Stats no = col(native_ticks, &TickTimes::open_to_stored),
                ho = col(http_ticks, &TickTimes::open_to_stored),
                nd = col(native_ticks, &TickTimes::drop_to_stored),
                hd = col(http_ticks, &TickTimes::drop_to_stored),
                na = col(native_ticks, &TickTimes::open_to_all);
    std::printf("\n## Tick until the change is stored, %d ticks per side, alternating\n\n",
                a.ticks);
    std::printf("| path | p50 | p99 | max | p50 ratio | p99 ratio |\n|---|---|---|---|---|---|\n");
    std::printf(
        "| HTTP: command file opened -> server database (baseline) | %.1f ms | %.1f ms | %.1f ms | "
        "1.00x | 1.00x |\n",
        ho.median, ho.p99, ho.max);
    std::printf(
        "| native: command file opened -> first tree node's space.sqlite | %.1f ms | %.1f ms | "
        "%.1f ms | %.2fx | %.2fx |\n",
        no.median, no.p99, no.max, no.median / ho.median, no.p99 / ho.p99);
    std::printf("| native: -> every tree node (%zu) | %.1f ms | %.1f ms | %.1f ms | | |\n",
                node_spaces.size(), na.median, na.p99, na.max);
    std::printf(
        "| HTTP: command file renamed in -> server database | %.1f ms | %.1f ms | %.1f ms | 1.00x "
        "| 1.00x |\n",
        hd.median, hd.p99, hd.max);
    std::printf(
        "| native: command file renamed in -> first tree node | %.1f ms | %.1f ms | %.1f ms | "
        "%.2fx | %.2fx |\n",
        nd.median, nd.p99, nd.max, nd.median / hd.median, nd.p99 / hd.p99);
    std::printf(
        "| helper CPU per tick, follow-ups included (mean) | native %.1f ms | HTTP %.1f ms | | "
        "%.2fx | |\n",
        native_cpu, http_cpu, native_cpu / std::max(0.1, http_cpu));
    std::printf(
        "| helper CPU per second idle (before the ticks) | native %.1f ms | HTTP %.1f ms | | | |\n",
        native_idle, http_idle);
    std::printf(
        "\ncontent: every ticked task completed on both servers (native ticks reached the "
        "networked server through the tree nodes), one change per tick on each of %zu tree "
        "nodes and on the HTTP-only server, %zu records on each server\n",
        node_spaces.size(), seeded.records.size());

    native->Stop();
    http->Stop();
  }
  net->Stop();
  if (!a.keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
