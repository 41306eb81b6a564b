// The private client against a real local network: three sync nodes
// (coordinator and consensus, two tree nodes) on loopback, started from the
// files that init-network writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "node/node.h"
#include "node/node_options.h"
#include "objecttree/account_keys.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_rpc.h"
#include "p2p/space/space_test_support.h"
#include "platform/files.h"
#include "privateclient/client.h"
#include "synccore/engine_test_support.h"
#include "testing/matchers.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace ow::privateclient {
namespace {

namespace sp = p2p::space;
namespace ot = objecttree;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

// Whether something accepts TCP connections on the loopback port.
bool Listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct LocalNetwork {
  ::ow::testing::TempDir dir;
  std::string doc;
  std::string network_id;
  std::vector<std::filesystem::path> configs;
  std::vector<std::unique_ptr<node::Node>> nodes;
  std::vector<uint16_t> ports;

  LocalNetwork() {
    std::vector<node::NodeSpec> specs = {
        {{"coordinator", "consensus"}, "127.0.0.1", ::ow::testing::FreeLoopbackPort()},
        {{"tree"}, "127.0.0.1", ::ow::testing::FreeLoopbackPort()},
        {{"tree"}, "127.0.0.1", ::ow::testing::FreeLoopbackPort()}};
    auto path = node::InitNetwork(platform::PosixFiles(), dir.path() / "net", specs);
    if (!path.ok()) std::abort();
    for (const auto& node : specs) ports.push_back(node.port);
    doc = *platform::PosixFiles().ReadFile(*path);
    network_id = p2p::nodeconf::DecodeNodeConfig(doc)->network_id;
    for (size_t i = 1; i <= specs.size(); ++i) {
      configs.push_back(dir.path() / "net" / ("node-" + std::to_string(i)) / "node.yaml");
    }
    nodes.resize(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) StartNode(i);
  }
  void StartNode(size_t i) {
    node::NodeRunOptions run;
    run.head_sync_period = 1s;
    auto n = node::Node::Start(platform::PosixFiles(), configs[i], platform::Logger(), run);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().message();
      std::abort();
    }
    nodes[i] = std::move(*n);
  }
  void StopNode(size_t i) { nodes[i].reset(); }
};

struct Device {
  std::unique_ptr<Client> client;
};

class NetworkTest : public ::testing::Test {
 protected:
  LocalNetwork net;
  sp::testing::SpaceFixture space = sp::testing::SpaceFixture::Make();
  std::string owner = space.owner.GetPublic().Account();

  Connection Conn() const {
    Connection c;
    c.version = 1;
    c.ns = synccore::test::OpenConfig().namespace_name;
    c.network_id = net.network_id;
    c.space_id = space.header.id;
    c.tree_id = space.root.id;
    c.owner = owner;
    c.members = {{owner, "Owner"}, {space.writer.GetPublic().Account(), "Writer"}};
    return c;
  }
  Options Opts(const ot::PrivKey& key) const {
    Options o;
    o.configuration = synccore::test::OpenConfig();
    o.owner = owner;
    o.keys = ot::AccountKeys::FromKeys(key, ot::PrivKey::Generate());
    o.workspace = Sign(Conn(), space.owner);
    // No fetcher: a device that never stored the space pulls it from its
    // responsible tree nodes.
    return o;
  }
  std::filesystem::path Dir(const std::string& name) const { return net.dir.path() / name; }

  // The owner's device: the space and its tree's root are stored before the
  // client opens; then the space is pushed to its responsible tree nodes
  // with a coordinator's receipt, as provisioning does.
  std::unique_ptr<Client> OwnerCreatesWorkspace() {
    {
      privatenetwork::StorageProvider storage(Dir("owner") / "spaces");
      p2p::App app;
      EXPECT_THAT(storage.Init(app), IsOk());
      auto s =
          storage.CreateSpaceStorage(Context::Background(), {space.header, space.acl},
                                     sp::testing::Options(sp::SpaceRole::kDevice, space.owner));
      EXPECT_THAT(s, IsOk());
      EXPECT_THAT((*s)->CreateTree(space.root), IsOk());
      EXPECT_THAT(storage.CloseAll(), IsOk());
    }
    auto client = Client::Open(Context::Background(), Dir("owner"), net.doc, net.network_id,
                               Opts(space.owner));
    EXPECT_THAT(client, IsOk());
    if (!client.ok()) return nullptr;
    privatenetwork::Runtime& rt = (*client)->runtime();
    auto receipt = rt.coordinator->SignSpace(Context::Background(), space.header);
    EXPECT_THAT(receipt, IsOk());
    auto peers = rt.app->Get<privatenetwork::PeerService>(privatenetwork::kPeerServiceName);
    for (const std::string& node : rt.nodes->Nodes().ResponsibleTreeNodes(space.header.id)) {
      auto rpc = peers->Dial(Context::Background(), node);
      EXPECT_THAT(rpc, IsOk());
      if (!rpc.ok()) continue;
      EXPECT_THAT(
          sp::PushSpace(Context::Background(), *rpc->client, space.header, space.acl, *receipt),
          IsOk());
    }
    // The nodes hold the space now: head sync hands them the tree.
    EXPECT_THAT((*client)->Reconnect(Context::Background()), IsOk());
    return std::move(*client);
  }
};

size_t Records(Client& c) {
  auto view = c.View();
  return view.ok() ? view->records.size() : 0;
}

// The owner writes; a second device that never held the space opens it from
// the network, sees the owner's task, writes one of its own, and the owner's
// device receives it through the tree nodes.
TEST_F(NetworkTest, TwoDevicesConvergeThroughTheTreeNodes) {
  auto owner_client = OwnerCreatesWorkspace();
  ASSERT_NE(owner_client, nullptr);
  ASSERT_THAT(owner_client->Apply(Context::Background(),
                                  {synccore::test::Op("op1", "task1", "title", "Buy milk")}),
              IsOk());
  auto writer = Client::Open(Context::Background(), Dir("writer"), net.doc, net.network_id,
                             Opts(space.writer));
  ASSERT_THAT(writer, IsOk());
  EXPECT_TRUE(Eventually([&] { return Records(**writer) == 1; }));
  ASSERT_THAT((*writer)->Apply(Context::Background(),
                               {synccore::test::Op("op2", "task2", "title", "Call mum")}),
              IsOk());
  EXPECT_TRUE(Eventually([&] { return Records(*owner_client) == 2; }));
  EXPECT_THAT((*writer)->Close(Context::Background()), IsOk());
  EXPECT_THAT(owner_client->Close(Context::Background()), IsOk());
}

// Whether every responsible tree node holds the same heads of the space as
// `c` (head sync finds no difference).
bool NodesHoldAllOf(Client& c, const std::string& space_id) {
  privatenetwork::Runtime& rt = c.runtime();
  auto space = c.host().OpenSpace(Context::Background(), space_id);
  if (!space.ok()) return false;
  auto elements = (*space)->Elements();
  if (!elements.ok()) return false;
  auto peers = rt.app->Get<privatenetwork::PeerService>(privatenetwork::kPeerServiceName);
  for (const std::string& node : rt.nodes->Nodes().ResponsibleTreeNodes(space_id)) {
    auto rpc = peers->Dial(Context::Background(), node);
    if (!rpc.ok()) return false;
    sp::SpaceSyncClient sync(*rpc->client);
    auto diffs = sync.HeadSync(Context::Background(), space_id, **elements);
    if (!diffs.ok() || !diffs->empty()) return false;
  }
  return true;
}

// A tree larger than one full sync answer arrives in several pieces, and the
// first already makes the tree known on the device: Open returns only once
// all of it is stored, so the first view holds every record.
TEST_F(NetworkTest, OpenOfALargeTreeWaitsForEveryPiece) {
  auto owner_client = OwnerCreatesWorkspace();
  ASSERT_NE(owner_client, nullptr);
  // 40 changes of about 150 kB: about 6 MB, two answers of 3 MB or more.
  const std::string filler(3000, 'x');
  constexpr int kBatches = 40, kPerBatch = 50;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<synccore::Operation> ops;
    for (int i = 0; i < kPerBatch; ++i) {
      char n[8];
      std::snprintf(n, sizeof n, "%05d", b * kPerBatch + i);
      ops.push_back(synccore::test::Op(std::string("big-op-") + n, std::string("big-task-") + n,
                                       "title", filler + n));
    }
    ASSERT_THAT(owner_client->Apply(Context::Background(), ops), IsOk());
  }
  ASSERT_TRUE(Eventually([&] { return NodesHoldAllOf(*owner_client, space.header.id); }, 30s));

  auto writer = Client::Open(Context::Background(), Dir("writer"), net.doc, net.network_id,
                             Opts(space.writer));
  ASSERT_THAT(writer, IsOk());
  EXPECT_EQ(Records(**writer), size_t{kBatches * kPerBatch});
  EXPECT_THAT((*writer)->Close(Context::Background()), IsOk());
  EXPECT_THAT(owner_client->Close(Context::Background()), IsOk());
}

// Every tree node goes down; the device keeps what it writes, and once the
// nodes are back its stream recovery brings the change to the other device.
TEST_F(NetworkTest, TreeNodesRestartedRecoveryCarriesOn) {
  auto owner_client = OwnerCreatesWorkspace();
  ASSERT_NE(owner_client, nullptr);
  auto writer = Client::Open(Context::Background(), Dir("writer"), net.doc, net.network_id,
                             Opts(space.writer));
  ASSERT_THAT(writer, IsOk());
  net.StopNode(1);
  net.StopNode(2);
  ASSERT_THAT((*writer)->Apply(Context::Background(),
                               {synccore::test::Op("op3", "task3", "title", "While down")}),
              IsOk());
  EXPECT_EQ(Records(**writer), 1u);
  net.StartNode(1);
  net.StartNode(2);
  EXPECT_TRUE(Eventually([&] { return Records(*owner_client) == 1; }, 40s));
  // The streams that ended with the nodes asked for a reconnection pass.
  EXPECT_TRUE(Eventually([&] { return (*writer)->host().RecoveryPasses() >= 1; }, 40s));
}

// A node as its own process, the shipped program.
class NodeProcess {
 public:
  explicit NodeProcess(std::filesystem::path config) : config_(std::move(config)) {}
  ~NodeProcess() { Kill(); }
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(OW_SYNC_NODE_BIN, OW_SYNC_NODE_BIN, "--config", config_.c_str(), nullptr);
      ::_exit(127);
    }
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  std::filesystem::path config_;
  pid_t pid_ = -1;
};

// Nodes as processes: what a tree node acknowledged survives a SIGKILL of
// every tree node, what a device wrote while they were down reaches them
// once they are back (the device's recovery reconnects), and a device that
// opens afterwards sees both.
TEST_F(NetworkTest, EveryTreeNodeKilledNothingAcknowledgedIsLost) {
  for (auto& n : net.nodes) n.reset();
  std::vector<std::unique_ptr<NodeProcess>> procs;
  for (const auto& config : net.configs) {
    procs.push_back(std::make_unique<NodeProcess>(config));
    procs.back()->Start();
  }
  for (uint16_t port : net.ports) ASSERT_TRUE(Eventually([&] { return Listening(port); }));
  std::unique_ptr<Client> owner_client = OwnerCreatesWorkspace();
  ASSERT_NE(owner_client, nullptr);
  ASSERT_THAT(owner_client->Apply(Context::Background(),
                                  {synccore::test::Op("op1", "task1", "title", "Before")}),
              IsOk());
  auto writer = Client::Open(Context::Background(), Dir("writer"), net.doc, net.network_id,
                             Opts(space.writer));
  ASSERT_THAT(writer, IsOk());
  // The writer got it from the tree nodes: they hold it.
  ASSERT_TRUE(Eventually([&] { return Records(**writer) == 1; }));
  ASSERT_THAT(owner_client->Close(Context::Background()), IsOk());

  procs[1]->Kill();
  procs[2]->Kill();
  ASSERT_THAT((*writer)->Apply(Context::Background(),
                               {synccore::test::Op("op2", "task2", "title", "While down")}),
              IsOk());
  procs[1]->Start();
  procs[2]->Start();
  ASSERT_TRUE(Eventually([&] { return Listening(net.ports[1]) && Listening(net.ports[2]); }));
  EXPECT_TRUE(Eventually([&] { return (*writer)->host().RecoveryPasses() >= 1; }, 40s));

  // A third device (the owner's, from an empty directory) reads both.
  std::filesystem::remove_all(Dir("owner"));
  Result<std::unique_ptr<Client>> fresh = Error::Plain("not opened");
  ASSERT_TRUE(Eventually(
      [&] {
        fresh = Client::Open(Context::Background(), Dir("owner"), net.doc, net.network_id,
                             Opts(space.owner));
        if (!fresh.ok()) std::filesystem::remove_all(Dir("owner"));
        return fresh.ok();
      },
      40s));
  EXPECT_TRUE(Eventually([&] { return Records(**fresh) == 2; }, 40s));
  EXPECT_THAT((*fresh)->Close(Context::Background()), IsOk());
  EXPECT_THAT((*writer)->Close(Context::Background()), IsOk());
}

}  // namespace
}  // namespace ow::privateclient
