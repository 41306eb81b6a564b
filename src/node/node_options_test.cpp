/*
 * Takes the node configuration from text to running nodes. The parsing tests work on strings
 * alone, while the InitNetwork and Node tests write a network into a temporary directory, read it
 * back and start nodes from it. What those check is mostly agreement between files: the id in
 * network.yaml against network.key, and each node.key against its entry in the network
 * configuration.
 */
#include "node/node_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "node/node.h"
#include "objecttree/account_keys.h"
#include "p2p/key_file.h"
#include "p2p/nodeconf/node_config.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::node {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

TEST(NodeOptionsTest, ParsesAndResolvesRelativePaths) {
  auto o = ParseNodeOptions(
      "keyFile: node.key\ndataDir: /var/lib/node\nnetwork: ../network.yaml\n"
      "listen: [yamux://127.0.0.1:7001, 'quic://127.0.0.1:7001']\n",
      "/etc/node");
  ASSERT_THAT(o, IsOk());
  EXPECT_EQ(o->key_file, "/etc/node/node.key");
  // An absolute path is kept as it is; the base applies only to relative ones.
  EXPECT_EQ(o->data_dir, "/var/lib/node");
  // The ".." stays in the result. Paths compare element by element, so a normalised
  // "/etc/network.yaml" would not be equal.
  EXPECT_EQ(o->network, "/etc/node/../network.yaml");
  ASSERT_EQ(o->listen.size(), 2u);
  EXPECT_EQ(o->listen[1].scheme, p2p::Address::Scheme::kQuic);
  // The base differs on purpose: had the encoder written "node.key", it would come back as
  // "/node.key" and not match.
  auto again = ParseNodeOptions(EncodeNodeOptions(*o), "/");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->key_file, o->key_file);
  EXPECT_EQ(again->listen.size(), 2u);
}

TEST(NodeOptionsTest, RefusesWhatItDoesNotKnow) {
  const struct {
    const char* name;
    const char* yaml;
  } cases[] = {
      {"unknown key", "keyFile: k\ndataDir: d\nnetwork: n\nroles: [tree]\n"},
      {"missing data dir", "keyFile: k\nnetwork: n\n"},
      {"bad address", "keyFile: k\ndataDir: d\nnetwork: n\nlisten: [http://x:1]\n"},
      {"not yaml", "keyFile: [\n"},
      {"two documents", "keyFile: k\n---\nkeyFile: k\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = ParseNodeOptions(tc.yaml, "/");
    ASSERT_FALSE(o.ok());
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // reason after it free.
    EXPECT_EQ(o.error().message().rfind("invalid node configuration: ", 0), 0u)
        << o.error().message();
  }
}

TEST(NodeSpecTest, Table) {
  auto s = ParseNodeSpec("coordinator,consensus@127.0.0.1:7001");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->roles, (std::vector<std::string>{"coordinator", "consensus"}));
  EXPECT_EQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, 7001);
  // In order: no "@", no role before it, an empty role between commas, port 0, and no port.
  for (const char* bad : {"127.0.0.1:7001", "@127.0.0.1:1", "tree,,x@h:1", "tree@h:0", "tree@h"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseNodeSpec(bad).ok());
  }
}

TEST(InitNetworkTest, WritesANetworkWhoseNodesStart) {
  testing::TempDir tmp;
  auto path = InitNetwork(platform::PosixFiles(), tmp / "net",
                          {{{"coordinator", "consensus"}, "127.0.0.1", 7001},
                           {{"tree"}, "127.0.0.1", 7002},
                           {{"tree"}, "127.0.0.1", 7003}});
  ASSERT_THAT(path, IsOk());
  auto config = p2p::nodeconf::DecodeNodeConfig(testing::ReadFile(*path));
  ASSERT_THAT(config, IsOk());
  EXPECT_THAT(p2p::nodeconf::ValidateNodeConfig(*config, config->network_id), IsOk());
  ASSERT_EQ(config->nodes.size(), 3u);
  auto network_key = p2p::LoadKeyFile(platform::PosixFiles(), tmp / "net" / "network.key");
  ASSERT_THAT(network_key, IsOk());
  // The network id is derived from the public half of the stored key, so the two files must come
  // from the same key.
  EXPECT_EQ(config->network_id, objecttree::NetworkIdFromKey(network_key->GetPublic()));

  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const auto dir = tmp / "net" / ("node-" + std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "node.key").c_str(), &st), 0);
    // Masks the bits of group and others: 0600 leaves 0, while 0640 would leave 040.
    EXPECT_EQ(st.st_mode & 077, 0u);
    auto node = Node::Start(platform::PosixFiles(), dir / "node.yaml", platform::Logger());
    ASSERT_THAT(node, IsOk());
    // Directories count from 1 and the entries from 0, so node-1 must own nodes[0].
    EXPECT_EQ((*node)->peer_id(), config->nodes[i - 1].peer_id);
    EXPECT_EQ((*node)->HasRole("tree"), i > 1);
    EXPECT_EQ((*node)->HasRole("coordinator"), i == 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
    EXPECT_THAT((*node)->Close(), IsOk());
    // A second Close must succeed as well.
    EXPECT_THAT((*node)->Close(), IsOk());
  }
  EXPECT_THAT(InitNetwork(platform::PosixFiles(), tmp / "net", {{{"tree"}, "127.0.0.1", 1}}),
              HasMessage("a network already exists in this directory"));
}

TEST(NodeTest, RefusesAKeyThatIsNotInTheNetwork) {
  testing::TempDir tmp;
  auto path = InitNetwork(platform::PosixFiles(), tmp / "net",
                          {{{"coordinator", "consensus", "tree"}, "127.0.0.1", 7001}});
  ASSERT_THAT(path, IsOk());
  const auto dir = tmp / "net" / "node-1";
  std::filesystem::remove(dir / "node.key");  // a fresh key is made: not the configured node
  auto node = Node::Start(platform::PosixFiles(), dir / "node.yaml", platform::Logger());
  // Start gets past the absent key file; what stops it is the check of the new peer id against the
  // network configuration.
  ASSERT_FALSE(node.ok());
  EXPECT_THAT(node.error().message(), ::testing::HasSubstr("is not in the network configuration"));
}

}  // namespace
}  // namespace ow::node
