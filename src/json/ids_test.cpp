#include "json/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ow::json {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

TEST(IdsTest, NameUUID) {
  EXPECT_EQ(NameUUID("abc"), "90015098-3cd2-3fb0-9696-3f7d28e17f72");
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e, with version and variant bits set.
  EXPECT_EQ(NameUUID(""), "d41d8cd9-8f00-3204-a980-0998ecf8427e");
  EXPECT_EQ(NameUUID("task-1:2025-01-04"), NameUUID("task-1:2025-01-04"));
  EXPECT_NE(NameUUID("task-1:2025-01-04"), NameUUID("task-1:2025-01-05"));
}

TEST(IdsTest, NewUUIDIsVersion4) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdsTest, RandomHexID) {
  const std::regex form("^[0-9a-f]{48}$");
  const std::string a = RandomHexID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, RandomHexID());
  EXPECT_EQ(RandomHexID(16).size(), 32u);
  EXPECT_EQ(RandomHexID(0), "");
}

TEST(IdsTest, Sha256) {
  EXPECT_EQ(Sha256Hex("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), Sha256Hex("abc"));
}

TEST(IdsTest, HexAndBase64RoundTrip) {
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
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? b[i + k] : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

TEST(IdsTest, Base64OfEveryLengthAndByte) {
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
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + i / 256);
  EXPECT_EQ(Base64(all), ReferenceBase64(all));
  EXPECT_EQ(*Unbase64(Base64(all)), all);
}

TEST(IdsTest, Base64RejectsAForeignCharacterAnywhere) {
  std::vector<uint8_t> b(96);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37);
  const std::string good = Base64(b);  // 128 characters, no padding
  ASSERT_THAT(Unbase64(good), IsOk());
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (std::isalnum(c) != 0 || ch == '+' || ch == '/') continue;
    for (size_t at = 0; at < good.size(); at += 3) {
      std::string text = good;
      text[at] = ch;
      ASSERT_THAT(Unbase64(text), HasMessage("invalid base64 text")) << c << " at " << at;
    }
  }
}

TEST(IdsTest, KnownEncodings) {
  const std::string s = "foobar";
  const std::vector<uint8_t> b(s.begin(), s.end());
  EXPECT_EQ(Base64({b.data(), 0}), "");
  EXPECT_EQ(Base64({b.data(), 1}), "Zg==");
  EXPECT_EQ(Base64({b.data(), 2}), "Zm8=");
  EXPECT_EQ(Base64({b.data(), 3}), "Zm9v");
  EXPECT_EQ(Base64(b), "Zm9vYmFy");
  const std::vector<uint8_t> high = {0xfb, 0xef, 0xff};
  EXPECT_EQ(Base64(high), "++//");
  EXPECT_EQ(Hex(high), "fbefff");
  EXPECT_EQ(*Unhex("FBefFF"), high);
}

TEST(IdsTest, Rejections) {
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "0x00"}) {
    EXPECT_THAT(Unhex(bad), HasMessage("invalid hexadecimal text")) << bad;
  }
  for (const char* bad : {"Z", "Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v=", "Zh==", "Zm9=",
                          "Zg==Zg==", "Z=g=", "Zm9v\n", "Zm 9", "Zm9v-_==", "Zm9\xc3"}) {
    EXPECT_THAT(Unbase64(bad), HasMessage("invalid base64 text")) << bad;
  }
  EXPECT_THAT(Unbase64(""), IsOk());
}

}  // namespace
}  // namespace ow::json
