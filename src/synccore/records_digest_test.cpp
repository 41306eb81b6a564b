#include "synccore/records_digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/bind.h"
#include "json/digest.h"
#include "synccore/engine_test_support.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ow::testing::IsOk;
using test::Id;
using test::Op;

TEST(RecordsDigestTest, EmptyListIsTheDigestOfBrackets) {
  EXPECT_EQ(RecordsDigest({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(RecordsDigestTest, IndependentOfRecordAndVersionOrder) {
  Record a{
      Id("ra"),
      "task",
      {{"title",
        {Version{Id("v1"), "x", "u", std::nullopt}, Version{Id("v2"), "y", "u", std::nullopt}}}}};
  Record b{Id("rb"), "tag", {}};
  Record a_shuffled = a;
  std::swap(a_shuffled.fields["title"][0], a_shuffled.fields["title"][1]);
  const std::string digest = RecordsDigest({a, b});
  EXPECT_EQ(RecordsDigest({b, a_shuffled}), digest);
  // The text hashed is the canonical list, fields present even when empty.
  EXPECT_EQ(digest, json::Sha256Hex(json::Encode(std::vector<Record>{a, b})));
  EXPECT_NE(RecordsDigest({a}), digest);
}

// A writer that goes on from a state saved before a record ends where one that
// wrote every record ends, whether the records were added whole or through
// the buffer.
TEST(DigestWriterTest, ResumesFromAMark) {
  std::vector<Record> records;
  for (int i = 0; i < 5; ++i) {
    Record r{Id("r" + std::to_string(i)), "task", {}};
    r.fields["title"] = {Version{Id("v" + std::to_string(i)), "t", "u", std::nullopt}};
    records.push_back(r);
  }
  const std::string full = RecordsDigest(records);
  for (size_t at = 0; at < records.size(); ++at) {
    internal::DigestWriter first;
    for (size_t i = 0; i < at; ++i) first.AddRecord(json::Encode(records[i]));
    const internal::DigestWriter::State mark = first.Mark();
    internal::DigestWriter rest(mark, at);
    for (size_t i = at; i < records.size(); ++i) {
      rest.buffer() += json::Encode(records[i]);
      rest.EndRecord();
    }
    EXPECT_EQ(rest.records(), records.size());
    EXPECT_EQ(rest.FinishHex(), full) << at;
    // The writer the mark was taken from goes on as well.
    for (size_t i = at; i < records.size(); ++i) first.AddRecord(json::Encode(records[i]));
    EXPECT_EQ(first.FinishHex(), full) << at;
  }
}

}  // namespace
}  // namespace ow::synccore
