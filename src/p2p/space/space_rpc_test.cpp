/*
 * Runs the coordinator, consensus and space-sync services on one server and calls them through
 * their clients over in-memory connections. The fixture builds a configuration, a log and a node's
 * space, registers handlers that keep pointers into them, and hands out connections whose proven
 * peer and account the test picks. What a call may do then follows from that identity, not from
 * its message. The tests change this shared state step by step, so later expectations in a test
 * rely on its earlier calls.
 */
#include "p2p/space/space_rpc.h"

#include <gtest/gtest.h>

#include "p2p/memory_conn.h"
#include "p2p/space/receipt.h"
#include "p2p/space/space_test_support.h"
#include "space.pb.h"
#include "testing/temp_dir.h"

namespace ow::p2p::space {
namespace {

using objecttree::PeerIdFromKey;
using objecttree::PrivKey;

// Builds the identity that one end of a connection proves to the other; handlers judge a caller by
// it.
PeerInfo Peer(std::string id, std::string account) {
  PeerInfo p;
  p.peer_id = std::move(id);
  p.account = std::move(account);
  p.protocol_version = 1;
  return p;
}

class SpaceRpcTest : public ::testing::Test {
 protected:
  // Order matters: the configuration is saved and the log and space are opened before
  // registration, because the services are given raw pointers to them or look them up through the
  // fixture.
  void SetUp() override {
    nodeconf::NodeConfig config;
    config.network_id = network;
    // The tree node must stay last: the configuration test drops it with pop_back to get a
    // configuration without one.
    config.nodes = {
        {PeerIdFromKey(coordinator_key.GetPublic()), {"127.0.0.1:1"}, {"coordinator", "consensus"}},
        {PeerIdFromKey(node_key.GetPublic()), {"127.0.0.1:2"}, {"tree"}}};
    // With epoch 2, a caller at epoch 1 is handed the configuration and a caller at 2 gets
    // nothing.
    config.epoch = 2;
    nodes = std::make_unique<nodeconf::Nodes>(config);
    ASSERT_TRUE(store.Init().ok());
    ASSERT_TRUE(store.SaveLast(config).ok());
    log = std::move(*ConsensusLog::Open(tmp / "consensus.sqlite"));
    node_space = std::move(*Space::Create(tmp / "node.sqlite", f.header, f.acl,
                                          testing::Options(SpaceRole::kNode, node_key, nullptr)));
    ASSERT_TRUE(RegisterCoordinator(server, {coordinator_key, network, &store}).ok());
    ConsensusOptions consensus{log.get(), nodes.get(), network};
    // Called on a handler's worker, so tests look at `added` only after the calls that fill it
    // have returned.
    consensus.on_added = [this](const std::string& space_id,
                                const objecttree::RawAclRecordWithId& record) {
      added.push_back(space_id + "/" + record.id);
    };
    ASSERT_TRUE(RegisterConsensus(server, std::move(consensus)).ok());
    // The node holds a single space; another id yields kStorageMissing, which the caller sees as
    // not_found. The returned pointer stays owned by the fixture.
    ASSERT_TRUE(RegisterSpaceSync(server, [this](const std::string& id) -> Result<Space*> {
                  if (id != node_space->Id()) return Error::Plain(kStorageMissing);
                  return node_space.get();
                }).ok());
  }
  // Closes the server while the whole fixture is still alive: handlers capture `this`, and
  // `added`, declared after the server, would be destroyed before it.
  void TearDown() override { ASSERT_TRUE(server.Close(Context::Background()).ok()); }

  // A client connection proving `account` (from `peer_id`).
  std::unique_ptr<RpcClient> Connect(const PrivKey& account, std::string peer_id = "") {
    // By default every account connects from the same device peer, so a test that changes only the
    // account changes nothing else about the caller.
    if (peer_id.empty()) peer_id = device_peer;
    // The first identity is the one the server sees for its caller. The node's side proves a peer
    // id but no account.
    auto [client_end, server_end] =
        MakeMemoryConnPair(Peer(peer_id, account.GetPublic().Account()),
                           Peer(PeerIdFromKey(node_key.GetPublic()), ""));
    server.Serve(server_end);
    conns.push_back(client_end);
    return std::make_unique<RpcClient>(client_end);
  }

  // Declared first because `store` takes its path from it, and so destroyed last, after the
  // members that keep files in it.
  ow::testing::TempDir tmp;
  testing::SpaceFixture f = testing::SpaceFixture::Make();
  PrivKey coordinator_key = PrivKey::Generate();
  PrivKey node_key = PrivKey::Generate();
  std::string network = objecttree::NetworkIdFromKey(PrivKey::Generate().GetPublic());
  std::string device_peer = PeerIdFromKey(PrivKey::Generate().GetPublic());
  nodeconf::FileConfigStore store{tmp / "network"};
  std::unique_ptr<nodeconf::Nodes> nodes;
  std::unique_ptr<ConsensusLog> log;
  std::unique_ptr<Space> node_space;
  RpcServer server;
  std::vector<std::shared_ptr<MuxedConn>> conns;
  std::vector<std::string> added;  // records the log accepted: "<space>/<record>"
  Context ctx = Context::Background();
};

TEST_F(SpaceRpcTest, ASpaceIsSignedItsLogStartedAndServedToMembers) {
  auto rpc = Connect(f.owner);
  CoordinatorClient coordinator(*rpc);
  ConsensusClient consensus(*rpc);

  auto receipt = coordinator.SignSpace(ctx, f.header);
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  // A receipt is bound to the space, account, peer and network together, so the peer here must be
  // the one Connect used by default.
  ReceiptExpectation e{f.header.id,
                       f.owner.GetPublic(),
                       device_peer,
                       network,
                       {PeerIdFromKey(coordinator_key.GetPublic())},
                       std::chrono::system_clock::now()};
  EXPECT_TRUE(VerifyReceipt(*receipt, e).ok());

  // The writer signs this header but the connection proves the owner, so the coordinator refuses
  // it.
  auto other_header = *BuildSpaceHeader(f.writer, "ostrelo.workspace", 1);
  auto refused = coordinator.SignSpace(ctx, other_header);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), std::string("permission_denied: ") + kHeaderNotByAccount);

  // A receipt from no coordinator of the configuration does not start a log.
  auto forged = *IssueReceipt(PrivKey::Generate(),
                              {f.header, f.owner.GetPublic(), device_peer, network,
                               std::chrono::system_clock::now() + std::chrono::hours(1)});
  // This receipt matches the caller in everything but its signer and is valid for another hour,
  // which leaves the unknown coordinator key as the reason. It is tried before the log exists, so
  // an existing log cannot explain the refusal.
  EXPECT_EQ(consensus.CreateLog(ctx, f.header.id, f.acl[0], forged).error().message(),
            std::string("permission_denied: ") + kReceiptNotCoordinator);
  ASSERT_TRUE(consensus.CreateLog(ctx, f.header.id, f.acl[0], *receipt).ok());
  // Even a valid receipt starts a log once; repeating the call neither resets nor replaces it.
  EXPECT_EQ(consensus.CreateLog(ctx, f.header.id, f.acl[0], *receipt).error().message(),
            std::string("already_exists: ") + kLogExists);
  auto head = consensus.AddRecord(ctx, f.header.id, f.acl[1]);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(*head, f.acl[1].id);
  // Two records: the root stored by CreateLog and the one just added.
  EXPECT_EQ(consensus.GetRecords(ctx, f.header.id)->size(), 2u);
  EXPECT_FALSE(consensus.AddRecord(ctx, f.header.id, f.acl[1]).ok());
  // One entry only: neither the root given to CreateLog nor the refused duplicate is reported to
  // on_added.
  EXPECT_EQ(added, std::vector<std::string>{f.header.id + "/" + f.acl[1].id});

  // The space's tree node reads the log without being a member; its key
  // from another peer does not.
  const std::string tree_peer = PeerIdFromKey(node_key.GetPublic());
  auto node_rpc = Connect(node_key, tree_peer);
  ConsensusClient as_node(*node_rpc);
  // The record named by after_id is left out: after the first of two records one remains, after
  // the second none. An id the log does not hold is an error, not an empty answer.
  auto after_root = as_node.GetRecords(ctx, f.header.id, f.acl[0].id);
  ASSERT_TRUE(after_root.ok()) << after_root.error().message();
  ASSERT_EQ(after_root->size(), 1u);
  EXPECT_EQ((*after_root)[0].id, f.acl[1].id);
  EXPECT_TRUE(as_node.GetRecords(ctx, f.header.id, f.acl[1].id)->empty());
  EXPECT_EQ(as_node.GetRecords(ctx, f.header.id, std::string(64, 'c')).error().message(),
            std::string("failed_precondition: ") + kLogUnknownRecord);
  // Same key, but from the default device peer: the tree node's right to read hangs on its peer
  // id, not on its account. The temporary client lives until the end of the full expression, which
  // matters because ConsensusClient keeps only a reference to it.
  EXPECT_EQ(ConsensusClient(*Connect(node_key)).GetRecords(ctx, f.header.id).error().message(),
            std::string("permission_denied: ") + kLogNotMember);

  auto outsider = Connect(f.outsider);
  EXPECT_EQ(ConsensusClient(*outsider).GetRecords(ctx, f.header.id).error().message(),
            std::string("permission_denied: ") + kLogNotMember);
  // A writer may read the log but not start one for someone else's list.
  auto writer = Connect(f.writer);
  // The writer gets a genuine receipt for a space of its own, so the only thing wrong in the
  // CreateLog call below is that the access list's root belongs to the owner.
  auto writer_header = *BuildSpaceHeader(f.writer, "ostrelo.workspace", 2);
  auto writer_receipt = *CoordinatorClient(*writer).SignSpace(ctx, writer_header);
  EXPECT_EQ(ConsensusClient(*writer).GetRecords(ctx, f.header.id)->size(), 2u);
  EXPECT_EQ(ConsensusClient(*writer)
                .CreateLog(ctx, writer_header.id, f.acl[0], writer_receipt)
                .error()
                .message(),
            std::string("permission_denied: ") + kNotLogOwner);
}

TEST_F(SpaceRpcTest, TheCoordinatorHandsOutNewerConfigurations) {
  auto rpc = Connect(f.owner);
  CoordinatorClient coordinator(*rpc);
  auto newer = coordinator.NetworkConfiguration(ctx, network, 1);
  ASSERT_TRUE(newer.ok()) << newer.error().message();
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->epoch, 2u);
  EXPECT_TRUE(nodeconf::ValidateNodeConfig(**newer, network).ok());
  // Newer means strictly greater: at equal epochs the call succeeds with an empty optional.
  EXPECT_FALSE(coordinator.NetworkConfiguration(ctx, network, 2)->has_value());
  EXPECT_EQ(coordinator.NetworkConfiguration(ctx, "other", 0).error().message(),
            "not_found: unknown private network");
}

TEST_F(SpaceRpcTest, ADeviceTakesOnlyNewerValidConfigurationsFromTheCoordinator) {
  auto rpc = Connect(f.owner);
  CoordinatorClient coordinator(*rpc);
  nodeconf::FileConfigStore mine(tmp / "device-network");
  ASSERT_TRUE(mine.Init().ok());
  // The device starts with no stored configuration and no nodes, so the coordinator's epoch 2
  // counts as newer.
  nodeconf::Nodes device_nodes({});
  auto taken = RefreshConfiguration(ctx, coordinator, mine, device_nodes, network);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_TRUE(*taken);
  EXPECT_EQ(mine.GetLast(network)->Generation(), 2u);
  EXPECT_EQ(device_nodes.PeersWithRole("tree").size(), 1u);
  // Generation 2 is now stored, so asking again succeeds but takes nothing.
  EXPECT_FALSE(*RefreshConfiguration(ctx, coordinator, mine, device_nodes, network));

  // A newer generation without a tree node is refused and changes nothing.
  auto broken = *store.GetLast(network);
  // The epoch has to exceed the device's 2; otherwise the refresh would end as "nothing newer"
  // before the configuration is checked.
  broken.epoch = 3;
  broken.nodes.pop_back();
  // The coordinator service holds a pointer to this store, so its next answer carries the broken
  // configuration without registering again.
  ASSERT_TRUE(store.SaveLast(broken).ok());
  auto refused = RefreshConfiguration(ctx, coordinator, mine, device_nodes, network);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "private network is missing a tree peer");
  EXPECT_EQ(mine.GetLast(network)->Generation(), 2u);
  EXPECT_EQ(device_nodes.PeersWithRole("tree").size(), 1u);
}

TEST_F(SpaceRpcTest, HeadSyncAndObjectSyncOverRpc) {
  // Built from the same header and access list as the node's space, so the tree added next is the
  // only difference head sync can find.
  auto device = std::move(*Space::Create(tmp / "device.sqlite", f.header, f.acl,
                                         testing::Options(SpaceRole::kDevice, f.owner, nullptr)));
  auto tree = *device->CreateTree(f.root);
  std::vector<uint8_t> payload = {'t'};
  objecttree::ContentArgs args;
  args.data = payload;
  args.key = f.owner;
  ASSERT_TRUE(tree->AddContent(args).ok());

  // The caller is the writer although the owner made the change: being a member is enough to sync.
  auto rpc = Connect(f.writer);
  SpaceSyncClient sync(*rpc);
  auto diffs = sync.HeadSync(ctx, f.header.id, **device->Elements());
  ASSERT_TRUE(diffs.ok()) << diffs.error().message();
  ASSERT_EQ(diffs->size(), 1u);
  EXPECT_EQ((*diffs)[0].id, f.root.id);
  EXPECT_EQ((*diffs)[0].kind, Difference::Kind::kMineOnly);

  // The node lacks the tree: hand it the whole tree as a full response.
  ObjectSyncMessage m;
  m.kind = ObjectSyncMessage::Kind::kFullSyncResponse;
  m.space_id = f.header.id;
  m.tree_id = f.root.id;
  m.heads = tree->Heads();
  (void)tree->Tree()->Storage().VisitBySeq([&](const objecttree::StoredChange& c) -> Result<bool> {
    m.changes.push_back({c.raw_change, c.id});
    return true;
  });
  ASSERT_TRUE(sync.ObjectSync(ctx, m).ok());
  // Checked right after the call, so the node must have applied the message before it answered.
  EXPECT_EQ((*node_space->GetTree(f.root.id))->Heads(), tree->Heads());

  SyncStats stats;
  auto none = sync.HeadSync(ctx, f.header.id, **device->Elements(), &stats);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // With both sides equal, the first answer settles the comparison and no further round is needed.
  EXPECT_EQ(stats.round_trips, 1);

  // The key-value store: diff, elements, apply.
  ASSERT_TRUE(device->Kv().Set("colour", {'r'}, 5, f.owner).ok());
  auto kv_diffs = sync.StoreDiff(ctx, f.header.id, ElementSet(*device->Kv().Elements()));
  ASSERT_TRUE(kv_diffs.ok());
  ASSERT_EQ(kv_diffs->size(), 1u);
  // The result counts the entries the node took; reading the key back below shows that it now
  // serves the entry itself.
  EXPECT_EQ(*sync.StoreApply(ctx, f.header.id, *device->Kv().Entries({"colour"})), 1u);
  EXPECT_EQ(sync.StoreElements(ctx, f.header.id, {"colour"})->size(), 1u);
}

TEST_F(SpaceRpcTest, RefusesOutsidersUnknownSpacesAndUnknownMethods) {
  auto outsider = Connect(f.outsider);
  auto set = ElementSet({});
  EXPECT_EQ(SpaceSyncClient(*outsider).HeadSync(ctx, f.header.id, set).error().message(),
            std::string("permission_denied: ") + kPeerNotMember);
  auto member = Connect(f.writer);
  // A member gets past the membership question, so here the unknown space id decides the answer.
  EXPECT_EQ(SpaceSyncClient(*member).HeadSync(ctx, std::string(64, 'e'), set).error().message(),
            std::string("not_found: ") + kStorageMissing);
  pb::Empty req, reply;
  // SetUp registers the service without `extra` methods, so no handler has this name and the
  // server itself answers; the request's content plays no part.
  auto r = member->Call(ctx, kSpaceSyncService, "SpacePush", req, &reply);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOr(r.error(), ""), "unimplemented");
}

}  // namespace
}  // namespace ow::p2p::space
