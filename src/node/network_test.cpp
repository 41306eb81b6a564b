// A real network on 127.0.0.1: ostrelo-sync-node processes written by
// init-network and started here, and device clients of the space library
// dialling them over yamux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "objecttree/access_list.h"
#include "objecttree/account_keys.h"
#include "objecttree/errors.h"
#include "p2p/key_file.h"
#include "p2p/message_stream.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/quic_transport.h"
#include "p2p/space/receipt.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_rpc.h"
#include "p2p/space/space_test_support.h"
#include "p2p/space/stream_sync.h"
#include "p2p/yamux_transport.h"
#include "platform/files.h"
#include "space.pb.h"
#include "synccore/engine_test_support.h"
#include "synccore/records_digest.h"
#include "synccore/replica.h"
#include "testing/fault_proxy.h"
#include "testing/node_process.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace ow::node {
namespace {

namespace fs = std::filesystem;
namespace sp = p2p::space;
using objecttree::PeerIdFromKey;
using objecttree::PrivKey;
using namespace std::chrono_literals;

// One node process of the test, with what the test knows of it.
struct NodeProcess : ::ow::testing::NodeProcess {
  std::string peer_id;
  p2p::Address address, quic;
  NodeProcess() {
    binary = OW_SYNC_NODE_BIN;
    args = {"--head-sync-ms", "300"};
  }
};

platform::Logger DeviceLog() {
  static auto sink = platform::StderrSink("device");
  return platform::Logger(sink, "device", "sync", platform::LogLevel::kNotice);
}

// A device of the space: its own peer key, an account, one tree node it
// talks to, its stream pool and its space.
struct Device {
  PrivKey account;
  std::string peer_id;
  std::shared_ptr<p2p::YamuxTransport> transport;
  const NodeProcess* node = nullptr;
  p2p::Address address;  // where it dials its node: the node's, or a proxy's
  std::unique_ptr<p2p::StreamPool> pool;
  std::unique_ptr<sp::StreamPoolSender> sender;
  std::unique_ptr<sp::Space> space;
  // The records over the space's tree, as the private client attaches them.
  std::unique_ptr<synccore::Replica> replica;
};

using FaultProxies = std::vector<std::unique_ptr<::ow::testing::FaultProxy>>;

class NetworkTest : public ::testing::Test {
 protected:
  // Writes and starts a network: one coordinator+consensus, then `trees`
  // tree nodes.
  void StartNetwork(int trees) {
    std::vector<std::string> args = {"init-network", "--dir", (tmp / "net").string()};
    args.push_back("coordinator,consensus@127.0.0.1:" +
                   std::to_string(::ow::testing::FreeLoopbackPort()));
    for (int i = 0; i < trees; ++i) {
      args.push_back("tree@127.0.0.1:" + std::to_string(::ow::testing::FreeLoopbackPort()));
    }
    std::string cmd = OW_SYNC_NODE_BIN;
    for (const auto& a : args) cmd += " " + a;
    cmd += " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto text = platform::PosixFiles().ReadFile(tmp / "net" / "network.yaml");
    ASSERT_TRUE(text.ok());
    auto config = p2p::nodeconf::DecodeNodeConfig(*text);
    ASSERT_TRUE(config.ok()) << config.error().message();
    network_id = config->network_id;
    nodes = std::make_unique<p2p::nodeconf::Nodes>(*config);
    for (size_t i = 0; i < config->nodes.size(); ++i) {
      auto& p = procs.emplace_back();
      fs::path dir = tmp / "net" / ("node-" + std::to_string(i + 1));
      p.config = dir / "node.yaml";
      p.log = dir / "stderr.log";
      p.peer_id = config->nodes[i].peer_id;
      p.address = *p2p::ParseAddress(config->nodes[i].addresses[0]);
      p.quic = *p2p::ParseAddress(config->nodes[i].addresses[1]);
    }
    for (auto& p : procs) p.Start();
    for (auto& p : procs) ASSERT_TRUE(WaitReady(p)) << p.Log();
  }
  bool WaitReady(const NodeProcess& p) {
    auto probe = MakeTransport(PrivKey::Generate());
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (probe->Dial(ctx, p.address, p.peer_id).ok()) return true;
    }
    return false;
  }
  std::shared_ptr<p2p::YamuxTransport> MakeTransport(const PrivKey& account,
                                                     PrivKey peer_key = PrivKey::Generate()) {
    p2p::Identity id;
    id.peer_key = peer_key;
    id.account_key = account;
    id.require_account = true;
    return std::make_shared<p2p::YamuxTransport>(id, p2p::YamuxTransportConfig{});
  }
  void TearDown() override {
    for (auto& d : devices) {
      d->replica.reset();  // it borrows the space's tree
      if (d->pool) (void)d->pool->Close(ctx);
      if (d->transport) d->transport->Close();
      if (d->space) (void)d->space->Close();
    }
    for (auto& p : procs) {
      if (p.pid > 0) {
        int status = p.Stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.Log();
      }
    }
  }
  NodeProcess& Tree(int i) { return procs[1 + i]; }
  NodeProcess& Coordinator() { return procs[0]; }

  // An RPC client to `p` proving `account` (and `peer_key`).
  std::unique_ptr<p2p::RpcClient> Rpc(p2p::Transport& t, const NodeProcess& p) {
    return Rpc(t, p, p.address);
  }
  std::unique_ptr<p2p::RpcClient> Rpc(p2p::Transport& t, const NodeProcess& p,
                                      const p2p::Address& at) {
    auto conn = t.Dial(ctx, at, p.peer_id);
    if (!conn.ok()) return nullptr;
    return std::make_unique<p2p::RpcClient>(*conn);
  }
  // What a device does on reconnecting: it asks its node for what the tree
  // holds beyond its heads.
  void CatchUp(Device& d) {
    auto rpc = Rpc(*d.transport, *d.node, d.address);
    if (!rpc) return;
    auto answers = sp::RequestTree(ctx, *rpc, f.header.id, f.root.id, Heads(d));
    if (!answers.ok()) return;
    for (const auto& m : *answers) (void)d.space->HandleMessage(rpc->conn()->Peer(), m);
  }
  // Device 0 creates the tree and writes once; every device then holds it.
  // A device whose subscription reached its node after the announcement
  // missed it; like a real device on (re)connect it asks its node for it.
  // One fault proxy in front of each tree node, seeded from `seed`; `via`
  // gets the addresses devices dial to go through them.
  void StartProxies(uint32_t seed, FaultProxies* proxies, std::vector<p2p::Address>* via) {
    for (int i = 0; i < 2; ++i) {
      auto proxy = ::ow::testing::FaultProxy::Start(Tree(i).address.port, seed + i);
      ASSERT_TRUE(proxy.ok()) << proxy.error().message();
      via->push_back(Tree(i).address);
      via->back().port = (*proxy)->port();
      proxies->push_back(std::move(*proxy));
    }
  }

  // Every device makes `writes` writes at once (`write(device, k)`) while the
  // proxies delay and cut; `stall_after` into it they stall everything for
  // `stall_for`, and `cut_after` later reset every connection. Returns the
  // number of writes that failed.
  int WriteThroughFaults(FaultProxies& proxies, int writes,
                         const std::function<bool(size_t, int)>& write,
                         std::chrono::milliseconds stall_after, std::chrono::milliseconds stall_for,
                         std::chrono::milliseconds cut_after) {
    for (auto& p : proxies) {
      p->SetFaults({.max_delay = 10ms, .cut_after_min = 4'000, .cut_after_max = 40'000});
      p->CutAll();  // every connection from now on meets the faults
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (size_t i = 0; i < devices.size(); ++i) {
      writers.emplace_back([&, i] {
        for (int k = 0; k < writes; ++k) {
          if (!write(i, k)) ++failures;
          std::this_thread::sleep_for(10ms);  // spreads the writes over the faults
        }
      });
    }
    std::this_thread::sleep_for(stall_after);
    for (auto& p : proxies) p->Stall(true);
    std::this_thread::sleep_for(stall_for);
    for (auto& p : proxies) p->Stall(false);
    std::this_thread::sleep_for(cut_after);
    for (auto& p : proxies) p->CutAll();
    for (auto& t : writers) t.join();
    return failures.load();
  }

  static uint64_t Cuts(const FaultProxies& proxies) {
    uint64_t cuts = 0;
    for (auto& p : proxies) cuts += p->cuts();
    return cuts;
  }

  static void ClearFaults(FaultProxies& proxies) {
    for (auto& p : proxies) {
      p->SetFaults({});
      p->CutAll();  // connections drawn to be cut go too
    }
  }

  bool ShareTree() {
    if (!devices[0]->space->CreateTree(f.root).ok()) return false;
    if (!Write(*devices[0], "first").ok()) return false;  // announces the tree
    return Eventually([&] {
      bool all = true;
      for (auto& d : devices) {
        if (!Heads(*d).empty()) continue;
        all = false;
        CatchUp(*d);
      }
      return all;
    });
  }

  // The owner registers the space: a receipt, its log, then a push to each
  // responsible tree node, all over one peer identity.
  void RegisterSpace() {
    auto owner = MakeTransport(f.owner);
    auto coordinator = Rpc(*owner, Coordinator());
    ASSERT_TRUE(coordinator);
    auto r = sp::CoordinatorClient(*coordinator).SignSpace(ctx, f.header);
    ASSERT_TRUE(r.ok()) << r.error().message();
    receipt = *r;
    sp::ConsensusClient consensus(*coordinator);
    ASSERT_TRUE(consensus.CreateLog(ctx, f.header.id, f.acl[0], receipt).ok());
    for (size_t i = 1; i < f.acl.size(); ++i) {
      ASSERT_TRUE(consensus.AddRecord(ctx, f.header.id, f.acl[i]).ok());
    }
    for (const auto& peer : nodes->ResponsibleTreeNodes(f.header.id)) {
      for (auto& p : procs) {
        if (p.peer_id != peer) continue;
        auto rpc = Rpc(*owner, p);
        ASSERT_TRUE(rpc);
        auto pushed = sp::PushSpace(ctx, *rpc, f.header, f.acl, receipt);
        ASSERT_TRUE(pushed.ok()) << pushed.error().message();
      }
    }
    owner->Close();
  }

  // A device talking to `node`, dialling it at `via` when given, holding `acl` (the space's list
  // when empty).
  Device& AddDevice(const PrivKey& account, const NodeProcess& node,
                    const p2p::Address* via = nullptr,
                    std::vector<objecttree::RawAclRecordWithId> acl = {}) {
    if (acl.empty()) acl = f.acl;
    auto& d = *devices.emplace_back(std::make_unique<Device>());
    PrivKey peer_key = PrivKey::Generate();
    d.account = account;
    d.peer_id = PeerIdFromKey(peer_key.GetPublic());
    d.transport = MakeTransport(account, peer_key);
    d.node = &node;
    d.address = via ? *via : node.address;
    std::string space_id = f.header.id;
    Device* dp = &d;
    d.pool = std::make_unique<p2p::StreamPool>(
        [dp, space_id](const Context& c, const std::string& peer_id) -> Result<p2p::PoolStream> {
          if (peer_id != dp->node->peer_id) return Error::Plain("not this device's node");
          OW_ASSIGN_OR_RETURN(auto conn, dp->transport->Dial(c, dp->address, peer_id));
          OW_ASSIGN_OR_RETURN(auto s,
                              sp::OpenObjectSyncStream(Context::Background(),
                                                       std::make_shared<p2p::RpcClient>(conn)));
          sp::ObjectSyncMessage sub;
          sub.kind = sp::ObjectSyncMessage::Kind::kSubscribe;
          sub.space_ids = {space_id};
          OW_RETURN_IF_ERROR(s.stream->Send(c, sp::EncodeObjectSync(sub)));
          return s;
        },
        sp::SpaceStreamHandler(
            [dp](const std::string& id) -> Result<sp::Space*> {
              if (!dp->space || id != dp->space->Id()) return Error::Plain(sp::kStorageMissing);
              return dp->space.get();
            },
            nullptr, DeviceLog()),
        p2p::StreamPoolOptions{}, DeviceLog());
    std::string node_peer = node.peer_id;
    d.sender = std::make_unique<sp::StreamPoolSender>(
        d.pool.get(),
        [node_peer](const Context&) -> Result<std::vector<std::string>> { return {{node_peer}}; });
    auto s =
        sp::Space::Create(tmp / (d.peer_id + ".sqlite"), f.header, acl,
                          sp::testing::Options(sp::SpaceRole::kDevice, account, d.sender.get()));
    EXPECT_TRUE(s.ok()) << s.error().message();
    d.space = std::move(*s);
    return d;
  }
  // Opens the device's stream (which subscribes) with a message to its node.
  void Subscribe(Device& d) {
    sp::ObjectSyncMessage sub;
    sub.kind = sp::ObjectSyncMessage::Kind::kSubscribe;
    sub.space_ids = {f.header.id};
    ASSERT_TRUE(d.pool->Send(d.node->peer_id, sp::EncodeObjectSync(sub)).ok());
  }
  Result<void> Write(Device& d, const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    objecttree::ContentArgs args;
    args.data = data;
    args.key = d.account;
    OW_ASSIGN_OR_RETURN(sp::SyncTree * t, d.space->GetTree(f.root.id));
    OW_RETURN_IF_ERROR(t->AddContent(args));
    return Ok();
  }
  // Attaches a replica to the device's tree.
  bool AttachReplica(Device& d) {
    auto tree = d.space->GetTree(f.root.id);
    if (!tree.ok()) return false;
    std::shared_ptr<objecttree::ObjectTree> borrowed(std::shared_ptr<void>(), (*tree)->Tree());
    const synccore::Members members = {{f.owner.GetPublic().Account(), "owner"},
                                       {f.writer.GetPublic().Account(), "writer"}};
    auto r =
        synccore::Replica::Attach(synccore::test::OpenConfig(), borrowed,
                                  objecttree::AccountKeys::FromKeys(d.account, PrivKey::Generate()),
                                  members.at(d.account.GetPublic().Account()), members);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return false;
    d.replica = std::move(*r);
    return true;
  }
  // Writes a task through the replica, then announces the tree's heads, as
  // the private client does.
  Result<void> Apply(Device& d, const std::string& task) {
    OW_RETURN_IF_ERROR(
        d.replica->Apply(ctx, {synccore::test::Op("op-" + task, task, "title", task)}));
    OW_ASSIGN_OR_RETURN(sp::SyncTree * t, d.space->GetTree(f.root.id));
    t->Announce();
    return Ok();
  }
  std::string Digest(Device& d, size_t* records = nullptr) {
    auto view = d.replica->View();
    if (!view.ok()) return "";
    if (records) *records = view->records.size();
    return synccore::RecordsDigest(view->records);
  }
  std::vector<std::string> Heads(Device& d) {
    auto t = d.space->GetTree(f.root.id);
    return t.ok() ? (*t)->Heads() : std::vector<std::string>{};
  }
  std::set<std::string> ChangeIds(sp::SpaceStorage& s) {
    std::set<std::string> out;
    auto changes = s.TreeChanges(f.root.id);
    if (changes.ok()) {
      for (const auto& c : *changes) out.insert(c.id);
    }
    return out;
  }
  // Whether node `p` holds exactly what device `d` holds.
  bool NodeAgrees(Device& d, const NodeProcess& p) {
    auto rpc = Rpc(*d.transport, p);
    if (!rpc) return false;
    auto elements = d.space->Elements();
    if (!elements.ok()) return false;
    auto diffs = sp::SpaceSyncClient(*rpc).HeadSync(ctx, f.header.id, **elements);
    return diffs.ok() && diffs->empty();
  }
  bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (done()) return true;
    }
    return done();
  }
  bool AllConverged(const std::vector<const NodeProcess*>& trees) {
    auto heads = Heads(*devices[0]);
    if (heads.empty()) return false;
    for (auto& d : devices) {
      if (Heads(*d) != heads) return false;
    }
    for (const NodeProcess* p : trees) {
      if (!NodeAgrees(*devices[0], *p)) return false;
    }
    return true;
  }

  ow::testing::TempDir tmp;
  sp::testing::SpaceFixture f = sp::testing::SpaceFixture::Make();
  std::string network_id;
  std::unique_ptr<p2p::nodeconf::Nodes> nodes;
  std::vector<NodeProcess> procs;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<uint8_t> receipt;
  Context ctx = Context::Background();
};

TEST_F(NetworkTest, FiveDevicesConvergeThroughTwoTreeNodes) {
  StartNetwork(2);
  RegisterSpace();
  for (int i = 0; i < 5; ++i) AddDevice(i % 2 ? f.writer : f.owner, Tree(i % 2));
  for (auto& d : devices) Subscribe(*d);
  ASSERT_TRUE(ShareTree()) << "the tree never reached every device" << Tree(0).Log()
                           << Tree(1).Log();

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (size_t i = 0; i < devices.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        if (!Write(*devices[i], "d" + std::to_string(i) + "-" + std::to_string(k)).ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(Eventually([&] {
    return AllConverged({&Tree(0), &Tree(1)});
  })) << Tree(0).Log()
      << Tree(1).Log();
  // Identical records: the root, the first change and 100 more everywhere.
  auto ids = ChangeIds(devices[0]->space->Storage());
  EXPECT_EQ(ids.size(), 102u);
  for (auto& d : devices) EXPECT_EQ(ChangeIds(d->space->Storage()), ids);

  // A new device takes the whole tree by one request stream; a device that
  // has it all is sent no change.
  Device& late = AddDevice(f.writer, Tree(1));
  auto rpc = Rpc(*late.transport, Tree(1));
  ASSERT_TRUE(rpc);
  auto answers = sp::RequestTree(ctx, *rpc, f.header.id, f.root.id, {});
  ASSERT_TRUE(answers.ok()) << answers.error().message();
  for (const auto& m : *answers)
    ASSERT_TRUE(late.space->HandleMessage(rpc->conn()->Peer(), m).ok());
  EXPECT_EQ(Heads(late), Heads(*devices[0]));
  EXPECT_EQ(ChangeIds(late.space->Storage()), ids);
  auto none = sp::RequestTree(ctx, *rpc, f.header.id, f.root.id, Heads(late));
  ASSERT_TRUE(none.ok());
  ASSERT_EQ(none->size(), 1u);
  EXPECT_TRUE((*none)[0].changes.empty());
  auto outsider = MakeTransport(f.outsider);
  EXPECT_EQ(
      sp::RequestTree(ctx, *Rpc(*outsider, Tree(1)), f.header.id, f.root.id, {}).error().message(),
      std::string("permission_denied: ") + sp::kPeerNotMember);
}

// Four devices write at once through proxies that delay every chunk, cut
// connections after a drawn number of bytes, stall everything and reset
// everything; once the proxies carry bytes cleanly again, the next write of
// each device and its catching up on reconnect bring every replica and both
// tree nodes to the same heads and changes, and no change a device stored is
// missing.
TEST_F(NetworkTest, ReplicasConvergeOnceAFaultyProxyStops) {
  StartNetwork(2);
  RegisterSpace();
  FaultProxies proxies;
  std::vector<p2p::Address> via;
  ASSERT_NO_FATAL_FAILURE(StartProxies(/*seed=*/27, &proxies, &via));
  for (int i = 0; i < 4; ++i) AddDevice(i % 2 ? f.writer : f.owner, Tree(i % 2), &via[i % 2]);
  for (auto& d : devices) Subscribe(*d);
  ASSERT_TRUE(ShareTree()) << Tree(0).Log() << Tree(1).Log();

  EXPECT_EQ(WriteThroughFaults(
                proxies, 15,
                [&](size_t i, int k) {
                  return Write(*devices[i], "d" + std::to_string(i) + "-" + std::to_string(k)).ok();
                },
                40ms, 60ms, 20ms),
            0);
  std::set<std::string> stored;  // every change a device acknowledged
  for (auto& d : devices) {
    auto ids = ChangeIds(d->space->Storage());
    stored.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(stored.size(), 2u + 60u);
  EXPECT_GT(Cuts(proxies), 4u) << "the faults never met the traffic";

  ClearFaults(proxies);
  for (size_t i = 0; i < devices.size(); ++i) {
    ASSERT_TRUE(Write(*devices[i], "after " + std::to_string(i)).ok());
  }
  ASSERT_TRUE(Eventually([&] {
    if (AllConverged({&Tree(0), &Tree(1)})) return true;
    for (auto& d : devices) CatchUp(*d);
    return false;
  })) << Tree(0).Log()
      << Tree(1).Log();
  auto ids = ChangeIds(devices[0]->space->Storage());
  EXPECT_EQ(ids.size(), stored.size() + devices.size());
  for (const auto& id : stored) EXPECT_TRUE(ids.count(id)) << "lost " << id;
  for (auto& d : devices) EXPECT_EQ(ChangeIds(d->space->Storage()), ids);
}

// The same faults under devices that write records through their replicas,
// as the private client does: once the proxies are clean again, every
// replica shows the same records with the same digest.
TEST_F(NetworkTest, RecordDigestsAgreeOnceAFaultyProxyStops) {
  StartNetwork(2);
  RegisterSpace();
  FaultProxies proxies;
  std::vector<p2p::Address> via;
  ASSERT_NO_FATAL_FAILURE(StartProxies(/*seed=*/41, &proxies, &via));
  for (int i = 0; i < 3; ++i) AddDevice(i % 2 ? f.writer : f.owner, Tree(i % 2), &via[i % 2]);
  for (auto& d : devices) Subscribe(*d);
  ASSERT_TRUE(devices[0]->space->CreateTree(f.root).ok());
  ASSERT_TRUE(AttachReplica(*devices[0]));
  ASSERT_TRUE(Apply(*devices[0], "task-0").ok());
  ASSERT_TRUE(Eventually([&] {
    bool all = true;
    for (auto& d : devices) {
      if (!Heads(*d).empty()) continue;
      all = false;
      CatchUp(*d);
    }
    return all;
  }));
  for (size_t i = 1; i < devices.size(); ++i) ASSERT_TRUE(AttachReplica(*devices[i]));

  EXPECT_EQ(
      WriteThroughFaults(
          proxies, 10,
          [&](size_t i, int k) {
            return Apply(*devices[i], "task-" + std::to_string(i) + "-" + std::to_string(k)).ok();
          },
          30ms, 50ms, 0ms),
      0);
  EXPECT_GT(Cuts(proxies), 3u) << "the faults never met the traffic";

  ClearFaults(proxies);
  for (size_t i = 0; i < devices.size(); ++i) {
    ASSERT_TRUE(Apply(*devices[i], "after-" + std::to_string(i)).ok());
  }
  ASSERT_TRUE(Eventually([&] {
    if (!AllConverged({&Tree(0), &Tree(1)})) {
      for (auto& d : devices) CatchUp(*d);
      return false;
    }
    size_t n = 0;
    const std::string digest = Digest(*devices[0], &n);
    if (n != 1 + 3 * 10 + 3) return false;
    for (auto& d : devices) {
      if (Digest(*d) != digest) return false;
    }
    return true;
  })) << Tree(0).Log()
      << Tree(1).Log();
}

TEST_F(NetworkTest, AKilledNodeKeepsWhatItAcknowledgedAndCatchesUp) {
  StartNetwork(2);
  RegisterSpace();
  Device& a = AddDevice(f.owner, Tree(0));
  Device& b = AddDevice(f.writer, Tree(1));
  Subscribe(a);
  Subscribe(b);
  ASSERT_TRUE(a.space->CreateTree(f.root).ok());
  ASSERT_TRUE(Write(a, "first").ok());
  ASSERT_TRUE(Eventually([&] { return !Heads(b).empty(); }));
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(Write(b, "b" + std::to_string(k)).ok());
  // Node 1 acknowledges: it reports holding everything b holds.
  ASSERT_TRUE(Eventually([&] { return NodeAgrees(b, Tree(1)); }));
  auto acknowledged = ChangeIds(b.space->Storage());

  // Killed during writes.
  std::thread more([&] {
    for (int k = 10; k < 30; ++k) {
      (void)Write(b, "b" + std::to_string(k));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(15ms);
  int status = Tree(1).Stop(SIGKILL);
  more.join();
  EXPECT_TRUE(WIFSIGNALED(status));
  {
    auto dir = tmp / "net" / "node-3" / "data" / "spaces" / f.header.id / "space.sqlite";
    auto stored = sp::SpaceStorage::Open(dir);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    auto kept = ChangeIds(**stored);
    for (const auto& id : acknowledged) EXPECT_TRUE(kept.count(id)) << "lost " << id;
  }

  // With node 1 down, writes go on through node 0.
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(Write(a, "a" + std::to_string(k)).ok());
  ASSERT_TRUE(Eventually([&] { return NodeAgrees(a, Tree(0)); }));

  // Restarted, node 1 catches up by head sync with node 0; b's stream comes
  // back with its next write.
  Tree(1).Start();
  ASSERT_TRUE(WaitReady(Tree(1)));
  ASSERT_TRUE(Eventually([&] { return NodeAgrees(a, Tree(1)); })) << Tree(1).Log();
  ASSERT_TRUE(Write(b, "after restart").ok());
  ASSERT_TRUE(Eventually([&] {
    return AllConverged({&Tree(0), &Tree(1)});
  })) << Tree(0).Log()
      << Tree(1).Log();
}

TEST_F(NetworkTest, RefusesANodeNotResponsibleOutsidersAndForgedReceipts) {
  StartNetwork(4);
  RegisterSpace();
  auto responsible = nodes->ResponsibleTreeNodes(f.header.id);
  ASSERT_EQ(responsible.size(), 3u);
  const NodeProcess* other = nullptr;
  const NodeProcess* holder = nullptr;
  for (int i = 0; i < 4; ++i) {
    if (!nodes->IsResponsible(f.header.id, Tree(i).peer_id)) {
      other = &Tree(i);
    } else {
      holder = &Tree(i);
    }
  }
  ASSERT_TRUE(other && holder);

  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    std::string error;
  };
  auto owner = MakeTransport(f.owner);
  auto outsider = MakeTransport(f.outsider);
  auto set = sp::ElementSet({});
  // The node that is not responsible, dialling as itself.
  fs::path other_dir = other->config.parent_path();
  auto other_key = p2p::LoadKeyFile(platform::PosixFiles(), other_dir / "node.key");
  ASSERT_TRUE(other_key.ok());
  auto as_other = MakeTransport(*other_key, *other_key);
  auto forged = *sp::IssueReceipt(
      PrivKey::Generate(),
      {f.header, f.owner.GetPublic(), "", network_id, std::chrono::system_clock::now() + 1h});
  std::vector<Case> cases = {
      {"push to a node not responsible",
       [&]() -> Result<void> {
         return sp::PushSpace(ctx, *Rpc(*owner, *other), f.header, f.acl, receipt);
       },
       std::string("permission_denied: ") + sp::kNotResponsible},
      {"head sync with a node not responsible",
       [&]() -> Result<void> {
         return sp::SpaceSyncClient(*Rpc(*owner, *other)).HeadSync(ctx, f.header.id, set).error();
       },
       std::string("permission_denied: ") + sp::kNotResponsible},
      {"a node not responsible asks a responsible one",
       [&]() -> Result<void> {
         return sp::SpaceSyncClient(*Rpc(*as_other, *holder))
             .HeadSync(ctx, f.header.id, set)
             .error();
       },
       std::string("permission_denied: ") + sp::kPeerNotMember},
      {"an outsider's head sync",
       [&]() -> Result<void> {
         return sp::SpaceSyncClient(*Rpc(*outsider, *holder))
             .HeadSync(ctx, f.header.id, set)
             .error();
       },
       std::string("permission_denied: ") + sp::kPeerNotMember},
      {"an outsider's receipt for the owner's header",
       [&]() -> Result<void> {
         return sp::CoordinatorClient(*Rpc(*outsider, Coordinator()))
             .SignSpace(ctx, f.header)
             .error();
       },
       std::string("permission_denied: ") + sp::kHeaderNotByAccount},
      {"a forged receipt",
       [&]() -> Result<void> {
         return sp::PushSpace(ctx, *Rpc(*owner, *holder), f.header, f.acl, forged);
       },
       std::string("permission_denied: ") + sp::kReceiptNotCoordinator},
      {"a receipt given to another peer",
       [&]() -> Result<void> {
         auto again = MakeTransport(f.owner);
         return sp::PushSpace(ctx, *Rpc(*again, *holder), f.header, f.acl, receipt);
       },
       std::string("permission_denied: ") + sp::kReceiptOtherPeer},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST_F(NetworkTest, NodesServeOverQuicToo) {
  StartNetwork(2);
  RegisterSpace();
  p2p::Identity id;
  id.peer_key = PrivKey::Generate();
  id.account_key = f.writer;
  p2p::QuicTransport quic(id, p2p::QuicConfig{});
  auto conn = quic.Dial(ctx, Tree(0).quic, Tree(0).peer_id);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  p2p::RpcClient rpc(*conn);
  auto diffs = sp::SpaceSyncClient(rpc).HeadSync(ctx, f.header.id, sp::ElementSet({}));
  ASSERT_TRUE(diffs.ok()) << diffs.error().message();
  EXPECT_EQ(diffs->size(), 1u);  // the node's access list
  quic.Close();
}

// A member that never stored the space (a device joining a provisioned
// workspace) pulls its header and access list; an outsider may not.
TEST_F(NetworkTest, AMemberPullsASpaceItNeverStored) {
  StartNetwork(2);
  RegisterSpace();
  auto member = MakeTransport(f.writer);
  auto pulled = sp::PullSpace(ctx, *Rpc(*member, Tree(0)), f.header.id);
  ASSERT_TRUE(pulled.ok()) << pulled.error().message();
  EXPECT_EQ(pulled->first.id, f.header.id);
  EXPECT_EQ(pulled->first.raw, f.header.raw);
  ASSERT_EQ(pulled->second.size(), f.acl.size());
  for (size_t i = 0; i < f.acl.size(); ++i) EXPECT_EQ(pulled->second[i].id, f.acl[i].id);

  auto outsider = MakeTransport(f.outsider);
  auto refused = sp::PullSpace(ctx, *Rpc(*outsider, Tree(0)), f.header.id);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find(sp::kPeerNotMember), std::string::npos)
      << refused.error().message();
  auto unknown = sp::PullSpace(ctx, *Rpc(*member, Tree(0)), std::string(64, 'a'));
  EXPECT_FALSE(unknown.ok());
}

// "store elements" is a stream of requests, each answered with the entries
// of its keys; a caller that sends one request and reads one answer (as a
// unary call) is served the same.
TEST_F(NetworkTest, StoreElementsStreamsOverARealConnection) {
  StartNetwork(2);
  RegisterSpace();
  auto device = sp::Space::Create(tmp / "kv.sqlite", f.header, f.acl,
                                  sp::testing::Options(sp::SpaceRole::kDevice, f.writer));
  ASSERT_TRUE(device.ok());
  std::vector<std::string> keys;
  for (int i = 0; i < 70; ++i) {
    keys.push_back("key-" + std::to_string(100 + i));
    ASSERT_TRUE((*device)->Kv().Set(keys.back(), {uint8_t(i)}, 1000 + i, f.writer).ok());
  }
  auto entries = (*device)->Kv().Entries(keys);
  ASSERT_TRUE(entries.ok());
  auto member = MakeTransport(f.writer);
  auto rpc = Rpc(*member, Tree(0));
  ASSERT_TRUE(rpc);
  sp::SpaceSyncClient client(*rpc);
  ASSERT_EQ(*client.StoreApply(ctx, f.header.id, *entries), keys.size());

  // Three requests on one stream (32, 32 and 6 keys).
  auto streamed = client.StoreElements(ctx, f.header.id, keys);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_EQ(*streamed, *entries);
  auto none = client.StoreElements(ctx, f.header.id, {"absent"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The unary form.
  sp::pb::StoreElementsRequest req;
  req.set_space_id(f.header.id);
  req.add_keys(keys[3]);
  sp::pb::StoreElementsResponse reply;
  ASSERT_TRUE(rpc->Call(ctx, sp::kSpaceSyncService, "StoreElements", req, &reply).ok());
  ASSERT_EQ(reply.entries_size(), 1);
  EXPECT_EQ(std::vector<uint8_t>(reply.entries(0).begin(), reply.entries(0).end()), (*entries)[3]);

  struct Case {
    const char* name;
    PrivKey account;
    std::vector<std::string> spaces;  // of the stream's requests
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a later request for another space",
       f.writer,
       {f.header.id, std::string(64, 'a')},
       std::string("invalid_argument: ") + sp::kOtherSpace},
      {"an outsider",
       f.outsider,
       {f.header.id},
       std::string("permission_denied: ") + sp::kPeerNotMember},
      {"a first request without a space",
       f.writer,
       {""},
       std::string("not_found: ") + sp::kStorageMissing},
  };
  for (const Case& c : cases) {
    auto t = MakeTransport(c.account);
    auto r = Rpc(*t, Tree(0));
    ASSERT_TRUE(r) << c.name;
    auto call = r->Open(ctx, sp::kSpaceSyncService, "StoreElements");
    ASSERT_TRUE(call.ok()) << c.name;
    Result<bool> got = true;
    for (const std::string& space : c.spaces) {
      sp::pb::StoreElementsRequest q;
      q.set_space_id(space);
      q.add_keys(keys[0]);
      if (!(*call)->Send(q).ok()) break;
      sp::pb::StoreElementsResponse a;
      got = (*call)->Recv(&a);
      if (!got.ok()) break;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    t->Close();
  }
  member->Close();
  (void)(*device)->Close();
}

// The access list grows after the space was pushed: the tree nodes take the
// record from the consensus log (pushed to a running node, fetched by one
// that was down), and take no record from anyone else.
TEST_F(NetworkTest, AMemberAddedThroughConsensusWritesThroughBothTreeNodes) {
  StartNetwork(2);
  RegisterSpace();
  Device& a = AddDevice(f.owner, Tree(0));
  Subscribe(a);
  ASSERT_TRUE(a.space->CreateTree(f.root).ok());
  ASSERT_TRUE(Write(a, "first").ok());
  ASSERT_TRUE(Eventually([&] { return NodeAgrees(a, Tree(0)) && NodeAgrees(a, Tree(1)); }));

  // Node 1 is down while the owner adds a member.
  EXPECT_TRUE(WIFSIGNALED(Tree(1).Stop(SIGKILL)));
  PrivKey late = PrivKey::Generate();
  auto owner_list = *objecttree::AclList::BuildForIdentity(
      *objecttree::AclRecordStore::FromRecords(f.acl), f.owner);
  auto add =
      owner_list->BuildAddMembers(f.owner, {{late.GetPublic(), objecttree::Permission::kWriter}});
  ASSERT_TRUE(add.ok()) << add.error().message();
  {
    auto owner = MakeTransport(f.owner);
    auto added = sp::ConsensusClient(*Rpc(*owner, Coordinator())).AddRecord(ctx, f.header.id, *add);
    ASSERT_TRUE(added.ok()) << added.error().message();
    owner->Close();
  }
  ASSERT_TRUE(a.space->AddAclRecords({*add}).ok());
  Tree(1).Start();
  ASSERT_TRUE(WaitReady(Tree(1)));

  // The new member's devices write through either node.
  auto grown = f.acl;
  grown.push_back(*add);
  Device& l0 = AddDevice(late, Tree(0), nullptr, grown);
  Device& l1 = AddDevice(late, Tree(1), nullptr, grown);
  for (Device* d : {&l0, &l1}) {
    Subscribe(*d);
    auto rpc = Rpc(*d->transport, *d->node);
    ASSERT_TRUE(rpc);
    auto answers = sp::RequestTree(ctx, *rpc, f.header.id, f.root.id, {});
    ASSERT_TRUE(answers.ok()) << answers.error().message() << d->node->Log();
    for (const auto& m : *answers)
      ASSERT_TRUE(d->space->HandleMessage(rpc->conn()->Peer(), m).ok());
  }
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(Write(l0, "l0-" + std::to_string(k)).ok());
    ASSERT_TRUE(Write(l1, "l1-" + std::to_string(k)).ok());
  }
  ASSERT_TRUE(Eventually([&] {
    return AllConverged({&Tree(0), &Tree(1)});
  })) << Tree(0).Log()
      << Tree(1).Log();
  EXPECT_EQ(ChangeIds(a.space->Storage()).size(), 12u);

  // Records from elsewhere change nothing: a member's (signed by the owner,
  // extending the head), and a consensus node's that does not extend it.
  auto acl_of = [&](const NodeProcess& p) {
    std::vector<std::string> ids;
    auto member = MakeTransport(late);
    auto pulled = sp::PullSpace(ctx, *Rpc(*member, p), f.header.id);
    member->Close();
    if (pulled.ok()) {
      for (const auto& r : pulled->second) ids.push_back(r.id);
    }
    return ids;
  };
  const auto held = acl_of(Tree(0));
  ASSERT_EQ(held.size(), grown.size());
  EXPECT_EQ(held.back(), add->id);
  auto current = *objecttree::AclList::BuildForIdentity(
      *objecttree::AclRecordStore::FromRecords(grown), f.owner);
  auto next = current->BuildAddMembers(
      f.owner, {{PrivKey::Generate().GetPublic(), objecttree::Permission::kWriter}});
  auto fork = owner_list->BuildAddMembers(
      f.owner, {{PrivKey::Generate().GetPublic(), objecttree::Permission::kWriter}});
  ASSERT_TRUE(next.ok() && fork.ok());
  auto consensus_key =
      p2p::LoadKeyFile(platform::PosixFiles(), Coordinator().config.parent_path() / "node.key");
  ASSERT_TRUE(consensus_key.ok());
  auto as_member = MakeTransport(f.owner);
  auto as_consensus = MakeTransport(*consensus_key, *consensus_key);
  struct Case {
    const char* name;
    p2p::YamuxTransport* from;
    objecttree::RawAclRecordWithId record;
    std::string error;
  };
  std::vector<Case> cases = {
      {"the owner's record, not through the log", as_member.get(), *next,
       std::string("permission_denied: ") + sp::kNotConsensusNode},
      {"a consensus node's record off the head", as_consensus.get(), *fork,
       objecttree::errors::kAclBrokenChain},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {
      auto rpc = Rpc(*c.from, Tree(i));
      ASSERT_TRUE(rpc) << c.name;
      auto r = sp::SpaceSyncClient(*rpc).AclAddRecord(ctx, f.header.id, c.record);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.name << ": " << r.error().message();
      EXPECT_EQ(acl_of(Tree(i)), held) << c.name;
    }
  }
  as_member->Close();
  as_consensus->Close();
}

// SIGTERM while a device still holds a QUIC call open on the node ends the
// node at once and cleanly: exit 0 and its last log line.
TEST_F(NetworkTest, SigtermStopsPromptlyWhileServingADevice) {
  StartNetwork(1);
  RegisterSpace();
  p2p::Identity id;
  id.peer_key = PrivKey::Generate();
  id.account_key = f.writer;
  p2p::QuicTransport quic(id, p2p::QuicConfig{});
  auto conn = quic.Dial(ctx, Tree(0).quic, Tree(0).peer_id);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  p2p::RpcClient rpc(*conn);
  auto call = rpc.Open(ctx, sp::kSpaceSyncService, "StoreElements");
  ASSERT_TRUE(call.ok()) << call.error().message();
  sp::pb::StoreElementsRequest req;
  req.set_space_id(f.header.id);
  req.add_keys("absent");
  ASSERT_TRUE((*call)->Send(req).ok());
  sp::pb::StoreElementsResponse answer;
  auto got = (*call)->Recv(&answer);
  ASSERT_TRUE(got.ok() && *got) << (got.ok() ? "no answer" : got.error().message());

  auto started = std::chrono::steady_clock::now();
  int status = Tree(0).Stop(SIGTERM);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Tree(0).Log();
  EXPECT_NE(Tree(0).Log().find("info: [studio.zarvik.ostrelo.sync-node/node] stopped"),
            std::string::npos)
      << Tree(0).Log();
  EXPECT_LT(took, 3s) << Tree(0).Log();
  (*call)->Cancel();
  quic.Close();
}

}  // namespace
}  // namespace ow::node
