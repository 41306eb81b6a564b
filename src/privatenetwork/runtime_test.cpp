/*
 * Tests the runtime from its refusals to real connections. Each test generates fresh keys and a
 * three-node document and passes them to New with a temporary state directory. Some tests stop at
 * the assembled container and its settings, while others start it, in two cases after writing a
 * configuration into the "network" directory that the runtime will read. The last test dials a
 * listener on loopback over each transport and compares the identities seen at both ends.
 */
#include "privatenetwork/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "objecttree/account_keys.h"
#include "p2p/handshake.h"
#include "p2p/quic_transport.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::privatenetwork {
namespace {

namespace nc = p2p::nodeconf;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

struct NodeKeys {
  // The key must stay declared before the id, because default member initialisers run in
  // declaration order and the id is derived from the key.
  objecttree::PrivKey key = objecttree::PrivKey::Generate();
  std::string id = objecttree::PeerIdFromKey(key.GetPublic());
};

struct Network {
  std::string id = objecttree::NetworkIdFromKey(objecttree::PrivKey::Generate().GetPublic());
  NodeKeys coordinator, consensus, tree;

  // Builds a document with one node for each role. The tree node comes last, which lets a test
  // remove it with pop_back, and its address and the epoch are parameters because those are what
  // the tests vary.
  std::string Document(const std::string& tree_address = "127.0.0.1:7003",
                       uint64_t epoch = 1) const {
    return "id: c1\nnetworkId: " + id +
           "\ncreationTime: 2026-12-16T10:00:00Z\nepoch: " + std::to_string(epoch) +
           "\nnodes:\n  - peerId: " + coordinator.id +
           "\n    addresses: [yamux://127.0.0.1:7001]\n    types: [coordinator]\n" +
           "  - peerId: " + consensus.id +
           "\n    addresses: [quic://127.0.0.1:7002]\n    types: [consensus]\n" +
           "  - peerId: " + tree.id + "\n    addresses: ['" + tree_address +
           "']\n    types: [tree]\n";
  }
};

TEST(RuntimeNewTest, Refusals) {
  Network n;
  ::ow::testing::TempDir dir;
  objecttree::AccountKeys keys = objecttree::AccountKeys::Random();
  objecttree::AccountKeys wrong_id = keys;
  // A well-formed id that belongs to another key set, so only the comparison with the peer key can
  // reject it.
  wrong_id.peer_id = objecttree::AccountKeys::Random().peer_id;
  objecttree::AccountKeys no_sign = keys;
  // A default-constructed key is not valid, while the peer key and peer id still match.
  no_sign.sign_key = objecttree::PrivKey();
  const struct {
    const char* name;
    std::string doc;
    std::string network;
    const objecttree::AccountKeys* keys;
    std::filesystem::path dir;
    // Each row spoils one input and leaves the others good, so the expected message can only come
    // from the check for that input.
    const char* message;
  } cases[] = {
      {"bad network id", n.Document(), "nope", &keys, dir.path(),
       "a valid private network identity is required"},
      {"other network", n.Document(),
       objecttree::NetworkIdFromKey(objecttree::PrivKey::Generate().GetPublic()), &keys, dir.path(),
       "private network identity mismatch"},
      {"bad address", n.Document("tcp://x:1"), n.id, &keys, dir.path(),
       "invalid private network transport address"},
      {"no keys", n.Document(), n.id, nullptr, dir.path(),
       "valid private network account keys are required"},
      {"no signing key", n.Document(), n.id, &no_sign, dir.path(),
       "valid private network account keys are required"},
      {"peer id not the peer key's", n.Document(), n.id, &wrong_id, dir.path(),
       "valid private network account keys are required"},
      {"no directory", n.Document(), n.id, &keys, "",
       "private network state directory is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = New(c.doc, c.network, c.dir, c.keys);
    EXPECT_THAT(rt, HasMessage(c.message));
  }
}

TEST(RuntimeNewTest, RegistersInOrderAndCreatesThePrivateDirectory) {
  Network n;
  ::ow::testing::TempDir dir;
  objecttree::AccountKeys keys = objecttree::AccountKeys::Random();
  // The subdirectory does not exist yet, so the mode checked below is the one New gave it and not
  // that of the temporary directory.
  auto state = dir.path() / "native";
  auto rt = New(n.Document(), n.id, state, &keys);
  ASSERT_THAT(rt, IsOk());
  // ElementsAre compares positions as well as names, so moving a registration in New fails here.
  EXPECT_THAT(
      (*rt)->app->Names(),
      ::testing::ElementsAre("config", kAccountName, kConfigStoreName, kNodesName, kCoordinatorName,
                             kConfigSourceName, p2p::kRpcServerName, p2p::kConnectionPoolName,
                             kHandshakeName, kYamuxName, kQuicName, kPeerServiceName));
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_THAT((*rt)->app->Start(Context::Background()), IsOk());
  // Checked after Start because New itself asks only for the state directory; the store's
  // directory is needed once the components are initialised.
  EXPECT_TRUE(std::filesystem::is_directory(state / "network"));
  EXPECT_THAT((*rt)->Close(Context::Background()), IsOk());
  // The second Close must succeed as well, since the runtime promises that closing is idempotent.
  EXPECT_THAT((*rt)->Close(Context::Background()), IsOk());
}

TEST(RuntimeNewTest, SettingsReachTheTransports) {
  Network n;
  ::ow::testing::TempDir dir;
  objecttree::AccountKeys keys = objecttree::AccountKeys::Random();
  auto rt = New(n.Document(), n.id, dir.path(), &keys);
  ASSERT_THAT(rt, IsOk());
  // The container is not started here: the settings are fixed at construction, so they can be read
  // as soon as New returns.
  auto config = (*rt)->app->Get<RuntimeConfig>("config");
  ASSERT_NE(config, nullptr);
  const RuntimeSettings& s = config->Settings();
  // 4 << 20 is 4194304.
  EXPECT_EQ(s.rpc_max_message, 4u << 20);
  EXPECT_FALSE(s.rpc_compression);
  EXPECT_TRUE(s.handshake_require_account);
  EXPECT_TRUE(s.handshake_versions.empty());
  EXPECT_TRUE(s.yamux_listen.empty());
  EXPECT_TRUE(s.quic_listen.empty());
  EXPECT_EQ(s.space_sync_period, std::chrono::seconds(600));
  EXPECT_EQ(s.space_gc_lifetime, std::chrono::seconds(0));
  EXPECT_TRUE(s.space_keep_trees_in_memory);
  EXPECT_EQ(s.stream_send_queue, 256u);
  EXPECT_EQ(s.stream_dial_workers, 4u);
  EXPECT_EQ(s.stream_dial_queue, 64u);
  // Yamux() and Quic() are checked field by field because they copy each setting by hand, where a
  // swapped or forgotten field would still compile. The write timeout of 15 seconds and the dial
  // timeout of 10 differ, so exchanging them would show.
  p2p::YamuxTransportConfig y = config->Yamux();
  EXPECT_EQ(y.session.write_timeout, std::chrono::seconds(15));
  EXPECT_EQ(y.dial_timeout, std::chrono::seconds(10));
  EXPECT_EQ(y.session.keepalive, std::chrono::seconds(30));
  p2p::QuicConfig q = config->Quic();
  EXPECT_EQ(q.write_timeout, std::chrono::seconds(15));
  EXPECT_EQ(q.close_timeout, std::chrono::seconds(5));
  EXPECT_EQ(q.dial_timeout, std::chrono::seconds(10));
  EXPECT_EQ(q.keep_alive, std::chrono::seconds(30));
  // Zero has to arrive as zero, since it stands for the library's default.
  EXPECT_EQ(q.max_streams, 0u);
  EXPECT_EQ(q.initial_packet_size, 0u);
  EXPECT_EQ(config->StoreDir(), dir.path() / "network");
  auto account = (*rt)->app->Get<AccountService>(kAccountName);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->Keys().peer_id, keys.peer_id);
}

// A stored configuration of the pinned network without a tree node stops the
// runtime from starting.
TEST(RuntimeNewTest, StoredConfigurationThatFailsTheChecksStopsStart) {
  Network n;
  ::ow::testing::TempDir dir;
  objecttree::AccountKeys keys = objecttree::AccountKeys::Random();
  {
    // The plain file store is used to plant the document, because the pinned store would refuse to
    // save it. The block ends the store's life before the runtime opens the same directory.
    nc::FileConfigStore store(dir.path() / "network");
    ASSERT_THAT(store.Init(), IsOk());
    auto bad = nc::DecodeNodeConfig(n.Document());
    ASSERT_THAT(bad, IsOk());
    bad->epoch = 5;
    // Removes the tree node, the last one in the document. The network id stays right, so the
    // missing role is the only thing to object to.
    bad->nodes.pop_back();
    ASSERT_THAT(store.SaveLast(*bad), IsOk());
  }
  auto rt = New(n.Document(), n.id, dir.path(), &keys);
  // New still succeeds, as the stored configuration is not checked until the components are
  // initialised.
  ASSERT_THAT(rt, IsOk());
  EXPECT_THAT((*rt)->app->Start(Context::Background()),
              HasMessage("init p2p.nodeconf_store: private network is missing a tree peer"));
  // Closing must also work after a start that failed part of the way.
  EXPECT_THAT((*rt)->Close(Context::Background()), IsOk());
}

// A newer stored configuration of the pinned network is the one in use.
TEST(RuntimeNewTest, NewerStoredConfigurationIsUsed) {
  Network n;
  ::ow::testing::TempDir dir;
  objecttree::AccountKeys keys = objecttree::AccountKeys::Random();
  {
    nc::FileConfigStore store(dir.path() / "network");
    ASSERT_THAT(store.Init(), IsOk());
    // Epoch 7 is above the 1 of the document passed to New, and the port differs too, so the
    // resolved address tells which configuration won.
    auto newer = nc::DecodeNodeConfig(n.Document("127.0.0.1:7999", 7));
    ASSERT_THAT(newer, IsOk());
    ASSERT_THAT(store.SaveLast(*newer), IsOk());
  }
  auto rt = New(n.Document(), n.id, dir.path(), &keys);
  ASSERT_THAT(rt, IsOk());
  ASSERT_THAT((*rt)->app->Start(Context::Background()), IsOk());
  auto addrs = (*rt)->nodes->Nodes().Resolve(n.tree.id);
  ASSERT_THAT(addrs, IsOk());
  // 7999 comes from the stored document; 7003 would mean that the one given to New was still in
  // use.
  EXPECT_EQ((*addrs)[0].port, 7999);
  EXPECT_THAT((*rt)->Close(Context::Background()), IsOk());
}

// The runtime dials a real listener on loopback through its pool, over yamux
// and over QUIC (the credential handshake on the first stream), and proves
// the device's account.
TEST(RuntimeNewTest, DialsANodeOverEachTransport) {
  for (auto scheme : {p2p::Address::Scheme::kYamux, p2p::Address::Scheme::kQuic}) {
    const bool quic = scheme == p2p::Address::Scheme::kQuic;
    SCOPED_TRACE(quic ? "quic" : "yamux");
    Network n;
    p2p::Identity node;
    node.peer_key = n.tree.key;
    // The node uses one key both as peer and as account, whereas the device has a separate key for
    // each.
    node.account_key = n.tree.key;
    node.versions = p2p::DefaultProtocolVersions();
    std::unique_ptr<p2p::Transport> listener;
    if (quic) {
      listener = std::make_unique<p2p::QuicTransport>(node, p2p::QuicConfig{});
    } else {
      listener = std::make_unique<p2p::YamuxTransport>(node, p2p::YamuxTransportConfig{});
    }
    // The handler may run on a thread of the listener, so what it shares with the test is guarded
    // by this mutex.
    std::mutex mu;
    std::string seen_account;
    std::vector<std::shared_ptr<p2p::MuxedConn>> conns;
    // Port 0 lets the system pick a free port, and Listen returns the chosen one for use in the
    // document.
    auto port = listener->Listen(p2p::Address{scheme, "127.0.0.1", 0}, [&](auto conn) {
      std::lock_guard lock(mu);
      seen_account = conn->Peer().account;
      // Keeping the pointer stops the accepted connection from being released as soon as the
      // handler returns.
      conns.push_back(conn);
    });
    ASSERT_THAT(port, IsOk());
    ::ow::testing::TempDir dir;
    objecttree::AccountKeys keys = objecttree::AccountKeys::Random();
    auto rt =
        New(n.Document(std::string(quic ? "quic://" : "") + "127.0.0.1:" + std::to_string(*port)),
            n.id, dir.path(), &keys);
    ASSERT_THAT(rt, IsOk());
    ASSERT_THAT((*rt)->app->Start(Context::Background()), IsOk());
    // Asking by peer id exercises the whole path: the pool resolves the id through the node set,
    // picks the transport for the address's scheme and dials with that id as the expected peer.
    auto conn = (*rt)->pool->Get(Context::Background(), n.tree.id);
    ASSERT_THAT(conn, IsOk());
    EXPECT_EQ((*conn)->Peer().peer_id, n.tree.id);
    EXPECT_THAT((*rt)->Close(Context::Background()), IsOk());
    // Closed before the results are read and before the locals that the handler captured by
    // reference go out of scope.
    listener->Close();
    std::lock_guard lock(mu);
    // The account must come from the signing key, not from the peer key that identifies the
    // connection.
    EXPECT_EQ(seen_account, keys.sign_key.GetPublic().Account());
  }
}

}  // namespace
}  // namespace ow::privatenetwork
