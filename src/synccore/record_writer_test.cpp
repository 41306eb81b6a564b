#include "synccore/record_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/bind.h"
#include "json/digest.h"
#include "synccore/engine_test_support.h"
#include "synccore/records_digest.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ow::testing::IsOk;
using test::Id;
using test::Op;

TEST(RecordsDigestTest, HashesExactlyTheCanonicalText) {
  // Texts that need escaping, non-ASCII, invalid UTF-8 and sources.
  const std::vector<std::string> values = {"plain",
                                           "quote \" and \\ backslash",
                                           "<b>&amp;</b>",
                                           "tab\tnew\nline\x01",
                                           "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
                                           "bad \xff\xfe bytes",
                                           ""};
  // Plain text is checked eight bytes at a time: every byte that needs
  // escaping, and the plain bytes at the edges, at each place in and around
  // an eight-byte word.
  std::vector<std::string> long_values = values;
  for (char c : {'"', '\\', '<', '>', '&', '\x1f', '\x00', '\x80', '\xff', ' ', '\x7f', '~'}) {
    for (size_t at : {0, 1, 7, 8, 9, 15, 16, 20}) {
      std::string v(21, 'a');
      v[at] = c;
      long_values.push_back(v);
    }
  }
  std::vector<Record> records;
  for (size_t i = 0; i < long_values.size(); ++i) {
    const std::vector<std::string>& values = long_values;
    Record r{Id("r" + std::to_string(1000 + i)), values[i], {}};
    r.fields[values[i]].push_back(
        Version{Id("v" + std::to_string(i)), values[i], values[i], std::nullopt});
    r.fields["f"].push_back(Version{Id("w"), "x", "author", Source{Id("s"), values[i], "linux"}});
    records.push_back(r);
    std::string one;
    internal::AppendRecordJSON(&one, r);
    EXPECT_EQ(one, json::Encode(r)) << "value " << i;
  }
  EXPECT_EQ(RecordsDigest(records), json::Sha256Hex(json::Encode(records)));
}

// The sorted writer writes what the plain one does when every version list is
// in order, and nothing when one is not, on both of its paths (plain texts,
// and texts that need escaping).
TEST(RecordWriterTest, SortedWriterRefusesAListOutOfOrder) {
  for (const std::string value : {"plain", "needs \"escaping\""}) {
    Record r{Id("r1"), "task", {}};
    r.fields["title"] = {Version{Id("v1"), value, "u", std::nullopt},
                         Version{Id("v2"), value, "u", std::nullopt}};
    std::string sorted = "x";
    EXPECT_TRUE(internal::VersionsSorted(r));
    ASSERT_TRUE(internal::AppendSortedRecordJSON(&sorted, r)) << value;
    EXPECT_EQ(sorted, "x" + json::Encode(r)) << value;

    std::swap(r.fields["title"][0], r.fields["title"][1]);
    std::string out = "x";
    EXPECT_FALSE(internal::VersionsSorted(r));
    EXPECT_FALSE(internal::AppendSortedRecordJSON(&out, r)) << value;
    EXPECT_EQ(out, "x") << value;
    internal::AppendRecordJSON(&out, r);
    EXPECT_EQ(out, "x" + json::Encode(r)) << value;
  }
}

}  // namespace
}  // namespace ow::synccore
