#include "platform/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace ow::platform {
namespace {

TEST(RandomTest, HexHasTwoLowerCaseDigitsPerByte) {
  const std::regex hex("[0-9a-f]*");
  for (size_t n : {0u, 1u, 8u, 16u, 24u}) {
    std::string s = RandomHex(SystemRandom(), n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_TRUE(std::regex_match(s, hex)) << s;
  }
}

TEST(RandomTest, HexWritesTheHighDigitFirst) {
  // A source that hands out 0x01, 0x02, ... shows the digit order.
  class Counting final : public Random {
   public:
    void Fill(std::span<uint8_t> out) override {
      for (auto& b : out) b = ++next_;
    }

   private:
    uint8_t next_ = 0x0e;
  } counting;
  EXPECT_EQ(RandomHex(counting, 3), "0f1011");
}

TEST(RandomTest, SystemRandomDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomHex(SystemRandom(), 16));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, SeededRandomIsReproducible) {
  SeededRandom a(7), b(7), c(8);
  std::string x = RandomHex(a, 13), y = RandomHex(b, 13), z = RandomHex(c, 13);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  // Filling in pieces continues the same stream of bytes (per 8-byte word).
  SeededRandom whole(9), parts(9);
  std::string first = RandomHex(parts, 8);
  std::string second = RandomHex(parts, 8);
  EXPECT_EQ(RandomHex(whole, 16), first + second);
}

}  // namespace
}  // namespace ow::platform
