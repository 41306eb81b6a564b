/*
 * Compares digests with fixed expected texts, the empty input among them.
 */
#include "json/digest.h"

#include <gtest/gtest.h>

#include "json/encoding.h"

namespace ow::json {
namespace {

TEST(DigestTest, Sha256) {
  EXPECT_EQ(Sha256Hex("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Hashing to raw bytes and then encoding must agree with the direct hexadecimal form.
  EXPECT_EQ(Hex(Sha256("abc")), Sha256Hex("abc"));
}

TEST(DigestTest, Md5) {
  EXPECT_EQ(Hex(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace ow::json
