/*
 * Checks the tick override store and the page store through in-memory defaults, comparing the
 * values read back and, in places, the exact JSON text stored, so a change of storage format fails
 * here even if reading still works. The toggle tests pass the clock in as an argument, which makes
 * ages and expiry exact without waiting. The waiting-command tests use real files in a temporary
 * directory and set their modification times by hand.
 */
#include "widgets/stores.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::widgets {
namespace {

using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
using std::chrono::seconds;

// A whole-second value, because one test compares the stored "at" as literal text.
const TimePoint kT0 = TimePoint(seconds(1715342400));

TEST(WidgetToggleStoreTest, RecordReplacesTheEntryForATask) {
  widgetkit::MemoryUserDefaults d;
  ASSERT_THAT(WidgetToggleStore::Record("t", false, d, kT0 - seconds(5)), IsOk());
  ASSERT_THAT(WidgetToggleStore::Record("t", true, d, kT0), IsOk());
  EXPECT_EQ(d.Get("widget-toggles"), R"({"t":{"at":1715342400,"complete":1}})");
}

TEST(WidgetToggleStoreTest, OverridesLiveSixHundredSecondsAndArePruned) {
  widgetkit::MemoryUserDefaults d;
  ASSERT_THAT(WidgetToggleStore::Record("live", true, d, kT0 - seconds(599)), IsOk());
  // An age of exactly 600 seconds already counts as expired while 599 is still live, so the end of
  // the window is exclusive.
  ASSERT_THAT(WidgetToggleStore::Record("dead", true, d, kT0 - seconds(600)), IsOk());
  ASSERT_THAT(WidgetToggleStore::Record("off", false, d, kT0 - seconds(300)), IsOk());
  auto o = WidgetToggleStore::GetOverrides(kT0, d);
  EXPECT_EQ(o.values, (std::map<std::string, bool>{{"live", true}, {"off", false}}));
  ASSERT_TRUE(o.next_expiry.has_value());
  // "live" was made at kT0 - 599 and so expires at kT0 - 599 + 600 = kT0 + 1.
  EXPECT_EQ(*o.next_expiry, kT0 + seconds(1));
  EXPECT_EQ(d.Get("widget-toggles")->find("dead"), std::string::npos);
}

TEST(WidgetToggleStoreTest, NextExpiryIsTheEarliestPlusTheWindow) {
  widgetkit::MemoryUserDefaults d;
  const TimePoint epoch;
  ASSERT_THAT(WidgetToggleStore::Record("a", true, d, epoch + seconds(300)), IsOk());
  ASSERT_THAT(WidgetToggleStore::Record("b", true, d, epoch + seconds(100)), IsOk());
  // Both entries are live here, aged 100 and 300 seconds. "b" is the older one although it was
  // recorded last, so it sets the expiry: 100 + 600 = 700.
  auto o = WidgetToggleStore::GetOverrides(epoch + seconds(400), d);
  EXPECT_EQ(*o.next_expiry, epoch + seconds(700));
}

TEST(WidgetToggleStoreTest, MalformedStoredValuesCountAsEmpty) {
  for (const char* stored :
       {"garbage", "[1]", R"({"t":5})", R"({"t":{"complete":"yes"}})", R"({"t":{"complete":1}})"}) {
    widgetkit::MemoryUserDefaults d;
    // Quoting turns the bare word into a JSON string, so this case is well-formed JSON of the
    // wrong type.
    ASSERT_THAT(d.Set("widget-toggles", stored == std::string("garbage") ? "\"garbage\"" : stored),
                IsOk());
    auto o = WidgetToggleStore::GetOverrides(kT0, d);
    EXPECT_TRUE(o.values.empty()) << stored;
    EXPECT_FALSE(o.next_expiry.has_value()) << stored;
  }
}

class PendingAgeTest : public ::testing::Test {
 protected:
  void Command(const std::string& name, TimePoint modified) {
    auto p = dir_ / "commands" / name;
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p, "{}");
    // Must follow the write, which would otherwise replace the chosen time with the current one.
    std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(modified));
  }
  TempDir dir_;
};

TEST_F(PendingAgeTest, OldestWaitingJSONFile) {
  EXPECT_FALSE(WidgetToggleStore::PendingAge(kT0, dir_.path()).has_value());
  EXPECT_FALSE(WidgetToggleStore::PendingAge(kT0, std::nullopt).has_value());
  Command("b.json", kT0 - seconds(5));
  Command("a.json", kT0 - seconds(30));
  // This file and the next are older than a.json, yet 30 is expected: only names ending in exactly
  // ".json" count.
  Command("old.json.rejected", kT0 - seconds(900));
  Command("note.JSON", kT0 - seconds(800));
  EXPECT_NEAR(*WidgetToggleStore::PendingAge(kT0, dir_.path()), 30, 1e-3);
  std::filesystem::remove(dir_ / "commands" / "a.json");
  EXPECT_NEAR(*WidgetToggleStore::PendingAge(kT0, dir_.path()), 5, 1e-3);
  // A modification time ahead of the clock must not hide the file that is really waiting, so the
  // age stays 5.
  Command("future.json", kT0 + seconds(500));
  EXPECT_NEAR(*WidgetToggleStore::PendingAge(kT0, dir_.path()), 5, 1e-3);
}

TEST(WidgetPageStoreTest, KeyIsTheDigestOfThePartsInOrder) {
  std::vector<std::string> parts{"all", "any", "dueDate", "relative", "true", "systemSmall"};
  std::string key = WidgetPageStore::Key(parts);
  // SHA-256 of ["all","any","dueDate","relative","true","systemSmall"].
  EXPECT_EQ(key, "widget-page-c3db914b5b1e24bc03c98e71ccab4f4918ef87a1b06e882cb1864587424e3e27");
  // 12 characters of prefix and 64 hex digits.
  EXPECT_EQ(key.size(), 76u);
  EXPECT_TRUE(WidgetPageStore::ValidKey(key));
  std::swap(parts[0], parts[1]);
  EXPECT_NE(WidgetPageStore::Key(parts), key);
  EXPECT_EQ(PlatformJSONArray({"a/b", "q\"<&>"}), R"(["a\/b","q\"<&>"])");
}

TEST(WidgetPageStoreTest, ReadWriteAndClamp) {
  widgetkit::MemoryUserDefaults d;
  const std::string key = WidgetPageStore::Key({"x"});
  EXPECT_EQ(WidgetPageStore::Read(key, d), 0);
  ASSERT_THAT(WidgetPageStore::Write(3, key, d), IsOk());
  EXPECT_EQ(WidgetPageStore::Read(key, d), 3);
  ASSERT_THAT(WidgetPageStore::Write(-2, key, d), IsOk());
  EXPECT_EQ(WidgetPageStore::Read(key, d), 0);
  // An invalid key still returns success, but nothing is stored under it.
  ASSERT_THAT(WidgetPageStore::Write(4, "widget-page-short", d), IsOk());
  EXPECT_FALSE(d.Get("widget-page-short").has_value());
  // Set directly, as Write would have raised it to 0; Read has to handle negative values itself.
  ASSERT_THAT(d.Set(key, "-7"), IsOk());
  EXPECT_EQ(WidgetPageStore::Read(key, d), 0);
  ASSERT_THAT(d.Set(key, "\"3\""), IsOk());
  EXPECT_EQ(WidgetPageStore::Read(key, d), 0);

  struct Case {
    // With a count of 0 the last index would be -1, so {4, 0} checks that the lower bound of 0
    // wins.
    int64_t index, count, want;
  } cases[] = {{5, 3, 2}, {-1, 3, 0}, {4, 0, 0}, {1, 3, 1}};
  for (const auto& c : cases) EXPECT_EQ(WidgetPageStore::Clamped(c.index, c.count), c.want);
}

TEST(WidgetPageStoreTest, CollapsingStoresASortedSetAndResetsThePage) {
  widgetkit::MemoryUserDefaults d;
  const std::string key = WidgetPageStore::Key({"y"});
  ASSERT_THAT(WidgetPageStore::Write(3, key, d), IsOk());
  ASSERT_THAT(WidgetPageStore::SetCollapsed(true, "Today", key, d), IsOk());
  EXPECT_EQ(d.Get(key + "-collapsed"), R"(["Today"])");
  EXPECT_EQ(WidgetPageStore::Read(key, d), 0);
  ASSERT_THAT(WidgetPageStore::SetCollapsed(true, "Later", key, d), IsOk());
  // "Later" was added second but is stored first: the order is alphabetical, not that of
  // insertion.
  EXPECT_EQ(d.Get(key + "-collapsed"), R"(["Later","Today"])");
  ASSERT_THAT(WidgetPageStore::SetCollapsed(false, "Later", key, d), IsOk());
  ASSERT_THAT(WidgetPageStore::SetCollapsed(false, "Today", key, d), IsOk());
  // Expanding the last group leaves an empty array in storage instead of removing the entry.
  EXPECT_EQ(d.Get(key + "-collapsed"), "[]");
  EXPECT_TRUE(WidgetPageStore::CollapsedGroups(key, d).empty());
  ASSERT_THAT(WidgetPageStore::SetCollapsed(true, "Today", "", d), IsOk());
  EXPECT_FALSE(d.Get("-collapsed").has_value());
}

}  // namespace
}  // namespace ow::widgets
