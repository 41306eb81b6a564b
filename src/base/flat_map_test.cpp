/*
 * Exercises the sorted-vector map through each way of filling it, then through lookup, removal,
 * bulk merging and comparison. Most checks print the whole map as one string, so a wrong order, a
 * lost entry or a leftover duplicate shows up in a single comparison.
 */
#include "base/flat_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/shared_text.h"

namespace ow {
namespace {

using Map = FlatMap<SharedText, int>;

// Writes entries in iteration order without sorting them, each followed by a space; an empty key
// prints as "=4 ".
std::string Keys(const Map& m) {
  std::string out;
  for (const auto& [key, value] : m)
    out += std::string(key.view()) + "=" + std::to_string(value) + " ";
  return out;
}

TEST(FlatMapTest, BuildsInBytewiseKeyOrderWithTheMapRuleForRepeats) {
  const struct {
    const char* name;
    Map map;
    const char* keys;
  } cases[] = {
      {"empty", Map{}, ""},
      // As std::map's initializer list: the first of equal keys stays.
      {"list", Map{{"b", 1}, {"a", 2}, {"b", 3}, {"\xC3\xA9", 4}, {"B", 5}},
       "B=5 a=2 b=1 \xC3\xA9=4 "},
      // As assigning one after the other: the last of equal keys stays.
      {"unsorted", Map::FromUnsorted({{"b", 1}, {"a", 2}, {"b", 3}, {"", 4}, {"a", 5}}),
       "=4 a=5 b=3 "},
      {"one run", Map::FromUnsorted({{"k", 1}, {"k", 2}, {"k", 3}}), "k=3 "},
  };
  // Bytewise order puts "B" (0x42) before "a" (0x61), and the two-byte key starting with 0xC3
  // last. Among repeats of "b", the list keeps 1 and the unsorted build keeps 3.
  for (const auto& c : cases) EXPECT_EQ(Keys(c.map), c.keys) << c.name;
}

TEST(FlatMapTest, LooksUpInsertsAndErasesByKey) {
  Map m = Map::FromUnsorted({{"d", 4}, {"b", 2}});
  EXPECT_EQ(m.find("c"), m.end());
  // For a missing key, lower_bound gives the next larger one, which is also where "c" is inserted
  // below.
  EXPECT_EQ(m.lower_bound("c")->first, "d");
  EXPECT_EQ(m.count("b"), 1u);
  EXPECT_FALSE(m.contains(""));
  EXPECT_THROW((void)m.at("x"), std::out_of_range);

  m["c"] = 3;                                  // inserted between
  EXPECT_FALSE(m.try_emplace("c", 9).second);  // present: left as it is
  EXPECT_TRUE(m.emplace("a", 1).second);
  EXPECT_FALSE(m.emplace("a", 7).second);
  EXPECT_EQ(Keys(m), "a=1 b=2 c=3 d=4 ");
  EXPECT_EQ(m.at("c"), 3);

  EXPECT_EQ(m.erase("b"), 1u);
  EXPECT_EQ(m.erase("b"), 0u);
  // Erasing by iterator returns the entry after the removed one; "b" is already gone, so that is
  // "c".
  EXPECT_EQ(m.erase(m.find("a"))->first, "c");
  EXPECT_EQ(m.EraseIf([](const auto& e) { return e.second > 3; }), 1u);
  EXPECT_EQ(Keys(m), "c=3 ");
}

TEST(FlatMapTest, InsertSortedMergesManyKeysAtOnce) {
  Map m = Map::FromUnsorted({{"b", 2}, {"d", 4}, {"f", 6}});
  m.InsertSorted({{"a", 1}, {"c", 3}, {"e", 5}, {"g", 7}});
  EXPECT_EQ(Keys(m), "a=1 b=2 c=3 d=4 e=5 f=6 g=7 ");
  // An empty batch must leave the map as it was.
  m.InsertSorted({});
  EXPECT_EQ(m.size(), 7u);

  // Many keys into one map, as a record that gains thousands of fields.
  Map big;
  Map::Entries add;
  // The keys all have six digits, so bytewise order equals numeric order and the batch meets
  // InsertSorted's need for sorted input.
  for (int i = 0; i < 5000; ++i) add.emplace_back(std::to_string(100000 + 2 * i), i);
  big.InsertSorted(std::move(add));
  // Gives the moved-from vector a known empty state before it is filled again.
  add = {};
  for (int i = 0; i < 5000; ++i) add.emplace_back(std::to_string(100001 + 2 * i), i);
  // The odd keys fall between the even ones already present, so the merge has to interleave the
  // two runs throughout.
  big.InsertSorted(std::move(add));
  ASSERT_EQ(big.size(), 10000u);
  EXPECT_TRUE(std::is_sorted(big.begin(), big.end(), Map::KeyLess));
  EXPECT_EQ(big.at("100001"), 0);
  // 109998 is 100000 + 2 * 4999, the last key of the first batch.
  EXPECT_EQ(big.at("109998"), 4999);
}

TEST(FlatMapTest, EqualityComparesKeysAndValuesInOrder) {
  // Both ways of building end in the same sorted order, so the order of input doesn't affect
  // equality.
  EXPECT_EQ(Map({{"a", 1}, {"b", 2}}), Map::FromUnsorted({{"b", 2}, {"a", 1}}));
  EXPECT_NE(Map({{"a", 1}}), Map({{"a", 2}}));
  EXPECT_NE(Map({{"a", 1}}), Map({{"a", 1}, {"b", 1}}));
}

}  // namespace
}  // namespace ow
