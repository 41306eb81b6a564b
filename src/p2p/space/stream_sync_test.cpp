/*
 * Runs two devices and a node with stream pools, threads and storage over in-memory connections,
 * and checks that changes spread and that subscriptions are filtered. Start comes before Connect,
 * because the accept threads use the endpoint's pool as soon as a stream arrives. Devices send to
 * the node, and the node sends to the peers in its subscription table, so devices subscribe before
 * they write. Results appear on other threads, so the first test polls for them.
 */
#include "p2p/space/stream_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2p/memory_conn.h"
#include "p2p/space/space_test_support.h"
#include "testing/temp_dir.h"

namespace ow::p2p::space {
namespace {

using objecttree::PeerIdFromKey;
using objecttree::PrivKey;
using namespace std::chrono_literals;

// One peer: its connections by remote peer id, its stream pool, its space.
struct Endpoint {
  std::string peer_id;
  PrivKey key;
  bool node = false;
  std::map<std::string, std::shared_ptr<MuxedConn>> conns;
  Subscriptions subscriptions;
  // The sender points at the pool and the space at the sender; declared in this order, they are
  // destroyed from the space back to the pool.
  std::unique_ptr<StreamPool> pool;
  std::unique_ptr<StreamPoolSender> sender;
  std::unique_ptr<Space> space;
  // TearDown joins these, as destroying a thread that is still joinable ends the process.
  std::vector<std::thread> acceptors;

  PeerInfo Info() const {
    PeerInfo p;
    p.peer_id = peer_id;
    p.account = key.GetPublic().Account();
    p.protocol_version = 1;
    return p;
  }
};

class StreamSyncTest : public ::testing::Test {
 protected:
  // Reads e.node, which must be set before, to choose the role, the follower list and whether
  // subscriptions are kept. The callbacks hold a reference to the endpoint, so it must stay in
  // place.
  void Start(Endpoint& e, const std::string& name, std::vector<std::string> followers) {
    e.pool = std::make_unique<StreamPool>(
        [&e](const Context& ctx, const std::string& peer_id) -> Result<PoolStream> {
          auto it = e.conns.find(peer_id);
          // Only connections made by Connect are used; an unknown peer is an error, not a reason
          // to dial.
          if (it == e.conns.end()) return Error::Plain("no connection");
          OW_ASSIGN_OR_RETURN(auto s, it->second->OpenStream(ctx));
          return PoolStream{FramedMessageStream(std::move(s)), it->second->Peer(), 0, {}};
        },
        SpaceStreamHandler(
            [&e](const std::string& id) -> Result<Space*> {
              // The pool is built before the space, so the space is null until the end of Start.
              if (!e.space || id != e.space->Id()) return Error::Plain(kStorageMissing);
              return e.space.get();
            },
            e.node ? &e.subscriptions : nullptr));
    PeerFinder finder;
    if (e.node) {
      std::string space_id = f.header.id;
      // Reads the table on each call, so peers that subscribe later are found too; a device's list
      // is fixed here.
      finder = [&e, space_id](const Context&) -> Result<std::vector<std::string>> {
        return e.subscriptions.Of(space_id);
      };
    } else {
      finder = [followers](const Context&) -> Result<std::vector<std::string>> {
        return followers;
      };
    }
    e.sender = std::make_unique<StreamPoolSender>(e.pool.get(), finder);
    auto s = Space::Create(
        tmp / (name + ".sqlite"), f.header, f.acl,
        testing::Options(e.node ? SpaceRole::kNode : SpaceRole::kDevice, e.key, e.sender.get()));
    ASSERT_TRUE(s.ok()) << s.error().message();
    e.space = std::move(*s);
  }
  void Connect(Endpoint& a, Endpoint& b) {
    auto [a_end, b_end] = MakeMemoryConnPair(a.Info(), b.Info());
    a.conns[b.peer_id] = a_end;
    b.conns[a.peer_id] = b_end;
    for (auto [e, conn] : {std::pair{&a, a_end}, std::pair{&b, b_end}}) {
      // The captures copy the loop variables, which are gone before the thread ends. The thread
      // leaves its loop when closing the connection makes AcceptStream fail.
      e->acceptors.emplace_back([e = e, conn = conn] {
        for (;;) {
          auto s = conn->AcceptStream(Context::Background());
          if (!s.ok()) return;
          (void)e->pool->AddStream({FramedMessageStream(std::move(*s)), conn->Peer(), 0, {}});
        }
      });
    }
  }
  // Also works for an endpoint that was never started, whose pool is null and whose connection map
  // is empty.
  void Stop(Endpoint& e) {
    if (e.pool) (void)e.pool->Close(Context::Background());
    for (auto& [id, c] : e.conns) c->Close();
  }
  void TearDown() override {
    // All connections are closed before the first join, since an accept thread ends only once its
    // connection is closed.
    for (Endpoint* e : {&a, &b, &n}) Stop(*e);
    for (Endpoint* e : {&a, &b, &n}) {
      for (auto& t : e->acceptors) t.join();
    }
  }
  // Waits (at most 10 s) until `done` holds.
  bool Eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (done()) return true;
    }
    // A last look, for a condition that came true during the final sleep.
    return done();
  }
  // Gives an empty list while the tree is absent, so a comparison with a written tree's heads
  // fails until the tree has arrived.
  std::vector<std::string> Heads(Endpoint& e) {
    auto t = e.space->GetTree(f.root.id);
    return t.ok() ? (*t)->Heads() : std::vector<std::string>{};
  }
  // The tree must exist already. AddContent also broadcasts the change, so nothing more is needed
  // to spread it.
  Result<void> Write(Endpoint& e, const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    objecttree::ContentArgs args;
    args.data = data;
    args.key = e.key;
    OW_ASSIGN_OR_RETURN(SyncTree * t, e.space->GetTree(f.root.id));
    OW_RETURN_IF_ERROR(t->AddContent(args));
    return Ok();
  }

  ow::testing::TempDir tmp;
  testing::SpaceFixture f = testing::SpaceFixture::Make();
  Endpoint a, b, n;

 public:
  // The devices act as the fixture's owner and writer, so both may write; the node's key is not in
  // the access list. Peer ids come from the keys, which must therefore be set first.
  StreamSyncTest() {
    a.key = f.owner;
    b.key = f.writer;
    n.key = PrivKey::Generate();
    n.node = true;
    for (Endpoint* e : {&a, &b, &n}) e->peer_id = PeerIdFromKey(e->key.GetPublic());
  }
};

TEST_F(StreamSyncTest, DevicesConvergeThroughANodeOverStreams) {
  Start(n, "node", {});
  Start(a, "a", {n.peer_id});
  Start(b, "b", {n.peer_id});
  Connect(a, n);
  Connect(b, n);
  ObjectSyncMessage sub;
  sub.kind = ObjectSyncMessage::Kind::kSubscribe;
  sub.space_ids = {f.header.id};
  ASSERT_TRUE(a.pool->Send(n.peer_id, EncodeObjectSync(sub)).ok());
  ASSERT_TRUE(b.pool->Send(n.peer_id, EncodeObjectSync(sub)).ok());
  // Before both entries are in the table, the node's broadcasts would miss a device.
  ASSERT_TRUE(Eventually([&] { return n.subscriptions.Of(f.header.id).size() == 2; }));

  ASSERT_TRUE(a.space->CreateTree(f.root).ok());
  ASSERT_TRUE(Write(a, "first").ok());
  ASSERT_TRUE(Eventually([&] { return Heads(b) == Heads(a); })) << "b never got the tree";

  // The writes do not wait for each other, so the two devices can branch the tree and must still
  // end with the same heads.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Write(a, "a" + std::to_string(i)).ok());
    ASSERT_TRUE(Write(b, "b" + std::to_string(i)).ok());
  }
  ASSERT_TRUE(Eventually([&] {
    // Read once per poll, so that b and n are compared with the same value.
    auto ha = Heads(a);
    return ha == Heads(b) && ha == Heads(n);
  }));
  EXPECT_EQ(Heads(a), Heads(b));
  EXPECT_EQ(Heads(a), Heads(n));
  // Shows that the node reached agreement without losing a message to a full queue.
  EXPECT_EQ(n.pool->stats().dropped, 0u);
}

// Subscribing is reading: a node keeps a subscription only for a space that
// may serve the peer.
TEST_F(StreamSyncTest, ANodeKeepsSubscriptionsOnlyOfPeersItServes) {
  Start(n, "node", {});
  // Called directly on the test's thread, so the table is up to date when the handler returns.
  auto handle = SpaceStreamHandler(
      [&](const std::string& id) -> Result<Space*> {
        if (id != n.space->Id()) return Error::Plain(kStorageMissing);
        return n.space.get();
      },
      &n.subscriptions);
  struct Case {
    const char* name;
    PrivKey account;
    std::vector<std::string> spaces;
    std::vector<std::string> kept;
  };
  const std::string unknown(64, 'd');
  // The last case puts the unknown space first, to show that a refusal does not stop the ids after
  // it.
  const std::vector<Case> cases = {
      {"a reader", f.reader, {f.header.id}, {f.header.id}},
      {"an outsider", f.outsider, {f.header.id}, {}},
      {"a space the node does not hold", f.writer, {unknown, f.header.id}, {f.header.id}},
  };
  for (const Case& c : cases) {
    PeerInfo peer;
    // A fresh id for each case keeps entries of earlier cases from counting.
    peer.peer_id = PeerIdFromKey(PrivKey::Generate().GetPublic());
    peer.account = c.account.GetPublic().Account();
    ObjectSyncMessage sub;
    sub.kind = ObjectSyncMessage::Kind::kSubscribe;
    sub.space_ids = c.spaces;
    // The handler takes the account from this context, and Authorize decides by the peer built
    // from it.
    handle(WithPeer(Context::Background(), peer), peer.peer_id, EncodeObjectSync(sub));
    std::vector<std::string> kept;
    for (const std::string& id : c.spaces) {
      auto of = n.subscriptions.Of(id);
      if (std::find(of.begin(), of.end(), peer.peer_id) != of.end()) kept.push_back(id);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace ow::p2p::space
