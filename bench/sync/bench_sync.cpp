// Sync client benchmarks, each against a baseline measured in the same run:
//
//   S1 durable  a fresh replica pulls 500 changes of 200 operations (10,000
//               tasks x 10 fields) from the real server on loopback, commits
//               them and materialises the view and its digest (the view lent,
//               as the helper reads it). Baseline: the
//               same packets fetched and decoded without merging or storing.
//   round       one sync round carrying one new change (pulled, and pushed)
//               on the S1 replica. Baseline: a round carrying nothing.
//   S2          10,000 single-field local edits, each its own signed,
//               encrypted change committed with the outbox; and the same in
//               200-operation batches. Baseline: SQLite's own one-row
//               commit rate (WAL, synchronous=FULL) on the same disk, run in
//               alternating slices with ours (and with the commit's own
//               statements alone, and with SQLite committing 200 rows at a
//               time for the batches), each ratio taken within one run.
//   S5          cold open of the S1 replica after every field was overwritten
//               once more (200,000 operations): open, view, digest. Baseline:
//               reading every stored change row of the same database.
//
// Each figure is the median of five runs after one warm-up. Run pinned to one
// core (bench/run does: taskset -c 0). fsyncs are counted by a shim under
// SQLite's file layer (xSync calls; the directory sync SQLite does when it
// creates its WAL is part of one of them).
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/digest.h"
#include "json/ids.h"
#include "objecttree/keys.h"
#include "objecttree/read_key.h"
#include "platform/credentials.h"
#include "server/wire.h"
#include "synccore/client.h"
#include "synccore/combined_wal_vfs.h"
#include "synccore/database.h"
#include "synccore/projection_cache.h"
#include "synccore/sqlite_util.h"
#include "tasks/schema.h"
#include "testing/server_fixture.h"
#include "testing/temp_dir.h"
#include "workload.h"

namespace {

using namespace ow;
using Clock = std::chrono::steady_clock;
using synccore::Operation;
using synccore::sqlite::BindBlob;
using synccore::sqlite::BindText;
using synccore::sqlite::Use;

// --- fsync counting under SQLite ---

std::atomic<int64_t> g_syncs{0};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

struct CountFile {
  sqlite3_file base;
  sqlite3_file* real;
};
sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountFile*>(f)->real; }

sqlite3_io_methods g_io = {
    3,
    [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xRead(Real(f), b, n, o);
    },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 s) { return Real(f)->pMethods->xTruncate(Real(f), s); },
    [](sqlite3_file* f, int flags) {
      g_syncs++;
      return Real(f)->pMethods->xSync(Real(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); },
    [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); },
    [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); },
    [](sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); },
    [](sqlite3_file* f, int op, void* a) {
      return Real(f)->pMethods->xFileControl(Real(f), op, a);
    },
    [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
    [](sqlite3_file* f, int i, int s, int e, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), i, s, e, p);
    },
    [](sqlite3_file* f, int o, int n, int fl) {
      return Real(f)->pMethods->xShmLock(Real(f), o, n, fl);
    },
    [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
    [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return Real(f)->pMethods->xFetch(Real(f), o, n, p);
    },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return Real(f)->pMethods->xUnfetch(Real(f), o, p);
    },
};

int CountOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  auto* f = reinterpret_cast<CountFile*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->base.pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, f->real, flags, out);
  if (f->real->pMethods) f->base.pMethods = &g_io;
  return rc;
}

void InstallSyncCounter() {
  g_real = sqlite3_vfs_find(nullptr);
  g_vfs = *g_real;
  g_vfs.zName = "count-syncs";
  g_vfs.szOsFile = int(sizeof(CountFile)) + g_real->szOsFile;
  g_vfs.xOpen = CountOpen;
  sqlite3_vfs_register(&g_vfs, 1);
}

// --- measuring ---

struct Figure {
  double median_ms = 0;
  std::vector<double> runs;
};

// One warm-up, then five measured runs of `run` (which returns its own time
// in milliseconds, so that it can leave set-up out).
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figure Measure(const std::function<double()>& run) {
  run();
  Figure f;
  for (int i = 0; i < 5; ++i) f.runs.push_back(run());
  f.median_ms = Median(f.runs);
  return f;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_sync: %s\n", what);
    std::exit(1);
  }
}
template <typename R>
void CheckOk(const R& r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench_sync: %s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// The digest of the client's records, taken from the lent view as the helper
// takes it (a copy of the record set through View() would add 10,000 record
// copies that no consumer makes).
std::string LentDigest(synccore::HttpSyncClient& c) {
  std::string digest;
  CheckOk(c.WithView([&](const synccore::ClientState&, const std::vector<synccore::Record>& records,
                         uint64_t) { digest = synccore::RecordsDigest(records); }),
          "view");
  return digest;
}

// --- workloads ---

std::string RecordID(int task) {
  char b[32];
  std::snprintf(b, sizeof(b), "task-%011d", task);
  return b;
}

uint64_t DirBytes(const std::filesystem::path& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

struct Bench {
  std::unique_ptr<testing::SyncServerFixture> server;
  std::string workspace;
  std::shared_ptr<platform::MemoryCredentialStore> creds =
      std::make_shared<platform::MemoryCredentialStore>();

  std::unique_ptr<synccore::HttpSyncClient> Join(
      const std::filesystem::path& dir, std::shared_ptr<platform::CredentialStore> store = {}) {
    auto code = server->IssueCode(workspace, "alice");
    CheckOk(code, "issue code");
    synccore::ClientOptions options;
    options.credentials = store ? std::move(store) : creds;
    auto c = synccore::NewClient(dir, tasks::MakeConfig(), options);
    CheckOk(c, "new client");
    CheckOk((*c)->Connect(Context::Background(), server->origin(), *code), "connect");
    return std::move(*c);
  }
};

// --- the floor of S1 ---

// What S1 costs at the least with these formats, whatever the engine: besides
// the transport (the fetch+decode figure), each change's SHA-256 (its id), one
// Ed25519 verification (libsodium's, the fastest here) and one decryption of
// as many bytes; the operations of the 500 payloads decoded with the fold's
// own decoder; and SQLite FULL storing the rows our commits store, each row
// once, in one transaction per answer, with values encoded beforehand,
// through the database's own file layer (SQLite's default one takes about as
// long again).
struct S1Floor {
  Figure crypto;
  Figure payloads;
  Figure store;
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view Text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// What a change's signature covers: this text and a SHA-256 digest.
constexpr std::string_view kSignatureContext = "ostrelo object tree change\n";
std::string SignedMessage(const std::array<uint8_t, 32>& digest) {
  std::string m(kSignatureContext);
  m.append(digest.begin(), digest.end());
  return m;
}

S1Floor MeasureS1Floor(Bench& b, const std::vector<objecttree::RawChangeWithId>& fetched,
                       const std::vector<size_t>& rounds, const bench::Workload& work) {
  S1Floor out;
  {
    const auto signer = objecttree::PrivKey::Generate();
    const auto signer_pub = signer.GetPublic();
    const auto key = objecttree::ReadKey::Generate();
    std::vector<objecttree::Signature> signatures;
    std::vector<objecttree::Sealed> sealed;
    for (const auto& change : fetched) {
      signatures.push_back(
          signer.Sign(Bytes(SignedMessage(json::Sha256(Text(change.raw_change))))));
      sealed.push_back(key.Encrypt(change.raw_change));
    }
    out.crypto = Measure([&] {
      auto start = Clock::now();
      size_t good = 0;
      for (size_t i = 0; i < fetched.size(); ++i) {
        const auto& raw = fetched[i].raw_change;
        good += signer_pub.Verify(Bytes(SignedMessage(json::Sha256(Text(raw)))), signatures[i]);
        good += key.Decrypt(sealed[i].nonce, sealed[i].ciphertext).ok();
      }
      double ms = Ms(Clock::now() - start);
      Check(good == 2 * fetched.size(), "floor verified and decrypted every change");
      return ms;
    });
  }
  {
    std::vector<std::string> texts;
    for (const auto& batch : work.s1) texts.push_back(json::Encode(batch));
    out.payloads = Measure([&] {
      auto start = Clock::now();
      size_t ops = 0;
      for (const auto& t : texts) {
        auto decoded = synccore::DecodeOperations(t);
        CheckOk(decoded, "decode payload");
        ops += decoded->size();
      }
      double ms = Ms(Clock::now() - start);
      Check(ops == 100000, "floor decoded 100,000 operations");
      return ms;
    });
  }
  {
    // The rows of a replica that made the cold sync.
    struct Row {
      std::string id;
      int64_t seq;
      std::string value;
    };
    std::vector<Row> changes, records, meta;
    testing::TempDir replica;
    {
      auto c = b.Join(replica.path());
      CheckOk(c->Sync(Context::Background()), "sync");
      CheckOk(c->Close(), "close");
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2((replica.path() / "sync.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto read = [&](const char* sql, std::vector<Row>* rows) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
      while (sqlite3_step(s) == SQLITE_ROW) {
        rows->push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                         sqlite3_column_int64(s, 1),
                         std::string(static_cast<const char*>(sqlite3_column_blob(s, 2)),
                                     size_t(sqlite3_column_bytes(s, 2)))});
      }
      sqlite3_finalize(s);
    };
    read("SELECT id, seq, value FROM changes ORDER BY seq", &changes);
    read("SELECT id, seq, value FROM records ORDER BY seq, id", &records);
    read("SELECT key, 0, value FROM meta", &meta);
    sqlite3_close(db);
    Check(changes.size() == 501, "replica holds the root and 500 changes");
    // Transaction k stores the changes and records of seq up to ends[k], and
    // the last one the meta rows too.
    std::vector<int64_t> ends;
    int64_t end = 0;
    for (size_t n : rounds) ends.push_back(end += int64_t(n));
    Check(!ends.empty() && ends.back() == 500, "answers carried 500 changes");
    out.store = Measure([&] {
      testing::TempDir dir;
      auto path = dir.path() / "sync.sqlite";
      {
        auto made = synccore::OpenDatabase(path);
        CheckOk(made, "open database");
        CheckOk((*made)->Close(), "close database");
      }
      sqlite3* db = nullptr;
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, synccore::CombinedWalVfs());
      // The log is copied back outside the storing, as our database does.
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0;",
                   nullptr, nullptr, nullptr);
      sqlite3_stmt* ins[3] = {};
      sqlite3_prepare_v2(db, "INSERT INTO changes VALUES(?,?,?)", -1, &ins[0], nullptr);
      sqlite3_prepare_v2(db, "INSERT INTO records VALUES(?,?,?)", -1, &ins[1], nullptr);
      sqlite3_prepare_v2(db, "INSERT INTO meta VALUES(?,?)", -1, &ins[2], nullptr);
      auto put = [&](sqlite3_stmt* s, const Row& r, bool with_seq) {
        Use use(s);
        BindText(s, 1, r.id);
        if (with_seq) {
          sqlite3_bind_int64(s, 2, r.seq);
          BindBlob(s, 3, r.value);
        } else {
          BindBlob(s, 2, r.value);
        }
        Check(sqlite3_step(s) == SQLITE_DONE, "floor insert");
      };
      auto start = Clock::now();
      size_t c = 0, r = 0;
      for (size_t k = 0; k < ends.size(); ++k) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (; c < changes.size() && changes[c].seq <= ends[k]; ++c) put(ins[0], changes[c], true);
        for (; r < records.size() && (records[r].seq <= ends[k] || k + 1 == ends.size()); ++r) {
          put(ins[1], records[r], true);
        }
        if (k + 1 == ends.size()) {
          for (const Row& m : meta) put(ins[2], m, false);
        }
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "floor commit");
      }
      double ms = Ms(Clock::now() - start);
      Check(c == changes.size() && r == records.size(), "floor stored every row");
      for (auto* s : ins) sqlite3_finalize(s);
      sqlite3_close(db);
      return ms;
    });
  }
  return out;
}
}  // namespace

// `bench_sync [SECTION...]` runs only the named sections (s1, rounds, s2,
// s5, keyring); without arguments it runs them all but keyring.
int main(int argc, char** argv) {
  std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const char* section) {
    return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
  };
  InstallSyncCounter();
  Bench b;
  auto server = testing::SyncServerFixture::Start();
  CheckOk(server, "server");
  b.server = std::move(*server);
  auto ws = b.server->CreateWorkspace({"alice", "web"});
  CheckOk(ws, "workspace");
  b.workspace = ws->workspace;
  // The engine benchmarks' workload, which the peers' script folds too: S1's
  // 500 changes go to the server; S5 overwrites every field with S4a's left
  // replica.
  const bench::Workload work = bench::GenerateWorkload();
  for (const auto& batch : work.s1) CheckOk(b.server->Write(b.workspace, "web", batch), "write");
  std::vector<std::string> tasks;  // the S1 records, in order
  for (const auto& batch : work.s1) {
    for (const Operation& op : batch) {
      if (tasks.empty() || tasks.back() != op.record.view()) tasks.push_back(op.record.str());
    }
  }
  auto server_records = b.server->Records(b.workspace);
  CheckOk(server_records, "records");
  Check(server_records->records.size() == 10000, "server holds 10,000 tasks");

  std::printf("| figure | ours | baseline | ratio | budget |\n|---|---|---|---|---|\n");

  // S1 durable.
  if (wanted("s1")) {
    std::vector<objecttree::RawChangeWithId> fetched;  // the last fetch's changes
    std::vector<size_t> rounds;                        // and how many came in each answer
    auto s1_floor = Measure([&] {
      testing::TempDir dir;
      auto c = b.Join(dir.path());
      synccore::CurlClient http;
      synccore::ApiTarget target{b.server->origin(), "", tasks::kNamespace};
      // The floor has no token of its own: borrow the one just stored.
      auto secret = b.creds->Load(c->credential_name());
      auto value = json::Value::Parse(**secret);
      target.token = value->Find("token")->as_string();
      auto start = Clock::now();
      synccore::SyncRequest req;
      req.packet.root_id = ws->workspace;
      std::vector<synccore::SyncResponse> answers;
      for (;;) {
        synccore::SyncResponse& resp = answers.emplace_back();
        CheckOk(synccore::request(Context::Background(), http, target, "sync", req, &resp), "sync");
        req.cursor = resp.cursor;
        if (!resp.more) break;
      }
      double ms = Ms(Clock::now() - start);
      fetched.clear();
      rounds.clear();
      for (auto& a : answers) {
        rounds.push_back(a.packet.changes.size());
        for (auto& change : a.packet.changes) fetched.push_back(std::move(change));
      }
      Check(fetched.size() == 500, "floor fetched 500 changes");
      return ms;
    });
    std::string digest;
    std::string values;  // the peers' content check, taken once after the clock
    auto s1 = Measure([&] {
      testing::TempDir dir;
      auto c = b.Join(dir.path());
      auto start = Clock::now();
      CheckOk(c->Sync(Context::Background()), "sync");
      digest = LentDigest(*c);
      double ms = Ms(Clock::now() - start);
      Check(digest == server_records->digest, "S1 digest equals the server's");
      if (values.empty()) {
        CheckOk(c->WithView([&](const synccore::ClientState&,
                                const std::vector<synccore::Record>& records,
                                uint64_t) { values = bench::ValueDigest(records); }),
                "view");
      }
      return ms;
    });
    std::printf(
        "| S1 durable (pull 500 changes, commit, view, digest) | %.1f ms | %.1f ms (fetch+decode "
        "only) | %.2fx | 400 ms |\n",
        s1.median_ms, s1_floor.median_ms, s1.median_ms / s1_floor.median_ms);
    const S1Floor least = MeasureS1Floor(b, fetched, rounds, work);
    const double least_ms = s1_floor.median_ms + least.crypto.median_ms + least.payloads.median_ms +
                            least.store.median_ms;
    std::printf(
        "| S1 floor (fetch+decode, then per change SHA-256 + Ed25519 verify + decrypt, the "
        "payloads' operations decoded, SQLite FULL storing the same rows) | %.1f ms | %.1f + %.1f "
        "+ %.1f + %.1f ms | %.2fx | |\n",
        least_ms, s1_floor.median_ms, least.crypto.median_ms, least.payloads.median_ms,
        least.store.median_ms, s1.median_ms / least_ms);
    std::printf("| S1 values (the peers' digest of the winning values) | %s | | | |\n",
                values.c_str());
  }

  // One-change rounds on the S1 replica.
  testing::TempDir replica_dir;
  auto replica = b.Join(replica_dir.path());
  CheckOk(replica->Sync(Context::Background()), "initial sync");
  size_t serial = 0;  // which task the next round's edit sets
  auto empty_round = [&](synccore::HttpSyncClient& c) {
    return Measure([&] {
      auto start = Clock::now();
      CheckOk(c.Sync(Context::Background()), "empty round");
      return Ms(Clock::now() - start);
    });
  };
  // A round that carries one edit, made by `edit` before the clock starts.
  auto round_with = [&](synccore::HttpSyncClient& c, const std::function<void(Operation)>& edit) {
    return Measure([&] {
      edit(Operation{json::NewUUID(), tasks[serial++ % tasks.size()], "task", "priority",
                     std::to_string(serial % 5), std::nullopt, std::nullopt});
      auto start = Clock::now();
      CheckOk(c.Sync(Context::Background()), "round");
      return Ms(Clock::now() - start);
    });
  };
  auto server_edit = [&](Operation op) {
    CheckOk(b.server->Write(b.workspace, "web", {op}), "server write");
  };
  if (wanted("rounds")) {
    auto empty = empty_round(*replica);
    auto pull_round = round_with(*replica, server_edit);
    auto push_round =
        round_with(*replica, [&](Operation op) { CheckOk(replica->Apply({op}), "apply"); });
    std::printf(
        "| round pulling one change (S1 replica) | %.2f ms | %.2f ms (empty round) | %.2fx | 25 ms "
        "|\n",
        pull_round.median_ms, empty.median_ms, pull_round.median_ms / empty.median_ms);
    std::printf(
        "| round pushing one change (S1 replica) | %.2f ms | %.2f ms (empty round) | %.2fx | 25 ms "
        "|\n",
        push_round.median_ms, empty.median_ms, push_round.median_ms / empty.median_ms);
    {
      auto state = replica->View();
      CheckOk(state, "view");
      auto now = b.server->Records(b.workspace);
      CheckOk(now, "records");
      Check(synccore::RecordsDigest(state->records) == now->digest,
            "round digest equals the server's");
    }
  }

  // Rounds with the desktop's keyring as the credential store, as the helper
  // runs them. Only when asked for by name ("keyring"): it needs a session
  // bus with an unlocked Secret Service, which ./dev test's set-up starts.
  if (std::find(only.begin(), only.end(), "keyring") != only.end()) {
    platform::SecretServiceOptions options;
    options.service = "studio.zarvik.ostrelo.widgets.sync.bench";
    std::shared_ptr<platform::CredentialStore> keyring = platform::SecretServiceStore(options);
    testing::TempDir dir;
    auto c = b.Join(dir.path(), keyring);
    CheckOk(c->Sync(Context::Background()), "initial sync");
    auto empty = empty_round(*c);
    auto pull_round = round_with(*c, server_edit);
    std::printf(
        "| round pulling one change, Secret Service store | %.2f ms | %.2f ms (empty round, the "
        "same store) | %.2fx | 25 ms |\n",
        pull_round.median_ms, empty.median_ms, pull_round.median_ms / empty.median_ms);
    CheckOk(c->Close(), "close");
    CheckOk(keyring->Remove(c->credential_name()), "remove the keyring entry");
  }

  // S2: SQLite's own commit rate, the commit's statements alone, and ours, in
  // alternating slices of each run, so that the machine's slow and fast
  // spells fall on every side of a ratio alike.
  if (wanted("s2")) {
    const int kEdits = 10000;
    const int kSlices = 2;
    // Commits of one kind on a database of its own: `step(n)` makes n more
    // and returns their time in milliseconds.
    struct Side {
      std::function<double(int)> step;
      double ms = 0;
      int64_t commits = 0;
      int64_t syncs = 0;
      std::vector<double> latencies;
      void Run(int n) {
        int64_t before = g_syncs;
        ms += step(n);
        syncs += g_syncs - before;
        commits += n;
      }
      double Rate() const { return 1000.0 * double(commits) / ms; }
      double SyncsPerCommit() const { return double(syncs) / double(commits); }
      double P99() const {
        std::vector<double> l = latencies;
        std::sort(l.begin(), l.end());
        return l.empty() ? 0 : l[l.size() * 99 / 100];
      }
    };
    // `rows` rows of 700 bytes per commit.
    auto sqlite_floor = [](const std::filesystem::path& dir, int rows) {
      auto side = std::make_shared<Side>();
      sqlite3* db = nullptr;
      sqlite3_open((dir / "floor.sqlite").c_str(), &db);
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB NOT NULL);",
                   nullptr, nullptr, nullptr);
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &ins, nullptr);
      auto blob = std::make_shared<std::string>(700, 'x');
      std::shared_ptr<sqlite3> owner(db, [ins](sqlite3* d) {
        sqlite3_finalize(ins);
        sqlite3_close(d);
      });
      side->step = [owner, ins, blob, rows](int n) {
        sqlite3* db = owner.get();
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
          sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
          for (int r = 0; r < rows; ++r) {
            sqlite3_bind_blob(ins, 1, blob->data(), int(blob->size()), SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
          }
          sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        return Ms(Clock::now() - start);
      };
      return side;
    };
    // The statements of one single-edit commit alone, with their values
    // encoded beforehand, on a database made by OpenDatabase: what the
    // commit's SQL costs on this disk before any engine work.
    // With `crypto`, each commit also makes what every signed change needs
    // before its statements: its payload encrypted, its bytes hashed and the
    // digest signed, with nothing of the engine in between. No commit of a
    // new change can be faster than that.
    auto statements = [](const std::filesystem::path& dir, bool crypto) {
      auto side = std::make_shared<Side>();
      auto path = dir / "sync.sqlite";
      {
        auto made = synccore::OpenDatabase(path);
        CheckOk(made, "open database");
        CheckOk((*made)->Close(), "close database");
      }
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                   nullptr);
      const char* sql[] = {
          "SELECT COALESCE(MAX(seq),0) FROM changes",
          "INSERT OR IGNORE INTO changes VALUES(?,?,?)",
          "INSERT OR IGNORE INTO outbox VALUES(?)",
          "INSERT INTO records VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
          "seq=excluded.seq,value=excluded.value WHERE records.value!=excluded.value",
          "INSERT INTO meta VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      };
      auto st = std::make_shared<std::array<sqlite3_stmt*, 5>>();
      for (int i = 0; i < 5; ++i) sqlite3_prepare_v2(db, sql[i], -1, &(*st)[i], nullptr);
      std::shared_ptr<sqlite3> owner(db, [st](sqlite3* d) {
        for (auto* s : *st) sqlite3_finalize(s);
        sqlite3_close(d);
      });
      auto count = std::make_shared<int>(0);
      auto signer = std::make_shared<objecttree::PrivKey>(objecttree::PrivKey::Generate());
      auto key = std::make_shared<objecttree::ReadKey>(objecttree::ReadKey::Generate());
      side->step = [owner, st, count, crypto, signer, key](int n) {
        sqlite3* db = owner.get();
        auto& s = *st;
        // Sizes of the S2 rows as stored (averages over a run's database): a
        // stored change of one operation, one task's record, the tree's fields.
        std::string change(1286, 'c'), record(903, 'r'), tree(259, 't');
        auto start = Clock::now();
        for (int k = 0; k < n; ++k) {
          int i = ++*count;
          std::string id = json::NewUUID() + json::NewUUID();
          std::string rec = RecordID(i % 1000);
          record[0] = char('0' + i % 10);
          if (crypto) {
            // A single edit's payload and envelope, as stored (its base64 is
            // about 4/3 of the change's row).
            // The row takes a byte of each result, so that none is left
            // out as unused.
            auto sealed = key->Encrypt(Bytes(std::string_view(record).substr(0, 300)));
            auto signature = signer->Sign(
                Bytes(SignedMessage(json::Sha256(std::string_view(change).substr(0, 900)))));
            change[1] = char(signature[0] | 1);
            change[2] = char(sealed.ciphertext[0] | 1);
          }
          sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
          // Bound and reset as the database binds and resets them.
          {
            Use use(s[0]);
            sqlite3_step(s[0]);
          }
          {
            Use use(s[1]);
            BindText(s[1], 1, id);
            sqlite3_bind_int64(s[1], 2, i);
            BindBlob(s[1], 3, change);
            sqlite3_step(s[1]);
          }
          {
            Use use(s[2]);
            BindText(s[2], 1, id);
            sqlite3_step(s[2]);
          }
          {
            Use use(s[3]);
            BindText(s[3], 1, rec);
            sqlite3_bind_int64(s[3], 2, i);
            BindBlob(s[3], 3, record);
            sqlite3_step(s[3]);
          }
          {
            Use use(s[4]);
            BindText(s[4], 1, "tree");
            BindBlob(s[4], 2, tree);
            sqlite3_step(s[4]);
          }
          sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        return Ms(Clock::now() - start);
      };
      return side;
    };
    // Our edits through a joined client: each commit one single-field edit,
    // or 200 of them in one change.
    auto edits = [&](const std::filesystem::path& dir, int per_commit) {
      auto side = std::make_shared<Side>();
      std::shared_ptr<synccore::HttpSyncClient> c = b.Join(dir);
      // 1,000 tasks to edit.
      for (int k = 0; k < 10; ++k) {
        std::vector<Operation> batch;
        for (int t = k * 100; t < (k + 1) * 100; ++t) {
          batch.push_back({json::NewUUID(), "edit-" + RecordID(t), "task", "title", "T",
                           std::nullopt, std::nullopt});
        }
        CheckOk(c->Apply(batch), "create");
      }
      auto count = std::make_shared<int>(0);
      Side* self = side.get();
      side->step = [c, count, per_commit, self](int n) {
        double ms = 0;
        for (int k = 0; k < n; ++k) {
          std::vector<Operation> batch;
          for (int j = 0; j < per_commit; ++j) {
            int i = (*count)++;
            batch.push_back({json::NewUUID(), "edit-" + RecordID(i % 1000), "task", "priority",
                             std::to_string(i % 5), std::nullopt, std::nullopt});
          }
          auto t0 = Clock::now();
          CheckOk(c->Apply(batch), "edit");
          double one = Ms(Clock::now() - t0);
          self->latencies.push_back(one);
          ms += one;
        }
        return ms;
      };
      return std::make_pair(side, c);
    };

    struct Run {
      double floor_rate, statement_rate, sealed_rate, single_rate, batch_rate, batch_floor_rate;
      double floor_syncs, statement_syncs, single_syncs, single_p99, batch_p99;
    };
    auto run = [&] {
      testing::TempDir dir;
      std::filesystem::create_directories(dir.path() / "floor");
      std::filesystem::create_directories(dir.path() / "batch-floor");
      std::filesystem::create_directories(dir.path() / "statements");
      std::filesystem::create_directories(dir.path() / "sealed-statements");
      auto floor = sqlite_floor(dir.path() / "floor", 1);
      auto batch_floor = sqlite_floor(dir.path() / "batch-floor", 200);
      auto stmts = statements(dir.path() / "statements", false);
      auto sealed_stmts = statements(dir.path() / "sealed-statements", true);
      auto [single, single_client] = edits(dir.path() / "single", 1);
      auto [batched, batched_client] = edits(dir.path() / "batched", 200);
      // Our database copies its log back once the writes pause: the pause
      // after each of our slices lets that happen outside every side's time,
      // as after the last edit of an unsliced run (slices long enough for
      // the copies a long run makes while writing).
      auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); };
      for (int slice = 0; slice < kSlices; ++slice) {
        floor->Run(2000 / kSlices);
        stmts->Run(kEdits / kSlices);
        sealed_stmts->Run(kEdits / kSlices);
        single->Run(kEdits / kSlices);
        settle();
        batched->Run(kEdits / 200 / kSlices);
        settle();
        batch_floor->Run(kEdits / 200 / kSlices);
      }
      auto single_state = single_client->View();
      CheckOk(single_state, "view");
      Check(single_state->pending == 10 + kEdits, "every edit pending");
      auto batched_state = batched_client->View();
      CheckOk(batched_state, "view");
      Check(batched_state->pending == 10 + kEdits / 200, "every batch pending");
      return Run{floor->Rate(),           stmts->Rate(),           sealed_stmts->Rate(),
                 single->Rate(),          batched->Rate(),         batch_floor->Rate(),
                 floor->SyncsPerCommit(), stmts->SyncsPerCommit(), single->SyncsPerCommit(),
                 single->P99(),           batched->P99()};
    };
    run();  // warm-up
    std::vector<Run> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(run());
    auto median = [&](auto get) {
      std::vector<double> v;
      for (const Run& r : runs) v.push_back(get(r));
      return Median(std::move(v));
    };
    double floor_rate = median([](const Run& r) { return r.floor_rate; });
    std::printf(
        "| S2 single-field edits, one change each | %.0f commits/s (p99 %.2f ms, %.2f "
        "fsyncs/commit) | %.0f commits/s SQLite FULL (%.2f fsyncs/commit) | %.0f%% | >= 60%% |\n",
        median([](const Run& r) { return r.single_rate; }),
        median([](const Run& r) { return r.single_p99; }),
        median([](const Run& r) { return r.single_syncs; }), floor_rate,
        median([](const Run& r) { return r.floor_syncs; }),
        100.0 * median([](const Run& r) { return r.single_rate / r.floor_rate; }));
    std::printf(
        "| S2 single edits against the commit's own statements | %.0f commits/s | %.0f commits/s "
        "(the same SQL, values encoded beforehand; %.2f fsyncs/commit) | %.0f%% | |\n",
        median([](const Run& r) { return r.single_rate; }),
        median([](const Run& r) { return r.statement_rate; }),
        median([](const Run& r) { return r.statement_syncs; }),
        100.0 * median([](const Run& r) { return r.single_rate / r.statement_rate; }));
    std::printf(
        "| the commit's own statements against SQLite FULL | %.0f commits/s | %.0f commits/s | "
        "%.0f%% | |\n",
        median([](const Run& r) { return r.statement_rate; }), floor_rate,
        100.0 * median([](const Run& r) { return r.statement_rate / r.floor_rate; }));
    std::printf(
        "| the commit's statements after one encryption, hash and signature (no engine: the "
        "least a new change costs) against SQLite FULL | %.0f commits/s | %.0f commits/s | "
        "%.0f%% | |\n",
        median([](const Run& r) { return r.sealed_rate; }), floor_rate,
        100.0 * median([](const Run& r) { return r.sealed_rate / r.floor_rate; }));
    std::printf(
        "| S2 single edits against that least | %.0f commits/s | %.0f commits/s | %.0f%% | |\n",
        median([](const Run& r) { return r.single_rate; }),
        median([](const Run& r) { return r.sealed_rate; }),
        100.0 * median([](const Run& r) { return r.single_rate / r.sealed_rate; }));
    double batch_rate = median([](const Run& r) { return r.batch_rate; });
    std::printf(
        "| S2 edits in 200-operation batches | %.0f commits/s = %.0f edits/s (p99 %.2f ms) | %.0f "
        "commits/s SQLite FULL | %.0f%% | >= 60%% |\n",
        batch_rate, 200 * batch_rate, median([](const Run& r) { return r.batch_p99; }), floor_rate,
        100.0 * median([](const Run& r) { return r.batch_rate / r.floor_rate; }));
    std::printf(
        "| S2 200-operation batches against SQLite committing 200 rows | %.0f commits/s | %.0f "
        "commits/s SQLite FULL, 200 rows of 700 bytes each | %.0f%% | |\n",
        batch_rate, median([](const Run& r) { return r.batch_floor_rate; }),
        100.0 * median([](const Run& r) { return r.batch_rate / r.batch_floor_rate; }));
  }

  // S5: the replica after a second overwrite of every field, opened cold.
  if (wanted("s5")) {
    for (const auto& batch : work.s4a_left) CheckOk(replica->Apply(batch), "overwrite");
    auto before_close = replica->View();
    CheckOk(before_close, "view");
    std::string s5_digest = synccore::RecordsDigest(before_close->records);
    CheckOk(replica->Close(), "close");
    uint64_t s5_bytes = DirBytes(replica_dir.path());
    auto s5_floor = Measure([&] {
      auto start = Clock::now();
      sqlite3* db = nullptr;
      sqlite3_open_v2((replica_dir.path() / "sync.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr);
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "SELECT value FROM changes ORDER BY seq", -1, &s, nullptr);
      size_t bytes = 0;
      while (sqlite3_step(s) == SQLITE_ROW) bytes += size_t(sqlite3_column_bytes(s, 0));
      sqlite3_finalize(s);
      sqlite3_close(db);
      Check(bytes > 0, "rows read");
      return Ms(Clock::now() - start);
    });
    auto s5 = Measure([&] {
      auto start = Clock::now();
      synccore::ClientOptions options;
      options.credentials = b.creds;
      auto c = synccore::NewClient(replica_dir.path(), tasks::MakeConfig(), options);
      CheckOk(c, "open");
      std::string d = LentDigest(**c);
      double ms = Ms(Clock::now() - start);
      Check(d == s5_digest, "S5 digest equals the one before closing");
      CheckOk((*c)->Close(), "close");
      return ms;
    });
    std::printf(
        "| S5 cold open (200,000 operations, %.1f MB on disk) | %.1f ms | %.1f ms (read every "
        "change "
        "row) | %.2fx | 300 ms |\n",
        double(s5_bytes) / 1e6, s5.median_ms, s5_floor.median_ms,
        s5.median_ms / s5_floor.median_ms);
  }

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("\npeak resident memory of the whole run (server in-process): %.0f MB\n",
              double(ru.ru_maxrss) / 1024);
  return 0;
}
