/*
 * Drives CollectionProvider with real files in a temporary directory, in-memory user defaults and
 * a clock that stands still unless a test moves it. The fixture starts from a healthy state, with
 * a readable snapshot and a recent confirmation, and each test then ages, removes or replaces one
 * piece of it. Refresh times and the stalled notice are checked at their limits, and a large
 * snapshot shows that a shortened entry draws the same page as a full one.
 */
#include "widgets/provider.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "widgets/view.h"

namespace ow::widgets {
namespace {

using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;
using widgetkit::Family;

const TimePoint kNoon = TimePoint(milliseconds(1715342400000));  // 2024-05-10T12:00:00Z

constexpr char kSnapshot[] =
    R"({"version":1,"revision":4,"locale":"en","tasks":[{"id":"a","title":"A","completed":false}],"tags":[]})";

// The marker is ten seconds old at the start, so sync isn't overdue unless a test says so. The
// tests change the members below, and the next call to the provider sees the change.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    WriteFile(dir_ / "snapshot.json", kSnapshot);
    Confirmed(kNoon - seconds(10));
  }
  // The lambdas read no_dir_ and now_ when called, not when the provider is made. A test can pass
  // its own defaults store in place of the shared one.
  CollectionProvider Provider(widgetkit::UserDefaults* d = nullptr) {
    return CollectionProvider(ProviderEnvironment{[this]() -> std::optional<std::filesystem::path> {
                                                    if (no_dir_) return std::nullopt;
                                                    return dir_.path();
                                                  },
                                                  d ? d : &defaults_, &log_,
                                                  [this] { return now_; }, "en_US", "UTC"});
  }
  // The marker file holds milliseconds since the epoch as decimal text.
  void Confirmed(TimePoint t) {
    WriteFile(
        dir_ / "last-confirmed",
        std::to_string(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count()));
  }
  // The age of a command comes from the file's modification time, so that is set to match the test
  // clock. It has to happen after the write, which would otherwise stamp the real time. Writing
  // the same name again just changes its age.
  void Command(const std::string& name, TimePoint modified) {
    auto p = dir_ / "commands" / name;
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p, "{}");
    std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(modified));
  }
  // Seconds from the test clock to the next refresh. The tests compare it with a small tolerance
  // because the wait passes through double.
  double ReloadIn() {
    auto t = Provider().GetTimeline({}, Family::kMedium);
    return std::chrono::duration<double>(t.reload_after - now_).count();
  }

  TempDir dir_;
  widgetkit::MemoryUserDefaults defaults_;
  widgetkit::MemoryLog log_;
  TimePoint now_ = kNoon;
  bool no_dir_ = false;
};

// Walks through the competing refresh times; the earliest one wins. A command stalls after 20 s,
// so ages of 5 and 20 s give waits of 16 and 1 s. At 25 s it no longer shortens the wait, which
// returns to 300, and the stalled flag is set instead.
TEST_F(ProviderTest, RefreshTimes) {
  EXPECT_NEAR(ReloadIn(), 300, 1e-3);
  Command("a.json", now_ - seconds(5));
  EXPECT_NEAR(ReloadIn(), 16, 1e-3);
  EXPECT_FALSE(Provider().Snapshot({}, Family::kMedium).sync_stalled);
  Command("a.json", now_ - seconds(20));
  EXPECT_NEAR(ReloadIn(), 1, 1e-3);
  Command("a.json", now_ - seconds(25));
  EXPECT_NEAR(ReloadIn(), 300, 1e-3);
  EXPECT_TRUE(Provider().Snapshot({}, Family::kMedium).sync_stalled);
  std::filesystem::remove(dir_ / "commands" / "a.json");
  ASSERT_THAT(WidgetToggleStore::Record("a", true, defaults_, now_ - seconds(590)), IsOk());
  // An override lasts 600 s, so one recorded 590 s ago has 10 s left, plus the extra second.
  EXPECT_NEAR(ReloadIn(), 11, 1e-3);
  Command("b.json", now_ - seconds(15));
  // The command gives 20 - 15 + 1 = 6 s, which beats the 11 s of the override.
  EXPECT_NEAR(ReloadIn(), 6, 1e-3);
}

// A marker 900 s old is overdue and one 899 s old is not. Without a snapshot, neither the overdue
// marker nor a command 60 s old may set the flag, since the provider checks them only once the
// snapshot is available.
TEST_F(ProviderTest, StalledNoticeNeedsAnAvailableSnapshot) {
  Confirmed(now_ - seconds(15 * 60));
  EXPECT_TRUE(Provider().Snapshot({}, Family::kSmall).sync_stalled);
  Confirmed(now_ - seconds(899));
  EXPECT_FALSE(Provider().Snapshot({}, Family::kSmall).sync_stalled);
  std::filesystem::remove(dir_ / "snapshot.json");
  Confirmed(now_ - seconds(15 * 60));
  Command("a.json", now_ - seconds(60));
  auto e = Provider().Snapshot({}, Family::kSmall);
  EXPECT_FALSE(e.snapshot.is_available);
  EXPECT_FALSE(e.sync_stalled);
}

// Stores a page, a collapsed group and a toggle under the key computed from the configuration,
// then expects the entry to find them by building the same key.
TEST_F(ProviderTest, EntryCarriesConfigurationStoredStateAndOverrides) {
  WidgetConfiguration c;
  c.collection = WidgetCollection::kToday;
  c.tag = "g1";
  c.tags = {"g2", "g1"};
  c.show_tag_icons = false;
  auto parts = CollectionProvider::NavigationKeyParts(c, Family::kLarge);
  EXPECT_EQ(parts, (std::vector<std::string>{"today", "any", "dueDate", "relative", "false",
                                             "systemLarge", "g1", "g2"}));
  const std::string key = WidgetPageStore::Key(parts);
  ASSERT_THAT(WidgetPageStore::Write(2, key, defaults_), IsOk());
  ASSERT_THAT(defaults_.Set(key + "-collapsed", R"(["Today"])"), IsOk());
  ASSERT_THAT(WidgetToggleStore::Record("a", true, defaults_, now_ - seconds(1)), IsOk());
  auto e = Provider().Snapshot(c, Family::kLarge);
  EXPECT_EQ(e.navigation_key, key);
  EXPECT_EQ(e.page_index, 2);
  EXPECT_EQ(e.collapsed_groups, std::set<std::string>{"Today"});
  EXPECT_EQ(e.overrides, (std::map<std::string, bool>{{"a", true}}));
  // The entry keeps the tags as configured, in order and with the duplicate; only the key sorts
  // them and drops repeats.
  EXPECT_EQ(e.tag_ids, (std::vector<std::string>{"g2", "g1", "g1"}));
  EXPECT_EQ(e.collection, WidgetCollection::kToday);
  EXPECT_FALSE(e.show_tag_icons);
  EXPECT_EQ(e.date, now_);
  // Another family has its own page.
  EXPECT_EQ(Provider().Snapshot(c, Family::kMedium).page_index, 0);
}

// A workspace of years: 20,000 tasks, nearly all completed, in a file well
// past 4 MiB. The widget reads it, keeps only the tasks its configuration can
// show (open ones, and a completed one with a pending untick) and renders.
TEST_F(ProviderTest, LargeSnapshotKeepsWhatTheConfigurationShowsAndRenders) {
  std::string text = R"({"version":1,"revision":9,"locale":"en","tasks":[)";
  const std::string padding(160, 'x');
  for (int i = 0; i < 20000; ++i) {
    // Leaves ten open tasks, t0 to t18000 in steps of 2000. Their numbers divide by four, so they
    // carry g1, while t7 carries g2.
    const bool open = i % 2000 == 0;
    if (i > 0) text += ',';
    text += R"({"id":"t)" + std::to_string(i) + R"(","title":"Task )" + std::to_string(i) +
            R"(","completed":)" + (open ? "false" : "true") +
            R"(,"dueDate":"2024-05-10","dueTime":null,"tags":[")" + (i % 4 == 0 ? "g1" : "g2") +
            R"("],"notes":")" + padding + R"("})";
  }
  text += R"(],"tags":[{"id":"g1","name":"Home"},{"id":"g2","name":"Work"}]})";
  ASSERT_GT(text.size(), 4u << 20);
  WriteFile(dir_ / "snapshot.json", text);
  // A pending untick makes the completed t7 count as open, the eleventh task to be shown.
  ASSERT_THAT(WidgetToggleStore::Record("t7", false, defaults_, now_ - seconds(1)), IsOk());

  // Read for every page, the entry keeps every task shown and nothing else,
  // in the order shown (all are due today: by identifier).
  WidgetConfiguration c;
  // A height of 0 means the family's own, and true asks for every page, so the selection has no
  // limit.
  auto e = Provider().Snapshot(c, Family::kLarge, {0, true});
  ASSERT_TRUE(e.snapshot.is_available);
  EXPECT_EQ(e.snapshot.revision, 9);
  EXPECT_TRUE(e.snapshot.tasks.empty());
  ASSERT_TRUE(e.selection.has_value());
  std::vector<std::string> kept;
  for (const ShownTasks::Task& t : e.selection->tasks) kept.push_back(t.row.id);
  std::vector<std::string> want;
  for (int i = 0; i < 20000; i += 2000) {
    want.push_back("t" + std::to_string(i));
    if (i == 0) want.push_back("t7");
  }
  // Identifiers sort as text, not as numbers: t0, t10000 and on to t18000, then t2000, t4000,
  // t6000, t7, t8000.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  EXPECT_EQ(e.selection->shown, 11);
  EXPECT_EQ(e.selection->open, 11);  // t7 is shown unticked
  ASSERT_TRUE(e.snapshot.tags.has_value());
  EXPECT_EQ(e.snapshot.tags->size(), 2u);
  // The log counts the tasks that were kept, not the 20,000 in the file.
  EXPECT_EQ(log_.lines().back().message, "Loaded widget snapshot revision 9, tasks 11");

  // A tag filter keeps fewer still: the open tasks carry g1, t7 carries g2.
  c.tag = "g1";
  auto tagged = Provider().Snapshot(c, Family::kLarge, {0, true});
  EXPECT_EQ(tagged.selection->tasks.size(), 10u);
  c.tag.reset();

  ViewResult v = TaskWidgetView(e, Family::kLarge, 0, {});
  ASSERT_GE(v.page_count, 1u);
  ASSERT_FALSE(v.pages.empty());
  size_t task_rows = 0;
  for (const Page& page : v.pages) {
    // Pages mix headings with tasks, so headings are left out of the count.
    for (const WidgetDisplayRow& row : page) task_rows += row.IsHeading() ? 0 : 1;
  }
  EXPECT_EQ(task_rows, 11u);
  EXPECT_EQ(v.pages[0][0].title, "Today");

  // A live widget keeps only what its shown page can need: a large widget
  // shows five rows a page, so the stored second page needs the first ten,
  // and draws exactly what the entry read for every page draws.
  ASSERT_THAT(WidgetPageStore::Write(1, e.navigation_key, defaults_), IsOk());
  // Page index 1 is the second page, so ten of the eleven tasks are kept. The selection is then
  // not complete, though shown still counts all eleven.
  auto live = Provider().Snapshot(c, Family::kLarge);
  ASSERT_TRUE(live.selection.has_value());
  EXPECT_EQ(live.selection->tasks.size(), 10u);
  EXPECT_FALSE(live.selection->complete);
  EXPECT_EQ(live.selection->shown, 11);
  // This entry was read before the page was stored, so it is moved to the same page before the two
  // drawings are compared.
  e.page_index = 1;
  ViewEnvironment drawn{nullptr, {}, false};
  EXPECT_EQ(widgetkit::EncodeDisplayList(TaskWidgetView(live, Family::kLarge, 0, drawn).display),
            widgetkit::EncodeDisplayList(TaskWidgetView(e, Family::kLarge, 0, drawn).display));
}

// A defaults file that can't be parsed must act like an empty one and leave the snapshot
// unaffected.
TEST_F(ProviderTest, GarbledUserDefaultsFileGivesAFreshState) {
  WriteFile(dir_ / "defaults.json", "\x01\x02 not json");
  widgetkit::FileUserDefaults d(dir_ / "defaults.json");
  auto e = Provider(&d).Snapshot({}, Family::kSmall);
  EXPECT_EQ(e.page_index, 0);
  EXPECT_TRUE(e.collapsed_groups.empty());
  EXPECT_TRUE(e.overrides.empty());
  EXPECT_TRUE(e.snapshot.is_available);
}

// With no directory there is no snapshot and no command to wait for, so the refresh stays at the
// full 300 s.
TEST_F(ProviderTest, MissingHomeDirectoryGivesTheFallback) {
  no_dir_ = true;
  auto e = Provider().Snapshot({}, Family::kSmall);
  EXPECT_FALSE(e.snapshot.is_available);
  EXPECT_FALSE(e.sync_stalled);
  EXPECT_NEAR(ReloadIn(), 300, 1e-3);
}

// The navigation key stays empty because the placeholder belongs to no stored widget state.
TEST_F(ProviderTest, Placeholder) {
  auto e = Provider().Placeholder();
  EXPECT_TRUE(e.snapshot.is_available);
  EXPECT_EQ(e.snapshot.locale, "en");
  ASSERT_TRUE(e.snapshot.tags.has_value());
  EXPECT_TRUE(e.snapshot.tasks.empty());
  EXPECT_EQ(e.navigation_key, "");
  EXPECT_EQ(e.page_index, 0);
  EXPECT_FALSE(e.sync_stalled);
  EXPECT_EQ(e.collection, WidgetCollection::kAll);
}

}  // namespace
}  // namespace ow::widgets
