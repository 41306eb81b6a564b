/*
 * Checks the reconciliation from end to end in one process: Exchange plays both peers through the
 * wire encoding, and Expected computes the same answer directly from the inputs for comparison.
 * Further tests bound the round trips and bytes, feed the decoder broken messages, and face the
 * initiator with a peer that never agrees.
 */
#include "p2p/space/head_sync.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace ow::p2p::space {
namespace {

Element E(const std::string& id, uint8_t v = 1) {
  Element e;
  e.id = id;
  e.hash.fill(v);
  return e;
}

// Ids come in numeric order, not id order ("tree-10" sorts before "tree-2"), so the set's own
// sorting is exercised. Copying i into the hash makes the hashes distinct, while two calls with
// the same arguments still give equal sets.
std::vector<Element> Many(int n, const std::string& prefix = "tree-") {
  std::vector<Element> out;
  for (int i = 0; i < n; ++i) {
    Element e = E(prefix + std::to_string(i));
    std::memcpy(e.hash.data(), &i, sizeof i);
    out.push_back(e);
  }
  return out;
}

// Runs an exchange between two sets, each message through its wire form.
Result<std::vector<Difference>> Exchange(const ElementSet& a, const ElementSet& b,
                                         SyncStats* stats) {
  // Side a initiates and b answers, so kMineOnly means an id that a alone has.
  return Reconcile(
      "space", a,
      [&](const std::string& req) -> Result<std::string> {
        auto m = DecodeHeadSync({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        // A request that fails to decode ends the exchange with that error, so an encoder and
        // decoder that disagree show up as a failed test.
        if (!m.ok()) return std::move(m).error();
        return EncodeHeadSync(Respond(b, *m));
      },
      stats);
}

// What the exchange must find: ids on one side only, and ids whose hashes differ.
std::vector<Difference> Expected(const std::vector<Element>& a, const std::vector<Element>& b) {
  // A repeated id overwrites the earlier hash, the same rule ElementSet follows.
  std::map<std::string, Hash> ma, mb;
  for (auto& e : a) ma[e.id] = e.hash;
  for (auto& e : b) mb[e.id] = e.hash;
  std::vector<Difference> out;
  // The ordered set yields ids ascending, as differences() does, so the two vectors can be
  // compared directly.
  std::set<std::string> ids;
  for (auto& [k, v] : ma) ids.insert(k);
  for (auto& [k, v] : mb) ids.insert(k);
  for (const auto& id : ids) {
    if (!mb.count(id)) {
      out.push_back({id, Difference::Kind::kMineOnly});
    } else if (!ma.count(id)) {
      out.push_back({id, Difference::Kind::kTheirsOnly});
    } else if (ma[id] != mb[id]) {
      out.push_back({id, Difference::Kind::kChanged});
    }
  }
  return out;
}

TEST(HeadSyncTest, FindsExactlyTheDifferences) {
  auto base = Many(1000);
  auto changed = base;
  // Flips one bit in the last hash byte, the smallest change a fingerprint has to notice.
  changed[500].hash[31] ^= 1;
  auto one_more = base;
  one_more.push_back(E("tree-new"));
  auto one_less = base;
  one_less.erase(one_less.begin() + 17);
  auto scattered = base;
  // Touches indexes 0, 37, ... 999, which is 28 elements spread over many buckets.
  for (int i = 0; i < 1000; i += 37) scattered[size_t(i)].hash[0] ^= 0xff;
  struct Case {
    std::string name;
    std::vector<Element> mine, theirs;
  } cases[] = {
      {"none", base, base},
      {"one changed", base, changed},
      {"one more on their side", base, one_more},
      {"one more on my side", one_more, base},
      {"one missing", base, one_less},
      {"many scattered", base, scattered},
      {"all: I have nothing", {}, base},
      {"all: they have nothing", base, {}},
      {"disjoint", Many(300, "a-"), Many(400, "b-")},
      {"both empty", {}, {}},
      {"small", {E("x")}, {E("x", 2), E("y")}},
  };
  for (const Case& c : cases) {
    ElementSet a(c.mine), b(c.theirs);
    SyncStats stats;
    auto diffs = Exchange(a, b, &stats);
    ASSERT_TRUE(diffs.ok()) << c.name << ": " << diffs.error().message();
    EXPECT_EQ(*diffs, Expected(c.mine, c.theirs)) << c.name;
  }
}

// Equal sets need one fingerprint out and one merged skip back, so neither message grows with the
// set. The empty set sets the byte count that the larger ones must match.
TEST(HeadSyncTest, NothingToDoIsOneRoundTripWhateverTheSize) {
  size_t bytes = 0;
  for (int n : {0, 10, 1000, 100000}) {
    ElementSet a(Many(n)), b(Many(n));
    SyncStats stats;
    auto diffs = Exchange(a, b, &stats);
    ASSERT_TRUE(diffs.ok());
    EXPECT_TRUE(diffs->empty());
    EXPECT_EQ(stats.round_trips, 1) << n;
    size_t total = stats.bytes_sent + stats.bytes_received;
    if (bytes == 0) bytes = total;
    EXPECT_EQ(total, bytes) << n;
    EXPECT_LT(total, 64u);
  }
  std::printf("nothing to do: %zu bytes in one round trip (space id \"space\")\n", bytes);
}

// Each split divides the differing range by 16: 100000, 6250, about 391, about 25, then one or two
// elements, which are listed. Both sides split, so a round trip covers two levels and three
// suffice; the limit of 5 leaves room.
TEST(HeadSyncTest, OneDifferenceIn100000TakesFewRoundsAndLittle) {
  auto mine = Many(100000);
  auto theirs = mine;
  theirs[54321].hash[5] ^= 1;
  ElementSet a(mine), b(theirs);
  SyncStats stats;
  auto diffs = Exchange(a, b, &stats);
  ASSERT_TRUE(diffs.ok());
  EXPECT_EQ(*diffs, (std::vector<Difference>{{"tree-54321", Difference::Kind::kChanged}}));
  // log16(100000 / 16) splits: a handful of rounds, a few KiB.
  EXPECT_LE(stats.round_trips, 5);
  EXPECT_LT(stats.bytes_sent + stats.bytes_received, 8192u);
  std::printf("100000 elements, one difference: %d round trips, %zu bytes sent, %zu received\n",
              stats.round_trips, stats.bytes_sent, stats.bytes_received);
}

// The empty side answers each differing range with an empty list. At 16384 listed elements per
// reply, 100000 need at least seven listing replies, so this runs through the deferral of ranges
// over the budget.
TEST(HeadSyncTest, AnEmptySideLearnsEverythingWithinTheMessageLimit) {
  auto theirs = Many(100000);
  ElementSet a({}), b(theirs);
  SyncStats stats;
  auto diffs = Exchange(a, b, &stats);
  ASSERT_TRUE(diffs.ok());
  EXPECT_EQ(diffs->size(), 100000u);
  EXPECT_GT(stats.round_trips, 1);
}

TEST(HeadSyncTest, RefusesMalformedMessages) {
  auto encode = [](const HeadSyncMessage& m) {
    std::string s = EncodeHeadSync(m);
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  // Valid on its own as the sole range, so the cases built from it fail for their bounds alone.
  Range fp;
  fp.mode = Range::Mode::kFingerprint;
  fp.unbounded = true;
  Range bounded = fp;
  bounded.unbounded = false;
  bounded.upper = "m";
  Range list;
  list.mode = Range::Mode::kIdList;
  list.unbounded = true;
  // Written out by hand in the wrong order, because lists taken from an ElementSet are always
  // sorted.
  list.elements = {E("b"), E("a")};
  Range outside;
  outside.mode = Range::Mode::kIdList;
  outside.upper = "m";
  // "z" lies beyond the exclusive bound "m".
  outside.elements = {E("z")};
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"not protobuf", {0xff, 0xff, 0xff}},
      {"no ranges", encode({"s", {}})},
      {"last range bounded", encode({"s", {bounded}})},
      {"unbounded before the end", encode({"s", {fp, fp}})},
      {"bounds not increasing", encode({"s", {bounded, bounded, fp}})},
      {"unsorted list", encode({"s", {list}})},
      {"element past its bound", encode({"s", {outside, fp}})},
  };
  for (const Case& c : cases) {
    auto m = DecodeHeadSync(c.bytes);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().message(), "malformed head sync message") << c.name;
  }
  // One byte over the limit. The size is tested before parsing, so the content does not matter and
  // the error is the other one.
  std::vector<uint8_t> huge(kMaxHeadSyncBytes + 1);
  EXPECT_EQ(DecodeHeadSync(huge).error().message(), "head sync message too large");
}

// The reply is always a default fingerprint over everything, which the initiator's 100 elements do
// not match. It splits again each time and never reaches an all-skip message, so the default of 64
// rounds ends the loop.
TEST(HeadSyncTest, AResponderThatNeverAgreesIsCutOff) {
  ElementSet a(Many(100));
  auto diffs = Reconcile("space", a, [&](const std::string&) -> Result<std::string> {
    HeadSyncMessage m;
    m.space_id = "space";
    Range r;
    r.unbounded = true;
    r.mode = Range::Mode::kFingerprint;
    m.ranges.push_back(r);
    return EncodeHeadSync(m);
  });
  ASSERT_FALSE(diffs.ok());
  EXPECT_EQ(diffs.error().message(), "head sync did not converge");
}

}  // namespace
}  // namespace ow::p2p::space
