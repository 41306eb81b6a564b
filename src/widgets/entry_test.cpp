/*
 * Checks the path from task rows to pages on small hand-made entries: filtering and ordering,
 * section keys, packing by height, and laying out a single page. The helpers build an entry whose
 * "now" is noon UTC of a chosen day, so results depend neither on the clock nor on the machine's
 * time zone. Filter tests compare lists of ids; page tests reduce the rows to short texts that
 * show headings, counts and tasks at once. Most ids are chosen so that the tie-break by id is
 * visible in the expected order.
 */
#include "widgets/entry.h"

#include <gtest/gtest.h>

#include "widgets/dates.h"
#include "widgets/entry_test_support.h"

namespace ow::widgets {
namespace {

using test::FilteredTasks;
using test::TaskPages;

using std::chrono::system_clock;

// Noon UTC of a "yyyy-MM-dd" day.
system_clock::time_point Noon(const char* day) {
  // The day must be a valid date, as the parsed value is dereferenced unchecked.
  return system_clock::time_point(ParseDay(day)->time_since_epoch()) + std::chrono::hours(12);
}

TaskRow Task(std::string id, std::optional<std::string> due = std::nullopt,
             std::optional<std::string> time = std::nullopt,
             std::optional<std::vector<std::string>> tags = std::nullopt, bool done = false,
             std::string title = "") {
  TaskRow t;
  t.id = std::move(id);
  // Reads t.id, not `id`, which has already been moved from. Using the id as the default title
  // keeps rows distinct when a test gives none.
  t.title = title.empty() ? t.id : std::move(title);
  t.due_date = std::move(due);
  t.due_time = std::move(time);
  t.tags = std::move(tags);
  t.completed = done;
  return t;
}

// Everything not set here keeps the TaskEntry defaults: all tasks, sorted by due date, in relative
// sections. Tests change only the setting they are about.
TaskEntry Entry(const char* today, std::vector<TaskRow> tasks) {
  TaskEntry e;
  e.date = Noon(today);
  e.snapshot.tasks = std::move(tasks);
  e.snapshot.is_available = true;
  e.time_zone = "UTC";
  return e;
}

std::vector<std::string> IDs(const std::vector<TaskRow>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

// "2024-5-9" is an earlier day than today but is compared as text, so it sorts after "2024-06-01"
// and counts as upcoming, not overdue. An empty due date behaves as an absent one, and those two
// rows are then ordered by id.
TEST(FilteredTasksTest, Collections) {
  std::vector<TaskRow> tasks{Task("yesterday", "2024-05-09"),
                             Task("today", "2024-05-10"),
                             Task("later", "2024-06-01"),
                             Task("undated"),
                             Task("empty", ""),
                             Task("unpadded", "2024-5-9")};
  struct Case {
    WidgetCollection c;
    std::vector<std::string> want;  // in due-date order
  } cases[] = {
      {WidgetCollection::kAll, {"yesterday", "today", "later", "unpadded", "empty", "undated"}},
      {WidgetCollection::kToday, {"today"}},
      {WidgetCollection::kUpcoming, {"today", "later", "unpadded"}},
      {WidgetCollection::kOverdue, {"yesterday"}},
      {WidgetCollection::kUndated, {"empty", "undated"}},
  };
  for (const auto& c : cases) {
    TaskEntry e = Entry("2024-05-10", tasks);
    e.collection = c.c;
    EXPECT_EQ(IDs(FilteredTasks(e)), c.want) << RawValue(c.c);
  }
}

TEST(FilteredTasksTest, TodayFollowsTheTimeZone) {
  // 2024-05-10T23:30Z is already the 11th in Paris and still the 10th in New York.
  TaskEntry e = Entry("2024-05-10", {Task("a", "2024-05-10"), Task("b", "2024-05-11")});
  // Noon plus 11 h 30 min is 23:30 UTC. In May Paris is two hours ahead, so it is 01:30 on the
  // 11th there; New York is four behind, at 19:30 on the 10th; Kiritimati is fourteen ahead, at
  // 13:30 on the 11th.
  e.date = Noon("2024-05-10") + std::chrono::minutes(11 * 60 + 30);
  e.collection = WidgetCollection::kToday;
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "a"}, {"Europe/Paris", "b"}, {"America/New_York", "a"}, {"Pacific/Kiritimati", "b"}};
  for (const auto& c : cases) {
    e.time_zone = c.tz;
    EXPECT_EQ(IDs(FilteredTasks(e)), std::vector<std::string>{c.want}) << c.tz;
  }
}

TEST(FilteredTasksTest, CompletedTasksAndOverrides) {
  TaskEntry e = Entry("2024-05-10", {Task("open"), Task("done", {}, {}, {}, true), Task("ticked"),
                                     Task("unticked", {}, {}, {}, true), Task("reopened")});
  // "done" has no override and disappears. "ticked" is open in the snapshot and stays as
  // completed, "unticked" is completed there and comes back as open, and the override of
  // "reopened" repeats what the snapshot already says.
  e.overrides = {{"ticked", true}, {"unticked", false}, {"reopened", false}};
  auto got = FilteredTasks(e);
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"open", "reopened", "ticked", "unticked"}));
  // The completion returned must be the override's, not the snapshot's: only "ticked" is
  // completed.
  for (const auto& t : got) EXPECT_EQ(t.completed, t.id == "ticked") << t.id;
}

TEST(FilteredTasksTest, TagMatching) {
  using V = std::vector<std::string>;
  // No task has a due date, so the expected lists are simply in id order. "none" has no tag list
  // and "empty" has one without elements; both must count as untagged.
  std::vector<TaskRow> tasks{Task("none"), Task("empty", {}, {}, V{}), Task("a", {}, {}, V{"a"}),
                             Task("ab", {}, {}, V{"a", "b"}), Task("c", {}, {}, V{"c"})};
  // An empty selection lets everything through for any and all alike. The repeated "a" must not
  // change the result, since the selection is turned into a set, and the untagged mode ignores the
  // selected "a".
  struct Case {
    WidgetTagMatch match;
    V selected;
    V want;
  } cases[] = {
      {WidgetTagMatch::kAny, {}, {"a", "ab", "c", "empty", "none"}},
      {WidgetTagMatch::kAny, {"a", "b"}, {"a", "ab"}},
      {WidgetTagMatch::kAll, {}, {"a", "ab", "c", "empty", "none"}},
      {WidgetTagMatch::kAll, {"a", "b", "a"}, {"ab"}},
      {WidgetTagMatch::kAll, {"zzz"}, {}},
      {WidgetTagMatch::kUntagged, {"a"}, {"empty", "none"}},
  };
  for (const auto& c : cases) {
    TaskEntry e = Entry("2024-05-10", tasks);
    e.tag_match = c.match;
    e.tag_ids = c.selected;
    EXPECT_EQ(IDs(FilteredTasks(e)), c.want) << RawValue(c.match) << " " << c.selected.size();
  }
}

TEST(FilteredTasksTest, SortByDueDateThenTimeThenIdentifier) {
  // Within the 10th the timed task comes first. An empty time counts as no time, so "c" and "e"
  // tie and the id decides. The undated tasks come last, although "a-undated" has the smallest id.
  TaskEntry e = Entry("2024-05-10",
                      {Task("z-undated"), Task("d-11", "2024-05-11"),
                       Task("c-10-notime", "2024-05-10"), Task("b-10-0900", "2024-05-10", "09:00"),
                       Task("a-undated"), Task("e-10-empty-time", "2024-05-10", "")});
  EXPECT_EQ(IDs(FilteredTasks(e)),
            (std::vector<std::string>{"b-10-0900", "c-10-notime", "e-10-empty-time", "d-11",
                                      "a-undated", "z-undated"}));
}

TEST(FilteredTasksTest, SortByTitleInTheSnapshotLocale) {
  auto t = [](const char* id, const char* title) { return Task(id, {}, {}, {}, false, title); };
  // "école" and "Ecole" differ only in case and accent, which the primary strength ignores, so
  // their ids decide; the same holds for "Apple" and "apple". In the second case a plain byte
  // comparison would put "éclair" after "Zèbre", because its first byte is above the ASCII
  // letters.
  struct Case {
    const char* locale;
    std::vector<TaskRow> tasks;
    std::vector<std::string> want;
  } cases[] = {
      {"fr", {t("2", "école"), t("1", "Ecole"), t("3", "drap")}, {"3", "1", "2"}},
      {"fr", {t("b", "Zèbre"), t("a", "éclair"), t("c", "abricot")}, {"c", "a", "b"}},
      {"en", {t("x", "banana"), t("y", "Apple"), t("z", "apple")}, {"y", "z", "x"}},
  };
  for (const auto& c : cases) {
    TaskEntry e = Entry("2024-05-10", c.tasks);
    e.snapshot.locale = c.locale;
    e.sort_order = WidgetSortOrder::kTitle;
    EXPECT_EQ(IDs(FilteredTasks(e)), c.want) << c.locale;
  }
}

TEST(SectionKeyTest, RelativeSectionsOnEveryWeekday) {
  // 2024-05-12 is a Sunday. For each "today" of that week: due day -> key.
  struct Case {
    const char* today;
    const char* due;
    const char* key;
  } cases[] = {
      // Sunday: Monday is tomorrow, "This week" stays empty.
      {"2024-05-12", "2024-05-11", "Overdue"},
      {"2024-05-12", "2024-05-12", "Today"},
      {"2024-05-12", "2024-05-13", "Tomorrow"},
      {"2024-05-12", "2024-05-14", "Next week"},
      {"2024-05-12", "2024-05-19", "Next week"},
      {"2024-05-12", "2024-05-20", "Later"},
      // Monday: the following Monday starts next week.
      {"2024-05-13", "2024-05-14", "Tomorrow"},
      {"2024-05-13", "2024-05-15", "This week"},
      {"2024-05-13", "2024-05-19", "This week"},
      {"2024-05-13", "2024-05-20", "Next week"},
      {"2024-05-13", "2024-05-26", "Next week"},
      {"2024-05-13", "2024-05-27", "Later"},
      // Tuesday to Saturday.
      {"2024-05-14", "2024-05-19", "This week"},
      {"2024-05-14", "2024-05-20", "Next week"},
      {"2024-05-15", "2024-05-17", "This week"},
      {"2024-05-15", "2024-05-26", "Next week"},
      {"2024-05-16", "2024-05-27", "Later"},
      {"2024-05-17", "2024-05-18", "Tomorrow"},
      {"2024-05-17", "2024-05-19", "This week"},
      {"2024-05-18", "2024-05-19", "Tomorrow"},
      {"2024-05-18", "2024-05-20", "Next week"},
      {"2024-05-18", "2024-05-26", "Next week"},
      {"2024-05-18", "2024-05-27", "Later"},
      // Across a month and a year.
      {"2024-12-30", "2025-01-01", "This week"},
      {"2024-02-28", "2024-02-29", "Tomorrow"},
      // Not a date.
      {"2024-05-13", "2024-02-30", "No due date"},
      {"2024-05-13", "soon", "No due date"},
      {"2024-05-13", "", "No due date"},
      {"2024-05-13", "2024-5-9", "Overdue"},
  };
  for (const auto& c : cases) {
    TaskEntry e = Entry(c.today, {});
    // The due text is always present here, even when empty; the absent date is checked separately
    // after the loop.
    EXPECT_EQ(e.SectionKey(Task("t", std::string(c.due))), c.key) << c.today << " " << c.due;
  }
  TaskEntry e = Entry("2024-05-13", {});
  EXPECT_EQ(e.SectionKey(Task("t")), "No due date");
  e.date_separators = WidgetDateSeparators::kDate;
  // Date mode returns the text as it stands, while relative mode parses it: the same "2024-5-9" is
  // "Overdue" in the table above.
  EXPECT_EQ(e.SectionKey(Task("t", "2024-5-9")), "2024-5-9");
  EXPECT_EQ(e.SectionKey(Task("t", "")), "No due date");
}

// Rows of a page as "H:<id>:<count>" and "T:<id>".
std::vector<std::vector<std::string>> Shape(const std::vector<Page>& pages) {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : pages) {
    out.emplace_back();
    for (const auto& r : p) {
      out.back().push_back(r.IsHeading() ? "H:" + r.id + ":" + std::to_string(r.count)
                                         : "T:" + r.id);
    }
  }
  return out;
}

// Ids are the prefix and a number, and equal dates are ordered by id as text. Up to ten tasks this
// is also numeric order; beyond that "o10" comes before "o2", so larger lists suit only tests that
// look at counts.
std::vector<TaskRow> Due(const char* day, int n, const char* prefix) {
  std::vector<TaskRow> out;
  for (int i = 0; i < n; ++i) out.push_back(Task(prefix + std::to_string(i), std::string(day)));
  return out;
}

TEST(TaskPagesTest, SplitSectionRepeatsItsHeadingWithTheFullCount) {
  TaskEntry e = Entry("2024-05-10", Due("2024-05-10", 5, "t"));
  // Each page of 160 takes the 26 heading and two rows of 54, 134 in all; the 26 left cannot hold
  // a third row. Five tasks therefore need three pages.
  auto pages = TaskPages(e, FilteredTasks(e), 160, false);
  using P = std::vector<std::vector<std::string>>;
  EXPECT_EQ(
      Shape(pages),
      (P{{"H:Today:5", "T:t0", "T:t1"}, {"H:Today:5", "T:t2", "T:t3"}, {"H:Today:5", "T:t4"}}));
  EXPECT_EQ(pages[0][0].title, "Today");
}

TEST(TaskPagesTest, GuardsAndSeparatorModes) {
  using P = std::vector<std::vector<std::string>>;
  TaskEntry e = Entry("2024-05-10", Due("2024-05-10", 2, "t"));
  // One row and its heading need 54 + 26 = 80, so 79 is the largest height without pages. Without
  // sections the limit is the row alone, 54.
  EXPECT_TRUE(TaskPages(e, FilteredTasks(e), 79, false).empty());
  EXPECT_EQ(TaskPages(e, FilteredTasks(e), 80, false).size(), 2u);
  e.date_separators = WidgetDateSeparators::kNone;
  EXPECT_TRUE(TaskPages(e, FilteredTasks(e), 53, false).empty());
  EXPECT_EQ(Shape(TaskPages(e, FilteredTasks(e), 54, false)), (P{{"T:t0"}, {"T:t1"}}));
  // No tasks means no pages, however large the height.
  EXPECT_TRUE(TaskPages(e, {}, 500, false).empty());
}

TEST(TaskPagesTest, SectionOrderAndHeadings) {
  using P = std::vector<std::vector<std::string>>;
  std::vector<TaskRow> tasks{Task("u"),
                             Task("l", "2024-07-01"),
                             Task("o", "2024-05-01"),
                             Task("w", "2024-05-14"),
                             Task("d", "2024-05-10"),
                             Task("m", "2024-05-11")};
  TaskEntry e = Entry("2024-05-10", tasks);  // a Friday
  // Next Monday is the 13th, so the 14th falls in "Next week". No task is due on Sunday the 12th,
  // and "This week" is missing because only sections with a task appear.
  EXPECT_EQ(Shape(TaskPages(e, FilteredTasks(e), 1000, false)),
            (P{{"H:Overdue:1", "T:o", "H:Today:1", "T:d", "H:Tomorrow:1", "T:m", "H:Next week:1",
                "T:w", "H:Later:1", "T:l", "H:No due date:1", "T:u"}}));
  e.date_separators = WidgetDateSeparators::kDate;
  e.snapshot.locale = "fr";
  auto pages = TaskPages(e, FilteredTasks(e), 1000, false);
  EXPECT_EQ(Shape(pages),
            (P{{"H:2024-05-01:1", "T:o", "H:2024-05-10:1", "T:d", "H:2024-05-11:1", "T:m",
                "H:2024-05-14:1", "T:w", "H:2024-07-01:1", "T:l", "H:No due date:1", "T:u"}}));
  EXPECT_EQ(pages[0][0].title, "1 mai 2024");
  // The last row is the undated task, so the one before it is its heading.
  EXPECT_EQ(pages[0][pages[0].size() - 2].title, "Sans échéance");
  e.snapshot.locale = "en";
  EXPECT_EQ(TaskPages(e, FilteredTasks(e), 1000, false)[0][0].title, "May 1, 2024");
}

TEST(TaskPagesTest, HeightPresets) {
  // Covers both sides of the 180 limit, and heights whose difference from 56 lies below the floor
  // of 68, such as 120, which leaves 64.
  struct Case {
    double h;
    SizePreset want;
  } cases[] = {{138, {20, 48, 82}},  {100, {20, 48, 68}},  {179, {20, 48, 123}},
               {180, {26, 54, 124}}, {130, {20, 48, 74}},  {350, {26, 54, 294}},
               {120, {20, 48, 68}},  {200, {26, 54, 144}}, {60, {20, 48, 68}}};
  for (const auto& c : cases) {
    auto p = PresetForHeight(c.h);
    EXPECT_EQ(p.heading_height, c.want.heading_height) << c.h;
    EXPECT_EQ(p.row_height, c.want.row_height) << c.h;
    EXPECT_EQ(p.paging_height, c.want.paging_height) << c.h;
  }
  // Packing with each preset: tasks per page of one section of 20.
  struct Pack {
    double h;
    size_t first_page_tasks;
    size_t pages;
  } packs[] = {{138, 1, 20}, {180, 1, 20}, {250, 3, 7}, {350, 4, 5}, {600, 9, 3}};
  for (const auto& c : packs) {
    TaskEntry e = Entry("2024-05-10", Due("2024-05-10", 20, "t"));
    auto p = PresetForHeight(c.h);
    auto pages =
        TaskPages(e, FilteredTasks(e), p.paging_height, false, p.row_height, p.heading_height);
    ASSERT_FALSE(pages.empty()) << c.h;
    // The first row of the page is the heading, hence one less.
    EXPECT_EQ(pages[0].size() - 1, c.first_page_tasks) << c.h;
    EXPECT_EQ(pages.size(), c.pages) << c.h;
  }
}

TEST(TaskPagesTest, CollapsedSectionsStandAloneAndShareAPage) {
  using P = std::vector<std::vector<std::string>>;
  std::vector<TaskRow> tasks = Due("2024-05-09", 12, "o");
  for (auto& t : Due("2024-05-10", 1, "d")) tasks.push_back(t);
  for (auto& t : Due("2024-05-11", 2, "m")) tasks.push_back(t);
  tasks.push_back(Task("u"));
  TaskEntry e = Entry("2024-05-10", tasks);
  e.collapsed_groups = {"Overdue", "Today", "Tomorrow", "No due date"};
  // Three headings of 20 take 60 of the 68; the fourth no longer fits and opens a new page. Each
  // collapsed heading still shows its section's full count.
  EXPECT_EQ(Shape(TaskPages(e, FilteredTasks(e), 68, false, 48, 20)),
            (P{{"H:Overdue:12", "H:Today:1", "H:Tomorrow:2"}, {"H:No due date:1"}}));
  e.collapsed_groups = {"Overdue"};
  // After the collapsed heading 48 is left, but "Today" needs 20 + 48 with its own heading, so the
  // collapsed heading stays alone on its page.
  EXPECT_EQ(Shape(TaskPages(e, FilteredTasks(e), 68, true, 48, 20)),
            (P{{"H:Overdue:12"},
               {"H:Today:1", "T:d0"},
               {"H:Tomorrow:2", "T:m0"},
               {"H:Tomorrow:2", "T:m1"},
               {"H:No due date:1", "T:u"}}));
}

TEST(TaskPagesTest, SingleTaskModeHoldsOneTaskAfterCollapsedHeadings) {
  using P = std::vector<std::vector<std::string>>;
  std::vector<TaskRow> tasks = Due("2024-05-09", 2, "o");
  tasks.push_back(Task("d", "2024-05-10"));
  TaskEntry e = Entry("2024-05-10", tasks);
  e.collapsed_groups = {"Overdue"};
  // At a height of 1000 space never ends a page, so only the single-task rule does. The collapsed
  // heading is not a task and shares the page with the first one.
  EXPECT_EQ(Shape(TaskPages(e, FilteredTasks(e), 1000, true)),
            (P{{"H:Overdue:2", "H:Today:1", "T:d"}}));
  e.collapsed_groups = {};
  EXPECT_EQ(Shape(TaskPages(e, FilteredTasks(e), 1000, true)),
            (P{{"H:Overdue:2", "T:o0"}, {"H:Overdue:2", "T:o1"}, {"H:Today:1", "T:d"}}));
}

// Laying out only the shown page gives that page of the full layout: the
// stored one, or the last when it lies beyond; the page count either way.
TEST(TaskPagesTest, OnlyTheShownPageIsLaidOut) {
  std::vector<TaskRow> tasks = Due("2024-05-09", 5, "o");
  for (auto& t : Due("2024-05-10", 3, "d")) tasks.push_back(t);
  for (auto& t : Due("2024-05-11", 4, "m")) tasks.push_back(t);
  tasks.push_back(Task("u"));
  for (bool single : {false, true}) {
    // Collapsing the middle section checks that the ranks of later tasks skip its rows, which are
    // not in the shown list.
    for (auto collapsed : {std::set<std::string>{}, std::set<std::string>{"Today"}}) {
      TaskEntry e = Entry("2024-05-10", tasks);
      e.collapsed_groups = collapsed;
      const ShownTasks shown = e.Shown(SIZE_MAX);
      const PageLayout all = e.LayoutPages(shown, 160, single);
      ASSERT_GT(all.pages.size(), 2u);
      EXPECT_EQ(all.page_count, all.pages.size());
      // Goes three indices past the last page, where the layout must fall back to the last one.
      for (int64_t page = 0; page < static_cast<int64_t>(all.pages.size()) + 3; ++page) {
        const PageLayout one = e.LayoutPages(shown, 160, single, 54, 26, page);
        const size_t want = static_cast<size_t>(ShownPageIndex(page, all.pages.size()));
        EXPECT_EQ(one.page_count, all.page_count) << page;
        ASSERT_EQ(one.pages.size(), 1u) << page;
        EXPECT_EQ(one.first_page, want) << page;
        // The single layout holds its page at position 0, the full one at its real index; both
        // must give the same headings, counts and tasks.
        EXPECT_EQ(Shape({e.MaterializePage(one, 0, shown)}),
                  Shape({e.MaterializePage(all, want, shown)}))
            << page << (single ? " single" : "");
      }
    }
  }
}

TEST(ShownPageIndexTest, ClampsToThePages) {
  // Beyond the end gives the last page, a negative index the first, and no pages at all gives 0.
  EXPECT_EQ(ShownPageIndex(7, 3), 2);
  EXPECT_EQ(ShownPageIndex(1, 3), 1);
  EXPECT_EQ(ShownPageIndex(-1, 3), 0);
  EXPECT_EQ(ShownPageIndex(4, 0), 0);
}

}  // namespace
}  // namespace ow::widgets
