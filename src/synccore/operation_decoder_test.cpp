#include "synccore/operation_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/bind.h"
#include "synccore/engine_test_support.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ow::testing::IsOk;
using test::Id;
using test::Op;

// The direct reading of the canonical payload and the generic binding agree on
// every text: same operations, or the same error.
TEST(DecodeOperationsTest, AgreesWithTheGenericBinding) {
  Operation full = Op("a1", "r1", "title", "t\u00e9 <&> \"q\"", {{"x1", "x2"}});
  full.source = Source{Id("dev"), "Laptop", "linux"};
  const std::string canonical = json::Encode(std::vector<Operation>{full, Op("b1", "r2", "f", "")});
  const std::string cases[] = {
      canonical,
      "[]",
      "null",
      "{}",
      "[1]",
      "[null]",
      "",
      "[{\"id\":\"a\"",
      // Absent and empty replaced lists stay distinct.
      R"([{"id":"a","replaces":null},{"id":"b","replaces":[]}])",
      // Null leaves the default.
      R"([{"id":null,"value":null,"source":null}])",
      // Case-insensitive names, repeats (last wins), unknown members.
      R"([{"ID":"a","Value":"v"}])",
      R"([{"id":"a","id":"b"}])",
      R"([{"id":"a","extra":{"x":[1,2]}}])",
      R"([{"id":"a","source":{"id":"s","NAME":"n","platform":"linux"}}])",
      R"([{"id":"a","source":{"id":"s","id":"t"}}])",
      R"([{"id":"a","source":{"id":"s","other":1}}])",
      // Values of the wrong type: the generic error, with its path.
      R"([{"id":1}])",
      R"([{"id":"a","replaces":"x"}])",
      R"([{"id":"a","replaces":[1]}])",
      R"([{"id":"a","replaces":[null]}])",
      R"([{"id":"a","source":"s"}])",
      R"([{"id":"a","source":{"id":true}}])",
      // Escapes and text the reader repairs.
      "[{\"id\":\"\\u00e9\\ud800x\",\"value\":\"\xff\xfe\"}]",
      // A small payload's texts share a small block: one text too long for
      // it, and one-letter texts that take more room than their JSON.
      R"([{"id":"a","value":")" + std::string(3000, 'v') + R"("}])",
      R"([{"id":"a","record":"b","kind":"c","field":"d","value":"e"},)"
      R"({"id":"f","record":"g","kind":"h","field":"i","value":"j"}])",
  };
  for (const std::string& text : cases) {
    auto fast = DecodeOperations(text);
    auto generic = json::Decode<std::vector<Operation>>(text);
    ASSERT_EQ(fast.ok(), generic.ok()) << text;
    if (fast.ok()) {
      EXPECT_EQ(*fast, *generic) << text;
      EXPECT_EQ(json::Encode(*fast), json::Encode(*generic)) << text;
    } else {
      EXPECT_EQ(fast.error().message(), generic.error().message()) << text;
    }
  }
  auto decoded = DecodeOperations(canonical);
  ASSERT_THAT(decoded, IsOk());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0], full);
  EXPECT_FALSE((*decoded)[1].replaces.has_value());

  // Operations of one payload with the same source share it; another source
  // is its own; a version made from an operation shares the operation's.
  Operation same = Op("c1", "r1", "note", "n");
  same.source = full.source;
  Operation other = Op("d1", "r1", "note", "m");
  other.source = Source{Id("dev2"), "Phone", "linux"};
  auto shared = DecodeOperations(json::Encode(std::vector<Operation>{full, same, other, same}));
  ASSERT_THAT(shared, IsOk());
  const std::vector<Operation>& ops = *shared;
  EXPECT_TRUE(ops[1].source.SharesWith(ops[0].source));
  EXPECT_FALSE(ops[2].source.SharesWith(ops[1].source));
  EXPECT_EQ(ops[2].source, other.source);
  EXPECT_EQ(ops[3].source, full.source);
  const Version v{ops[0].id, ops[0].value, "anna", ops[0].source};
  EXPECT_TRUE(v.source.SharesWith(ops[0].source));
}

}  // namespace
}  // namespace ow::synccore
