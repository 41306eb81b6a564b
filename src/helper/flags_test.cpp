/*
 * Drives ParseFlags with tables of argument lists and compares the outcome's kind, the parsed
 * fields and the exact complaint text. A last test checks the help flags and looks for key phrases
 * in the Usage text. The lists carry no program name, because ParseFlags expects it to be gone
 * already.
 */
#include "helper/flags.h"

#include <gtest/gtest.h>

namespace ow::helper {
namespace {

using Kind = FlagOutcome::Kind;

TEST(FlagsTest, AcceptsEveryDashAndValueForm) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  // Only the first "=" separates name from value, so "-widget-dir=a=b" gives "a=b". An empty value
  // after "=" is accepted, while a flag with nothing at all behind it is an error (see the next
  // test).
  const Case cases[] = {
      {{}, {"", "", "macos"}},
      {{"-data-dir", "/d", "-widget-dir", "/w"}, {"/d", "/w", "macos"}},
      {{"--data-dir=/d", "--widget-dir=/w", "--platform=windows"}, {"/d", "/w", "windows"}},
      {{"-data-dir=/d", "--widget-dir", "/w", "-platform", "linux"}, {"/d", "/w", "linux"}},
      {{"-data-dir=", "-widget-dir=a=b"}, {"", "a=b", "macos"}},
      // The flags end at "--" or at the first argument that is not a flag.
      {{"-data-dir", "/d", "--", "-widget-dir", "/w"}, {"/d", "", "macos"}},
      {{"-data-dir", "/d", "extra", "-widget-dir", "/w"}, {"/d", "", "macos"}},
      {{"-", "-data-dir", "/d"}, {"", "", "macos"}},
      // A value may itself begin with a dash.
      {{"-platform", "-x"}, {"", "", "-x"}},
      // The last repeat wins.
      {{"-platform=a", "-platform=b"}, {"", "", "b"}},
  };
  for (const Case& c : cases) {
    FlagOutcome out = ParseFlags(c.args);
    // Stops at the first row of the wrong kind, since its flags would mean nothing.
    ASSERT_EQ(out.kind, Kind::kRun) << out.message;
    EXPECT_EQ(out.flags.data_dir, c.want.data_dir);
    EXPECT_EQ(out.flags.widget_dir, c.want.widget_dir);
    EXPECT_EQ(out.flags.platform, c.want.platform);
  }
}

TEST(FlagsTest, RejectsMalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Complaints about a name show it with one dash, however it was typed; syntax complaints quote
  // the whole argument. Names are case-sensitive.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--Data-Dir=/d"}, "flag provided but not defined: -Data-Dir"},
      {{"-data-dir"}, "flag needs an argument: -data-dir"},
      {{"---data-dir=/d"}, "bad flag syntax: ---data-dir=/d"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    FlagOutcome out = ParseFlags(c.args);
    EXPECT_EQ(out.kind, Kind::kError);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST(FlagsTest, HelpFlagsAskForUsage) {
  for (const char* f : {"-h", "--h", "-help", "--help"}) {
    EXPECT_EQ(ParseFlags({f}).kind, Kind::kHelp) << f;
  }
  std::string usage = Usage("ostrelo-widget-helper");
  EXPECT_NE(usage.find("private synchronization directory"), std::string::npos);
  EXPECT_NE(usage.find("shared widget snapshot directory"), std::string::npos);
  EXPECT_NE(usage.find("source platform: macos or windows"), std::string::npos);
}

}  // namespace
}  // namespace ow::helper
