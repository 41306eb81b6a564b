/*
 * Exercises the storage on a three-change chain, root then b then a, which Sample() builds through
 * ForRoot and AddAll from records made by Stored(). The ids run against the alphabet on purpose:
 * the map holds a, b, root, while add sequence and order id both give root, b, a, so a walk in map
 * order would be caught. The release tests copy the bytes out with BytesOf() before releasing and
 * hand them to MapSource, which then serves the reads. Each test builds its own storage, so
 * nothing carries over between them.
 */
#include "objecttree/memory_storage.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "objecttree/errors.h"
#include "objecttree/lexid.h"
#include "testing/matchers.h"

namespace ow::objecttree {
namespace {

using ow::testing::HasMessage;
using ow::testing::IsOk;

// Builds a change as a caller would hand it to AddAll: `add_seq` is left alone because the storage
// assigns it.
StoredChange Stored(std::string id, std::string order, std::vector<std::string> prev) {
  StoredChange c;
  // Reads the id's length, so it has to run before `id` is moved below. One-letter ids all give
  // {1, 2, 1}.
  c.raw_change = {1, 2, static_cast<uint8_t>(id.size())};
  c.prev_ids = std::move(prev);
  c.id = std::move(id);
  c.snapshot_id = "root";
  c.order_id = std::move(order);
  // Has to match the length of `raw_change`: bytes read back after a release are checked against
  // it.
  c.change_size = 3;
  c.tree_id = "root";
  return c;
}

MemoryStorage Sample() {
  MemoryStorage s = MemoryStorage::ForRoot(RawChangeWithId{{9, 9}, "root"});
  // Each order id is derived from the one before, which makes the order root < b < a.
  std::string o1 = OrderIds().Next(OrderIds().First());
  std::string o2 = OrderIds().Next(o1);
  // b is listed first and so gets sequence 1, a gets 2. EXPECT rather than ASSERT, since ASSERT
  // macros return without a value and this function returns one.
  EXPECT_THAT(s.AddAll({Stored("b", o1, {"root"}), Stored("a", o2, {"b"})}, {"a"}, "root"), IsOk());
  return s;
}

TEST(MemoryStorageTest, ForRootHoldsTheRootAlone) {
  MemoryStorage s = MemoryStorage::ForRoot(RawChangeWithId{{9, 9}, "root"});
  EXPECT_EQ(s.Id(), "root");
  EXPECT_EQ(s.CommonSnapshot(), "root");
  EXPECT_EQ(s.Heads(), std::vector<std::string>{"root"});
  EXPECT_EQ(s.seq, 0u);
  auto root = s.Root();
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->order_id, OrderIds().First());
  EXPECT_EQ(root->add_seq, 0u);
  EXPECT_EQ(root->change_size, 2);
  // The root has no parent list at all, which is different from an empty one and is written as
  // null in JSON.
  EXPECT_FALSE(root->prev_ids.has_value());
  EXPECT_EQ(root->tree_id, "root");
}

TEST(MemoryStorageTest, JSONRoundTripIsByteExact) {
  MemoryStorage s = Sample();
  std::string text = s.ToJSON();
  auto back = MemoryStorage::FromJSON(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->ToJSON(), text);
  EXPECT_EQ(back->seq, 2u);
  EXPECT_EQ(back->changes.size(), 3u);

  // "CQk=" is the base64 form of the root's two bytes, 9 and 9.
  EXPECT_EQ(json::Encode(*s.Get("root")),
            R"({"RawChange":"CQk=","PrevIds":null,"Id":"root","SnapshotCounter":0,)"
            R"("SnapshotId":"root","OrderId":"!!#*","ChangeSize":2,"TreeId":"root","AddSeq":0})");
  EXPECT_EQ(s.ToJSON(false), R"({"rootId":"root","heads":["a"],"snapshot":"root",)"
                             R"("changes":null,"seq":2})");
  // Null changes read back as an empty map, even though the heads and `seq` still refer to changes
  // that are not there.
  auto fields = MemoryStorage::FromJSON(s.ToJSON(false));
  ASSERT_THAT(fields, IsOk());
  EXPECT_TRUE(fields->changes.empty());
  EXPECT_EQ(fields->ToJSON(false), s.ToJSON(false));
}

TEST(MemoryStorageTest, GetAfterOrderVisitsAscendingAndStops) {
  MemoryStorage s = Sample();
  std::vector<std::string> seen;
  // The limit counts everything in `seen`, so `seen` is cleared between walks. The change that
  // reaches the limit is still recorded: with 2, root returns true (1 < 2), b returns false and a
  // is not visited.
  auto collect = [&](size_t limit) {
    return [&seen, limit](const StoredChange& c) -> Result<bool> {
      seen.push_back(c.id);
      return seen.size() < limit;
    };
  };
  // The empty string sorts before every order id, so the walk starts at the root.
  ASSERT_THAT(s.GetAfterOrder("", collect(10)), IsOk());
  EXPECT_EQ(seen, (std::vector<std::string>{"root", "b", "a"}));
  seen.clear();
  // The bound is inclusive: asking from b's own order id yields b again.
  ASSERT_THAT(s.GetAfterOrder(s.Get("b")->order_id, collect(10)), IsOk());
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "a"}));
  seen.clear();
  // Stopping early counts as success; only an error from the visitor, as below, makes the walk
  // fail.
  ASSERT_THAT(s.GetAfterOrder("", collect(2)), IsOk());
  EXPECT_EQ(seen, (std::vector<std::string>{"root", "b"}));
  auto failing = [](const StoredChange&) -> Result<bool> { return Error::Plain("stop here"); };
  EXPECT_THAT(s.GetAfterOrder("", failing), HasMessage("stop here"));
}

TEST(MemoryStorageTest, AddAllKeepsKnownSequencesAndNumbersNewOnes) {
  MemoryStorage s = Sample();
  EXPECT_EQ(s.Get("b")->add_seq, 1u);
  EXPECT_EQ(s.Get("a")->add_seq, 2u);
  StoredChange again = Stored("b", "zzzz", {"root"});
  again.add_seq = 77;  // the storage, not the caller, decides
  // The known b uses up no number, so c gets 3, right after a's 2. Heads are kept in the order
  // given, not sorted.
  ASSERT_THAT(s.AddAll({again, Stored("c", "~~~~", {"a"})}, {"c", "b"}, "root"), IsOk());
  EXPECT_EQ(s.Get("b")->add_seq, 1u);
  EXPECT_EQ(s.Get("c")->add_seq, 3u);
  EXPECT_EQ(s.seq, 3u);
  EXPECT_EQ(s.Heads(), (std::vector<std::string>{"c", "b"}));
  std::vector<uint64_t> seqs;
  ASSERT_THAT(s.VisitBySeq([&](const StoredChange& c) -> Result<bool> {
    seqs.push_back(c.add_seq);
    return true;
  }),
              IsOk());
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(MemoryStorageTest, MissingChangeDeleteAndCopy) {
  MemoryStorage s = Sample();
  EXPECT_THAT(s.Get("nope"), HasMessage("missing change nope"));
  EXPECT_FALSE(s.Has("nope"));
  EXPECT_TRUE(s.Has("a"));
  EXPECT_THAT(s.Delete(), HasMessage(errors::kDeletionDisabled));
  EXPECT_THAT(s.Close(), IsOk());
  EXPECT_THAT(s.Close(), IsOk());

  auto copy = s.Copy();
  ASSERT_THAT(copy->AddAll({Stored("d", "~~~~!", {"a"})}, {"d"}, "root"), IsOk());
  EXPECT_FALSE(s.Has("d"));
  EXPECT_EQ(s.seq, 2u);
  EXPECT_EQ(s.Heads(), std::vector<std::string>{"a"});
}

// Turns the returned pointers into ids, keeping their order, so that expectations can compare
// plain strings.
std::vector<std::string> IdsAfter(const MemoryStorage& s, uint64_t seq) {
  std::vector<std::string> ids;
  for (const StoredChange* c : s.ChangesAfter(seq)) ids.push_back(c->id);
  return ids;
}

// The newest changes come from an index by add sequence that AddAll extends;
// every way of changing the storage must leave it answering like a full scan.
TEST(MemoryStorageTest, ChangesAfterFollowsEveryKindOfEdit) {
  using Ids = std::vector<std::string>;
  MemoryStorage s = Sample();  // root 0, b 1, a 2
  // This first query builds the index that the next AddAll extends. The root has sequence 0, which
  // is not above 0, so it is left out.
  EXPECT_EQ(IdsAfter(s, 0), (Ids{"b", "a"}));
  EXPECT_EQ(IdsAfter(s, 1), (Ids{"a"}));
  EXPECT_EQ(IdsAfter(s, 2), Ids{});

  // Appended by AddAll to a built index; a change added again keeps its place.
  ASSERT_THAT(s.AddAll({Stored("c", "~~~~!", {"a"}), Stored("b", "x", {"root"})}, {"c"}, "root"),
              IsOk());
  EXPECT_EQ(IdsAfter(s, 1), (Ids{"a", "c"}));

  // A copy indexes its own changes, not the original's.
  MemoryStorage copy = s;
  // The copy continues from its own counter, 3, so e gets 4 while the original stays at 3.
  ASSERT_THAT(copy.AddAll({Stored("e", "~~~~~!", {"c"})}, {"e"}, "root"), IsOk());
  EXPECT_EQ(IdsAfter(copy, 3), (Ids{"e"}));
  EXPECT_EQ(IdsAfter(s, 3), Ids{});
  // Assigns over a storage whose index is already built; that index points into the replaced map
  // and must not survive.
  copy = s;
  EXPECT_EQ(IdsAfter(copy, 2), (Ids{"c"}));

  // Direct edits of the map that change its size are noticed.
  StoredChange loaded = Stored("d", "~~~~~~!", {"c"});
  // Set by hand, past the storage's counter, which stays at 3.
  loaded.add_seq = 7;
  s.changes.emplace("d", loaded);
  EXPECT_EQ(IdsAfter(s, 3), (Ids{"d"}));
  // The index built by the query above still points at d, so it has to be rebuilt before it is
  // read again.
  s.changes.erase("d");
  EXPECT_EQ(IdsAfter(s, 3), Ids{});

  // A sequence counter set below a stored change: the new change sorts by
  // its number, not by arrival.
  s.changes.emplace("d", loaded);
  EXPECT_EQ(IdsAfter(s, 0), (Ids{"b", "a", "c", "d"}));
  // The next change gets 5, below d's 7, so f must be placed before d.
  s.seq = 4;
  ASSERT_THAT(s.AddAll({Stored("f", "~~~~~~~!", {"d"})}, {"f"}, "root"), IsOk());
  EXPECT_EQ(IdsAfter(s, 3), (Ids{"f", "d"}));

  // Visiting by sequence includes the root.
  Ids visited;
  ASSERT_THAT(s.VisitBySeq([&](const StoredChange& c) -> Result<bool> {
    visited.push_back(c.id);
    return true;
  }),
              IsOk());
  EXPECT_EQ(visited, (Ids{"root", "b", "a", "c", "f", "d"}));
}

}  // namespace
}  // namespace ow::objecttree

namespace ow::objecttree {
namespace {

// Holds bytes by id and counts reads; an id outside `bytes` fails.
class MapSource final : public RawChangeSource {
 public:
  // Keeps its own map of bytes, so releasing them in the storage does not empty the source.
  explicit MapSource(std::map<std::string, std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  Result<std::vector<uint8_t>> Read(std::string_view id) const override {
    ++reads;
    auto it = bytes_.find(std::string(id));
    if (it == bytes_.end()) return Error::Plain("no such row");
    return it->second;
  }
  // Failed reads count too. Mutable because Read() is const.
  mutable int reads = 0;

 private:
  std::map<std::string, std::vector<uint8_t>> bytes_;
};

// Call before Release(): afterwards the released entries would give empty vectors.
std::map<std::string, std::vector<uint8_t>> BytesOf(const MemoryStorage& s) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& [id, c] : s.changes) out[id] = c.raw_change;
  return out;
}

TEST(MemoryStorageTest, ReleasedChangesAreReadBackWhereverTheyAreVisited) {
  MemoryStorage s = Sample();  // root 0, b 1, a 2
  const auto bytes = BytesOf(s);
  auto source = std::make_shared<MapSource>(bytes);

  // The refused call must not count b and a as already looked at, or the next calls would release
  // nothing.
  EXPECT_EQ(s.Release(nullptr, 2), 0u);  // nowhere to read them from: kept
  EXPECT_TRUE(s.Resident());
  EXPECT_EQ(s.Release(source, 1), 1u);  // b only; never the root
  EXPECT_TRUE(s.changes.at("b").raw_change.empty());
  EXPECT_EQ(s.changes.at("b").change_size, 3);
  EXPECT_FALSE(s.Resident());
  EXPECT_EQ(s.Release(source, 2), 1u);  // then a; b is gone already
  EXPECT_FALSE(s.changes.at("root").raw_change.empty());

  auto got = s.Get("b");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->raw_change, bytes.at("b"));
  StoredChange scratch;
  auto found = s.Find("root", &scratch);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(*found, &s.changes.at("root"));  // a resident change is not copied
  // The one read is Get("b"); finding the resident root needed none.
  EXPECT_EQ(source->reads, 1);

  std::map<std::string, std::vector<uint8_t>> seen;
  auto collect = [&](const StoredChange& c) -> Result<bool> {
    seen[c.id] = c.raw_change;
    return true;
  };
  // Root comes from the map, b and a from the source, yet the visitor sees full bytes for all
  // three.
  ASSERT_THAT(s.VisitBySeq(collect), IsOk());
  EXPECT_EQ(seen, bytes);
  seen.clear();
  ASSERT_THAT(s.GetAfterOrder("", collect), IsOk());
  EXPECT_EQ(seen, bytes);
  EXPECT_TRUE(s.changes.at("a").raw_change.empty());  // visits do not bring bytes back

  // Copies read from the same place; a change added again holds its bytes.
  MemoryStorage copy = s;
  ASSERT_THAT(copy.Get("a"), IsOk());
  // Adding a known id again replaces the released entry with one carrying the bytes just passed
  // in.
  ASSERT_THAT(s.AddAll({Stored("a", s.changes.at("a").order_id, {"b"})}, {"a"}, "root"), IsOk());
  EXPECT_FALSE(s.changes.at("a").raw_change.empty());
}

TEST(MemoryStorageTest, ReleasedChangesThatCannotBeReadBackFailAsMissing) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<uint8_t>> source;
    const char* message;
  };
  // In the second case the source answers, but with two bytes where b's `change_size` is 3, so the
  // result is refused.
  const std::vector<Case> cases = {
      {"row gone", {}, "missing change b: no such row"},
      {"other size", {{"b", {1, 2}}}, "missing change b: stored bytes differ in size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStorage s = Sample();
    // Stops at sequence 1, so only b depends on the source. a keeps its bytes, which is why
    // Get("a") still succeeds at the end.
    s.Release(std::make_shared<MapSource>(c.source), 1);
    EXPECT_THAT(s.Get("b"), HasMessage(c.message));
    StoredChange scratch;
    EXPECT_THAT(s.Find("b", &scratch), HasMessage(c.message));
    int visited = 0;
    // The walk ends at b without skipping it, so a is not visited although its bytes are there.
    EXPECT_THAT(s.VisitBySeq([&](const StoredChange&) -> Result<bool> {
      ++visited;
      return true;
    }),
                HasMessage(c.message));
    EXPECT_EQ(visited, 1);  // the root, then the failure
    EXPECT_THAT(s.Get("a"), IsOk());
  }
}

}  // namespace
}  // namespace ow::objecttree
