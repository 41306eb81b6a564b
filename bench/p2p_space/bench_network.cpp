// The private network's figures, each against a baseline measured in the same
// run, with real ostrelo-sync-node processes on loopback (one
// coordinator+consensus node and one tree node):
//
//   p4  propagation: a change applied on device A (the private client) until
//       device B's replica shows it, through the tree node; p50/p99 over
//       --changes changes. Baseline, interleaved change by change: the HTTP
//       path against the real sync server on loopback, A's push round, the
//       update event reaching B, B's pull round.
//   p5  cold space sync: the S1 workspace (500 changes of 200 operations)
//       from the tree node into an empty device directory: open, the whole
//       tree verified, decrypted, stored (FULL) and folded, the view and its
//       digest. Baseline: S1 durable over HTTP (a fresh replica's sync and
//       digest), measured in the same run. Both end with the same winning
//       values (the peers' value digest).
//   p6  fan-out: 1,000 device connections to the tree node, each subscribed
//       to a space of its own; the tree node's resident memory per idle
//       connection (before and after they connect, divided), then one head
//       update per space sent at once and the time until each subscriber
//       has it (p50/p99, and until the last). Floor of the node's work: one
//       SQLite FULL commit of each change, the same 1,000, in one thread.
//
// --node-core=N runs the node processes on core N (for p6, whose 1,000
// devices in this process stand for as many machines).
// --delay-ms=N puts a proxy that holds every chunk up to N ms between the
// devices and the tree node: the deliberately slower build of each figure.
// Run pinned: taskset -c 0 ./build/bench/bench_p2p_network [p4] [p5] [p6]
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "json/ids.h"
#include "objecttree/access_list.h"
#include "objecttree/raw_change.h"
#include "p2p/message_stream.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/rpc_client.h"
#include "p2p/space/receipt.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_rpc.h"
#include "p2p/space/space_test_support.h"
#include "p2p/yamux_transport.h"
#include "platform/credentials.h"
#include "platform/files.h"
#include "privateclient/client.h"
#include "privatenetwork/runtime.h"
#include "privatenetwork/storage_provider.h"
#include "synccore/client.h"
#include "tasks/schema.h"
#include "testing/fault_proxy.h"
#include "testing/local_network.h"
#include "testing/server_fixture.h"
#include "testing/temp_dir.h"
#include "workload.h"

namespace {

using namespace ow;
using namespace std::chrono_literals;
namespace sp = p2p::space;
namespace ot = objecttree;
using Clock = std::chrono::steady_clock;
using synccore::Operation;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_p2p_network: %s\n", what.c_str());
    std::exit(1);
  }
}
template <typename R>
void CheckOk(const R& r, const std::string& what) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench_p2p_network: %s: %s\n", what.c_str(), r.error().message().c_str());
    std::exit(1);
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}
// One warm-up, then the median of five runs of `run` (which times itself).
double Median5(const std::function<double()>& run) {
  run();
  std::vector<double> v;
  for (int i = 0; i < 5; ++i) v.push_back(run());
  return Percentile(v, 0.5);
}

std::string RecordID(int task) {
  char b[32];
  std::snprintf(b, sizeof(b), "task-%011d", task);
  return b;
}

Context Within(std::chrono::seconds s) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), s);
  (void)cancel;  // expires on its own
  return ctx;
}

// --- the network ---

// The core the node processes run on; -1: the bench's own (they inherit it).
int g_node_core = -1;
// How many writer connections send p6's head updates at once.
int g_senders = 4;
// Seconds p6 keeps its connections idle before it measures (to look at the
// node from outside meanwhile); 2 by default.
int g_idle_s = 2;

struct Network {
  testing::TempDir dir;
  testing::LocalNetwork local;
  std::string doc;  // the configuration as devices get it
  std::string network_id;
  std::string tree_peer;
  uint16_t tree_port = 0;
  std::unique_ptr<testing::FaultProxy> proxy;
  uint16_t device_port = 0;  // where devices reach the tree node

  explicit Network(int delay_ms) {
    auto started = testing::LocalNetwork::Start(OW_SYNC_NODE_BIN, dir.path(), 1);
    CheckOk(started, "network");
    local = std::move(*started);
    doc = *platform::PosixFiles().ReadFile(local.config());
    auto config = p2p::nodeconf::DecodeNodeConfig(doc);
    CheckOk(config, "configuration");
    network_id = config->network_id;
    for (const auto& n : config->nodes) {
      if (std::find(n.types.begin(), n.types.end(), "tree") == n.types.end()) continue;
      tree_peer = n.peer_id;
      tree_port = p2p::ParseAddress(n.addresses[0])->port;
    }
    device_port = tree_port;
    if (g_node_core >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(g_node_core, &set);
      for (size_t i = 0; i < 2; ++i) {
        Check(sched_setaffinity(local.pid(i), sizeof set, &set) == 0, "node affinity");
      }
    }
    if (delay_ms > 0) {
      auto p = testing::FaultProxy::Start(tree_port, 4);
      CheckOk(p, "proxy");
      proxy = std::move(*p);
      proxy->SetFaults({.max_delay = std::chrono::milliseconds(delay_ms)});
      device_port = proxy->port();
      // Devices reach the tree node through the proxy only: its yamux
      // address moves there, its QUIC one goes nowhere.
      const std::string port = std::to_string(tree_port);
      Replace("yamux://127.0.0.1:" + port, "yamux://127.0.0.1:" + std::to_string(device_port));
      Replace("quic://127.0.0.1:" + port, "quic://127.0.0.1:1");
    }
  }
  void Replace(const std::string& from, const std::string& to) {
    auto at = doc.find(from);
    Check(at != std::string::npos, "address in the configuration");
    doc.replace(at, from.size(), to);
  }
  pid_t TreePid() const { return local.pid(1); }
};

// A workspace's space: the owner's device creates it and pushes it to the
// tree node with a coordinator's receipt, as provisioning does.
struct Workspace {
  sp::testing::SpaceFixture space = sp::testing::SpaceFixture::Make();
  std::string owner = space.owner.GetPublic().Account();

  privateclient::Options Opts(const Network& net, const ot::PrivKey& key) const {
    privateclient::Connection c;
    c.version = 1;
    c.ns = tasks::kNamespace;
    c.network_id = net.network_id;
    c.space_id = space.header.id;
    c.tree_id = space.root.id;
    c.owner = owner;
    c.members = {{owner, "Owner"}, {space.writer.GetPublic().Account(), "Writer"}};
    privateclient::Options o;
    o.configuration = tasks::MakeConfig();
    o.owner = owner;
    o.keys = ot::AccountKeys::FromKeys(key, ot::PrivKey::Generate());
    o.workspace = privateclient::Sign(c, space.owner);
    return o;
  }

  std::unique_ptr<privateclient::Client> Create(const Network& net,
                                                const std::filesystem::path& dir) const {
    {
      privatenetwork::StorageProvider storage(dir / "spaces");
      p2p::App app;
      CheckOk(storage.Init(app), "storage");
      auto s =
          storage.CreateSpaceStorage(Context::Background(), {space.header, space.acl},
                                     sp::testing::Options(sp::SpaceRole::kDevice, space.owner));
      CheckOk(s, "space");
      CheckOk((*s)->CreateTree(space.root), "tree");
      CheckOk(storage.CloseAll(), "close storage");
    }
    auto client = privateclient::Client::Open(Within(30s), dir, net.doc, net.network_id,
                                              Opts(net, space.owner));
    CheckOk(client, "owner device");
    privatenetwork::Runtime& rt = (*client)->runtime();
    auto receipt = rt.coordinator->SignSpace(Within(30s), space.header);
    CheckOk(receipt, "receipt");
    auto peers = rt.app->Get<privatenetwork::PeerService>(privatenetwork::kPeerServiceName);
    for (const std::string& node : rt.nodes->Nodes().ResponsibleTreeNodes(space.header.id)) {
      auto rpc = peers->Dial(Within(30s), node);
      CheckOk(rpc, "dial");
      CheckOk(sp::PushSpace(Within(30s), *rpc->client, space.header, space.acl, *receipt), "push");
    }
    CheckOk((*client)->Reconnect(Within(30s)), "reconnect");
    return std::move(*client);
  }

  std::unique_ptr<privateclient::Client> Open(const Network& net,
                                              const std::filesystem::path& dir) const {
    auto client = privateclient::Client::Open(Within(60s), dir, net.doc, net.network_id,
                                              Opts(net, space.writer));
    CheckOk(client, "device");
    return std::move(*client);
  }
};

// The HTTP side: the real server in this process, on loopback.
struct Http {
  std::unique_ptr<testing::SyncServerFixture> server;
  std::string workspace;
  std::shared_ptr<platform::MemoryCredentialStore> creds =
      std::make_shared<platform::MemoryCredentialStore>();

  Http() {
    auto s = testing::SyncServerFixture::Start();
    CheckOk(s, "server");
    server = std::move(*s);
    auto ws = server->CreateWorkspace({"alice", "web"});
    CheckOk(ws, "workspace");
    workspace = ws->workspace;
  }
  std::unique_ptr<synccore::HttpSyncClient> Join(const std::filesystem::path& dir) {
    auto code = server->IssueCode(workspace, "alice");
    CheckOk(code, "issue code");
    synccore::ClientOptions options;
    options.credentials = creds;
    auto c = synccore::NewClient(dir, tasks::MakeConfig(), options);
    CheckOk(c, "new client");
    CheckOk((*c)->Connect(Context::Background(), server->origin(), *code), "connect");
    return std::move(*c);
  }
};

bool HasRecord(const std::vector<synccore::Record>& records, const std::string& id) {
  auto it =
      std::lower_bound(records.begin(), records.end(), id,
                       [](const synccore::Record& r, const std::string& k) { return r.id < k; });
  return it != records.end() && it->id == id;
}

Operation NewTask(int n, const std::string& title) {
  return Operation{json::NewUUID(), RecordID(n),  "task",      "title",
                   title,           std::nullopt, std::nullopt};
}

// --- P4 ---

// The floor of a change's way from A to B: it is stored durably three times
// in a row (A's replica, the tree node, B's replica). Three SQLite files in
// WAL mode with synchronous=FULL, one row of a change's size committed in
// each, one after the other.
class ChainFloor {
 public:
  ChainFloor() {
    for (int i = 0; i < 3; ++i) {
      sqlite3* db = nullptr;
      sqlite3_open((dir_.path() / ("hop" + std::to_string(i))).c_str(), &db);
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE c(id INTEGER PRIMARY KEY, raw BLOB NOT NULL);",
                   nullptr, nullptr, nullptr);
      dbs_.push_back(db);
    }
  }
  ~ChainFloor() {
    for (sqlite3* db : dbs_) sqlite3_close(db);
  }
  double Ms() {
    const std::string row(700, 'x');
    auto start = Clock::now();
    for (sqlite3* db : dbs_) {
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO c(raw) VALUES(?)", -1, &ins, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_blob(ins, 1, row.data(), int(row.size()), SQLITE_STATIC);
      Check(sqlite3_step(ins) == SQLITE_DONE, "chain insert");
      sqlite3_finalize(ins);
      Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "chain commit");
    }
    return ::Ms(Clock::now() - start);
  }

 private:
  testing::TempDir dir_;
  std::vector<sqlite3*> dbs_;
};

void RunP4(int delay_ms, int changes) {
  Network net(delay_ms);
  Workspace ws;
  auto a = ws.Create(net, net.dir.path() / "a");
  auto b = ws.Open(net, net.dir.path() / "b");

  Http http;
  testing::TempDir ha_dir, hb_dir;
  auto ha = http.Join(ha_dir.path());
  auto hb = http.Join(hb_dir.path());
  CheckOk(hb->Sync(Context::Background()), "b sync");
  Signal event;
  auto [watch_ctx, stop_watch] = Context::WithCancel(Context::Background());
  std::thread watcher([&, wctx = watch_ctx] {
    while (!wctx.Done()) {
      (void)hb->WatchUpdates(wctx, [&] { event.Raise(); });
      (void)wctx.Sleep(50ms);
    }
  });

  std::vector<double> applies;  // how long A's Apply took of each
  auto p2p_change = [&](int i) {
    const std::string id = RecordID(1'000'000 + i);
    (void)b->Changes().TryTake();
    auto start = Clock::now();
    CheckOk(a->Apply(Within(10s), {NewTask(1'000'000 + i, "p2p")}), "apply");
    applies.push_back(Ms(Clock::now() - start));
    for (;;) {
      auto view = b->View();
      CheckOk(view, "view");
      if (HasRecord(view->records, id)) break;
      Check(b->Changes().Wait(Within(10s)), "the change never reached device B");
    }
    return Ms(Clock::now() - start);
  };
  auto http_change = [&](int i) {
    const std::string id = RecordID(2'000'000 + i);
    (void)event.TryTake();
    auto start = Clock::now();
    CheckOk(ha->Apply({NewTask(2'000'000 + i, "http")}), "http apply");
    CheckOk(ha->Sync(Context::Background()), "push round");
    for (;;) {
      Check(event.Wait(Within(10s)), "no update event reached device B");
      CheckOk(hb->Sync(Context::Background()), "pull round");
      bool has = false;
      CheckOk(hb->WithView([&](const synccore::ClientState&,
                               const std::vector<synccore::Record>& records,
                               uint64_t) { has = HasRecord(records, id); }),
              "http view");
      if (has) break;
    }
    return Ms(Clock::now() - start);
  };
  // Warm-up of both roads, then the changes alternating between them.
  for (int i = 0; i < 5; ++i) {
    p2p_change(-1 - i);
    http_change(-1 - i);
  }
  ChainFloor chain;
  std::vector<double> ours, theirs, least;
  for (int i = 0; i < changes; ++i) {
    ours.push_back(p2p_change(i));
    theirs.push_back(http_change(i));
    least.push_back(chain.Ms());
  }
  stop_watch();
  http.server->Stop();  // ends the update stream
  watcher.join();
  const double p50 = Percentile(ours, 0.5), p99 = Percentile(ours, 0.99);
  const double h50 = Percentile(theirs, 0.5), h99 = Percentile(theirs, 0.99);
  std::printf(
      "| P4 propagation A to B through one tree node, p50 (%d changes%s) | %.2f ms | %.2f ms "
      "(HTTP push round, event, pull round) | %.2fx | at most 0.33x |\n",
      changes, delay_ms ? ", through the delaying proxy" : "", p50, h50, p50 / h50);
  std::printf("| P4 propagation, p99 | %.2f ms | %.2f ms | %.2fx | |\n", p99, h99, p99 / h99);
  const double f50 = Percentile(least, 0.5);

  std::printf(
      "| P4 floor: the change committed durably three times in a row (SQLite FULL, a file each) "
      "| %.2f ms | %.2f ms (HTTP path) | %.2fx | |\n",
      f50, h50, f50 / h50);
  std::printf("| P4 propagation p50 against its floor | %.2f ms | %.2f ms | %.2fx | |\n", p50, f50,
              p50 / f50);
  std::printf("| P4 of which A's Apply (the device's own durable write), p50 | %.2f ms | | | |\n",
              Percentile(applies, 0.5));
  CheckOk(a->Close(Within(20s)), "close a");
  CheckOk(b->Close(Within(20s)), "close b");
}

// --- P5 ---

void RunP5(int delay_ms) {
  const bench::Workload work = bench::GenerateWorkload();
  // HTTP: S1 durable, exactly as bench_sync measures it.
  Http http;
  for (const auto& batch : work.s1) CheckOk(http.server->Write(http.workspace, "web", batch), "w");
  std::string http_values;
  const double http_ms = Median5([&] {
    testing::TempDir dir;
    auto c = http.Join(dir.path());
    auto start = Clock::now();
    CheckOk(c->Sync(Context::Background()), "sync");
    std::string digest;
    CheckOk(
        c->WithView([&](const synccore::ClientState&, const std::vector<synccore::Record>& records,
                        uint64_t) { digest = synccore::RecordsDigest(records); }),
        "view");
    const double ms = Ms(Clock::now() - start);
    Check(digest.size() == 64, "http digest");
    if (http_values.empty()) {
      CheckOk(c->WithView([&](const synccore::ClientState&,
                              const std::vector<synccore::Record>& records,
                              uint64_t) { http_values = bench::ValueDigest(records); }),
              "view");
    }
    CheckOk(c->Close(), "close");
    return ms;
  });

  // The network: the owner's device writes the same 500 changes.
  Network net(delay_ms);
  Workspace ws;
  auto owner = ws.Create(net, net.dir.path() / "owner");
  for (const auto& batch : work.s1) CheckOk(owner->Apply(Within(30s), batch), "owner apply");
  std::string p2p_values;
  int run = 0;
  const double p2p_ms = Median5([&] {
    const auto dir = net.dir.path() / ("cold-" + std::to_string(run++));
    auto start = Clock::now();
    auto c = ws.Open(net, dir);
    // The view is copied only once the tree holds every change: a copy of
    // up to 10,000 records on every raise would be the harness's own cost.
    auto tree = c->host().GetTree(Within(10s), ws.space.header.id, ws.space.root.id);
    CheckOk(tree, "tree");
    auto size = [&] {
      std::lock_guard lock((*tree)->Tree()->mutex());
      return (*tree)->Tree()->Size();
    };
    synccore::View view;
    for (;;) {
      if (size() < 501) {
        Check(c->Changes().Wait(Within(60s)), "the tree never arrived whole");
        continue;
      }
      auto v = c->View();
      CheckOk(v, "view");
      if (v->changes == 100000) {
        view = std::move(*v);
        break;
      }
      Check(c->Changes().Wait(Within(60s)), "the tree never arrived whole");
    }
    const std::string digest = synccore::RecordsDigest(view.records);
    const double ms = Ms(Clock::now() - start);
    Check(digest.size() == 64 && view.records.size() == 10000, "p2p view");
    p2p_values = bench::ValueDigest(view.records);
    CheckOk(c->Close(Within(20s)), "close");
    std::filesystem::remove_all(dir);
    return ms;
  });
  Check(p2p_values == http_values, "both roads end with the same values");
  std::printf(
      "| P5 cold space sync of S1 from one tree node (open, verify, decrypt, store FULL, view, "
      "digest%s) | %.1f ms | %.1f ms (S1 durable over HTTP) | %.2fx | at most 1.25x |\n",
      delay_ms ? ", through the delaying proxy" : "", p2p_ms, http_ms, p2p_ms / http_ms);
  std::printf("| P5 values (the peers' digest, equal on both roads) | %s | | | |\n",
              p2p_values.c_str());
  CheckOk(owner->Close(Within(20s)), "close owner");
}

// --- P6 ---

// A space of the fan-out: one owner and one writer account for all of them.
struct FanSpace {
  sp::RawSpaceHeaderWithId header;
  std::vector<ot::RawAclRecordWithId> acl;
  ot::RawChangeWithId root;
  ot::RawChangeWithId change;  // the head update's change, on the root
};

FanSpace MakeFanSpace(const ot::PrivKey& owner, const ot::PrivKey& writer, int i) {
  FanSpace s;
  auto acl_root = ot::BuildAclRoot(owner);
  CheckOk(acl_root, "acl root");
  auto store = ot::AclRecordStore::FromRecords({*acl_root});
  auto list = ot::AclList::BuildForIdentity(*store, owner);
  auto add = (*list)->BuildAddMembers(owner, {{writer.GetPublic(), ot::Permission::kWriter}});
  CheckOk(add, "add writer");
  s.acl = {*acl_root, *add};
  auto header = sp::BuildSpaceHeader(owner, "ostrelo.workspace", 1797379200000 + i);
  CheckOk(header, "header");
  s.header = *header;
  ot::RootArgs args;
  args.creator = owner;
  args.acl_id = acl_root->id;
  args.change_type = tasks::kNamespace;
  args.space_id = s.header.id;
  s.root = *ot::BuildRoot(args);
  auto full = ot::AclRecordStore::FromRecords(s.acl);
  auto writer_list = ot::AclList::BuildForIdentity(*full, writer);
  CheckOk(writer_list, "writer's list");
  const std::string text = "head update " + std::to_string(i);
  std::vector<uint8_t> data(text.begin(), text.end());
  ot::ContentArgs content;
  content.data = data;
  content.key = writer;
  auto change = ot::BuildChange(content, s.root.id, {s.root.id}, **writer_list);
  CheckOk(change, "change");
  s.change = *change;
  return s;
}

std::shared_ptr<p2p::YamuxTransport> Transport(const ot::PrivKey& account) {
  p2p::Identity id;
  id.peer_key = ot::PrivKey::Generate();
  id.account_key = account;
  id.require_account = true;
  return std::make_shared<p2p::YamuxTransport>(id, p2p::YamuxTransportConfig{});
}

// A line of /proc/<pid>/status ("VmRSS", "Threads"), as a number.
int64_t Status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}
int64_t RssKiB(pid_t pid) { return Status(pid, "VmRSS"); }

// Resident KiB of the process's thread stacks (the 8 MiB mappings).
int64_t StackKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  int64_t size = 0, total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Size:", 0) == 0) size = std::stoll(line.substr(5));
    if (line.rfind("Rss:", 0) == 0 && size >= 8188 && size <= 8196) {
      total += std::stoll(line.substr(4));
    }
  }
  return total;
}

// The least the node does per head update: one SQLite FULL commit storing
// the change, in WAL mode. Slice k of `threads`: every threads-th change
// from the k-th, as the senders share them out, into a file of its own.
void StoreSlice(const std::filesystem::path& path, const std::vector<FanSpace>& spaces, int k,
                int threads) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE c(id TEXT PRIMARY KEY, raw BLOB NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO c VALUES(?,?)", -1, &ins, nullptr);
  for (size_t i = size_t(k); i < spaces.size(); i += size_t(threads)) {
    const FanSpace& s = spaces[i];
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(ins, 1, s.change.id.data(), int(s.change.id.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, s.change.raw_change.data(), int(s.change.raw_change.size()),
                      SQLITE_STATIC);
    Check(sqlite3_step(ins) == SQLITE_DONE, "floor insert");
    sqlite3_reset(ins);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "floor commit");
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
}
// All the slices at once, one thread each.
double StoreFloorMs(const std::vector<FanSpace>& spaces, int threads) {
  testing::TempDir dir;
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int k = 0; k < threads; ++k) {
    ts.emplace_back([&, k] { StoreSlice(dir.path() / std::to_string(k), spaces, k, threads); });
  }
  for (auto& t : ts) t.join();
  return Ms(Clock::now() - start);
}

struct FanDevice {
  std::shared_ptr<p2p::YamuxTransport> transport;
  std::shared_ptr<p2p::RpcClient> rpc;
  p2p::PoolStream stream;
  std::thread reader;
  std::atomic<bool> got{false};
  Clock::time_point at;
};

void RunP6(int delay_ms, int count) {
  Network net(delay_ms);
  const ot::PrivKey owner = ot::PrivKey::Generate();
  const ot::PrivKey writer = ot::PrivKey::Generate();
  std::vector<FanSpace> spaces;
  for (int i = 0; i < count; ++i) spaces.push_back(MakeFanSpace(owner, writer, i));
  const p2p::Address tree{p2p::Address::Scheme::kYamux, "127.0.0.1", net.tree_port};
  const p2p::Address device_tree{p2p::Address::Scheme::kYamux, "127.0.0.1", net.device_port};
  auto config =
      p2p::nodeconf::DecodeNodeConfig(*platform::PosixFiles().ReadFile(net.local.config()));
  const auto& coordinator = config->nodes[0];

  // The owner registers every space and gives it its tree's root.
  auto owner_transport = Transport(owner);
  {
    auto cconn = owner_transport->Dial(Within(10s), *p2p::ParseAddress(coordinator.addresses[0]),
                                       coordinator.peer_id);
    CheckOk(cconn, "dial coordinator");
    p2p::RpcClient crpc(*cconn);
    auto tconn = owner_transport->Dial(Within(10s), tree, net.tree_peer);
    CheckOk(tconn, "dial tree");
    auto trpc = std::make_shared<p2p::RpcClient>(*tconn);
    auto roots = sp::OpenObjectSyncStream(Context::Background(), trpc);
    CheckOk(roots, "root stream");
    for (const FanSpace& s : spaces) {
      auto receipt = sp::CoordinatorClient(crpc).SignSpace(Within(10s), s.header);
      CheckOk(receipt, "receipt");
      CheckOk(sp::ConsensusClient(crpc).CreateLog(Within(10s), s.header.id, s.acl[0], *receipt),
              "log");
      CheckOk(sp::PushSpace(Within(10s), *trpc, s.header, s.acl, *receipt), "push");
      sp::ObjectSyncMessage m;
      m.kind = sp::ObjectSyncMessage::Kind::kFullSyncResponse;
      m.space_id = s.header.id;
      m.tree_id = s.root.id;
      m.heads = {s.root.id};
      m.changes = {s.root};
      CheckOk(roots->stream->Send(Within(10s), sp::EncodeObjectSync(m)), "root");
    }
    // Every tree stored: the node answers the last space's tree with its root.
    for (;;) {
      auto answers =
          sp::RequestTree(Within(10s), *trpc, spaces.back().header.id, spaces.back().root.id, {});
      if (answers.ok() && !answers->empty() && !answers->back().changes.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    roots->stream->Close();
  }
  std::this_thread::sleep_for(1s);
  const int64_t before = RssKiB(net.TreePid());
  const int64_t threads_before = Status(net.TreePid(), "Threads");
  const int64_t stacks_before = StackKiB(net.TreePid());

  // The devices: a connection each, subscribed to its space.
  std::vector<std::unique_ptr<FanDevice>> devices;
  for (int i = 0; i < count; ++i) {
    auto& d = *devices.emplace_back(std::make_unique<FanDevice>());
    d.transport = Transport(writer);
    auto conn = d.transport->Dial(Within(10s), device_tree, net.tree_peer);
    CheckOk(conn, "device dial");
    d.rpc = std::make_shared<p2p::RpcClient>(*conn);
    auto s = sp::OpenObjectSyncStream(Context::Background(), d.rpc);
    CheckOk(s, "device stream");
    d.stream = std::move(*s);
    sp::ObjectSyncMessage sub;
    sub.kind = sp::ObjectSyncMessage::Kind::kSubscribe;
    sub.space_ids = {spaces[size_t(i)].header.id};
    CheckOk(d.stream.stream->Send(Within(10s), sp::EncodeObjectSync(sub)), "subscribe");
    const std::string want = spaces[size_t(i)].change.id;
    FanDevice* dp = &d;
    d.reader = std::thread([dp, want] {
      for (;;) {
        auto m = dp->stream.stream->Recv(Context::Background());
        if (!m.ok() || !m->has_value()) return;
        auto decoded =
            sp::DecodeObjectSync({reinterpret_cast<const uint8_t*>((*m)->data()), (*m)->size()});
        if (!decoded.ok() || decoded->kind != sp::ObjectSyncMessage::Kind::kHeadUpdate) continue;
        if (std::find(decoded->heads.begin(), decoded->heads.end(), want) == decoded->heads.end()) {
          continue;
        }
        dp->at = Clock::now();
        dp->got = true;
      }
    });
  }
  // The subscriptions settle; the connections idle.
  std::this_thread::sleep_for(std::chrono::seconds(g_idle_s));
  const int64_t after = RssKiB(net.TreePid());
  const double per_conn_kib = double(after - before) / double(count);
  const double threads_per_conn =
      double(Status(net.TreePid(), "Threads") - threads_before) / double(count);
  const double stacks_per_conn = double(StackKiB(net.TreePid()) - stacks_before) / double(count);

  // One head update per space, from four writer connections at once.
  const int kSenders = g_senders;
  std::vector<Clock::time_point> sent(spaces.size());
  std::vector<std::thread> senders;
  std::vector<p2p::PoolStream> streams;
  std::vector<std::shared_ptr<p2p::YamuxTransport>> sender_transports;
  for (int k = 0; k < kSenders; ++k) {
    auto& t = sender_transports.emplace_back(Transport(owner));
    auto conn = t->Dial(Within(10s), tree, net.tree_peer);
    CheckOk(conn, "sender dial");
    auto s =
        sp::OpenObjectSyncStream(Context::Background(), std::make_shared<p2p::RpcClient>(*conn));
    CheckOk(s, "sender stream");
    streams.push_back(std::move(*s));
  }
  std::atomic<bool> go{false};
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      while (!go) std::this_thread::yield();
      for (size_t i = size_t(k); i < spaces.size(); i += kSenders) {
        sp::ObjectSyncMessage m;
        m.kind = sp::ObjectSyncMessage::Kind::kHeadUpdate;
        m.space_id = spaces[i].header.id;
        m.tree_id = spaces[i].root.id;
        m.heads = {spaces[i].change.id};
        m.changes = {spaces[i].change};
        sent[i] = Clock::now();
        CheckOk(streams[size_t(k)].stream->Send(Within(10s), sp::EncodeObjectSync(m)), "update");
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : senders) t.join();
  const auto until = Clock::now() + 30s;
  for (auto& d : devices) {
    while (!d->got && Clock::now() < until) std::this_thread::sleep_for(1ms);
    Check(d->got, "a subscriber never had its head update");
  }
  std::vector<double> latency;
  Clock::time_point last = start;
  for (size_t i = 0; i < devices.size(); ++i) {
    latency.push_back(Ms(devices[i]->at - sent[i]));
    last = std::max(last, devices[i]->at);
  }
  const double floor_ms = StoreFloorMs(spaces, kSenders);
  const double p99 = Percentile(latency, 0.99);
  std::printf(
      "| P6 node memory per idle subscribed connection (%d connections; tree node RSS %.1f -> "
      "%.1f MiB) | %.1f KiB | %.1f KiB (its thread stacks alone: %.1f threads per connection) "
      "| %.2fx | at most 64 KiB |\n",
      count, double(before) / 1024, double(after) / 1024, per_conn_kib, stacks_per_conn,
      threads_per_conn, per_conn_kib / stacks_per_conn);
  std::printf(
      "| P6 fan-out: one head update per space until its subscriber has it, p99 (p50 %.1f ms%s) "
      "| %.1f ms | %.1f ms (floor: the %d changes' FULL commits, %d threads, a file each) | "
      "%.2fx | 200 ms |\n",
      Percentile(latency, 0.5), delay_ms ? ", through the delaying proxy" : "", p99, floor_ms,
      count, kSenders, p99 / floor_ms);
  std::printf(
      "| P6 until the last of %d subscribers has its update | %.1f ms | %.1f ms | %.2fx | |\n",
      count, Ms(last - start), floor_ms, Ms(last - start) / floor_ms);
  for (auto& s : streams) s.stream->Close();
  for (auto& t : sender_transports) t->Close();
  for (auto& d : devices) {
    d->stream.stream->Close();
    d->transport->Close();
  }
  for (auto& d : devices) d->reader.join();
  owner_transport->Close();
}

}  // namespace

// `bench_p2p_network [p4] [p5] [p6] [--delay-ms=N] [--changes=N] [--connections=N]
// [--node-core=N] [--senders=N] [--idle-s=N]`;
// without sections it runs them all. Other --options (bench/run's) are ignored.
int main(int argc, char** argv) {
  std::vector<std::string> only;
  int delay_ms = 0, changes = 200, connections = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--delay-ms=", 0) == 0) {
      delay_ms = std::stoi(a.substr(11));
    } else if (a.rfind("--changes=", 0) == 0) {
      changes = std::stoi(a.substr(10));
    } else if (a.rfind("--idle-s=", 0) == 0) {
      g_idle_s = std::stoi(a.substr(9));
    } else if (a.rfind("--senders=", 0) == 0) {
      g_senders = std::stoi(a.substr(10));
    } else if (a.rfind("--node-core=", 0) == 0) {
      g_node_core = std::stoi(a.substr(12));
    } else if (a.rfind("--connections=", 0) == 0) {
      connections = std::stoi(a.substr(14));
    } else if (a.rfind("--", 0) != 0) {
      only.push_back(a);
    }
  }
  auto wanted = [&](const char* s) {
    return only.empty() || std::find(only.begin(), only.end(), s) != only.end();
  };
  // Thousands of connections and space files: the node inherits the limit.
  rlimit fds;
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
  std::printf("| figure | ours | baseline | ratio | budget |\n|---|---|---|---|---|\n");
  if (wanted("p4")) RunP4(delay_ms, changes);
  if (wanted("p5")) RunP5(delay_ms);
  if (wanted("p6")) RunP6(delay_ms, connections);
  return 0;
}
