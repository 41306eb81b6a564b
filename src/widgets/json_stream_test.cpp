/*
 * Feeds JSON text to a JsonStream through a ByteSource and checks values, errors and how the end
 * of input is treated. The sources hand over a few bytes at a time and the window is mostly 64
 * bytes, so tokens are cut at awkward places and must still come out whole. Each case builds a new
 * source and stream, because an error stays with its stream. Finish after a value proves that
 * nothing was left unread.
 */
#include "widgets/json_stream.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/matchers.h"

namespace ow::widgets {
namespace {

using ::ow::testing::HasCode;

// The kind follows from the value: int64_t when it fits, uint64_t for larger positive integers,
// double beyond both or with a fraction or exponent. 9223372036854775808 is one past INT64_MAX and
// so kUint, while one past UINT64_MAX becomes kDouble. Underflow such as 1e-400 is accepted as 0.
TEST(JsonStreamTest, NumberKinds) {
  using K = JsonNumber::Kind;
  struct Case {
    const char* text;
    K kind;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
  } cases[] = {
      {"0", K::kInt, 0},
      {"-0", K::kInt, 0},
      {"9223372036854775807", K::kInt, INT64_MAX},
      {"-9223372036854775808", K::kInt, INT64_MIN},
      {"9223372036854775808", K::kUint, 0, 9223372036854775808u},
      {"18446744073709551615", K::kUint, 0, UINT64_MAX},
      {"18446744073709551616", K::kDouble, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", K::kDouble, 0, 0, -9223372036854775809.0},
      {"1.5", K::kDouble, 0, 0, 1.5},
      {"-2.5E+3", K::kDouble, 0, 0, -2500},
      {"1e-400", K::kDouble, 0, 0, 0},
  };
  for (const auto& c : cases) {
    MemorySource src(c.text, 1);
    JsonStream in(&src, 64);
    JsonNumber n;
    ASSERT_TRUE(in.ReadNumber(&n)) << c.text << ": " << in.error().message();
    EXPECT_TRUE(in.Finish()) << c.text;
    EXPECT_EQ(n.kind, c.kind) << c.text;
    if (c.kind == K::kInt) {
      EXPECT_EQ(n.i, c.i) << c.text;
    } else if (c.kind == K::kUint) {
      EXPECT_EQ(n.u, c.u) << c.text;
    } else {
      EXPECT_EQ(n.d, c.d) << c.text;
    }
  }
  // Either step may refuse the text: a reader could take the 0 of "01" as a number and fail only
  // in Finish on the 1 left over. Overflow to infinity (1e400) counts as an error, unlike
  // underflow.
  for (const char* bad : {"1e400", "-", "01", "1.", ".5", "1e", "+1", "--1"}) {
    MemorySource src(bad);
    JsonStream in(&src);
    JsonNumber n;
    EXPECT_FALSE(in.ReadNumber(&n) && in.Finish()) << bad;
  }
}

TEST(JsonStreamTest, StringEscapes) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // One-byte reads split each escape and each multi-byte character between reads; SIZE_MAX
    // delivers the text in one go.
    for (size_t read : {size_t{1}, size_t{5}, SIZE_MAX}) {
      MemorySource src(c.text, read);
      JsonStream in(&src, 64);
      std::string s;
      ASSERT_TRUE(in.ReadString(&s)) << c.text << ": " << in.error().message();
      EXPECT_TRUE(in.Finish());
      EXPECT_EQ(s, c.want) << c.text << " in reads of " << read;
    }
  }
}

// Keys and strings far longer than the window read whole; numbers too.
TEST(JsonStreamTest, TokensLongerThanTheWindow) {
  const std::string key(5000, 'k');
  const std::string value(100000, 'v');
  // A 1 and 299 zeros make 1e299, far past UINT64_MAX, so the number must come back as a double.
  const std::string digits = "1" + std::string(299, '0');
  const std::string text = "{\"" + key + "\":\"" + value + "\",\"n\":" + digits + "}";
  MemorySource src(text, 100);
  JsonStream in(&src, 64);
  std::string_view k;
  bool end = false;
  ASSERT_TRUE(in.BeginObject());
  ASSERT_TRUE(in.NextMember(&k, &end));
  EXPECT_EQ(k, key);
  std::string v;
  ASSERT_TRUE(in.ReadString(&v));
  EXPECT_EQ(v, value);
  ASSERT_TRUE(in.NextMember(&k, &end));
  EXPECT_EQ(k, "n");
  JsonNumber n;
  ASSERT_TRUE(in.ReadNumber(&n));
  EXPECT_EQ(n.kind, JsonNumber::Kind::kDouble);
  EXPECT_EQ(n.d, 1e299);
  ASSERT_TRUE(in.NextMember(&k, &end));
  EXPECT_TRUE(end);
  EXPECT_TRUE(in.Finish());
}

// A source that fails after some bytes: its error reaches the caller as it is.
class FailingSource final : public ByteSource {
 public:
  Result<size_t> Read(char* dst, size_t n) override {
    // The first read succeeds and later ones fail, so the error arrives in the middle of an array.
    if (given_ > 0) return Error::Coded("read_failed", Error::Plain("disk gone"));
    const std::string_view head = "[1,2,";
    const size_t k = std::min(n, head.size());
    std::copy_n(head.data(), k, dst);
    given_ += k;
    return k;
  }

 private:
  size_t given_ = 0;
};

TEST(JsonStreamTest, SourceErrorsPassThroughAndStick) {
  FailingSource src;
  JsonStream in(&src, 64);
  // The array is still open after "[1,2,", so Skip has to read again and meets the failure.
  EXPECT_FALSE(in.Skip());
  EXPECT_THAT(Result<void>(in.error()), HasCode("read_failed"));
  EXPECT_FALSE(in.Finish());
  EXPECT_EQ(in.error().message(), "read_failed: disk gone");
}

}  // namespace
}  // namespace ow::widgets
