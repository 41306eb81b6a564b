/*
 * Checks the identifier tables through their edge cases: copies, missing ids, colliding hashes and
 * growth. SlotIndex is compared with the record list it describes, after a build and after batches
 * of insertions. FlatTable is filled under hashes chosen to collide, then searched and walked.
 */
#include "synccore/id_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "synccore/engine_test_support.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ow::testing::IsOk;
using test::Id;
using test::Op;

TEST(SlotIndexTest, FindsEverySlotAndServesACopyOfTheList) {
  std::vector<Record> records;
  for (int i = 0; i < 500; ++i) {
    // Short ids live inside the string, long ones on the heap.
    records.push_back(Record{
        (i % 2 ? "r" : "a-record-id-long-enough-for-the-heap-") + std::to_string(i), "task", {}});
  }
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.id < b.id; });
  internal::SlotIndex index;
  EXPECT_EQ(index.Find("r1", records), -1);  // never built
  index.Build(records);
  const std::vector<Record> copy = records;
  // The index holds slots rather than pointers into the list, so its copy must work with the
  // copied list.
  const internal::SlotIndex index_copy = index;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(index.Find(records[i].id, records), static_cast<ptrdiff_t>(i));
    EXPECT_EQ(index_copy.Find(copy[i].id, copy), static_cast<ptrdiff_t>(i));
  }
  // Near misses: a prefix, a number past the end, and the long form of 1, which exists only as
  // "r1" because odd numbers get short ids.
  for (const char* missing : {"", "r", "r500", "a-record-id-long-enough-for-the-heap-1"}) {
    EXPECT_EQ(index.Find(missing, records), -1) << missing;
  }
  // After records go, the rebuilt index names the new slots.
  records.erase(records.begin(), records.begin() + 250);
  index.Build(records);
  EXPECT_EQ(index.Find(copy[0].id, records), -1);
  EXPECT_EQ(index.Find(copy[250].id, records), 0);
  index.Clear();
  EXPECT_EQ(index.Find(copy[250].id, records), -1);
}

TEST(FlatTableTest, CollidingHashesProbeAndGrow) {
  // Every key under one hash, then under hashes that share their low bits:
  // each must still be found, keep its first value and survive growth.
  struct Case {
    const char* name;
    // A result of 0 stands for "use HashId of the key", since 0 marks a free slot and can't be a
    // key's hash.
    uint64_t (*hash)(size_t i);
  };
  const Case cases[] = {
      {"same hash", [](size_t) -> uint64_t { return 42; }},
      {"same low bits", [](size_t i) -> uint64_t { return (uint64_t{i} + 1) << 40; }},
      {"real hash", [](size_t) -> uint64_t { return 0; }},
  };
  for (const Case& c : cases) {
    // Filled completely before the table is used: the table keeps only views, and growing this
    // vector would move the strings.
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("key-" + std::to_string(i));
    auto hash_of = [&](size_t i) {
      const uint64_t h = c.hash(i);
      return h != 0 ? h : internal::HashId(keys[i]);
    };
    internal::IdTable<int> table;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto [value, inserted] = table.TryEmplace(keys[i], hash_of(i), static_cast<int>(i));
      ASSERT_TRUE(inserted) << c.name << " " << i;
      EXPECT_EQ(*value, static_cast<int>(i));
      auto [again, twice] = table.TryEmplace(keys[i], hash_of(i), -1);
      EXPECT_FALSE(twice) << c.name;
      EXPECT_EQ(*again, static_cast<int>(i)) << c.name;
    }
    EXPECT_EQ(table.size(), keys.size()) << c.name;
    for (size_t i = 0; i < keys.size(); ++i) {
      const int* found = table.Find(keys[i], hash_of(i));
      ASSERT_NE(found, nullptr) << c.name << " " << keys[i];
      EXPECT_EQ(*found, static_cast<int>(i)) << c.name;
    }
    // In the colliding cases this absent key shares a stored key's hash, so the probe must pass
    // the whole run and stop at a free slot.
    EXPECT_EQ(table.Find("key-300", c.hash(0) != 0 ? c.hash(0) : internal::HashId("key-300")),
              nullptr)
        << c.name;
    size_t visited = 0;
    table.ForEach([&](std::string_view, uint64_t, int) { ++visited; });
    EXPECT_EQ(visited, keys.size()) << c.name;
  }
  EXPECT_NE(internal::HashId(""), 0u);
  EXPECT_NE(internal::HashId(Id("a1")), internal::HashId(Id("a2")));
}

// Insertions followed by Insert() find every record where a fresh Build()
// does: at the front, in the middle, at the end, past the table's load.
TEST(SlotIndexTest, InsertFindsWhatABuildFinds) {
  std::vector<Record> records;
  internal::SlotIndex index;
  // The totals are 1, 3, 6, 8 and 16. The first batch builds the empty index and the last outgrows
  // 16 entries (48 < 64), so the three between them take the shifting path.
  const std::vector<std::vector<std::string>> batches = {
      {"m"}, {"a", "z"}, {"b", "c", "n"}, {"0", "y"}, {"d", "e", "f", "g", "h", "i", "j", "k"},
  };
  for (const auto& batch : batches) {
    std::vector<uint32_t> at;
    for (size_t j = 0; j < batch.size(); ++j) {
      auto pos = std::lower_bound(records.begin(), records.end(), batch[j],
                                  [](const Record& r, const std::string& id) { return r.id < id; });
      // Insert wants slots in the list before the batch, so the j records already added are
      // subtracted; that holds because each batch is ascending. Adding "a" and "z" to {"m"} finds
      // positions 0 and 2, giving 0 and 1.
      at.push_back(static_cast<uint32_t>(pos - records.begin()) - static_cast<uint32_t>(j));
      records.insert(pos, Record{batch[j], "task", {}});
    }
    std::sort(at.begin(), at.end());
    index.Insert(records, at);
    for (size_t slot = 0; slot < records.size(); ++slot) {
      EXPECT_EQ(index.Find(records[slot].id, records), static_cast<ptrdiff_t>(slot))
          << records[slot].id;
    }
    EXPECT_EQ(index.Find("absent", records), -1);
  }
}

}  // namespace
}  // namespace ow::synccore
