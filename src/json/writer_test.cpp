/*
 * Pins the writer's output byte for byte: string escaping, comma placement, integer limits, double
 * formatting and base64 padding. The tables pair an input with its exact expected text, while the
 * nesting tests drive one Writer through a sequence of calls and compare the whole string at the
 * end.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ow::json {
namespace {

// std::string carries its length, so an input can hold a NUL byte.
struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(WriterTest, QuoteEscapesExactly) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Raw literals show escapes as they appear in the output; ordinary ones are used where real
  // bytes are expected. The last rows show one U+FFFD per bad byte: a truncated sequence gives
  // two, an encoded surrogate three, and a code point above U+10FFFF four.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b", R"("\b")"},
      {"\f", R"("\f")"},
      {"\n", R"("\n")"},
      {"\r", R"("\r")"},
      {"\t", R"("\t")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<", R"("\u003c")"},
      {">", R"("\u003e")"},
      {"&", R"("\u0026")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"a\xE2\x80\xA8z", R"("a\u2028z")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is left as is
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\x80z", "\"a" + kFFFD + "z\""},
      {"\xE2\x82", "\"" + kFFFD + kFFFD + "\""},
      {"\xC0\xAF", "\"" + kFFFD + kFFFD + "\""},
      {"\xED\xA0\x80", "\"" + kFFFD + kFFFD + kFFFD + "\""},
      {"\xF4\x90\x80\x80", "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\""},
      {"\xFF<", "\"" + kFFFD + "\\u003c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << "input: " << c.in;
  }
}

TEST(WriterTest, AppendQuotedAppends) {
  std::string out = "x";
  AppendQuoted(&out, "y");
  EXPECT_EQ(out, "x\"y\"");
}

TEST(WriterTest, NestingAndCommas) {
  std::string out;
  Writer w(&out);
  // Empty containers in the middle of the array matter here: nothing may follow their opening
  // bracket, yet the next value needs a comma.
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(true);
  w.Key("c");
  w.Bool(false);
  w.Key("<k>");
  w.String("v");
  w.Key("r");
  // The inserted text counts as one value and is not escaped again.
  w.Raw(R"({"x":[1]})");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[1,{},[],null],"b":true,"c":false,"\u003ck\u003e":"v","r":{"x":[1]}})");
}

TEST(WriterTest, TopLevelSequenceOfValuesIsCommaSeparated) {
  // A writer over an array's elements written one at a time.
  std::string out;
  Writer w(&out);
  w.String("a");
  w.Int(2);
  EXPECT_EQ(out, R"("a",2)");
}

TEST(WriterTest, Integers) {
  std::string out;
  Writer w(&out);
  w.BeginArray();
  w.Int(0);
  w.Int(-1);
  // The most negative int64 has no positive counterpart, so a writer that negated first would fail
  // here.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(std::numeric_limits<int64_t>::max());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.EndArray();
  EXPECT_EQ(out, "[0,-1,-9223372036854775808,9223372036854775807,18446744073709551615]");
}

TEST(WriterTest, Doubles) {
  // Notation changes at both ends: 0.000001 and 1e20 are plain, 1e-7 and 1e21 use an exponent. For
  // 2^64 the 17 shortest digits are padded with three zeros, which is not the exact integer but
  // reads back as the same double.
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},  // reads back as the integer 0 either way
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {2.5e20, "250000000000000000000"},
      {123456.789, "123456.789"},
      {0.00012, "0.00012"},
      {18446744073709551616.0, "18446744073709552000"},
      {1e21, "1e+21"},
      {123456789e20, "1.23456789e+28"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    // A fresh writer for each case starts without a pending comma; the text stays in `out` after
    // the temporary is gone.
    Writer(&out).Double(c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(WriterTest, BytesAsPaddedBase64) {
  std::string out;
  Writer w(&out);
  w.BeginArray();
  // Lengths 0 to 4 go through each padding form and start a second group. The first two bytes give
  // '+' and '/', the characters in which the standard alphabet differs from the URL one.
  const uint8_t b[] = {0xfb, 0xff, 0x00, 'a'};
  w.Bytes({b, 0});
  w.Bytes({b, 1});
  w.Bytes({b, 2});
  w.Bytes({b, 3});
  w.Bytes({b, 4});
  w.EndArray();
  EXPECT_EQ(out, R"(["","+w==","+/8=","+/8A","+/8AYQ=="])");
}

}  // namespace
}  // namespace ow::json
