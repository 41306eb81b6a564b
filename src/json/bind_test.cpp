/*
 * Checks the JSON binding from both ends. Sample structs and their Binding specialisations come
 * first; the tests then compare encoded text byte for byte, decoded values member by member, and
 * errors by their full message. A seeded generator finally sends random values through encoding
 * and back, by way of both parsed text and a Value tree. The order of members in each Binding is
 * part of the expected text, so reordering one breaks the tests that spell out its output.
 */
#include "json/bind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ow::json::bindtest {

// Nested in the other samples both directly and behind an optional, which shows the difference
// between a struct that is written whatever it holds and one that can be absent.
struct Source {
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const Source&) const = default;
};

struct Operation {
  std::string id;
  std::string record;
  std::string kind;
  std::string field;
  std::string value;
  // Has three distinct states on the wire: absent is null, present but empty is [], and otherwise
  // a list. Flattening it to a plain vector would lose the first.
  std::optional<std::vector<std::string>> replaces;
  std::optional<Source> source;
  bool operator==(const Operation&) const = default;
};

struct Version {
  std::string id;
  std::string value;
  std::string author;
  std::optional<Source> source;
  bool operator==(const Version&) const = default;
};

struct Record {
  std::string id;
  std::string kind;
  // A map of lists of structs, so that one error path can pass through names, keys and indexes, as
  // in records[1].fields.title[1].source.name.
  std::map<std::string, std::vector<Version>> fields;
  bool operator==(const Record&) const = default;
};

struct View {
  std::vector<Record> records;
  int64_t changes = 0;
  std::string user;
  bool operator==(const View&) const = default;
};

// Every supported member type.
struct Everything {
  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  double d = 0;
  std::optional<int> oi;
  std::vector<int> vi;
  std::optional<std::vector<std::string>> ovs;
  std::map<std::string, int> mi;
  Source nested;
  Bytes bytes;
  RawJSON raw;
  Value any;
  // Compares the double with ==, so a NaN in d would make a value unequal to itself; the generator
  // below keeps such values out.
  bool operator==(const Everything&) const = default;
};

// Each member is bound with kOmitEmpty, the nested struct included, although a struct does not
// count as empty. There is no operator== because the tests look only at the encoded text.
struct Omit {
  std::optional<std::string> o;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  int i = 0;
  bool b = false;
  RawJSON raw;
  Value any;
  Source nested;
};

// Covers the two containers that DecodeValue fills by way of a local value: the map is gathered
// and then sorted once, the optional's content is decoded aside and moved in.
struct Flat {
  FlatMap<SharedText, std::vector<int>> m;
  SharedOptional<std::vector<int>> list;
};

// The defaults are deliberately not empty: with "" or 0 a test could not tell a member that
// decoding left alone from one that it cleared.
struct Task {
  std::string title = "untitled";
  int interval = 1;
  std::vector<std::string> tags = {"default"};
  std::optional<std::string> note = "keep";
};

}  // namespace ow::json::bindtest

namespace ow::json {
using namespace bindtest;

// The specialisations must sit in ow::json, where the primary template lives, and come before the
// first Encode or Decode of their struct, because the Bound concept is evaluated when those
// templates are instantiated.
template <>
struct Binding<Source> {
  static constexpr auto fields =
      std::make_tuple(Member("id", &Source::id), Member("name", &Source::name),
                      Member("platform", &Source::platform));
};
template <>
struct Binding<Operation> {
  // Only source carries kOmitEmpty. An absent source therefore disappears from the text, while an
  // absent replaces is still written as null.
  static constexpr auto fields =
      std::make_tuple(Member("id", &Operation::id), Member("record", &Operation::record),
                      Member("kind", &Operation::kind), Member("field", &Operation::field),
                      Member("value", &Operation::value), Member("replaces", &Operation::replaces),
                      Member("source", &Operation::source, kOmitEmpty));
};
template <>
struct Binding<Version> {
  static constexpr auto fields = std::make_tuple(
      Member("id", &Version::id), Member("value", &Version::value),
      Member("author", &Version::author), Member("source", &Version::source, kOmitEmpty));
};
template <>
struct Binding<Record> {
  static constexpr auto fields = std::make_tuple(
      Member("id", &Record::id), Member("kind", &Record::kind), Member("fields", &Record::fields));
};
template <>
struct Binding<View> {
  static constexpr auto fields =
      std::make_tuple(Member("records", &View::records), Member("changes", &View::changes),
                      Member("user", &View::user));
};
template <>
struct Binding<Everything> {
  static constexpr auto fields = std::make_tuple(
      Member("s", &Everything::s), Member("b", &Everything::b), Member("i", &Everything::i),
      Member("i64", &Everything::i64), Member("u64", &Everything::u64),
      Member("u8", &Everything::u8), Member("i16", &Everything::i16), Member("d", &Everything::d),
      Member("oi", &Everything::oi), Member("vi", &Everything::vi), Member("ovs", &Everything::ovs),
      Member("mi", &Everything::mi), Member("nested", &Everything::nested),
      Member("bytes", &Everything::bytes), Member("raw", &Everything::raw),
      Member("any", &Everything::any));
};
template <>
struct Binding<Omit> {
  static constexpr auto fields =
      std::make_tuple(Member("o", &Omit::o, kOmitEmpty), Member("s", &Omit::s, kOmitEmpty),
                      Member("v", &Omit::v, kOmitEmpty), Member("m", &Omit::m, kOmitEmpty),
                      Member("i", &Omit::i, kOmitEmpty), Member("b", &Omit::b, kOmitEmpty),
                      Member("raw", &Omit::raw, kOmitEmpty), Member("any", &Omit::any, kOmitEmpty),
                      Member("nested", &Omit::nested, kOmitEmpty));
};
template <>
struct Binding<Flat> {
  // The flags differ on purpose for the tests below: an empty m is left out, while an absent list
  // shows up as null, so a default Flat encodes as {"list":null}.
  static constexpr auto fields =
      std::make_tuple(Member("m", &Flat::m, kOmitEmpty), Member("list", &Flat::list));
};
template <>
struct Binding<Task> {
  static constexpr auto fields =
      std::make_tuple(Member("title", &Task::title), Member("interval", &Task::interval),
                      Member("tags", &Task::tags), Member("note", &Task::note));
};

namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

Operation SampleOperation() {
  Operation op;
  op.id = "op-0001";
  op.record = "rec-0001";
  op.kind = "task";
  op.field = "title";
  op.value = "Buy <milk> & \"eggs\"\n";
  op.replaces = std::vector<std::string>{"op-0000"};
  op.source = Source{"dev-1", "Mac", "macos"};
  return op;
}

// --- Encoding -------------------------------------------------------------

TEST(BindEncodeTest, MembersInDeclaredOrder) {
  EXPECT_EQ(Encode(SampleOperation()),
            R"({"id":"op-0001","record":"rec-0001","kind":"task","field":"title",)"
            R"("value":"Buy \u003cmilk\u003e \u0026 \"eggs\"\n","replaces":["op-0000"],)"
            R"("source":{"id":"dev-1","name":"Mac","platform":"macos"}})");
}

TEST(BindEncodeTest, AbsentListIsNullEmptyListIsBrackets) {
  Operation op = SampleOperation();
  op.source.reset();
  op.replaces.reset();
  EXPECT_EQ(Encode(op), R"({"id":"op-0001","record":"rec-0001","kind":"task","field":"title",)"
                        R"("value":"Buy \u003cmilk\u003e \u0026 \"eggs\"\n","replaces":null})");
  // An emplaced optional holds an empty vector, which has a value and so encodes as [] instead of
  // null.
  op.replaces.emplace();
  EXPECT_EQ(Encode(op), R"({"id":"op-0001","record":"rec-0001","kind":"task","field":"title",)"
                        R"("value":"Buy \u003cmilk\u003e \u0026 \"eggs\"\n","replaces":[]})");
  // The two differ byte for byte, and each decodes back to itself.
  Operation a = op;
  a.replaces.reset();
  EXPECT_NE(Encode(a), Encode(op));
  EXPECT_EQ(*Decode<Operation>(Encode(a)), a);
  EXPECT_EQ(*Decode<Operation>(Encode(op)), op);
}

TEST(BindEncodeTest, EverythingDefault) {
  // Without kOmitEmpty each member is written even when empty. The vector and the map give [] and
  // {}, the absent optionals, the empty RawJSON and the null Value give null, and a zero double is
  // written as 0 without a fraction.
  EXPECT_EQ(Encode(Everything{}),
            R"({"s":"","b":false,"i":0,"i64":0,"u64":0,"u8":0,"i16":0,"d":0,"oi":null,)"
            R"("vi":[],"ovs":null,"mi":{},"nested":{"id":"","name":"","platform":""},)"
            R"("bytes":"","raw":null,"any":null})");
}

TEST(BindEncodeTest, OmitEmpty) {
  // The nested struct stays although it carries the flag and all its strings are empty, because
  // IsEmpty answers false for bound structs.
  EXPECT_EQ(Encode(Omit{}), R"({"nested":{"id":"","name":"","platform":""}})");
  Omit o;
  // An optional is empty only when it has no value, so one holding "" is kept. The same goes for a
  // list holding 0, a map whose value is 0 and a Value that is the number 0: emptiness is judged
  // at the outer level, not by what is inside.
  o.o = "";
  o.s = "s";
  o.v = {0};
  o.m = {{"k", 0}};
  o.i = -1;
  o.b = true;
  o.raw.text = "[]";
  o.any = Value::OfInt(0);
  EXPECT_EQ(Encode(o), R"({"o":"","s":"s","v":[0],"m":{"k":0},"i":-1,"b":true,"raw":[],)"
                       R"("any":0,"nested":{"id":"","name":"","platform":""}})");
}

TEST(BindEncodeTest, MapKeysSortedBytewise) {
  Everything e;
  // Bytes compare as unsigned, so the multi-byte keys starting with C3 and E2 sort after 7F. With
  // signed comparison they would come first. The empty key precedes everything and "a" precedes
  // "aa".
  e.mi = {{"b", 1}, {"a", 2},  {"\xC3\xA9", 3},     {"Z", 4}, {"~", 5}, {"\x7f", 6},
          {"", 7},  {"aa", 8}, {"\xE2\x82\xAC", 9}, {"<", 10}};
  std::string out;
  Writer w(&out);
  EncodeTo(w, e.mi);
  EXPECT_EQ(out,
            "{\"\":7,\"\\u003c\":10,\"Z\":4,\"a\":2,\"aa\":8,\"b\":1,\"~\":5,\"\x7f\":6,"
            "\"\xC3\xA9\":3,\"\xE2\x82\xAC\":9}");
}

TEST(BindEncodeTest, InvalidUTF8IsReplacedNotRejected) {
  // Each undecodable byte gets its own U+FFFD: one for FF, two for C0 80, and three for ED A0 80,
  // which is a surrogate encoded as UTF-8.
  Source s{"a\xff", "\xC0\x80", "\xED\xA0\x80"};
  EXPECT_EQ(Encode(s),
            "{\"id\":\"a\xEF\xBF\xBD\",\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"platform\":"
            "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(BindEncodeTest, TopLevelContainers) {
  EXPECT_EQ(Encode(std::vector<Source>{}), "[]");
  EXPECT_EQ(Encode(std::optional<std::vector<int>>{}), "null");
  EXPECT_EQ(Encode(std::vector<int64_t>{-1, 2}), "[-1,2]");
  EXPECT_EQ(Encode(std::string("x")), R"("x")");
  // Bytes is itself a std::vector<uint8_t>. It becomes base64 text and not [1,2,3] only because
  // EncodeValue tests for Bytes before it tests for vectors; swapping those branches would change
  // the format.
  EXPECT_EQ(Encode(Bytes{1, 2, 3}), R"("AQID")");
}

// --- Decoding -------------------------------------------------------------

TEST(BindDecodeTest, MemberNamesMatchCaseInsensitively) {
  Result<Source> s = Decode<Source>(R"({"ID":"x","Name":"y","pLaTfOrM":"z"})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s, (Source{"x", "y", "z"}));
}

TEST(BindDecodeTest, UnknownMembersIgnoredAndLastRepeatWins) {
  Result<Source> s = Decode<Source>(
      R"({"extra":{"deep":[1,{"x":null}]},"id":"a","ID":"b","name":"n","id":"c","zz":1e400})");
  // 1e400 cannot be read at all, even in an unknown member.
  EXPECT_FALSE(s.ok());
  // "ID" and "id" name the same member, so id takes "a", then "b", then "c". The unknown members
  // are skipped with their contents, and platform keeps its default.
  s = Decode<Source>(R"({"extra":{"deep":[1,{"x":null}]},"id":"a","ID":"b","name":"n","id":"c"})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s, (Source{"c", "n", ""}));
}

TEST(BindDecodeTest, RepeatedContainerMemberIsReplacedNotMerged) {
  // Repeats occur on two levels here. A second "vi", "mi" or "nested" discards what the first one
  // stored, so the id "x" is gone and not merged with the name "y". Inside the last map the key
  // "c" appears twice, and 5 replaces 1.
  Result<Everything> e =
      Decode<Everything>(R"({"vi":[1,2],"vi":[3],"mi":{"a":1},"mi":{"b":2},"nested":{"id":"x"},)"
                         R"("nested":{"name":"y"},"mi":{"c":1,"c":5}})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->vi, std::vector<int>{3});
  EXPECT_EQ(e->mi, (std::map<std::string, int>{{"c", 5}}));
  EXPECT_EQ(e->nested, (Source{"", "y", ""}));
}

TEST(BindFlatMapTest, DecodesAnyOrderLastRepeatWinsAndWritesSorted) {
  // The second m replaces the whole first one, so "a" and the empty key vanish. In the next text
  // the repeat is inside a single m, where only the entry for "b" is replaced and the others stay.
  Result<Flat> f = Decode<Flat>(R"({"m":{"b":[2],"a":[1],"b":[3,4],"":[]},"m":{"z":[0],"b":[5]}})");
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(Encode(*f), R"({"m":{"b":[5],"z":[0]},"list":null})");
  f = Decode<Flat>(R"({"m":{"b":[2],"a":[1],"b":[3,4],"":[]}})");
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(Encode(*f), R"({"m":{"":[],"a":[1],"b":[3,4]},"list":null})");
  EXPECT_EQ(f->m.at("b"), (std::vector<int>{3, 4}));
  EXPECT_EQ(Encode(Flat{}), R"({"list":null})");
  // Values are decoded while the entries are still being gathered, so the path can name the key
  // and the index even though the map has not been sorted yet.
  EXPECT_THAT(Decode<Flat>(R"({"m":{"a":[1],"b":["x"]}})"),
              HasMessage(R"(json: cannot decode string into "m.b[0]" (int))"));
  EXPECT_THAT(Decode<Flat>(R"({"m":[]})"),
              HasMessage(R"(json: cannot decode array into "m" (object))"));
}

TEST(BindSharedOptionalTest, ReadsAndWritesAsAnOptional) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {R"({})", R"({"list":null})"},
      {R"({"list":null})", R"({"list":null})"},
      {R"({"list":[]})", R"({"list":[]})"},
      {R"({"list":[1,2]})", R"({"list":[1,2]})"},
      {R"({"list":[1,2],"list":[3]})", R"({"list":[3]})"},
      {R"({"list":[1,2],"list":null})", R"({"list":null})"},
  };
  for (const auto& c : cases) {
    Result<Flat> f = Decode<Flat>(c.text);
    ASSERT_THAT(f, IsOk()) << c.text;
    EXPECT_EQ(Encode(*f), c.encoded) << c.text;
  }
  // An empty list read from text is the shared empty one.
  SharedOptional<std::vector<int>> empty;
  empty.emplace();
  EXPECT_TRUE(Decode<Flat>(R"({"list":[]})")->list.SharesWith(empty));
  // The optional adds no segment of its own to the path: the inner value is decoded with the path
  // of the member, giving list[1].
  EXPECT_THAT(Decode<Flat>(R"({"list":[1,"x"]})"),
              HasMessage(R"(json: cannot decode string into "list[1]" (int))"));
}

TEST(BindDecodeTest, NullLeavesDefaultsAndEmptiesAbsentables) {
  // Null has two effects, depending on the member's type. A string or a number ignores it and
  // keeps its default; a vector or an optional is emptied, even though its default was not empty.
  Result<Task> t = Decode<Task>(R"({"title":null,"interval":null,"tags":null,"note":null})");
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->title, "untitled");
  EXPECT_EQ(t->interval, 1);
  EXPECT_TRUE(t->tags.empty());       // null is an absent list
  EXPECT_FALSE(t->note.has_value());  // null is an absent optional

  // A member that is missing from the text is not the same as one set to null: here tags and note
  // keep their defaults.
  Result<Task> untouched = Decode<Task>("{}");
  ASSERT_THAT(untouched, IsOk());
  EXPECT_EQ(untouched->tags, std::vector<std::string>{"default"});
  EXPECT_EQ(untouched->note, "keep");
  // A top-level null is accepted for a struct and leaves every member at its default.
  EXPECT_THAT(Decode<Task>("null"), IsOk());
}

TEST(BindDecodeTest, DecodeIntoKeepsUnmentionedMembers) {
  Task t;
  // Differs from the default "untitled", so the check would also catch a decoder that first reset
  // the whole struct.
  t.title = "mine";
  ASSERT_THAT(DecodeInto(R"({"interval":7})", &t), IsOk());
  EXPECT_EQ(t.title, "mine");
  EXPECT_EQ(t.interval, 7);
}

TEST(BindDecodeTest, WrongTypesNameTheMember) {
  // For an optional the message names the inner type, so note reports string. The last two rows
  // fail at the top level, where there is no path, and the message ends in the bare type.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"interval":"7"})", R"(json: cannot decode string into "interval" (int))"},
      {R"({"interval":true})", R"(json: cannot decode bool into "interval" (int))"},
      {R"({"interval":[]})", R"(json: cannot decode array into "interval" (int))"},
      {R"({"title":7})", R"(json: cannot decode number into "title" (string))"},
      {R"({"title":{}})", R"(json: cannot decode object into "title" (string))"},
      {R"({"tags":"a"})", R"(json: cannot decode string into "tags" (array))"},
      {R"({"tags":["a",1]})", R"(json: cannot decode number into "tags[1]" (string))"},
      {R"({"note":false})", R"(json: cannot decode bool into "note" (string))"},
      {R"([])", R"(json: cannot decode array into object)"},
      {R"("x")", R"(json: cannot decode string into object)"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Decode<Task>(c.text), HasMessage(c.message)) << c.text;
  }
  EXPECT_EQ(Decode<Task>(R"({"interval":"7"})").error().code(), "");
}

TEST(BindDecodeTest, NestedErrorsCarryThePath) {
  // Both indexes count from zero: the fault lies in the second version of the second record. The
  // earlier elements are well formed, which shows that the index advances with each element.
  EXPECT_THAT(
      Decode<View>(R"({"records":[{"id":"r1"},{"id":"r2","fields":{"title":)"
                   R"([{"id":"v","value":"x"},{"id":"w","source":{"name":5}}]}}]})"),
      HasMessage(
          R"(json: cannot decode number into "records[1].fields.title[1].source.name" (string))"));
  EXPECT_THAT(
      Decode<View>(R"({"records":[{"fields":{"a<b":"x"}}]})"),
      HasMessage(R"(json: cannot decode string into "records[0].fields.a\u003cb" (array))"));
  EXPECT_THAT(Decode<View>(R"({"changes":1.5})"),
              HasMessage(R"(json: cannot decode number 1.5 into "changes" (int64))"));
}

TEST(BindDecodeTest, IntegersVersusFractionsAndRanges) {
  // The message prints the number as it was parsed, not as it was written. 1.0 and 1e2 are
  // doubles, refused for an integer whatever their value, and print as 1 and 100.
  // 9223372036854775808 still fits a uint64 and prints exactly, while -9223372036854775809 fits
  // neither integer kind, becomes a double and prints as -9223372036854776000.
  const struct {
    const char* text;
    const char* message;  // empty when it decodes
  } cases[] = {
      {R"({"i":2147483647})", ""},
      {R"({"i":-2147483648})", ""},
      {R"({"i":2147483648})", R"(json: cannot decode number 2147483648 into "i" (int))"},
      {R"({"i":-2147483649})", R"(json: cannot decode number -2147483649 into "i" (int))"},
      {R"({"i":1.0})", R"(json: cannot decode number 1 into "i" (int))"},
      {R"({"i":1e2})", R"(json: cannot decode number 100 into "i" (int))"},
      {R"({"i":-0})", ""},
      {R"({"u8":255})", ""},
      {R"({"u8":256})", R"(json: cannot decode number 256 into "u8" (uint8))"},
      {R"({"u8":-1})", R"(json: cannot decode number -1 into "u8" (uint8))"},
      {R"({"i16":-32769})", R"(json: cannot decode number -32769 into "i16" (int16))"},
      {R"({"i64":9223372036854775807})", ""},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into "i64" (int64))"},
      {R"({"i64":-9223372036854775809})",
       R"(json: cannot decode number -9223372036854776000 into "i64" (int64))"},
      {R"({"u64":18446744073709551615})", ""},
      {R"({"u64":18446744073709551616})",
       R"(json: cannot decode number 18446744073709552000 into "u64" (uint64))"},
      {R"({"u64":-1})", R"(json: cannot decode number -1 into "u64" (uint64))"},
      {R"({"u64":123456789012345678901234567890})",
       R"(json: cannot decode number 1.2345678901234568e+29 into "u64" (uint64))"},
      {R"({"d":123456789012345678901234567890})", ""},
      {R"({"d":18446744073709551615})", ""},
      {R"({"d":-3})", ""},
      {R"({"oi":1.5})", R"(json: cannot decode number 1.5 into "oi" (int))"},
      {R"({"vi":[1,2.5]})", R"(json: cannot decode number 2.5 into "vi[1]" (int))"},
  };
  for (const auto& c : cases) {
    Result<Everything> e = Decode<Everything>(c.text);
    if (*c.message == '\0') {
      EXPECT_THAT(e, IsOk()) << c.text;
    } else {
      EXPECT_THAT(e, HasMessage(c.message)) << c.text;
    }
  }
  // Checks the limits by value and not just by success: an integer that passed through a double on
  // the way would lose its low digits here. The -3 takes the opposite route, an integer converted
  // for a double member.
  Result<Everything> e = Decode<Everything>(
      R"({"i64":-9223372036854775808,"u64":18446744073709551615,"d":-3,"u8":255})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(e->u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(e->d, -3.0);
  EXPECT_EQ(e->u8, 255);
}

TEST(BindDecodeTest, MalformedAndTrailingText) {
  // A second value after the first is refused, but trailing spaces are not.
  EXPECT_THAT(Decode<Source>(R"({"id":"a"} {})"),
              HasMessage("json: malformed text: The JSON document has an improper structure: "
                         "missing or superfluous commas, braces, missing keys, etc."));
  EXPECT_THAT(Decode<Source>(R"({"id":"a"}   )"), IsOk());
  EXPECT_FALSE(Decode<Source>(R"({"id":"a")").ok());
  EXPECT_THAT(Decode<Source>(""), HasMessage("json: empty text"));
}

TEST(BindDecodeTest, InvalidUTF8AndLoneSurrogatesAreReplaced) {
  // Holds a stray byte in a value, another in a member name, and an escaped surrogate without its
  // partner. None of them fails the document; the two values that are read back end in or consist
  // of U+FFFD.
  Result<Source> s = Decode<Source>("{\"id\":\"a\xff\",\"NA\xC0ME\":\"x\",\"name\":\"\\udead\"}");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->id, "a\xEF\xBF\xBD");
  EXPECT_EQ(s->name, "\xEF\xBF\xBD");
}

TEST(BindDecodeTest, BytesRawAndValueMembers) {
  Result<Everything> e = Decode<Everything>(
      R"({"bytes":"AQID","raw":{ "b" : [1, 2.50, "\u003c"] , "a":null },"any":{"k":[true]}})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(e->raw.text, R"({"b":[1,2.5,"\u003c"],"a":null})");
  EXPECT_EQ(ToJSON(e->any), R"({"k":[true]})");
  EXPECT_THAT(
      Decode<Everything>(R"({"bytes":"AQI"})"),
      HasMessage(R"(json: cannot decode string into "bytes" (base64 bytes): invalid base64 text)"));
  EXPECT_THAT(Decode<Everything>(R"({"bytes":[1]})"),
              HasMessage(R"(json: cannot decode array into "bytes" (base64 bytes))"));
  // A null leaves a RawJSON as it was instead of storing the text "null", so raw is still empty
  // here.
  Result<Everything> nulls = Decode<Everything>(R"({"raw":null,"any":null,"bytes":null})");
  ASSERT_THAT(nulls, IsOk());
  EXPECT_EQ(nulls->raw.text, "");
  EXPECT_TRUE(nulls->any.is_null());
}

TEST(BindDecodeTest, FromValueBindsASubtree) {
  Result<Value> v = Value::Parse(R"({"op":{"ID":"x","replaces":null,"source":{"name":"n"}}})");
  ASSERT_THAT(v, IsOk());
  // Runs the same decoding templates over a Value instead of parsed text, so names match without
  // regard to case, null works alike and messages read the same. Paths start at the value handed
  // in, not at the document's root.
  Result<Operation> op = FromValue<Operation>(*v->Find("op"));
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->id, "x");
  EXPECT_FALSE(op->replaces.has_value());
  EXPECT_EQ(op->source, (Source{"", "n", ""}));
  EXPECT_THAT(FromValue<Operation>(*Value::Parse(R"({"value":1})")),
              HasMessage(R"(json: cannot decode number into "value" (string))"));
}

TEST(BindDecodeTest, LargeDocument) {
  View view;
  for (int i = 0; i < 20000; ++i) {
    // Counting from 100000 keeps the ids equally long. A record takes about 100 bytes, so the text
    // comes to about 2 MB, well over the 1 MiB asserted below.
    Record r{"record-" + std::to_string(100000 + i), "task", {}};
    r.fields["title"] = {Version{"v" + std::to_string(i), "Title " + std::to_string(i), "me", {}}};
    view.records.push_back(std::move(r));
  }
  view.changes = 20000;
  const std::string text = Encode(view);
  ASSERT_GT(text.size(), size_t{1} << 20);
  Result<View> back = Decode<View>(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, view);
}

// --- Round trip over generated values --------------------------------------

class Gen {
 public:
  // A fixed seed makes a failure repeatable. All the methods draw from the one generator, so
  // adding or moving a draw changes every value produced after it.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  std::string Text() {
    // Each piece is valid UTF-8, since an invalid byte would come back as U+FFFD and break the
    // identity. The set favours what escaping can get wrong: quotes, control characters, U+2028
    // and U+2029, a four-byte character, and a literal backslash followed by u0041, which must not
    // come back as "A".
    static const char* const kPieces[] = {"a",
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
                                          "\xC3\xA9",
                                          "\xE2\x80\xA8",
                                          "\xE2\x80\xA9",
                                          "\xF0\x9F\x98\x80",
                                          "\xEF\xBF\xBD",
                                          "\\u0041",
                                          "task",
                                          "title"};
    std::string s;
    const int n = Pick(12);
    for (int i = 0; i < n; ++i) s += kPieces[Pick(std::size(kPieces))];
    return s;
  }
  Source MakeSource() { return Source{Text(), Text(), Text()}; }
  Version MakeVersion() {
    Version v{Text(), Text(), Text(), {}};
    if (Pick(2)) v.source = MakeSource();
    return v;
  }
  Record MakeRecord() {
    Record r{Text(), Text(), {}};
    const int nf = Pick(5);
    for (int i = 0; i < nf; ++i) {
      // The same name can be drawn twice, in which case the existing list grows. With zero to two
      // versions per draw, empty lists occur as well.
      auto& list = r.fields[Text()];
      const int nv = Pick(3);
      for (int k = 0; k < nv; ++k) list.push_back(MakeVersion());
    }
    return r;
  }
  Operation MakeOperation() {
    Operation op{Text(), Text(), Text(), Text(), Text(), {}, {}};
    // Absent in one case of three; otherwise zero to two entries, so null, [] and filled lists all
    // turn up.
    if (Pick(3)) {
      op.replaces.emplace();
      const int n = Pick(3);
      for (int i = 0; i < n; ++i) op.replaces->push_back(Text());
    }
    if (Pick(2)) op.source = MakeSource();
    return op;
  }
  Everything MakeEverything() {
    Everything e;
    e.s = Text();
    e.b = Pick(2);
    e.i = static_cast<int>(rng_());
    e.i64 = static_cast<int64_t>(Wide());
    e.u64 = Wide();
    e.u8 = static_cast<uint8_t>(rng_());
    e.i16 = static_cast<int16_t>(rng_());
    // Random bits reach very large, very small and subnormal doubles that a uniform range would
    // hardly produce. Infinities and NaN have no JSON form and are replaced.
    uint64_t bits = Wide();
    std::memcpy(&e.d, &bits, sizeof e.d);
    if (!std::isfinite(e.d)) e.d = 0.25;
    if (Pick(2)) e.oi = static_cast<int>(rng_());
    for (int n = Pick(4); n > 0; --n) e.vi.push_back(static_cast<int>(rng_()));
    if (Pick(2)) {
      e.ovs.emplace();
      for (int n = Pick(3); n > 0; --n) e.ovs->push_back(Text());
    }
    for (int n = Pick(4); n > 0; --n) e.mi[Text()] = static_cast<int>(rng_());
    e.nested = MakeSource();
    // Lengths from zero to six cover each base64 ending: no padding, one = and two.
    for (int n = Pick(7); n > 0; --n) e.bytes.push_back(static_cast<uint8_t>(rng_()));
    // Must already be canonical text, because decoding stores the canonical form and the
    // comparison is by text.
    if (Pick(2)) e.raw.text = Encode(MakeSource());
    if (Pick(2)) e.any = *Value::Parse(Encode(MakeVersion()));
    return e;
  }

 private:
  // Gives 0 to n - 1, so Pick(2) serves as a coin toss; n must not be zero.
  int Pick(size_t n) { return static_cast<int>(rng_() % n); }
  // Widens the first draw before shifting it; the second fills the low 32 bits.
  uint64_t Wide() { return uint64_t{rng_()} << 32 | rng_(); }
  std::mt19937 rng_;
};

TEST(BindRoundTripTest, DecodeOfEncodeIsIdentity) {
  Gen gen(20261216);
  for (int i = 0; i < 2000; ++i) {
    const Operation op = gen.MakeOperation();
    const std::string text = Encode(op);
    Result<Operation> back = Decode<Operation>(text);
    ASSERT_THAT(back, IsOk()) << text;
    EXPECT_EQ(*back, op) << text;
    // Encoding again must give the same bytes, which is stricter than comparing the structs.
    EXPECT_EQ(Encode(*back), text);

    const Record rec = gen.MakeRecord();
    Result<Record> rback = Decode<Record>(Encode(rec));
    ASSERT_THAT(rback, IsOk());
    EXPECT_EQ(*rback, rec);

    const Everything e = gen.MakeEverything();
    const std::string etext = Encode(e);
    Result<Everything> eback = Decode<Everything>(etext);
    ASSERT_THAT(eback, IsOk()) << etext;
    EXPECT_EQ(*eback, e) << etext;
    // The text also has to survive a trip through Value unchanged, which requires it to keep
    // member order and number forms. Binding from that tree must then agree with binding from the
    // text.
    Result<Value> asValue = Value::Parse(etext);
    ASSERT_THAT(asValue, IsOk());
    EXPECT_EQ(ToJSON(*asValue), etext);
    Result<Everything> vback = FromValue<Everything>(*asValue);
    ASSERT_THAT(vback, IsOk());
    EXPECT_EQ(*vback, e);
  }
}

}  // namespace
}  // namespace ow::json
