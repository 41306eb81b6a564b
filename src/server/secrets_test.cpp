#include "server/secrets.h"

#include <gtest/gtest.h>

#include <set>

namespace ow::server {
namespace {

TEST(SecretsTest, SignInCodesAreGroupedAndNormalise) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = NewSignInCode();
    ASSERT_EQ(code.size(), 14u) << code;
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code[9], '-');
    std::string n = NormalizeCode(code);
    ASSERT_EQ(n.size(), 12u) << code;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SecretsTest, NormalizeCodeIgnoresCaseSpacesAndDashes) {
  EXPECT_EQ(NormalizeCode("k7qm-2xwd-9hbt"), "K7QM2XWD9HBT");
  EXPECT_EQ(NormalizeCode(" K7QM 2XWD 9HBT "), "K7QM2XWD9HBT");
  EXPECT_EQ(NormalizeCode("K7QM2XWD9HB"), "");     // too short
  EXPECT_EQ(NormalizeCode("K7QM2XWD9HBTT"), "");   // too long
  EXPECT_EQ(NormalizeCode("K7QM-2XWD-9HB0"), "");  // 0 is not in the alphabet
  EXPECT_EQ(NormalizeCode("K7QM-2XWD-9HB\n"), "");
}

TEST(SecretsTest, TokensAreLongAndHashedAsHex) {
  std::string t = NewToken();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_NE(t, NewToken());
  EXPECT_EQ(HashSecret("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecretsTest, SecretsEqualComparesWholeTexts) {
  EXPECT_TRUE(SecretsEqual("same-token", "same-token"));
  EXPECT_FALSE(SecretsEqual("same-token", "same-tokem"));
  EXPECT_FALSE(SecretsEqual("same-token", "same-token-longer"));
  EXPECT_FALSE(SecretsEqual("", "x"));
}

}  // namespace
}  // namespace ow::server
