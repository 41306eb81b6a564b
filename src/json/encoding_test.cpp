/*
 * Tests the hexadecimal and base64 conversions by round trips, known texts, malformed input and
 * comparison with a simple second encoder. Random bytes come from fixed seeds, so a failure
 * repeats on every run.
 */
#include "json/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ow::json {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

TEST(EncodingTest, HexAndBase64RoundTrip) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const std::string h = Hex(b);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(*Unhex(h), b);
    const std::string b64 = Base64(b);
    EXPECT_EQ(b64.size(), (n + 2) / 3 * 4);
    Result<std::vector<uint8_t>> back = Unbase64(b64);
    ASSERT_THAT(back, IsOk()) << b64;
    EXPECT_EQ(*back, b);
  }
}

// One character at a time, as the alphabet defines it.
std::string ReferenceBase64(const std::vector<uint8_t>& b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    const size_t n = std::min<size_t>(3, b.size() - i);
    uint32_t v = 0;
    // Missing bytes count as zero, and n bytes yield n + 1 characters: for the single byte 0x66, v
    // is 0x660000, which gives 'Z' (25), 'g' (32) and then two '='.
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? b[i + k] : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

TEST(EncodingTest, Base64OfEveryLengthAndByte) {
  std::mt19937 rng(11);
  for (size_t n = 0; n < 300; ++n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const std::string b64 = Base64(b);
    ASSERT_EQ(b64, ReferenceBase64(b)) << n;
    Result<std::vector<uint8_t>> back = Unbase64(b64);
    ASSERT_THAT(back, IsOk()) << b64;
    ASSERT_EQ(*back, b) << n;
  }
  // Every byte value in every position of a block.
  std::vector<uint8_t> all(256 * 3);
  // 7 is odd, so each run of 256 indexes passes through every byte value once. Adding i / 256
  // makes the runs differ: index 0 gives 0, index 256 gives 1.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + i / 256);
  EXPECT_EQ(Base64(all), ReferenceBase64(all));
  EXPECT_EQ(*Unbase64(Base64(all)), all);
}

TEST(EncodingTest, Base64RejectsAForeignCharacterAnywhere) {
  std::vector<uint8_t> b(96);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37);
  const std::string good = Base64(b);  // 128 characters, no padding
  ASSERT_THAT(Unbase64(good), IsOk());
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (std::isalnum(c) != 0 || ch == '+' || ch == '/') continue;
    // Steps of 3 over quads of 4 reach all four positions in a quad. The last index is 126, so '='
    // never lands on the final character, where it would count as padding.
    for (size_t at = 0; at < good.size(); at += 3) {
      std::string text = good;
      text[at] = ch;
      ASSERT_THAT(Unbase64(text), HasMessage("invalid base64 text")) << c << " at " << at;
    }
  }
}

TEST(EncodingTest, KnownEncodings) {
  const std::string s = "foobar";
  const std::vector<uint8_t> b(s.begin(), s.end());
  EXPECT_EQ(Base64({b.data(), 0}), "");
  EXPECT_EQ(Base64({b.data(), 1}), "Zg==");
  EXPECT_EQ(Base64({b.data(), 2}), "Zm8=");
  EXPECT_EQ(Base64({b.data(), 3}), "Zm9v");
  EXPECT_EQ(Base64(b), "Zm9vYmFy");
  // These bits split into 62, 62, 63 and 63, which pick the last two characters of the alphabet.
  const std::vector<uint8_t> high = {0xfb, 0xef, 0xff};
  EXPECT_EQ(Base64(high), "++//");
  EXPECT_EQ(Hex(high), "fbefff");
  EXPECT_EQ(*Unhex("FBefFF"), high);
}

TEST(EncodingTest, Rejections) {
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "0x00"}) {
    EXPECT_THAT(Unhex(bad), HasMessage("invalid hexadecimal text")) << bad;
  }
  // Covers wrong lengths, misplaced or excess padding, unused bits that are set ("Zh==", "Zm9="),
  // white space, '-' and '_', and a byte above 0x7F, which must index the decoding table as
  // unsigned.
  for (const char* bad : {"Z", "Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v=", "Zh==", "Zm9=",
                          "Zg==Zg==", "Z=g=", "Zm9v\n", "Zm 9", "Zm9v-_==", "Zm9\xc3"}) {
    EXPECT_THAT(Unbase64(bad), HasMessage("invalid base64 text")) << bad;
  }
  EXPECT_THAT(Unbase64(""), IsOk());
}

}  // namespace
}  // namespace ow::json
