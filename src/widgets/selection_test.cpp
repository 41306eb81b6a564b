#include "widgets/selection.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "widgets/snapshot.h"

namespace ow::widgets {
namespace {

using std::chrono::system_clock;

// 300 tasks over two months around 2024-05-10 (a Friday): titles drawn from
// a few words so that many compare equal, some undated or unparsable, some
// done, a few identifiers twice.
TaskSnapshot Tasks() {
  std::mt19937 rng(11);
  const char* words[] = {"plan", "école", "Ecole", "call", "Zoo", "ménage"};
  TaskSnapshot s;
  s.locale = "fr";
  s.is_available = true;
  for (int i = 0; i < 300; ++i) {
    TaskRow t;
    t.id = "t" + std::to_string(i % 290);  // the last ten repeat an identifier
    t.title = std::string(words[rng() % 6]) + " " + words[rng() % 6];
    t.completed = rng() % 6 == 0;
    switch (rng() % 6) {
      case 0:
        break;
      case 1:
        t.due_date = "2024-5-9";
        break;
      default: {
        auto d = std::chrono::sys_days(std::chrono::year(2024) / 5 / 10) +
                 std::chrono::days(static_cast<int>(rng() % 60) - 30);
        t.due_date = DayText(d);
        if (rng() % 2) t.due_time = rng() % 2 ? "09:00" : "18:30";
      }
    }
    if (rng() % 3 == 0) t.tags = std::vector<std::string>{"g" + std::to_string(rng() % 3)};
    s.tasks.push_back(std::move(t));
  }
  return s;
}

struct Config {
  WidgetSortOrder sort;
  WidgetDateSeparators separators;
  WidgetCollection collection = WidgetCollection::kAll;
  std::set<std::string> collapsed = {};
  std::vector<std::string> tags = {};
};

TaskEntry Entry(const Config& c) {
  TaskEntry e;
  e.date = system_clock::time_point(std::chrono::milliseconds(1715342400000));
  e.time_zone = "UTC";
  e.snapshot = Tasks();
  e.sort_order = c.sort;
  e.date_separators = c.separators;
  e.collection = c.collection;
  e.collapsed_groups = c.collapsed;
  e.tag_ids = c.tags;
  e.overrides = {{"t3", true}, {"t4", false}, {"t5", true}};
  return e;
}

auto Fields(const ShownTasks::Task& t) {
  return std::tie(t.row.id, t.row.title, t.row.completed, t.row.due_date, t.row.due_time,
                  t.row.tags, t.section);
}

const Config kConfigs[] = {
    {WidgetSortOrder::kDueDate, WidgetDateSeparators::kRelative},
    {WidgetSortOrder::kTitle, WidgetDateSeparators::kRelative},
    {WidgetSortOrder::kTitle, WidgetDateSeparators::kDate},
    {WidgetSortOrder::kDueDate, WidgetDateSeparators::kDate, WidgetCollection::kUpcoming},
    {WidgetSortOrder::kTitle, WidgetDateSeparators::kNone},
    {WidgetSortOrder::kDueDate,
     WidgetDateSeparators::kRelative,
     WidgetCollection::kAll,
     {"Overdue", "Later"}},
    {WidgetSortOrder::kTitle, WidgetDateSeparators::kRelative, WidgetCollection::kAll, {}, {"g1"}},
};

// Every task in the order the pages show them: the filtered and sorted list
// of the snapshot, grouped into sections.
TEST(TaskSelectionTest, EveryTaskInTheOrderOfTheFilteredListGrouped) {
  for (const Config& c : kConfigs) {
    TaskEntry e = Entry(c);
    const ShownTasks all = e.Shown(SIZE_MAX);
    const ShownTasks grouped = e.Group(e.FilteredRefs());
    ASSERT_EQ(all.sections.size(), grouped.sections.size());
    for (size_t i = 0; i < all.sections.size(); ++i) {
      EXPECT_EQ(all.sections[i].key, grouped.sections[i].key);
      EXPECT_EQ(all.sections[i].count, grouped.sections[i].count);
      EXPECT_EQ(all.sections[i].collapsed, grouped.sections[i].collapsed);
    }
    ASSERT_EQ(all.tasks.size(), grouped.tasks.size());
    for (size_t i = 0; i < all.tasks.size(); ++i) {
      EXPECT_EQ(Fields(all.tasks[i]), Fields(grouped.tasks[i])) << i;
    }
    EXPECT_EQ(all.shown, grouped.shown);
    EXPECT_EQ(all.open, grouped.open);
    EXPECT_TRUE(all.complete);
  }
}

// With a limit the selection keeps the first tasks of that order and still
// counts every one.
TEST(TaskSelectionTest, ALimitKeepsTheFirstTasksAndEveryCount) {
  for (const Config& c : kConfigs) {
    TaskEntry e = Entry(c);
    const ShownTasks all = e.Shown(SIZE_MAX);
    ASSERT_GT(all.tasks.size(), 20u);
    for (size_t limit : {size_t{0}, size_t{1}, size_t{5}, size_t{17}, all.tasks.size()}) {
      const ShownTasks some = e.Shown(limit);
      ASSERT_EQ(some.tasks.size(), limit);
      for (size_t i = 0; i < limit; ++i) EXPECT_EQ(Fields(some.tasks[i]), Fields(all.tasks[i]));
      ASSERT_EQ(some.sections.size(), all.sections.size());
      for (size_t i = 0; i < all.sections.size(); ++i) {
        EXPECT_EQ(some.sections[i].key, all.sections[i].key);
        EXPECT_EQ(some.sections[i].count, all.sections[i].count);
      }
      EXPECT_EQ(some.shown, all.shown);
      EXPECT_EQ(some.open, all.open);
      EXPECT_EQ(some.complete, limit == all.tasks.size());
    }
  }
}

// Tasks that compare equal in every key keep the file's order.
TEST(TaskSelectionTest, EqualTasksKeepTheFileOrder) {
  TaskEntry e = Entry(kConfigs[0]);
  e.snapshot.tasks.clear();
  for (const char* title : {"first", "second", "third"}) {
    TaskRow t;
    t.id = "same";
    t.title = title;
    e.snapshot.tasks.push_back(t);
  }
  const ShownTasks two = e.Shown(2);
  ASSERT_EQ(two.tasks.size(), 2u);
  EXPECT_EQ(two.tasks[0].row.title, "first");
  EXPECT_EQ(two.tasks[1].row.title, "second");
}

// A selection fed by the reader starts over with each list of tasks.
TEST(TaskSelectionTest, BeginDropsWhatCameBefore) {
  TaskEntry e = Entry(kConfigs[1]);
  TaskSelection s(e, 3);
  s.Begin("en");
  TaskRow t;
  t.id = "old";
  t.title = "A";
  EXPECT_TRUE(s.Add(t));
  t.completed = true;
  EXPECT_FALSE(s.Add(t));  // a completed task is not shown
  s.Begin("fr");
  t.id = "new";
  t.completed = false;
  EXPECT_TRUE(s.Add(t));
  const ShownTasks out = s.Take();
  ASSERT_EQ(out.tasks.size(), 1u);
  EXPECT_EQ(out.tasks[0].row.id, "new");
  EXPECT_EQ(out.shown, 1);
}

}  // namespace
}  // namespace ow::widgets
