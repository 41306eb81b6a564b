/*
 * Checks the ranking of tree peers as a free function, then the Nodes class that applies it to a
 * configuration. Peer ids are random, so the ranking tests assert properties that hold for any
 * keys: size, independence of order, small disruption and even load. The two statistical tests use
 * 10,000 spaces and bounds wide enough that chance should not break them.
 */
#include "p2p/nodeconf/nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "objecttree/account_keys.h"
#include "objecttree/keys.h"
#include "p2p/address_errors.h"

namespace ow::p2p::nodeconf {
namespace {

std::string NewPeer() {
  return objecttree::PeerIdFromKey(objecttree::PrivKey::Generate().GetPublic());
}

std::vector<std::string> Peers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(NewPeer());
  return out;
}

std::string SpaceId(int i) { return "space-" + std::to_string(i); }

TEST(ResponsibleTest, PicksThreeOrAllWhenFewer) {
  auto peers = Peers(5);
  EXPECT_EQ(Responsible("s", peers).size(), 3u);
  EXPECT_EQ(Responsible("s", {peers[0], peers[1]}).size(), 2u);
  // A repeated peer fills one place, not two.
  EXPECT_EQ(Responsible("s", {peers[0], peers[0]}), std::vector<std::string>{peers[0]});
  EXPECT_TRUE(Responsible("s", {}).empty());
}

TEST(ResponsibleTest, DoesNotDependOnTheOrderOfTheNodes) {
  auto peers = Peers(8);
  // The fixed seed repeats the same shuffles in each run, though the peers differ.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    auto shuffled = peers;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EXPECT_EQ(Responsible(SpaceId(i), shuffled), Responsible(SpaceId(i), peers));
  }
}

TEST(ResponsibleTest, AJoiningNodeTakesOverAboutOneNthOfTheReplicas) {
  constexpr int kSpaces = 10000;
  auto peers = Peers(9);
  auto joined = peers;
  const std::string newcomer = NewPeer();
  joined.push_back(newcomer);
  int changed_spaces = 0;
  for (int i = 0; i < kSpaces; ++i) {
    auto before = Responsible(SpaceId(i), peers);
    auto after = Responsible(SpaceId(i), joined);
    // Scores of the old peers do not depend on the newcomer, so any difference, even in order,
    // means it entered the top three.
    if (before == after) continue;
    ++changed_spaces;
    // Only the newcomer comes in, and it pushes out exactly one node.
    std::set<std::string> b(before.begin(), before.end()), a(after.begin(), after.end());
    std::vector<std::string> gone, came;
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(gone));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(came));
    ASSERT_EQ(came, std::vector<std::string>{newcomer});
    ASSERT_EQ(gone.size(), 1u);
  }
  // One replica moves per changed space: moved replicas / all replicas should
  // be about 1/10 (expected 3,000 changed spaces of 10,000; 30,000 replicas).
  double moved = double(changed_spaces) / (3.0 * kSpaces);
  // The tolerance allows 2,550 to 3,450 changed spaces. The expected spread is only about 46, so a
  // failure points to the ranking rather than to chance.
  EXPECT_NEAR(moved, 1.0 / 10, 0.015) << changed_spaces;
}

TEST(ResponsibleTest, SpreadsSpacesEvenly) {
  auto peers = Peers(10);
  std::map<std::string, int> load;
  for (int i = 0; i < 10000; ++i) {
    for (const auto& p : Responsible(SpaceId(i), peers)) ++load[p];
  }
  // Each of 10 peers should get 10,000 * 3 / 10 = 3,000 spaces. A peer never chosen has no entry
  // here, but the other nine would then average 3,333 and break the bound.
  for (const auto& [p, n] : load) EXPECT_NEAR(n, 3000, 300) << p;
}

TEST(NodesTest, AnswersFromTheConfiguration) {
  auto peers = Peers(4);
  NodeConfig config;
  // "bad" has no port, yet the constructor takes it: addresses are parsed only in Resolve, so the
  // role and responsibility answers for that peer still work.
  config.nodes = {{peers[0], {"quic://127.0.0.1:1", "127.0.0.1:2"}, {"coordinator", "consensus"}},
                  {peers[1], {"127.0.0.1:3"}, {"tree"}},
                  {peers[2], {"127.0.0.1:4"}, {"tree"}},
                  {peers[3], {"bad"}, {"tree", "coordinator"}}};
  Nodes nodes(config);
  auto responsible = nodes.ResponsibleTreeNodes("space");
  // With exactly three tree peers all are responsible, so the checks below hold whatever the
  // random keys score.
  EXPECT_EQ(responsible, Responsible("space", {peers[1], peers[2], peers[3]}));
  EXPECT_TRUE(nodes.IsResponsible("space", peers[1]));
  EXPECT_FALSE(nodes.IsResponsible("space", peers[0]));
  EXPECT_EQ(nodes.PeersWithRole("coordinator"), (std::vector<std::string>{peers[0], peers[3]}));
  EXPECT_TRUE(nodes.HasRole(peers[0], "consensus"));
  EXPECT_FALSE(nodes.HasRole(peers[1], "consensus"));

  auto addrs = nodes.Resolve(peers[0]);
  ASSERT_TRUE(addrs.ok());
  ASSERT_EQ(addrs->size(), 2u);
  EXPECT_EQ((*addrs)[0].ToString(), "quic://127.0.0.1:1");
  // An address without a scheme resolves to yamux.
  EXPECT_EQ((*addrs)[1].ToString(), "yamux://127.0.0.1:2");
  EXPECT_EQ(nodes.Resolve(NewPeer()).error().message(), "unknown private network peer");
  EXPECT_EQ(nodes.Resolve(peers[3]).error().message(), kAddressNeedsHostPort);

  // This shrinks the test's own copy; `nodes` keeps answering from the old configuration until
  // Update. The first two entries remain, leaving peers[1] as the sole tree node.
  config.nodes.resize(2);
  nodes.Update(config);
  EXPECT_EQ(nodes.ResponsibleTreeNodes("space"), std::vector<std::string>{peers[1]});
}

}  // namespace
}  // namespace ow::p2p::nodeconf
