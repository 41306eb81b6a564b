/*
 * Pins the limits of well-formed UTF-8 with byte strings on both sides of them. The replacement
 * table also drives the validity check, which holds the simdjson validator and the hand-written
 * scanner to the same verdicts.
 */
#include "json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ow::json {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// The strings are built from literals and so end at the first NUL; a case with an embedded NUL
// would need an explicit length.
struct ReplaceCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(UTF8Test, ReplaceInvalidUTF8ReplacesEachInvalidByte) {
  const ReplaceCase cases[] = {
      {"ascii", "abc", "abc"},
      {"empty", "", ""},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"replacement char kept", kFFFD, kFFFD},
      {"max code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + kFFFD + "z"},
      {"two continuations", "\x80\xBF", kFFFD + kFFFD},
      {"truncated three-byte then ascii", "\xE2\x82z", kFFFD + kFFFD + "z"},
      {"truncated at end", "a\xE2\x82", "a" + kFFFD + kFFFD},
      {"truncated four-byte", "\xF0\x9F\x98", kFFFD + kFFFD + kFFFD},
      {"overlong two-byte NUL", "\xC0\x80", kFFFD + kFFFD},
      {"overlong two-byte C1", "\xC1\xBF", kFFFD + kFFFD},
      {"overlong three-byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"overlong four-byte", "\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"surrogate D800", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"surrogate DFFF", "\xED\xBF\xBF", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead", "\xF5\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"FF byte", "x\xFFy", "x" + kFFFD + "y"},
      {"valid after invalid", "\xC3\xC3\xA9", kFFFD + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.out) << c.name;
    // Valid text comes back unchanged and invalid text cannot, so comparing input with expected
    // output gives the expected verdict.
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.out) << c.name;
    EXPECT_TRUE(ValidUTF8(ReplaceInvalidUTF8(c.in))) << c.name;
  }
}

TEST(UTF8Test, SequenceLength) {
  EXPECT_EQ(UTF8SequenceLength(""), 0u);
  EXPECT_EQ(UTF8SequenceLength("a"), 1u);
  // The trailing x shows that only the first sequence is measured, not the whole text.
  EXPECT_EQ(UTF8SequenceLength("\xC3\xA9x"), 2u);
  EXPECT_EQ(UTF8SequenceLength("\xE2\x80\xA8"), 3u);
  EXPECT_EQ(UTF8SequenceLength("\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(UTF8SequenceLength("\xED\x9F\xBF"), 3u);  // U+D7FF, just below the surrogates
  EXPECT_EQ(UTF8SequenceLength("\xEE\x80\x80"), 3u);  // U+E000, just above
  // A lead byte at the end of the text has no continuation to read, so it counts as invalid.
  EXPECT_EQ(UTF8SequenceLength("\xC3"), 0u);
}

TEST(UTF8Test, CountCodePoints) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("abc"), 3u);
  EXPECT_EQ(CountCodePoints("\xC3\xA9t\xC3\xA9"), 3u);
  // Seven bytes, of which three and two are continuation bytes, leave two code points.
  EXPECT_EQ(CountCodePoints("\xF0\x9F\x98\x80\xE2\x82\xAC"), 2u);
}

}  // namespace
}  // namespace ow::json
