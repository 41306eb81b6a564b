/*
 * Checks that a network document survives decoding, validation and encoding, that faulty ones are
 * refused with the right message, and that timestamps are normalised to UTC. The fixture builds
 * YAML text around freshly generated ids, and tables of named cases vary one part of that text and
 * pass it to ParseNodeConfig. Tests of absent keys call DecodeNodeConfig directly, because
 * validation would refuse such sparse documents. Timestamps are checked by parsing a text and
 * formatting the result again.
 */
#include "p2p/nodeconf/node_config.h"

#include <gtest/gtest.h>

#include <string>

#include "objecttree/account_keys.h"
#include "objecttree/keys.h"

namespace ow::p2p::nodeconf {
namespace {

using objecttree::NetworkIdFromKey;
using objecttree::PeerIdFromKey;
using objecttree::PrivKey;

// The ids come from real generated keys because validation refuses ids that do not decode. They
// differ from run to run, so expectations compare with these members, not with literals.
// GoogleTest builds a new fixture per test, and within one test repeated Doc() calls give the same
// text.
class NodeConfigTest : public ::testing::Test {
 protected:
  std::string net = NetworkIdFromKey(PrivKey::Generate().GetPublic());
  std::string p1 = PeerIdFromKey(PrivKey::Generate().GetPublic());
  std::string p2 = PeerIdFromKey(PrivKey::Generate().GetPublic());
  std::string p3 = PeerIdFromKey(PrivKey::Generate().GetPublic());

  // A valid document; `nodes` replaces the node list when given.
  std::string Doc(const std::string& nodes = "", const std::string& extra = "") {
    // The two default entries cover all three required roles between them and use bare, quic and
    // yamux addresses. A replacement list must keep this indentation and end in a newline, because
    // "creationTime" follows directly.
    std::string n = nodes.empty() ? "  - peerId: " + p1 +
                                        "\n    addresses: [\"127.0.0.1:4001\"]\n"
                                        "    types: [coordinator, consensus]\n"
                                        "  - peerId: " +
                                        p2 +
                                        "\n    addresses: [\"quic://127.0.0.1:4002\", "
                                        "\"yamux://[::1]:4003\"]\n"
                                        "    types: [tree]\n"
                                  : nodes;
    // `extra` lands after the epoch line at top level. That is why "id: again" there repeats a
    // key, and why text starting with "---" opens a second document.
    return "id: cfg-1\nnetworkId: " + net + "\nnodes:\n" + n +
           "creationTime: 2026-12-16T10:00:00Z\nepoch: 7\n" + extra;
  }
  // `types` is pasted between brackets, so "coordinator, tree" becomes a list of two roles. The
  // address is quoted so that the brackets of an IPv6 host stay text.
  std::string Node(const std::string& peer, const std::string& address, const std::string& types) {
    return "  - peerId: " + peer + "\n    addresses: [\"" + address + "\"]\n    types: [" + types +
           "]\n";
  }
};

TEST_F(NodeConfigTest, ParsesAValidDocument) {
  auto c = ParseNodeConfig(Doc(), net);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->id, "cfg-1");
  EXPECT_EQ(c->network_id, net);
  ASSERT_EQ(c->nodes.size(), 2u);
  // Decoding keeps the address as written, with scheme and brackets.
  EXPECT_EQ(c->nodes[1].addresses[1], "yamux://[::1]:4003");
  EXPECT_EQ(c->nodes[0].types, (std::vector<std::string>{"coordinator", "consensus"}));
  // Comparing the optional with 7u also fails when the epoch is absent.
  EXPECT_EQ(c->epoch, 7u);
  EXPECT_EQ(FormatTimestamp(c->creation_time), "2026-12-16T10:00:00Z");
}

// Validation reports the first failure, so where a case breaks several rules the message shows the
// order of checks: a lone tree peer lacks both coordinator and consensus, and coordinator is
// reported. Ports 0 and 65536 lie just outside the valid range; the accepting test below covers
// 65535. The weight line is indented to continue the last node entry, so it is an unknown node
// key, unlike "colour" at top level.
TEST_F(NodeConfigTest, RefusesWhatTheNetworkCannotUse) {
  const std::string cons = Node(p3, "127.0.0.1:4005", "consensus");
  struct Case {
    std::string name;
    std::string yaml;
    std::string network;
    // Empty for decoding failures, where only the fixed prefix and the presence of a cause are
    // checked.
    std::string message;
  } cases[] = {
      {"undecodable network id", Doc(), "not-a-network",
       "a valid private network identity is required"},
      {"not yaml", "id: [unclosed", net, ""},
      {"extra top-level key", Doc("", "colour: blue\n"), net, ""},
      {"extra node key", Doc(Node(p1, "h:1", "coordinator, consensus, tree") + "    weight: 3\n"),
       net, ""},
      {"repeated key", Doc("", "id: again\n"), net, ""},
      {"epoch not a number", Doc("", "").replace(Doc().find("epoch: 7"), 8, "epoch: -1"), net, ""},
      {"two documents", Doc() + "---\nid: second\n", net,
       "expected exactly one network configuration"},
      {"other network", Doc(), NetworkIdFromKey(PrivKey::Generate().GetPublic()),
       "private network identity mismatch"},
      {"bad peer id", Doc(Node("12D3Koo", "h:1", "coordinator, consensus, tree")), net,
       "invalid or duplicate private network peer"},
      {"duplicate peer", Doc(Node(p1, "h:1", "coordinator, consensus") + Node(p1, "h:2", "tree")),
       net, "invalid or duplicate private network peer"},
      {"no address",
       Doc("  - peerId: " + p1 +
           "\n    addresses: []\n    types: [coordinator, consensus, tree]\n"),
       net, "private network peer has no address"},
      {"other scheme", Doc(Node(p1, "tcp://h:1", "coordinator, consensus, tree")), net,
       "invalid private network transport address"},
      {"path", Doc(Node(p1, "yamux://h:1/x", "coordinator, consensus, tree")), net,
       "invalid private network transport address"},
      {"user info", Doc(Node(p1, "quic://u@h:1", "coordinator, consensus, tree")), net,
       "invalid private network transport address"},
      {"query", Doc(Node(p1, "quic://h:1?a=b", "coordinator, consensus, tree")), net,
       "invalid private network transport address"},
      {"fragment", Doc(Node(p1, "h:1#f", "coordinator, consensus, tree")), net,
       "invalid private network transport address"},
      {"quic without port", Doc(Node(p1, "quic://h", "coordinator, consensus, tree")), net,
       "private network address requires a host and valid port"},
      {"port 0", Doc(Node(p1, "quic://h:0", "coordinator, consensus, tree")), net,
       "private network address requires a host and valid port"},
      {"port 65536", Doc(Node(p1, "quic://h:65536", "coordinator, consensus, tree")), net,
       "private network address requires a host and valid port"},
      {"empty host", Doc(Node(p1, "yamux://:80", "coordinator, consensus, tree")), net,
       "private network address requires a host and valid port"},
      {"port not a number", Doc(Node(p1, "h:8x", "coordinator, consensus, tree")), net,
       "private network address requires a host and valid port"},
      {"no consensus", Doc(Node(p1, "h:1", "coordinator") + Node(p2, "h:2", "tree")), net,
       "private network is missing a consensus peer"},
      {"no coordinator", Doc(Node(p1, "h:1", "tree")), net,
       "private network is missing a coordinator peer"},
      {"no tree", Doc(Node(p1, "h:1", "coordinator, consensus, relay")), net,
       "private network is missing a tree peer"},
  };
  for (const Case& c : cases) {
    auto got = ParseNodeConfig(c.yaml, c.network);
    // Stops the test here, since the checks below read error(), which needs a failed result.
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.message.empty()) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the prefix.
      EXPECT_EQ(got.error().message().rfind("invalid private network configuration: ", 0), 0u)
          << c.name << ": " << got.error().message();
      ASSERT_NE(got.error().cause(), nullptr) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(NodeConfigTest, AcceptsWhatTheRulesAllow) {
  // No expected message is needed: these cases only have to pass. They cover a role beyond the
  // required three, the highest port, a date without a time, and the two optional top-level keys,
  // one left out and one given.
  struct Case {
    std::string name;
    std::string yaml;
  } cases[] = {
      {"bare host and port is yamux",
       Doc(Node(p1, "localhost:4001", "coordinator, consensus, tree"))},
      {"other role names", Doc(Node(p1, "h:1", "coordinator, consensus, tree, file"))},
      {"ipv6 in brackets", Doc(Node(p1, "quic://[::1]:65535", "coordinator, consensus, tree"))},
      {"no epoch", "id: x\nnetworkId: " + net + "\nnodes:\n" +
                       Node(p1, "h:1", "coordinator, consensus, tree") +
                       "creationTime: 2026-12-16\n"},
      {"file network id", Doc("", "fileNetworkId: files\n")},
  };
  for (const Case& c : cases) {
    auto got = ParseNodeConfig(c.yaml, net);
    // error() is asked only of a failed result.
    EXPECT_TRUE(got.ok()) << c.name << ": " << (got.ok() ? "" : got.error().message());
  }
}

TEST_F(NodeConfigTest, AbsentKeysLeaveTheirValueEmpty) {
  auto c = DecodeNodeConfig("networkId: x\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->network_id, "x");
  EXPECT_TRUE(c->id.empty());
  EXPECT_TRUE(c->nodes.empty());
  EXPECT_FALSE(c->epoch.has_value());
  // Empty text counts as an empty configuration, not as a wrong number of documents. The
  // comparison covers every member, so creation_time must be the clock's epoch too.
  auto empty = DecodeNodeConfig("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, NodeConfig{});
}

TEST_F(NodeConfigTest, EncodesToADocumentThatDecodesToTheSameValue) {
  // The value holds ": " and " #", which unquoted YAML would read as a mapping and a comment, so
  // the round trip fails unless the encoder quotes it.
  auto c = ParseNodeConfig(Doc("", "fileNetworkId: \"files: #1\"\n"), net);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The document has whole seconds only; the added 250 ms shows that fractions survive the round
  // trip.
  c->creation_time += std::chrono::milliseconds(250);
  std::string text = EncodeNodeConfig(*c);
  auto back = ParseNodeConfig(text, net);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << text;
  EXPECT_EQ(*back, *c);
  EXPECT_EQ(EncodeNodeConfig(*back), text);
}

// Offsets are subtracted to reach UTC: 21:59:43.10 at -5 becomes 02:59:43.1 the next day, with the
// trailing zero dropped. February 29 passes in 2024 but not in 2023, and a time without seconds is
// refused. A 64-bit count of nanoseconds from 1970 spans roughly 1677 to 2262, so the years 1600
// and 9999 fall outside it.
TEST(TimestampTest, ReadsYamlTimestamps) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  } cases[] = {
      {"2026-12-16", "2026-12-16T00:00:00Z"},
      {"2026-12-16T10:00:00Z", "2026-12-16T10:00:00Z"},
      {"2026-12-16t10:00:00.5z", "2026-12-16T10:00:00.5Z"},
      {"2026-12-16 10:00:00 +01:00", "2026-12-16T09:00:00Z"},
      {"2001-12-14 21:59:43.10 -5", "2001-12-15T02:59:43.1Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2026-13-01", ""},
      {"2026-12-16T25:00:00Z", ""},
      {"2026-12-16T10:00Z", ""},
      {"yesterday", ""},
      {"2026-12-16T10:00:00Zjunk", ""},
      {"9999-12-31T23:59:59Z", ""},  // past what the clock can count
      {"1600-01-01", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseTimestamp(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().message(), "invalid timestamp");
    } else {
      ASSERT_TRUE(t.ok()) << c.text;
      EXPECT_EQ(FormatTimestamp(*t), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace ow::p2p::nodeconf
