/*
 * Pins down the record model: the exact JSON text of its types, what the decoder accepts, and the
 * behaviour of Value(), SameOperation() and RandomID(). The encoding tests compare whole texts
 * byte for byte, because SameOperation() falls back on those texts when two operations are not
 * equal member by member. Fixed examples come first, many of them built by changing one member of
 * SampleOperation(). A seeded generator then feeds random values through encode and decode to
 * reach combinations that the examples miss.
 */
#include "synccore/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "json/bind.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ::ow::testing::IsOk;

// The common starting point for the operation tests. It has a source but leaves `replaces` absent,
// so a test can reach the other forms with emplace(), an assignment or reset().
Operation SampleOperation() {
  Operation op;
  op.id = "op-0000000000000001";
  op.record = "rec-000000000000001";
  op.kind = "task";
  op.field = "title";
  op.value = "Buy milk";
  op.source = Source{"device-00000000001", "Anna's laptop", "linux"};
  return op;
}

// The author is fixed and the source is absent, so the encoded version has just the members id,
// value and author.
Version MakeVersion(std::string id, std::string value) {
  return Version{std::move(id), std::move(value), "anna", std::nullopt};
}

TEST(OperationJSONTest, CanonicalForms) {
  struct Case {
    std::string name;
    Operation op;
    std::string json;
  };
  Operation absent_replaces = SampleOperation();
  Operation empty_replaces = SampleOperation();
  // emplace() without arguments makes the list present but empty, which encodes as [], whereas the
  // untouched sample encodes as null.
  empty_replaces.replaces.emplace();
  Operation listed = SampleOperation();
  // The identifiers are deliberately out of order: the encoder must keep the writer's order and
  // not sort it.
  listed.replaces = std::vector<SharedText>{"op-b", "op-a"};
  listed.source.reset();
  Operation escaped = SampleOperation();
  escaped.value = "<b>\"Tom\" & \\Jerry\\</b>\n\t\x01\xe2\x80\xa8\xc3\xa9";
  escaped.source.reset();
  const std::vector<Case> cases = {
      {"AbsentReplacesIsNull", absent_replaces,
       R"({"id":"op-0000000000000001","record":"rec-000000000000001","kind":"task",)"
       R"("field":"title","value":"Buy milk","replaces":null,)"
       R"("source":{"id":"device-00000000001","name":"Anna's laptop","platform":"linux"}})"},
      {"EmptyReplacesIsEmptyList", empty_replaces,
       R"({"id":"op-0000000000000001","record":"rec-000000000000001","kind":"task",)"
       R"("field":"title","value":"Buy milk","replaces":[],)"
       R"("source":{"id":"device-00000000001","name":"Anna's laptop","platform":"linux"}})"},
      {"AbsentSourceLeftOutAndListOrderKept", listed,
       R"({"id":"op-0000000000000001","record":"rec-000000000000001","kind":"task",)"
       R"("field":"title","value":"Buy milk","replaces":["op-b","op-a"]})"},
      {"StringEscapes", escaped,
       R"({"id":"op-0000000000000001","record":"rec-000000000000001","kind":"task",)"
       R"("field":"title","value":"\u003cb\u003e\"Tom\" \u0026 \\Jerry\\\u003c/b\u003e\n\t)"
       R"(\u0001\u2028)"
       "\xc3\xa9"
       R"(","replaces":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::Encode(c.op), c.json) << c.name;
}

TEST(OperationJSONTest, InvalidUTF8IsReplacedNotRejected) {
  Operation op = SampleOperation();
  op.source.reset();
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be read as one escape. The byte 0xff cannot occur in UTF-8 and comes out as the three bytes of
  // U+FFFD, with "a" and "b" kept around it.
  op.value =
      "a\xff"
      "b";
  EXPECT_EQ(json::Encode(op),
            R"({"id":"op-0000000000000001","record":"rec-000000000000001","kind":"task",)"
            R"("field":"title","value":"a)"
            "\xef\xbf\xbd"
            R"(b","replaces":null})");
}

TEST(OperationJSONTest, DecodesLeniently) {
  // Member names match whatever their case, also inside the nested source, and an unknown member
  // is skipped together with its nested value.
  auto op = json::Decode<Operation>(
      R"({"ID":"op-0000000000000001","Record":"rec-000000000000001","KIND":"task",)"
      R"("field":"old","field":"title","value":"x","unknown":[1,{"a":2}],"replaces":null,)"
      R"("source":{"Id":"device-00000000001","NAME":"n","platform":"macos"}})");
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->id, "op-0000000000000001");
  EXPECT_EQ(op->record, "rec-000000000000001");
  EXPECT_EQ(op->kind, "task");
  EXPECT_EQ(op->field, "title");  // the last repeat wins
  EXPECT_EQ(op->value, "x");
  EXPECT_FALSE(op->replaces.has_value());
  ASSERT_TRUE(op->source.has_value());
  EXPECT_EQ(*op->source, (Source{"device-00000000001", "n", "macos"}));

  // Members missing from the text are no error. The empty list must decode as present and the null
  // source as absent, or encoding the result again would give a different form.
  auto listed = json::Decode<Operation>(R"({"replaces":[],"source":null})");
  ASSERT_THAT(listed, IsOk());
  ASSERT_TRUE(listed->replaces.has_value());
  EXPECT_TRUE(listed->replaces->empty());
  EXPECT_FALSE(listed->source.has_value());
}

TEST(OperationJSONTest, RejectsWrongTypesAndMalformedText) {
  // The first four have a value of the wrong type, the next is cut off before the closing brace,
  // then comes text after a complete object, and last an array where an object is required.
  for (const char* text : {R"({"value":5})", R"({"replaces":"a"})", R"({"replaces":[1]})",
                           R"({"source":"x"})", R"({"id":"a")", R"({"id":"a"} x)", "[]"}) {
    EXPECT_FALSE(json::Decode<Operation>(text).ok()) << text;
  }
}

TEST(RecordJSONTest, CanonicalFormSortsFieldNamesBytewise) {
  Record record;
  record.id = "rec-000000000000001";
  record.kind = "task";
  // Fields are added in an order that differs from the expected output. Sorting by bytes gives
  // "Title" (0x54), "dueDate" (0x64), "title" (0x74) and then the name that starts with 0xc3.
  record.fields["title"] = {MakeVersion("op-a", "A"), MakeVersion("op-b", "B")};
  record.fields["Title"] = {MakeVersion("op-c", "C")};
  record.fields["\xc3\xa9t\xc3\xa9"] = {MakeVersion("op-d", "D")};
  record.fields["dueDate"] = {
      Version{"op-e", "2026-12-16", "bob", Source{"device-00000000002", "Bob", "android"}}};
  EXPECT_EQ(json::Encode(record),
            R"({"id":"rec-000000000000001","kind":"task","fields":{)"
            R"("Title":[{"id":"op-c","value":"C","author":"anna"}],)"
            R"("dueDate":[{"id":"op-e","value":"2026-12-16","author":"bob",)"
            R"("source":{"id":"device-00000000002","name":"Bob","platform":"android"}}],)"
            R"("title":[{"id":"op-a","value":"A","author":"anna"},)"
            R"({"id":"op-b","value":"B","author":"anna"}],)"
            "\"\xc3\xa9t\xc3\xa9\":[{\"id\":\"op-d\",\"value\":\"D\",\"author\":\"anna\"}]}}");
}

TEST(ViewJSONTest, CanonicalForms) {
  // An empty record list encodes as [], unlike an absent `replaces`, which encodes as null.
  EXPECT_EQ(json::Encode(View{}), R"({"records":[],"changes":0,"user":""})");
  View view;
  view.records.push_back(Record{"rec-1", "tag", {{"name", {MakeVersion("op-1", "Home")}}}});
  view.records.push_back(Record{"rec-2", "task", {}});
  view.changes = 3;
  view.user = "anna";
  EXPECT_EQ(json::Encode(view),
            R"({"records":[{"id":"rec-1","kind":"tag","fields":{"name":[)"
            R"({"id":"op-1","value":"Home","author":"anna"}]}},)"
            R"({"id":"rec-2","kind":"task","fields":{}}],"changes":3,"user":"anna"})");
}

TEST(RecordValueTest, SmallestIdentifierWinsWhateverTheOrder) {
  Record record;
  record.id = "rec-000000000000001";
  record.kind = "task";
  record.fields["title"] = {MakeVersion("a-op", "from a"), MakeVersion("b-op", "from b")};
  EXPECT_EQ(record.Value("title"), "from a");
  // The same two versions in reverse order: taking the first entry would now give "from b", so
  // this needs the scan in Value().
  record.fields["title"] = {MakeVersion("b-op", "from b"), MakeVersion("a-op", "from a")};
  EXPECT_EQ(record.Value("title"), "from a");
  // Bytewise order: upper-case letters sort before lower-case, and bytes above
  // 0x7f after everything ASCII.
  record.fields["title"] = {MakeVersion("\xc3\xa9-op", "high"), MakeVersion("b-op", "b"),
                            MakeVersion("B-op", "B")};
  // The first bytes are 0x42 for "B", 0x62 for "b" and 0xc3 for the accented letter. Comparison
  // through string_view treats them as unsigned, so 0xc3 is the largest even where char is signed.
  EXPECT_EQ(record.Value("title"), "B");
}

TEST(RecordValueTest, AbsentOrEmptyFieldIsEmptyText) {
  Record record;
  record.fields["title"] = {MakeVersion("a-op", "x")};
  // This field has an entry with no versions, whereas "dueDate" has no entry at all; Value() must
  // check for both before it looks at the first version.
  record.fields["details"] = {};
  EXPECT_EQ(record.Value("dueDate"), "");
  EXPECT_EQ(record.Value("details"), "");
  EXPECT_EQ(record.Value("Title"), "") << "field names are matched exactly";
}

TEST(SameOperationTest, ComparesCanonicalTexts) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(Operation&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"Identical", [](Operation&) {}, true},
      {"EmptyReplacesDiffersFromAbsent", [](Operation& op) { op.replaces.emplace(); }, false},
      {"AbsentSourceDiffersFromPresent", [](Operation& op) { op.source.reset(); }, false},
      {"OtherValue", [](Operation& op) { op.value = "Buy milk!"; }, false},
      {"OtherKind", [](Operation& op) { op.kind = "tag"; }, false},
      {"OtherField", [](Operation& op) { op.field = "details"; }, false},
      {"OtherRecord", [](Operation& op) { op.record = "rec-000000000000002"; }, false},
      {"OtherSourceName", [](Operation& op) { op.source->name = "x"; }, false},
  };
  for (const Case& c : cases) {
    const Operation a = SampleOperation();
    // Changing the copy must leave `a` as it was. If the two shared a source that was edited in
    // place, OtherSourceName would change both and they would wrongly compare equal.
    Operation b = a;
    c.mutate(b);
    EXPECT_EQ(SameOperation(a, b), c.same) << c.name;
    EXPECT_EQ(SameOperation(b, a), c.same) << c.name;
  }
}

TEST(SameOperationTest, ReplacedListOrderMatters) {
  Operation a = SampleOperation();
  a.replaces = std::vector<SharedText>{"a", "b"};
  Operation b = a;
  EXPECT_TRUE(SameOperation(a, b));
  // The list is part of the canonical text in its given order, so the same identifiers in another
  // order make a different operation.
  b.replaces = std::vector<SharedText>{"b", "a"};
  EXPECT_FALSE(SameOperation(a, b));
}

TEST(SameOperationTest, InvalidBytesThatEncodeAlikeAreTheSame) {
  Operation a = SampleOperation();
  Operation b = SampleOperation();
  // The raw values differ, so the member comparison fails and the encoded texts decide: 0xff and
  // 0xfe both become U+FFFD, which makes the texts identical.
  a.value = "x\xff";
  b.value = "x\xfe";
  EXPECT_TRUE(SameOperation(a, b));
}

TEST(RandomIDTest, FortyEightLowerCaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = RandomID();
    ASSERT_EQ(id.size(), 48u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a size of 100 means that no two of the 100 identifiers were equal.
  EXPECT_EQ(seen.size(), 100u);
}

// Generates valid UTF-8 text mixing the characters the encoder treats
// specially with plain and multi-byte ones.
class Generator {
 public:
  // The standard fixes the output of std::mt19937 for a given seed, so a failing run can be
  // repeated.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Joins 0 to max_units units, so empty text occurs too. A unit can be up to four bytes long, so
  // Text(20) may reach 80 bytes. Each unit is complete UTF-8 by itself, and so is their sum;
  // invalid bytes would be replaced by the encoder and could not survive a round trip.
  std::string Text(size_t max_units) {
    static const std::vector<std::string> kUnits = {"a",
                                                    "Z",
                                                    "0",
                                                    " ",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "<",
                                                    ">",
                                                    "&",
                                                    "\n",
                                                    "\t",
                                                    "\x01",
                                                    "\x1f",
                                                    "\x7f",
                                                    "\xc2\x85",
                                                    "\xc3\xa9",
                                                    "\xe2\x80\xa8",
                                                    "\xe2\x80\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xef\xbf\xbd",
                                                    "\xf0\x9f\x98\x80",
                                                    "null",
                                                    "[]",
                                                    "{}"};
    std::string out;
    const size_t n = Pick(max_units + 1);
    for (size_t i = 0; i < n; ++i) out += kUnits[Pick(kUnits.size())];
    return out;
  }

  std::optional<Source> MaybeSource() {
    if (Pick(2)) return std::nullopt;
    return Source{Text(20), Text(10), Text(3)};
  }

  Operation MakeOperation() {
    // Braced initializers are evaluated from left to right, so the random draws happen in a fixed
    // order; function arguments would not guarantee that.
    Operation op{Text(30), Text(30), Text(5), Text(8), Text(40), std::nullopt, MaybeSource()};
    // Pick(3) is 0 in about one case of three, which leaves the list absent. Otherwise 0 to 3
    // identifiers are added, so a present but empty list is generated as well.
    if (Pick(3)) {
      op.replaces.emplace();
      const size_t n = Pick(4);
      for (size_t i = 0; i < n; ++i) op.replaces->push_back(Text(20));
    }
    return op;
  }

  Record MakeRecord() {
    Record record{Text(30), Text(5), {}};
    const size_t fields = Pick(5);
    for (size_t f = 0; f < fields; ++f) {
      // A name drawn twice finds the existing field and adds to its list, so the record can end up
      // with fewer fields than were picked.
      auto& versions = record.fields[Text(8)];
      // At least one version is added, in keeping with the rule that a field without versions is
      // absent. The identifiers are neither sorted nor unique, which a round trip must preserve.
      const size_t n = 1 + Pick(3);
      for (size_t i = 0; i < n; ++i) {
        versions.push_back(Version{Text(20), Text(30), Text(6), MaybeSource()});
      }
    }
    return record;
  }

  View MakeView() {
    View view;
    const size_t n = Pick(4);
    for (size_t i = 0; i < n; ++i) view.records.push_back(MakeRecord());
    view.changes = static_cast<int64_t>(rng_() % 1000000);
    view.user = Text(6);
    return view;
  }

 private:
  // Gives a number from 0 to n - 1. `n` must not be zero, as the remainder would be undefined;
  // this is why Text() passes max_units + 1.
  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::mt19937 rng_;
};

// Encodes, decodes and encodes again. The value check finds lost or altered members, and the
// second text check shows that the canonical form is stable. The return type must be void because
// ASSERT_THAT leaves the function with a plain return, here before a failed result is
// dereferenced.
template <typename T>
void ExpectRoundTrip(const T& value) {
  const std::string text = json::Encode(value);
  auto decoded = json::Decode<T>(text);
  ASSERT_THAT(decoded, IsOk()) << text;
  EXPECT_TRUE(*decoded == value) << text;
  EXPECT_EQ(json::Encode(*decoded), text);
}

TEST(ModelPropertyTest, DecodeOfEncodeGivesBackTheValue) {
  // One generator serves the whole loop, so the values of a late iteration depend on the draws
  // before it; to reproduce a failure, run the loop from the start.
  Generator gen(20261216);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    ExpectRoundTrip(gen.MakeOperation());
    ExpectRoundTrip(gen.MakeRecord());
    ExpectRoundTrip(gen.MakeView());
  }
}

}  // namespace
}  // namespace ow::synccore
