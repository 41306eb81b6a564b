/*
 * Exercises JSON parsing, member lookup, canonical re-emission and in-place changes, mostly by
 * giving literal text to Value::Parse and comparing kinds, accessor results or the text from
 * ToJSON. A result whose value is needed is first asserted with IsOk, so a failed parse ends the
 * test before the dereference. Other cases cover rejected text, repaired strings, a large
 * document, and parsers shared between threads while their memory is being released.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace ow::json {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

// Shared by the structural cases in MalformedText, so a change in the parser's wording is followed
// in one place.
constexpr const char* kTapeError =
    "json: malformed text: The JSON document has an improper structure: missing or superfluous "
    "commas, braces, missing keys, etc.";

TEST(ValueTest, ParsesEveryKind) {
  // The blanks around the object check that outer white space is accepted. The value of "u" is
  // 2^64-1, the largest number that still gets an integer kind.
  Result<Value> v =
      Value::Parse(R"( {"n":null,"t":true,"f":false,"i":-42,"u":18446744073709551615,"d":1.5,)"
                   R"("s":"h\u00e9\n","a":[1,"x"],"o":{}} )");
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Find("n")->is_null());
  EXPECT_TRUE(v->Find("t")->as_bool());
  EXPECT_FALSE(v->Find("f")->as_bool());
  EXPECT_EQ(v->Find("i")->as_int(), -42);
  EXPECT_EQ(v->Find("u")->kind(), Kind::kUint);
  EXPECT_EQ(v->Find("u")->as_uint(), 18446744073709551615u);
  EXPECT_EQ(v->Find("d")->as_double(), 1.5);
  EXPECT_EQ(v->Find("s")->as_string(), "h\xC3\xA9\n");
  ASSERT_EQ(v->Find("a")->as_array().size(), 2u);
  EXPECT_EQ(v->Find("a")->as_array()[1].as_string(), "x");
  EXPECT_TRUE(v->Find("o")->is_object());
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(ValueTest, NumberKinds) {
  // The integers sit on both sides of each limit: 2^63-1 is kInt, 2^63 is kUint, 2^64-1 is kUint
  // and 2^64 is kDouble. Below -2^63 there is no unsigned kind to fall back on, so the kind goes
  // straight to kDouble. A fraction or exponent decides the kind even for whole values, as in 1e2.
  const struct {
    const char* text;
    Kind kind;
    const char* canonical;
  } cases[] = {
      {"0", Kind::kInt, "0"},
      {"-0", Kind::kInt, "0"},
      {"-0.0", Kind::kDouble, "0"},  // not "-0", which would read back as an integer
      {"9223372036854775807", Kind::kInt, "9223372036854775807"},
      {"-9223372036854775808", Kind::kInt, "-9223372036854775808"},
      {"9223372036854775808", Kind::kUint, "9223372036854775808"},
      {"18446744073709551615", Kind::kUint, "18446744073709551615"},
      {"18446744073709551616", Kind::kDouble, "18446744073709552000"},
      {"-9223372036854775809", Kind::kDouble, "-9223372036854776000"},
      {"123456789012345678901234567890", Kind::kDouble, "1.2345678901234568e+29"},
      {"1.0", Kind::kDouble, "1"},
      {"1e2", Kind::kDouble, "100"},
      {"-2.5E-3", Kind::kDouble, "-0.0025"},
  };
  for (const auto& c : cases) {
    Result<Value> v = Value::Parse(c.text);
    ASSERT_THAT(v, IsOk()) << c.text;
    // The text alone would not tell kinds apart: 1 and 1.0 are both written as "1".
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(ToJSON(*v), c.canonical) << c.text;
  }
}

TEST(ValueTest, FindIsCaseInsensitiveAndLastRepeatWins) {
  Result<Value> v = Value::Parse(R"({"Title":"a","TITLE":"b","other":1,"title":"c"})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Find("title")->as_string(), "c");
  EXPECT_EQ(v->Find("tItLe")->as_string(), "c");
  // A prefix of a name is not a match.
  EXPECT_EQ(v->Find("titl"), nullptr);
  // Document order and repeats are kept.
  ASSERT_EQ(v->as_object().size(), 4u);
  EXPECT_EQ(v->as_object()[0].first, "Title");
  EXPECT_EQ(ToJSON(*v), R"({"Title":"a","TITLE":"b","other":1,"title":"c"})");
}

TEST(ValueTest, CaseFoldingIsASCIIOnly) {
  Result<Value> v = Value::Parse("{\"\xC3\x89t\xC3\xA9\":1}");  // "Été"
  ASSERT_THAT(v, IsOk());
  EXPECT_NE(v->Find("\xC3\x89T\xC3\xA9"), nullptr);  // only the ASCII t folds
  // The second bytes, 89 and A9, differ only in bit 0x20, just as ASCII letter cases do, so
  // folding that ignored this bit everywhere would match here.
  EXPECT_EQ(v->Find("\xC3\xA9t\xC3\xA9"), nullptr);  // é does not match É
}

TEST(ValueTest, RewritesCanonically) {
  // The doubled backslashes reach the parser as JSON escapes. It decodes them, and the writer then
  // chooses its own form: \/ comes back as a plain slash, while < & > gain escapes.
  Result<Value> v = Value::Parse("[ \"<&>\", \"\\u2028\", \"\\/\", {\"b\" : 1 , \"a\" : [ ] } ]");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(ToJSON(*v), R"(["\u003c\u0026\u003e","\u2028","/",{"b":1,"a":[]}])");
}

TEST(ValueTest, MalformedText) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "json: empty text"}, {"   ", "json: empty text"}, {"{} x", kTapeError},
      {"1 2", kTapeError},      {"[1,]", kTapeError},        {"{\"a\" 1}", kTapeError},
      {"{'a':1}", kTapeError},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Value::Parse(c.text), HasMessage(c.message)) << c.text;
  }
  // Only failure is checked from here on: a number beyond the range of a double, an unterminated
  // string, a truncated literal and an unknown escape.
  EXPECT_FALSE(Value::Parse("[1e400]").ok());
  EXPECT_FALSE(Value::Parse("\"abc").ok());
  EXPECT_FALSE(Value::Parse("nul").ok());
  EXPECT_FALSE(Value::Parse("\"\\x\"").ok());
}

TEST(ValueTest, NestingLimit) {
  std::string ok_text = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_THAT(Value::Parse(ok_text), IsOk());
  std::string deep = std::string(1100, '[') + std::string(1100, ']');
  EXPECT_THAT(Value::Parse(deep), HasMessage("json: nesting deeper than 1024 levels"));
}

TEST(ValueTest, InvalidUTF8InStringsIsReplaced) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Each bad byte is replaced separately, so C0 AF gives two replacements and ED A0 80 three. The
  // key mixes a valid escape with a bad byte, so both decoding and repair must reach member names.
  Result<Value> v = Value::Parse("{\"k\\u00e9\xff\":\"a\xC0\xAF\xED\xA0\x80z\"}");
  ASSERT_THAT(v, IsOk());
  ASSERT_EQ(v->as_object().size(), 1u);
  EXPECT_EQ(v->as_object()[0].first, "k\xC3\xA9" + kFFFD);
  EXPECT_EQ(v->as_object()[0].second.as_string(),
            "a" + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + "z");
  // Invalid bytes outside strings stay malformed.
  EXPECT_FALSE(Value::Parse("[1,\xff]").ok());
}

TEST(ValueTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const struct {
    const char* text;
    std::string out;
  } cases[] = {
      {R"("\ud800")", kFFFD},
      {R"("\udc00")", kFFFD},
      {R"("a\ud800b")", "a" + kFFFD + "b"},
      {R"("\ud800\u0041")", kFFFD + "A"},
      {R"("\ud800\ud800\udc00")", kFFFD + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    Result<Value> v = Value::Parse(c.text);
    ASSERT_THAT(v, IsOk()) << c.text;
    EXPECT_EQ(v->as_string(), c.out) << c.text;
  }
}

TEST(ValueTest, LargeDocumentUsesItsOwnParser) {
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  text += "]";
  // Guards the premise of the test: the text is 1,688,891 bytes long, well above 2^20.
  ASSERT_GT(text.size(), size_t{1} << 20);
  Result<Value> v = Value::Parse(text);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->as_array().size(), 200000u);
  EXPECT_EQ(v->as_array().back().as_string(), "199999");
  EXPECT_EQ(ToJSON(*v), text);
}

TEST(ValueTest, ParsersAreSharedSafelyAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; failures outlives the threads,
    // which are joined below.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 300; ++i) {
        const std::string text = "[" + std::to_string(t) + ",\"" + std::to_string(i) + "\"]";
        Result<Value> v = Value::Parse(text);
        if (!v.ok() || ToJSON(*v) != text) ++failures;
        // Runs at i = 0, 100 and 200 in each thread, so memory may be released while other threads
        // are parsing.
        if (i % 100 == 0) ReleaseParserMemory();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ReleaseParserMemory();
  // Parsing must still work once the kept parsers are gone.
  EXPECT_THAT(Value::Parse("[]"), IsOk());
}

TEST(ValueTest, BuildAndMutate) {
  Value v = Value::OfObject({{"a", Value::OfArray({Value::OfInt(1), Value::OfUint(2)})}});
  v.mutable_object()->emplace_back("b", Value::OfString("<"));
  (*v.mutable_object())[0].second.mutable_array()->push_back(Value::OfDouble(0.5));
  EXPECT_EQ(ToJSON(v), R"({"a":[1,2,0.5],"b":"\u003c"})");
  // Equality needs equal kinds, so this holds only because OfUint stores a value that fits int64
  // as kInt.
  EXPECT_EQ(Value::OfUint(2), Value::OfInt(2));
  EXPECT_EQ(Value::OfUint(2).kind(), Kind::kInt);
  EXPECT_EQ(v.mutable_array(), nullptr);
  EXPECT_EQ(Value().as_string(), "");
  EXPECT_EQ(Value::OfString("x").as_int(), 0);
  // The round trip is exact because 0.5 keeps its fraction; a double 1.0 would be written as "1"
  // and come back as kInt.
  EXPECT_EQ(*Value::Parse(ToJSON(v)), v);
}

}  // namespace
}  // namespace ow::json
