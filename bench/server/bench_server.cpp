// Sync server benchmarks. Run pinned: taskset -c 0 build/bench/bench_server
//
// Baseline: one-row transactions on a SQLite file in WAL mode with
// synchronous=FULL (the floor of any round that stores a change). Compare:
//   - BM_SyncRoundStoresOneChange: one HTTP round offering one new signed
//     change (verification, engine copy, commit, answer), in a workspace that
//     grows as the benchmark runs;
//   - BM_SyncRoundIdle: an empty round (token check and feed position);
//   - BM_SyncRoundIdleWith300Streams: the same with 300 open event streams;
//   - BM_PullFeed450: a new device pulling a feed of 450 changes (3 pages);
//   - BM_WriteOneOperation/N: an admin write of one operation into a
//     workspace of N tasks (seeded through the same writes, 200 a change):
//     it must cost what it changes, not what the workspace holds;
//   - BM_EditOneOperation/N: the same, setting a field of an existing task.
// Report each as a ratio to BM_SqliteFullCommit of the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "server/wire.h"
#include "synccore/engine.h"
#include "synccore/http.h"
#include "synccore/request.h"
#include "tasks/schema.h"
#include "testing/server_fixture.h"

namespace {

using ow::Context;
using ow::synccore::Engine;
using ow::synccore::Operation;
using ow::testing::SyncServerFixture;

// Unwraps a result or ends the process with its message, so a failed step can't be timed as if it
// had worked.
template <typename T>
T Must(ow::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}
// Non-template overload for results that carry no value; overload resolution prefers it to the
// template for Result<void>.
void Must(ow::Result<void> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench: %s\n", r.error().message().c_str());
    std::abort();
  }
}

// The same i gives the same ids, so callers must not repeat a number within one workspace. The
// sixteen zeros lengthen the ids without making two numbers collide: 1 and 10 still differ in
// length.
Operation Title(int i) {
  std::string n = std::to_string(i);
  Operation op;
  op.id = "bench-op-" + n + std::string(16, '0');
  op.record = "bench-task-" + n + std::string(16, '0');
  op.kind = "task";
  op.field = "title";
  op.value = "task " + n;
  return op;
}

struct Client {
  SyncServerFixture* server;
  std::string token;
  std::unique_ptr<Engine> engine;
  uint64_t cursor = 0;
  ow::synccore::CurlClient http;

  // Offers the changes named by ids and takes in whatever the server sends back. An empty list
  // makes the round a pure pull. The answer is returned so that callers can check its ack or go on
  // while it says more.
  ow::server::SyncResponse Round(const std::vector<std::string>& ids) {
    ow::server::SyncRequest req;
    req.packet = Must(engine->PacketIDs(ids));
    req.cursor = cursor;
    ow::server::SyncResponse res;
    Must(ow::synccore::request(
        Context::Background(), http,
        ow::synccore::ApiTarget{server->origin(), token, ow::tasks::kNamespace}, "sync", req,
        &res));
    // In place: the server is what is measured, not the copying of a replica.
    if (!res.packet.changes.empty()) Must(engine->Merge(res.packet));
    // Moved only after the merge, so the position doesn't run ahead of what the engine holds.
    cursor = res.cursor;
    return res;
  }
};

// A fresh server and workspace for each benchmark call, so no feed or stream carries over from
// another.
struct World {
  std::unique_ptr<SyncServerFixture> server;
  std::string ws;

  World() {
    server = Must(SyncServerFixture::Start());
    ws = Must(server->CreateWorkspace({"alice", "bob"})).workspace;
  }

  // Trades a newly issued code for a token and a bundle, then opens an engine from that bundle.
  // Each call gives a client with cursor 0, even for a user who signed in before; the pull
  // benchmark relies on this.
  std::unique_ptr<Client> SignIn(const std::string& user) {
    auto c = std::make_unique<Client>();
    c->server = server.get();
    std::string code = Must(server->IssueCode(ws, user));
    ow::server::LoginResponse login;
    // The token is empty here because this request is what obtains one.
    Must(ow::synccore::request(Context::Background(), c->http,
                               ow::synccore::ApiTarget{server->origin(), "", ow::tasks::kNamespace},
                               "login", ow::server::LoginRequest{code}, &login));
    c->token = login.token;
    c->engine = Must(Engine::Open(ow::tasks::MakeConfig(), std::nullopt, login.bundle));
    return c;
  }
};

void BM_SqliteFullCommit(benchmark::State& state) {
  // The process id keeps simultaneous runs off each other's file.
  std::string path = "/tmp/ow-bench-server-" + std::to_string(::getpid()) + ".sqlite";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &ins, nullptr);
  std::string blob(600, 'x');
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // SQLITE_STATIC makes SQLite use the buffer without copying it, which works because blob
    // outlives the loop.
    sqlite3_bind_blob(ins, 1, blob.data(), int(blob.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    // A statement that has been stepped must be reset before it can be bound again in the next
    // iteration.
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The statement goes first, as sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(ins);
  sqlite3_close(db);
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
}
BENCHMARK(BM_SqliteFullCommit)->Unit(benchmark::kMicrosecond);

void BM_SyncRoundStoresOneChange(benchmark::State& state) {
  World w;
  auto alice = w.SignIn("alice");
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Making and signing the edit is client work, so it happens while the clock is stopped. The
    // counter gives each iteration a new record.
    Must(alice->engine->ApplyBatch({Title(i++)}));
    std::vector<std::string> heads = alice->engine->storage().head_ids;
    state.ResumeTiming();
    auto res = alice->Round(heads);
    // Exactly one acknowledged change shows that the heads named just the new edit and that the
    // server took it.
    if (res.ack.size() != 1) std::abort();
  }
}
// The workspace grows with each round, so a fixed count makes every run cover the same range of
// sizes, 1 to 300 edits.
BENCHMARK(BM_SyncRoundStoresOneChange)->Unit(benchmark::kMicrosecond)->Iterations(300);

// Both idle benchmarks share this body, so they differ only in the number of open streams. The
// sockets are never read; they just stay open until the timed loop ends.
void IdleRounds(benchmark::State& state, int streams) {
  World w;
  auto alice = w.SignIn("alice");
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(w.server->http().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    // Written by hand on a raw socket, since the stream must stay open. The blank line ends the
    // headers, and HTTP/1.1 requires a Host.
    std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      alice->token + "\r\n\r\n";
    if (::write(fd, req.data(), req.size()) < 0) std::abort();
    fds.push_back(fd);
  }
  // A finished write doesn't mean the server has handled the request, so timing waits until it
  // counts all the streams as open.
  while (w.server->http().open_streams() < size_t(streams)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto _ : state) alice->Round({});
  for (int fd : fds) ::close(fd);
}

void BM_SyncRoundIdle(benchmark::State& state) { IdleRounds(state, 0); }
BENCHMARK(BM_SyncRoundIdle)->Unit(benchmark::kMicrosecond);

void BM_SyncRoundIdleWith300Streams(benchmark::State& state) { IdleRounds(state, 300); }
BENCHMARK(BM_SyncRoundIdleWith300Streams)->Unit(benchmark::kMicrosecond);

void BM_PullFeed450(benchmark::State& state) {
  World w;
  // Nine batches of 50, with i running 0, 50, ... 400, give titles 0 to 449.
  for (int i = 0; i < 450; i += 50) {
    std::vector<Operation> batch;
    for (int j = i; j < i + 50; ++j) batch.push_back(Title(j));
    // One change per operation, written by the server's web device.
    for (const Operation& op : batch) Must(w.server->Write(w.ws, "bob", {op}));
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A new client starts at cursor 0 with an engine that has pulled nothing, so every iteration
    // fetches the whole feed again. Signing in is left out of the time, but merging each page is
    // part of it.
    auto alice = w.SignIn("alice");
    state.ResumeTiming();
    int pages = 0;
    while (true) {
      // Counted before the request so that the last page, which has no more after it, is included.
      ++pages;
      if (!alice->Round({}).more) break;
    }
    // Guards the amount of work measured: the 450 single-operation changes must arrive in three
    // pages and leave the cursor at 450.
    if (pages != 3 || alice->cursor != 450) std::abort();
  }
}
BENCHMARK(BM_PullFeed450)->Unit(benchmark::kMillisecond)->Iterations(5);

// Seeds `tasks` tasks, then times one-operation writes: with `edit`, each
// sets the title of an existing task; otherwise each adds a new task.
void WriteOne(benchmark::State& state, bool edit) {
  World w;
  const int tasks = int(state.range(0));
  for (int i = 0; i < tasks; i += 200) {
    std::vector<Operation> batch;
    for (int j = i; j < std::min(tasks, i + 200); ++j) batch.push_back(Title(j));
    Must(w.server->Write(w.ws, "bob", batch));
  }
  int i = tasks;
  for (auto _ : state) {
    Operation op = Title(i++);
    if (edit) op.record = Title(i % tasks).record;
    Must(w.server->Write(w.ws, "bob", {op}));
  }
}
void BM_WriteOneOperation(benchmark::State& state) { WriteOne(state, false); }
void BM_EditOneOperation(benchmark::State& state) { WriteOne(state, true); }
BENCHMARK(BM_WriteOneOperation)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);
BENCHMARK(BM_EditOneOperation)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
