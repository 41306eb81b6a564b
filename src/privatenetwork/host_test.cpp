/*
 * Runs the space host against in-process tree nodes on loopback and checks opening of spaces,
 * trust in peers, streams, storage directories and recovery. HostFixture writes a network
 * document, builds a runtime from it and attaches the host; tests that open spaces or streams
 * start the runtime first. Spaces come from a fetch callback, which some tests replace to block or
 * fail an opening. FakeNode is the far side: it records object-sync messages and keeps accepted
 * connections, so that CallDevice can open calls back over them. Network effects are awaited by
 * bounded polling, recovery waits by moving a fake clock.
 */
#include "privatenetwork/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "objecttree/account_keys.h"
#include "p2p/handshake.h"
#include "p2p/rpc_client.h"
#include "p2p/rpc_server.h"
#include "p2p/space/head_sync.h"
#include "p2p/space/space_rpc.h"
#include "p2p/space/space_test_support.h"
#include "p2p/stream.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::privatenetwork {
namespace {

namespace sp = p2p::space;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

// A tree node on loopback that accepts the device's object-sync streams and
// records what arrives on them.
struct FakeNode {
  // Must stay declared before id, which is derived from it. Start uses it both as peer key and as
  // account key.
  objecttree::PrivKey key = objecttree::PrivKey::Generate();
  std::string id = objecttree::PeerIdFromKey(key.GetPublic());
  std::unique_ptr<p2p::YamuxTransport> transport;
  std::unique_ptr<p2p::RpcServer> rpc;
  // Stays 0 until Start has bound a port, so Start must run before the port is written into a
  // network document.
  uint16_t port = 0;
  std::mutex mu;
  std::vector<sp::ObjectSyncMessage> received;         // GUARDED_BY(mu)
  std::vector<std::shared_ptr<p2p::MuxedConn>> conns;  // GUARDED_BY(mu): accepted
  std::atomic<int> streams{0};

  void Start() {
    p2p::Identity identity;
    identity.peer_key = key;
    identity.account_key = key;
    identity.versions = p2p::DefaultProtocolVersions();
    transport = std::make_unique<p2p::YamuxTransport>(identity, p2p::YamuxTransportConfig{});
    rpc = std::make_unique<p2p::RpcServer>();
    p2p::RpcMethods methods;
    // Serves one stream from start to end: a receive error leaves through the macro as the call's
    // result, and the end of the messages ends the call with Ok.
    methods[kObjectSyncStreamMethod] = [this](p2p::ServerCall& call) -> Result<void> {
      streams++;
      std::string bytes;
      while (true) {
        OW_ASSIGN_OR_RETURN(bool got, call.RecvBytes(&bytes));
        if (!got) return Ok();
        auto m =
            sp::DecodeObjectSync({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        // Bytes that do not decode are skipped and the stream stays open, so tests see decoded
        // messages only.
        if (m.ok()) {
          std::lock_guard lock(mu);
          received.push_back(*m);
        }
      }
    };
    // Registration precedes Listen, because a connection can arrive as soon as the port is bound
    // and must find its handler.
    ASSERT_THAT(rpc->Register(sp::kSpaceSyncService, std::move(methods)), IsOk());
    // Port 0 lets the system choose a free port, so several nodes can run side by side; Listen
    // returns the chosen one.
    auto bound = transport->Listen(p2p::Address{p2p::Address::Scheme::kYamux, "127.0.0.1", 0},
                                   [this](auto conn) {
                                     // Serve is called before the connection is put in conns, so
                                     // DeviceConn cannot hand out one that the node has not begun
                                     // to serve.
                                     rpc->Serve(conn);
                                     std::lock_guard lock(mu);
                                     conns.push_back(conn);
                                   });
    ASSERT_THAT(bound, IsOk());
    port = *bound;
  }
  // The null checks cover nodes that were never started, such as those beyond the fixture's `live`
  // count. The RPC server is closed before the transport it runs on.
  void Stop() {
    if (rpc) (void)rpc->Close(Context::Background());
    if (transport) transport->Close();
  }
  ~FakeNode() { Stop(); }
  // Returns a copy made under the lock, so a caller can iterate while stream handlers go on
  // appending.
  std::vector<sp::ObjectSyncMessage> Received() {
    std::lock_guard lock(mu);
    return received;
  }
  // The connection the device dialled to this node, once it arrived.
  std::shared_ptr<p2p::MuxedConn> DeviceConn() {
    // The accept callback may run after the device's dial has returned, hence up to 500 looks 10
    // ms apart, about five seconds. The lock is released before the sleep, or the callback could
    // not add its connection. The newest connection wins; a timeout gives null, which callers must
    // check.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!conns.empty()) return conns.back();
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
};

// One call of `method` from the node's side of `conn`: `request` sent, the
// reply (or the call's error) returned.
Result<std::string> CallDevice(const std::shared_ptr<p2p::MuxedConn>& conn,
                               const std::string& method, const std::string& request) {
  p2p::RpcClient client(conn);
  // Ten seconds bound the whole exchange, so a device that does not answer fails the test rather
  // than hanging it. Both ways out call cancel.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto call = client.Open(ctx, sp::kSpaceSyncService, method);
  if (!call.ok()) {
    cancel();
    return call.error();
  }
  std::string reply;
  // Each step runs only if the one before it succeeded. A send error is carried over into got, so
  // the check at the end covers sending and receiving alike.
  Result<void> sent = (*call)->SendBytes(request);
  if (sent.ok()) sent = (*call)->CloseSend();
  Result<bool> got = sent.ok() ? (*call)->RecvBytes(&reply) : Result<bool>(sent.error());
  if (got.ok() && *got) got = Result<bool>((*call)->Finish().ok() ? true : false);
  cancel();
  if (!got.ok()) return got.error();
  return reply;
}

// Member order matters. The directory, clock, tree nodes and keys are declared before runtime and
// host, so they are destroyed after them.
struct HostFixture {
  ::ow::testing::TempDir dir;
  ::ow::testing::FakeClock clock;
  // The key is thrown away; what counts is that the document and New receive the same id.
  std::string network = objecttree::NetworkIdFromKey(objecttree::PrivKey::Generate().GetPublic());
  objecttree::PrivKey coordinator = objecttree::PrivKey::Generate();
  std::vector<std::unique_ptr<FakeNode>> trees;
  sp::testing::SpaceFixture space = sp::testing::SpaceFixture::Make();
  // Initialised from space.writer, so it must stay declared after space.
  objecttree::AccountKeys keys =
      objecttree::AccountKeys::FromKeys(space.writer, objecttree::PrivKey::Generate());
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Host> host;
  // Counts calls of the built-in fetch below; a callback supplied by a test does its own counting.
  std::atomic<int> fetches{0};

  // `live` tree nodes listen on loopback; the others are named at a port
  // nobody listens on.
  explicit HostFixture(int tree_nodes = 3, int live = 0, SpaceFetcher fetch = nullptr) {
    // The document is put together at run time because peer ids and ports are new for each
    // fixture. The coordinator is named at port 1 and no fake is started for it.
    std::string doc = "id: c1\nnetworkId: " + network +
                      "\ncreationTime: 2026-12-16T10:00:00Z\nnodes:\n  - peerId: " +
                      objecttree::PeerIdFromKey(coordinator.GetPublic()) +
                      "\n    addresses: [127.0.0.1:1]\n    types: [coordinator, consensus]\n";
    // A live node is started before its entry is written, since its port is known only after
    // Listen. With tree_nodes 3 and live 1, trees[0] is listed with its real port and the other
    // two with port 1.
    for (int i = 0; i < tree_nodes; ++i) {
      auto node = std::make_unique<FakeNode>();
      if (i < live) node->Start();
      doc += "  - peerId: " + node->id +
             "\n    addresses: [127.0.0.1:" + std::to_string(i < live ? node->port : 1) +
             "]\n    types: [tree]\n";
      trees.push_back(std::move(node));
    }
    auto rt = New(doc, network, dir.path(), &keys, {&clock});
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed setup ends the
    // process.
    if (!rt.ok()) std::abort();
    runtime = *rt;
    HostOptions options;
    options.clock = &clock;
    // Without a callback from the test, the fixture's own space is handed out under its id, and
    // other ids get the storage-missing error.
    options.fetch =
        fetch ? fetch : [this](const Context&, const std::string& id) -> Result<SpacePayload> {
      fetches++;
      if (id != space.header.id) return Error::Plain(kSpaceStorageMissing);
      return SpacePayload{space.header, space.acl};
    };
    // AttachSpaces adds its components to the runtime's app, so it runs here, before a test calls
    // Start.
    auto h = AttachSpaces(runtime.get(), dir.path(), options);
    if (!h.ok()) std::abort();
    host = *h;
  }
  Result<void> Start() { return runtime->app->Start(Context::Background()); }
  // Runs before the members are destroyed, so the runtime shuts down while the keys, the clock and
  // the fake nodes it talks to still exist.
  ~HostFixture() { (void)runtime->Close(Context::Background()); }

  // Null when the id is not one of the tree nodes.
  FakeNode* Node(const std::string& id) {
    for (auto& n : trees) {
      if (n->id == id) return n.get();
    }
    return nullptr;
  }
  // Makes the context a call from this peer would carry, so trust checks can be tested without a
  // connection.
  Context From(const std::string& peer_id) {
    p2p::PeerInfo peer;
    peer.peer_id = peer_id;
    return p2p::WithPeer(Context::Background(), peer);
  }
};

// The fixture has already attached a host. The first two calls still report their arguments, so
// those are checked before the existing attachment; the third has good arguments and fails on the
// attachment.
TEST(AttachSpacesTest, Refusals) {
  HostFixture f;
  EXPECT_THAT(AttachSpaces(nullptr, f.dir.path()),
              HasMessage("runtime and private space directory are required"));
  EXPECT_THAT(AttachSpaces(f.runtime.get(), ""),
              HasMessage("runtime and private space directory are required"));
  EXPECT_THAT(AttachSpaces(f.runtime.get(), f.dir.path()),
              HasMessage("space host already attached"));
}

TEST(AttachSpacesTest, RegistersAfterTheRuntimeInOrder) {
  HostFixture f;
  std::vector<std::string> names = f.runtime->app->Names();
  // Comparing the last six names leaves the runtime's own components out of the test. At least six
  // names must be registered for the subtraction to stay in range.
  std::vector<std::string> tail(names.end() - 6, names.end());
  EXPECT_THAT(tail,
              ::testing::ElementsAre(kSpaceStorageName, kTreeManagerName, kPeerManagerName,
                                     kCredentialProviderName, kStreamHandlerName, kStreamPoolName));
}

TEST(StorageProviderTest, DirectoriesAre64HexDigitsPerSpace) {
  ::ow::testing::TempDir dir;
  StorageProvider storage(dir.path() / "spaces");
  // An id that climbs directories and one longer than common file name limits must give the same
  // kind of name as a short id, directly below the base directory.
  for (const std::string& id :
       std::vector<std::string>{"a", "b", "../../etc", std::string(300, 'x')}) {
    std::string name = storage.Path(id).parent_path().filename().string();
    SCOPED_TRACE(id);
    EXPECT_EQ(name.size(), 64u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(storage.Path(id).filename(), "space.sqlite");
    EXPECT_EQ(storage.Path(id).parent_path().parent_path(), dir.path() / "spaces");
  }
  // Two spaces with one path would share a database file.
  EXPECT_NE(storage.Path("a"), storage.Path("b"));
}

TEST(StorageProviderTest, MissingAndExisting) {
  ::ow::testing::TempDir dir;
  auto f = sp::testing::SpaceFixture::Make();
  StorageProvider storage(dir.path() / "spaces");
  p2p::App app;
  ASSERT_THAT(storage.Init(app), IsOk());
  auto options = sp::testing::Options(sp::SpaceRole::kDevice, f.writer);
  // Nothing is stored yet, and waiting for a space does not create it.
  EXPECT_THAT(storage.WaitSpaceStorage(Context::Background(), f.header.id, options),
              HasMessage("space storage missing"));
  ASSERT_THAT(storage.CreateSpaceStorage(Context::Background(), {f.header, f.acl}, options),
              IsOk());
  // Here the space is still open from the creation above; further down the same refusal is checked
  // after CloseAll.
  EXPECT_THAT(storage.CreateSpaceStorage(Context::Background(), {f.header, f.acl}, options),
              HasMessage("space storage exists"));
  // Closes the open storage but keeps its directory. The provider stays usable, as the reopening
  // below relies on.
  ASSERT_THAT(storage.CloseAll(), IsOk());
  // A directory left on disk counts as existing; the stored space reopens.
  EXPECT_THAT(storage.CreateSpaceStorage(Context::Background(), {f.header, f.acl}, options),
              HasMessage("space storage exists"));
  auto reopened = storage.WaitSpaceStorage(Context::Background(), f.header.id, options);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ((*reopened)->Id(), f.header.id);
  // The reopened storage has to be closed again before the temporary directory goes away.
  EXPECT_THAT(storage.CloseAll(), IsOk());
}

// A payload that does not make a space leaves no directory behind, so a
// later, valid one can still be created.
TEST(StorageProviderTest, FailedCreationRemovesTheDirectory) {
  ::ow::testing::TempDir dir;
  auto f = sp::testing::SpaceFixture::Make();
  // Supplies an access list that belongs to its own header but not to f's.
  auto other = sp::testing::SpaceFixture::Make();
  StorageProvider storage(dir.path() / "spaces");
  p2p::App app;
  ASSERT_THAT(storage.Init(app), IsOk());
  auto options = sp::testing::Options(sp::SpaceRole::kDevice, f.writer);
  // Another owner's access list under this header.
  EXPECT_THAT(storage.CreateSpaceStorage(Context::Background(), {f.header, other.acl}, options),
              HasMessage(sp::kAclNotOwners));
  // Path names the database file, so its parent is the space's directory. If that were left
  // behind, the creation below would fail with "space storage exists".
  EXPECT_FALSE(std::filesystem::exists(storage.Path(f.header.id).parent_path()));
  EXPECT_THAT(storage.CreateSpaceStorage(Context::Background(), {f.header, f.acl}, options),
              IsOk());
  EXPECT_THAT(storage.CloseAll(), IsOk());
}

// Takes lookups through their stages: an empty id, ids the fetch does not know, an open space
// without the tree, and the same space once the tree is created.
TEST(HostTest, OpenSpaceErrors) {
  HostFixture f;
  ASSERT_THAT(f.Start(), IsOk());
  EXPECT_THAT(f.host->OpenSpace(Context::Background(), ""),
              HasMessage("space identity is required"));
  EXPECT_THAT(f.host->OpenSpace(Context::Background(), "unknown"),
              HasMessage("space storage missing"));
  EXPECT_THAT(f.host->GetTree(Context::Background(), "never-opened", "t"),
              HasMessage("space storage missing"));
  auto space = f.host->OpenSpace(Context::Background(), f.space.header.id);
  ASSERT_THAT(space, IsOk());
  auto tree = f.host->GetTree(Context::Background(), f.space.header.id, f.space.root.id);
  EXPECT_THAT(tree, HasMessage("tree is missing"));
  // The same GetTree call fails before this and succeeds after it, so a missing tree is not
  // remembered as missing.
  ASSERT_THAT((*space)->CreateTree(f.space.root), IsOk());
  tree = f.host->GetTree(Context::Background(), f.space.header.id, f.space.root.id);
  ASSERT_THAT(tree, IsOk());
  EXPECT_NE((*tree)->Tree(), nullptr);
}

// Many threads ask for one space at once: it is opened once and all of them
// get the same space.
TEST(HostTest, ConcurrentOpensShareOneOpening) {
  // The latch and the counter are declared before the fixture because its fetch callback holds
  // references to them and they must outlive the runtime.
  std::latch release(1);
  std::atomic<int> fetches{0};
  // The callback needs the fixture's space, which does not exist until the fixture is built. The
  // pointer is set right after construction, before anything asks for a space.
  sp::testing::SpaceFixture* space = nullptr;
  HostFixture f(3, 0, [&](const Context&, const std::string&) -> Result<SpacePayload> {
    fetches++;
    // Keeps the opening in progress until the test has looked at what other callers get meanwhile.
    release.wait();
    return SpacePayload{space->header, space->acl};
  });
  space = &f.space;
  ASSERT_THAT(f.Start(), IsOk());
  constexpr int kThreads = 8;
  // Each thread writes its own slot and the slots are read after the joins, so no lock is needed.
  std::vector<sp::Space*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto s = f.host->OpenSpace(Context::Background(), f.space.header.id);
      got[i] = s.ok() ? *s : nullptr;
    });
  }
  while (fetches.load() == 0) std::this_thread::yield();
  // While the opening runs, the space's trees cannot be built yet.
  EXPECT_THAT(f.host->GetTree(Context::Background(), f.space.header.id, f.space.root.id),
              HasMessage("space tree builder is not ready"));
  // Some threads may reach OpenSpace only after this point. They too must get the same space
  // without a second fetch.
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches.load(), 1);
  // Checked first, because eight null results would also be equal to each other.
  ASSERT_NE(got[0], nullptr);
  for (auto* s : got) EXPECT_EQ(s, got[0]);
}

// A failed opening must not stick to the space id: the first call returns the fetch's error, and
// the second fetches anew, which brings calls to 2.
TEST(HostTest, FailedOpeningIsTriedAgain) {
  int calls = 0;
  sp::testing::SpaceFixture* space = nullptr;
  HostFixture f(3, 0, [&](const Context&, const std::string&) -> Result<SpacePayload> {
    if (++calls == 1) return Error::Plain("node unreachable");
    return SpacePayload{space->header, space->acl};
  });
  space = &f.space;
  ASSERT_THAT(f.Start(), IsOk());
  EXPECT_THAT(f.host->OpenSpace(Context::Background(), f.space.header.id),
              HasMessage("node unreachable"));
  EXPECT_THAT(f.host->OpenSpace(Context::Background(), f.space.header.id), IsOk());
  EXPECT_EQ(calls, 2);
}

// A waiting caller whose context ends gets the context's error; the first
// caller's opening goes on and succeeds.
TEST(HostTest, WaiterGivesUpOpeningContinues) {
  std::latch release(1);
  // Set once the opener is inside the fetch. Without waiting for it, the cancelled call could
  // arrive first and become the opener itself.
  std::atomic<bool> fetching{false};
  sp::testing::SpaceFixture* space = nullptr;
  HostFixture f(3, 0, [&](const Context&, const std::string&) -> Result<SpacePayload> {
    fetching = true;
    release.wait();
    return SpacePayload{space->header, space->acl};
  });
  space = &f.space;
  ASSERT_THAT(f.Start(), IsOk());
  // Starts as an error, so the final IsOk can come only from the opener thread.
  Result<sp::Space*> first = Error::Plain("not run");
  std::thread opener([&] { first = f.host->OpenSpace(Context::Background(), f.space.header.id); });
  while (!fetching) std::this_thread::yield();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context has ended before the call and the latch is still closed, so the result below
  // cannot be that of the opening.
  cancel();
  EXPECT_THAT(f.host->OpenSpace(ctx, f.space.header.id), HasMessage(kContextCanceled));
  release.count_down();
  // The opener writes first without a lock, so it must be joined before first is read.
  opener.join();
  EXPECT_THAT(first, IsOk());
}

// Closing twice is allowed. Afterwards both lookups report the closed host, even for the space
// that was open before.
TEST(HostTest, CloseTwiceAndUseAfterClose) {
  HostFixture f;
  ASSERT_THAT(f.Start(), IsOk());
  ASSERT_THAT(f.host->OpenSpace(Context::Background(), f.space.header.id), IsOk());
  EXPECT_THAT(f.host->Close(Context::Background()), IsOk());
  EXPECT_THAT(f.host->Close(Context::Background()), IsOk());
  EXPECT_THAT(f.host->OpenSpace(Context::Background(), f.space.header.id),
              HasMessage("private space host is closed"));
  EXPECT_THAT(f.host->GetTree(Context::Background(), f.space.header.id, "t"),
              HasMessage("private space host is closed"));
}

// Four tree nodes: three are responsible for the space, one is not.
TEST(HostTest, OnlyResponsibleNodesAreTrusted) {
  HostFixture f(4);
  ASSERT_THAT(f.Start(), IsOk());
  ASSERT_THAT(f.host->OpenSpace(Context::Background(), f.space.header.id), IsOk());
  // Peer ids come from fresh keys, so which three nodes are responsible changes from run to run;
  // the test asks for them rather than relying on indices.
  auto responsible = f.runtime->nodes->Nodes().ResponsibleTreeNodes(f.space.header.id);
  ASSERT_EQ(responsible.size(), 3u);
  std::string outsider;
  for (auto& n : f.trees) {
    if (std::find(responsible.begin(), responsible.end(), n->id) == responsible.end()) {
      outsider = n->id;
    }
  }
  ASSERT_FALSE(outsider.empty());

  // Three callers in turn: no peer in the context, a tree node that is not responsible, and a
  // responsible one.
  EXPECT_THAT(f.host->Authorize(Context::Background(), f.space.header.id),
              HasMessage("peer id not found in context"));
  EXPECT_THAT(f.host->Authorize(f.From(outsider), f.space.header.id),
              HasMessage("untrusted private space peer"));
  EXPECT_THAT(f.host->Authorize(f.From(responsible[0]), f.space.header.id), IsOk());

  sp::ObjectSyncMessage update;
  update.kind = sp::ObjectSyncMessage::Kind::kHeadUpdate;
  update.space_id = f.space.header.id;
  update.tree_id = f.space.root.id;
  update.heads = {f.space.root.id};
  // The update is well formed and names the open space, which leaves the sender as the reason for
  // the refusal.
  const std::string bytes = sp::EncodeObjectSync(update);
  EXPECT_THAT(f.host->HandleMessage(f.From(outsider), outsider, bytes),
              HasMessage("untrusted private space peer"));
  // Subscriptions go from the device to a node. One coming the other way is refused even from a
  // responsible node.
  sp::ObjectSyncMessage subscribe;
  subscribe.kind = sp::ObjectSyncMessage::Kind::kSubscribe;
  subscribe.space_ids = {f.space.header.id};
  EXPECT_THAT(f.host->HandleMessage(f.From(responsible[0]), responsible[0],
                                    sp::EncodeObjectSync(subscribe)),
              HasMessage("unexpected private space message"));
  // No node listens in this fixture, so getting this error and not a dial error means that
  // responsibility is checked before dialling.
  EXPECT_THAT(f.host->SendMessage(Context::Background(), outsider, update),
              HasMessage("peer is not responsible for private space"));
}

// Nodes cannot dial the device, so the calls a node opens on the connection
// the device dialled are served: the space-sync methods for the nodes
// responsible for the space, "untrusted private space peer" for another
// node, code 12 for the methods a device does not serve.
TEST(HostTest, CallsNodesOpenOnTheDevicesConnectionsAreServed) {
  // All four nodes listen, because the device has to connect to the one that is not responsible as
  // well.
  HostFixture f(4, 4);
  ASSERT_THAT(f.Start(), IsOk());
  const std::string space_id = f.space.header.id;
  ASSERT_THAT(f.host->OpenSpace(Context::Background(), space_id), IsOk());
  auto responsible = f.runtime->nodes->Nodes().ResponsibleTreeNodes(space_id);
  ASSERT_EQ(responsible.size(), 3u);
  FakeNode* trusted = f.Node(responsible[0]);
  FakeNode* outsider = nullptr;
  for (auto& n : f.trees) {
    if (std::find(responsible.begin(), responsible.end(), n->id) == responsible.end()) {
      outsider = n.get();
    }
  }
  ASSERT_NE(outsider, nullptr);
  // Getting the peer from the pool makes sure the device has dialled it; a node needs that
  // connection to open its calls on.
  for (FakeNode* node : {trusted, outsider}) {
    ASSERT_THAT(f.runtime->pool->Get(Context::Background(), node->id), IsOk());
  }
  std::shared_ptr<p2p::MuxedConn> trusted_conn = trusted->DeviceConn();
  std::shared_ptr<p2p::MuxedConn> outsider_conn = outsider->DeviceConn();
  // DeviceConn gives null when no connection arrived in time.
  ASSERT_TRUE(trusted_conn && outsider_conn);

  // Head sync from a responsible node: answered from the device's space.
  sp::ElementSet none({});
  const std::string head_sync = sp::EncodeHeadSync(sp::Initiator(space_id, none).Start());
  auto reply = CallDevice(trusted_conn, "HeadSync", head_sync);
  ASSERT_THAT(reply, IsOk());
  auto decoded =
      sp::DecodeHeadSync({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()});
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->space_id, space_id);
  EXPECT_FALSE(decoded->ranges.empty());  // the device holds the space's elements
  EXPECT_THAT(CallDevice(trusted_conn, "StoreDiff", head_sync), IsOk());

  // The same from a node that is not responsible for the space.
  // (A plain error travels as status 2, "unknown", with its message.)
  for (const char* method : {"HeadSync", "StoreDiff"}) {
    EXPECT_THAT(CallDevice(outsider_conn, method, head_sync),
                HasMessage("unknown: untrusted private space peer"));
  }

  // An empty request is enough, since the refusal does not depend on the body. The caller is the
  // responsible node, so lack of trust cannot be the cause.
  for (const char* method :
       {"ObjectSync", "StoreApply", "AclAddRecord", "AclGetRecords", "SpacePull", "SpacePush"}) {
    SCOPED_TRACE(method);
    auto refused = CallDevice(trusted_conn, method, "");
    EXPECT_THAT(refused, ::ow::testing::HasCode("unimplemented"));
    EXPECT_THAT(refused, HasMessage("unimplemented: Unimplemented"));
  }
}

// An object-sync stream that a node opens on the device's connection feeds
// the device's spaces: a head update with heads the device lacks makes it
// ask that node for a full sync, on that stream.
TEST(HostTest, ObjectSyncStreamsNodesOpenOnTheDevicesConnectionsAreRead) {
  HostFixture f(4, 4);
  ASSERT_THAT(f.Start(), IsOk());
  const std::string space_id = f.space.header.id;
  ASSERT_THAT(f.host->OpenSpace(Context::Background(), space_id), IsOk());
  auto responsible = f.runtime->nodes->Nodes().ResponsibleTreeNodes(space_id);
  FakeNode* trusted = f.Node(responsible[0]);
  ASSERT_NE(trusted, nullptr);
  ASSERT_THAT(f.runtime->pool->Get(Context::Background(), trusted->id), IsOk());
  // Bounds the pushed call and so the reader thread too; ten seconds outlast the roughly five
  // seconds of polling below.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  // Sends one head update from the node and returns the call still open, because the device may
  // answer on it. Null means that there was no connection or that opening or sending failed.
  auto push = [&](FakeNode* node, const std::string& head) -> std::unique_ptr<p2p::RpcClientCall> {
    std::shared_ptr<p2p::MuxedConn> conn = node->DeviceConn();
    if (!conn) return nullptr;
    p2p::RpcClient client(conn);
    auto call = client.Open(ctx, sp::kSpaceSyncService, kObjectSyncStreamMethod);
    if (!call.ok()) return nullptr;
    sp::ObjectSyncMessage update;
    update.kind = sp::ObjectSyncMessage::Kind::kHeadUpdate;
    update.space_id = space_id;
    update.tree_id = f.space.root.id;
    update.heads = {head};
    if (!(*call)->SendBytes(sp::EncodeObjectSync(update)).ok()) return nullptr;
    return std::move(*call);
  };
  // The device answers on one of the node's streams: the one the node
  // opened, or one it opened to the node itself.
  auto asks_for_the_tree = [&](const sp::ObjectSyncMessage& m) {
    return m.kind == sp::ObjectSyncMessage::Kind::kFullSyncRequest && m.space_id == space_id &&
           m.tree_id == f.space.root.id;
  };
  // An invented head, so the device cannot have it and must ask for the tree.
  auto from_trusted = push(trusted, std::string(64, 'b'));
  ASSERT_TRUE(from_trusted);
  std::atomic<bool> on_the_call{false};
  // RecvBytes blocks, so it gets a thread of its own while the test thread polls for both possible
  // places of the answer.
  std::thread reader([&] {
    std::string bytes;
    while (true) {
      auto got = from_trusted->RecvBytes(&bytes);
      if (!got.ok() || !*got) return;
      auto m = sp::DecodeObjectSync({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      if (m.ok() && asks_for_the_tree(*m)) on_the_call = true;
    }
  });
  // Covers the other place: a stream the device opened itself, whose messages the node's handler
  // stores.
  auto on_its_own_stream = [&] {
    for (const auto& m : trusted->Received()) {
      if (asks_for_the_tree(m)) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !on_the_call && !on_its_own_stream(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(on_the_call || on_its_own_stream());
  // Ends the reader's blocking RecvBytes; without it the join could last until the context times
  // out.
  from_trusted->Cancel();
  reader.join();
  cancel();
}

// One of three responsible nodes is reachable: it is the space's peer, and
// the others' failures do not matter. None reachable: the pool's errors.
TEST(HostTest, ResponsiblePeersAreTheReachableOnes) {
  {
    // Only trees[0] has a listening port, so dialling the other two fails and the result must
    // still be a success with one id.
    HostFixture f(3, 1);
    ASSERT_THAT(f.Start(), IsOk());
    // The space has not been opened: its peers follow from its id and the network's nodes.
    auto peers = f.host->GetResponsiblePeers(Context::Background(), f.space.header.id);
    ASSERT_THAT(peers, IsOk());
    EXPECT_THAT(*peers, ::testing::ElementsAre(f.trees[0]->id));
  }
  {
    HostFixture f(3, 0);
    ASSERT_THAT(f.Start(), IsOk());
    auto peers = f.host->GetResponsiblePeers(Context::Background(), f.space.header.id);
    // An empty list would hide that no node could be reached, so an error is required.
    ASSERT_FALSE(peers.ok());
    EXPECT_THAT(peers.error().message(), ::testing::HasSubstr("cannot reach peer"));
  }
}

TEST(HostTest, StreamSubscribesOnlyToSpacesTheNodeIsResponsibleFor) {
  // With three tree nodes all of them are responsible for the space, so any of them may be used.
  HostFixture f(3, 3);
  ASSERT_THAT(f.Start(), IsOk());
  // No space open: a stream carries no subscription; the first message the
  // node reads on it is ours.
  auto empty = f.host->OpenStream(Context::Background(), f.trees[0]->id);
  ASSERT_THAT(empty, IsOk());
  // Shows the absence of a subscription without a fixed wait: messages on a stream keep their
  // order, so a subscription sent at opening would be recorded before this marker.
  sp::ObjectSyncMessage marker;
  marker.kind = sp::ObjectSyncMessage::Kind::kUnsubscribe;
  marker.space_ids = {std::string(64, 'a')};
  ASSERT_THAT((*empty).stream->Send(Context::Background(), sp::EncodeObjectSync(marker)), IsOk());
  for (int i = 0; i < 500 && f.trees[0]->Received().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto first = f.trees[0]->Received();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].kind, sp::ObjectSyncMessage::Kind::kUnsubscribe);

  ASSERT_THAT(f.host->OpenSpace(Context::Background(), f.space.header.id), IsOk());
  // Uses another node, because trees[0] already has the marker as its first message.
  auto stream = f.host->OpenStream(Context::Background(), f.trees[1]->id);
  ASSERT_THAT(stream, IsOk());
  for (int i = 0; i < 500 && f.trees[1]->Received().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto got = f.trees[1]->Received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].kind, sp::ObjectSyncMessage::Kind::kSubscribe);
  EXPECT_THAT(got[0].space_ids, ::testing::ElementsAre(f.space.header.id));
  (*empty).stream->Close();
  (*stream).stream->Close();
}

// A stream that cannot be opened asks for recovery; the pass runs after the
// first wait of one second.
TEST(HostTest, FailedStreamStartsRecovery) {
  HostFixture f(3, 0);
  ASSERT_THAT(f.Start(), IsOk());
  EXPECT_FALSE(f.host->OpenStream(Context::Background(), f.trees[0]->id).ok());
  // Searches the whole list of sleeps, since the pool's sweeper records its own on the same clock.
  auto slept_one_second = [&] {
    auto sleeps = f.clock.sleeps();
    return std::find(sleeps.begin(), sleeps.end(), 1s) != sleeps.end();
  };
  for (int i = 0; i < 1000 && !slept_one_second(); ++i) std::this_thread::sleep_for(2ms);
  // The recovery must be asleep before the clock moves, or its second would be counted from the
  // later time and not run out.
  ASSERT_TRUE(slept_one_second());
  // The wait comes before the pass, so nothing has run yet.
  EXPECT_EQ(f.host->RecoveryPasses(), 0);
  f.clock.Advance(1s);
  for (int i = 0; i < 1000 && f.host->RecoveryPasses() == 0; ++i) std::this_thread::sleep_for(2ms);
  // Even if this pass fails and asks for another, the count stays at 1: the next wait is two
  // seconds and the clock is not moved again.
  EXPECT_EQ(f.host->RecoveryPasses(), 1);
}

// With every node unreachable each pass fails and asks for the next: the
// waits are 1, 2, 4, 8, 16, 30, 30 seconds.
TEST(HostTest, RecoveryBacksOffWhileEveryPassFails) {
  HostFixture f(3, 0);
  ASSERT_THAT(f.Start(), IsOk());
  ASSERT_THAT(f.host->OpenSpace(Context::Background(), f.space.header.id), IsOk());
  // One request is enough; after that each failed pass asks for the next.
  f.host->RequestStreamRecovery();
  // The pool's sweeper sleeps on the same clock (10 s); only the recovery's
  // waits are looked at.
  auto waits = [&] {
    std::vector<std::chrono::seconds> out;
    for (auto d : f.clock.sleeps()) {
      // Ten seconds is not among the expected waits, so the filter drops none of them.
      if (d != 10s) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    }
    return out;
  };
  const std::vector<std::chrono::seconds> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  // Each wait must be recorded before the clock advances by its length: for i = 2 the loop waits
  // until three are seen, then moves 4 s. The clock stands still during a pass, so the delay is
  // not reset.
  for (size_t i = 0; i < expected.size(); ++i) {
    for (int t = 0; t < 2000 && waits().size() <= i; ++t) std::this_thread::sleep_for(1ms);
    ASSERT_GT(waits().size(), i);
    f.clock.Advance(waits()[i]);
  }
  auto seen = waits();
  // The last advance may already have led to an eighth wait, so the list is cut to the seven under
  // test.
  seen.resize(expected.size());
  EXPECT_EQ(seen, expected);
  // The seventh wait begins after the sixth pass is counted, but nothing here awaits the seventh
  // pass, so six is the certain minimum.
  EXPECT_GE(f.host->RecoveryPasses(), 6);
}

}  // namespace
}  // namespace ow::privatenetwork
