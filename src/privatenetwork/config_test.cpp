/*
 * Checks which configuration documents ParseConfig accepts, and that PinnedStore refuses to store
 * or load a configuration breaking those rules. Network writes a small YAML document with one node
 * per role, and the tests vary its address, its top-level keys or its nodes. The store tests use a
 * real FileConfigStore in a temporary directory, which also lets them place a configuration on
 * disk without passing the pinned store's checks.
 */
#include "privatenetwork/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objecttree/account_keys.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::privatenetwork {
namespace {

namespace nc = p2p::nodeconf;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

std::string Peer() {
  // A new key per call keeps the peer ids distinct; a repeated id in one document would break the
  // rule against duplicate peers.
  return objecttree::PeerIdFromKey(objecttree::PrivKey::Generate().GetPublic());
}

struct Network {
  std::string id = objecttree::NetworkIdFromKey(objecttree::PrivKey::Generate().GetPublic());
  std::string coordinator = Peer(), consensus = Peer(), tree = Peer();

  // A document with three nodes; `tree_address` and `extra` vary it.
  std::string Document(const std::string& tree_address = "127.0.0.1:7003",
                       const std::string& extra = "", bool with_consensus = true) const {
    // `extra` lands between the top-level keys and the node list, so a line such as "colour: blue"
    // becomes a top-level key. It must bring its own newline, or it would run into "nodes:".
    std::string doc = "id: c1\nnetworkId: " + id + "\ncreationTime: 2026-12-16T10:00:00Z\n" +
                      extra + "nodes:\n  - peerId: " + coordinator +
                      "\n    addresses: [yamux://127.0.0.1:7001]\n    types: [coordinator]\n";
    if (with_consensus) {
      doc += "  - peerId: " + consensus +
             "\n    addresses: [quic://127.0.0.1:7002]\n    types: [consensus]\n";
    }
    // The tree node is written last, and the store tests rely on that when they remove it with
    // pop_back. The quotes make YAML read the varied address as a plain string.
    doc += "  - peerId: " + tree + "\n    addresses: ['" + tree_address + "']\n    types: [tree]\n";
    return doc;
  }
};

TEST(ParseConfigTest, Rules) {
  Network n;
  // The address cases pair a well-formed document with one bad address. Port 0 and port 65536 sit
  // just outside the accepted range, 65535 being the highest port number. Network() in the
  // mismatch case creates a second network with its own key, so its id decodes but differs from
  // the document's.
  const struct {
    const char* name;
    std::string doc;
    std::string id;
    const char* message;  // the message or its start; nullptr: accepted
  } cases[] = {
      {"as made", n.Document(), n.id, nullptr},
      {"host and port without a scheme is yamux", n.Document("localhost:9"), n.id, nullptr},
      {"another scheme", n.Document("tcp://127.0.0.1:7003"), n.id,
       "invalid private network transport address"},
      {"a path", n.Document("yamux://127.0.0.1:7003/x"), n.id,
       "invalid private network transport address"},
      {"quic without a port", n.Document("quic://127.0.0.1"), n.id,
       "private network address requires a host and valid port"},
      {"port 0", n.Document("quic://127.0.0.1:0"), n.id,
       "private network address requires a host and valid port"},
      {"port 65536", n.Document("quic://127.0.0.1:65536"), n.id,
       "private network address requires a host and valid port"},
      {"no consensus node", n.Document("127.0.0.1:7003", "", false), n.id,
       "private network is missing a consensus peer"},
      {"extra top-level key", n.Document("127.0.0.1:7003", "colour: blue\n"), n.id,
       "invalid private network configuration: "},
      {"two documents", n.Document() + "---\n" + n.Document(), n.id,
       "expected exactly one network configuration"},
      {"another network", n.Document(), Network().id, "private network identity mismatch"},
      {"undecodable network id", n.Document(), "nope",
       "a valid private network identity is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ParsedConfig parsed = ParseConfig(tc.doc, tc.id);
    if (tc.message == nullptr) {
      EXPECT_THAT(parsed.status, IsOk());
      // Coordinator, consensus and tree: the accepted cases keep all three nodes.
      EXPECT_EQ(parsed.config.nodes.size(), 3u);
    } else {
      ASSERT_FALSE(parsed.status.ok());
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test. The table can therefore give just the fixed part of a message whose ending explains
      // the cause.
      EXPECT_EQ(parsed.status.error().message().rfind(tc.message, 0), 0u)
          << parsed.status.error().message();
    }
  }
  // The configuration comes back even when a check failed.
  ParsedConfig mismatched = ParseConfig(n.Document(), Network().id);
  // The document decodes and fails only the comparison of networks, so the id returned is the
  // document's own, not the one asked for.
  EXPECT_EQ(mismatched.config.network_id, n.id);
}

TEST(PinnedStoreTest, KeepsOnlyConfigurationsOfThePinnedNetwork) {
  testing::TempDir tmp;
  Network n;
  // PinnedStore keeps only a pointer to this store, so `files` has to be declared first and
  // outlive it.
  nc::FileConfigStore files(tmp / "network");
  PinnedStore store(n.id, &files);
  ASSERT_THAT(store.Init(), IsOk());  // nothing stored yet
  ParsedConfig good = ParseConfig(n.Document(), n.id);
  ASSERT_THAT(good.status, IsOk());
  ASSERT_THAT(store.SaveLast(Context::Background(), good.config), IsOk());
  auto last = store.GetLast(Context::Background(), n.id);
  ASSERT_THAT(last, IsOk());
  // The configuration has been encoded, stored and read back, so equality shows that nothing was
  // lost on the way.
  EXPECT_EQ(*last, good.config);
  EXPECT_THAT(store.GetLast(Context::Background(), Network().id),
              HasMessage("private network identity mismatch"));

  nc::NodeConfig other = ParseConfig(Network().Document(), "").config;
  EXPECT_THAT(store.SaveLast(Context::Background(), other),
              HasMessage("private network identity mismatch"));
  nc::NodeConfig no_tree = good.config;
  // Removes the tree node and leaves two. The network id is still the pinned one, so the rejection
  // comes from the missing role.
  no_tree.nodes.pop_back();
  no_tree.epoch = 2;
  EXPECT_THAT(store.SaveLast(Context::Background(), no_tree),
              HasMessage("private network is missing a tree peer"));
  // SaveLast returns on a failed check before it calls the wrapped store, so the configuration
  // saved first must still be the last one.
  last = store.GetLast(Context::Background(), n.id);
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(*last, good.config);
}

TEST(PinnedStoreTest, InitFailsOnAStoredConfigurationWithoutATreeNode) {
  testing::TempDir tmp;
  Network n;
  nc::FileConfigStore files(tmp / "network");
  // The file store is used directly here, so it has to be initialised by hand; in the test above
  // PinnedStore::Init did that.
  ASSERT_THAT(files.Init(), IsOk());
  nc::NodeConfig no_tree = ParseConfig(n.Document(), n.id).config;
  no_tree.nodes.pop_back();
  ASSERT_THAT(files.SaveLast(no_tree), IsOk());  // written behind the pinned store's back
  PinnedStore store(n.id, &files);
  // Init tolerates only the absence of a configuration. One that is present but fails Check passes
  // its error through GetLast, so the device does not start on it.
  EXPECT_THAT(store.Init(), HasMessage("private network is missing a tree peer"));
}

}  // namespace
}  // namespace ow::privatenetwork
