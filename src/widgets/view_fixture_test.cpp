// Whole views of a fixed snapshot against checked-in dumps: the entry with
// every page and the display list, byte for byte. Layout changes show up
// here as a diff of the dump. Set OW_UPDATE_VIEW_FIXTURES=1 to rewrite them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "widgetkit/display_list.h"
#include "widgets/view.h"

namespace ow::widgets {
namespace {

using std::chrono::system_clock;
using widgetkit::Family;

const std::filesystem::path kFixtures =
    std::filesystem::path(OW_WIDGETS_TESTDATA_DIR) / "views";

// 60 tasks over three weeks around 2024-05-10, some undated, some done, with
// up to three of five tags.
TaskSnapshot FixtureSnapshot(const std::string& locale) {
  // The engine's output for a given seed is fixed by the C++ standard, while that of the library's
  // distributions is not, so the code below takes plain remainders. Each draw moves the sequence
  // on: adding, removing or reordering one changes the tasks after it and so the dumps.
  std::mt19937 rng(7);
  const char* words[] = {"plan",   "review", "écrire", "call", "buy",    "Report",
                         "garden", "ménage", "budget", "Zoo",  "letter", "Éole"};
  TaskSnapshot s;
  s.locale = locale;
  s.revision = 12;
  s.is_available = true;
  for (int i = 0; i < 60; ++i) {
    TaskRow t;
    t.id = "task-" + std::to_string(100 + i);
    // Three words drawn with repetition, joined by single spaces; the accented ones put text
    // outside ASCII into layout and title sorting.
    for (int k = 0; k < 3; ++k) t.title += std::string(k ? " " : "") + words[rng() % 12];
    if (i % 9 == 0) t.title += " with a title long enough to need a second line in the widget";
    t.completed = rng() % 7 == 0;
    if (rng() % 5) {
      // The remainder is 0 to 20, so dates run from 2024-05-03 (0 - 7) to 2024-05-23 (20 - 7). The
      // cast must come before the subtraction, or a small unsigned remainder would wrap round
      // instead of going negative.
      auto d = std::chrono::sys_days(std::chrono::year(2024) / 5 / 10) +
               std::chrono::days(static_cast<int>(rng() % 21) - 7);
      std::chrono::year_month_day ymd(d);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
      t.due_date = buf;
      if (rng() % 2) {
        std::snprintf(buf, sizeof buf, "%02u:%02u", static_cast<unsigned>(rng() % 24),
                      static_cast<unsigned>((rng() % 4) * 15));
        t.due_time = buf;
      } else {
        // Dated tasks without a time carry an empty text, while undated ones leave the time unset,
        // so both forms reach the view.
        t.due_time = "";
      }
    } else if (rng() % 2) {
      // About half of the undated tasks have an empty date and the rest none at all.
      t.due_date = "";
    }
    // With n = 0 the tag list stays absent rather than empty. The draws may repeat, so one task
    // can name the same tag twice.
    if (unsigned n = rng() % 4) {
      t.tags.emplace();
      for (unsigned k = 0; k < n; ++k) t.tags->push_back("g" + std::to_string(rng() % 5));
    }
    s.tasks.push_back(std::move(t));
  }
  // The last three tags drive the fallbacks: no colour, a colour that is not hexadecimal along
  // with an icon name that breaks the pattern, and no icon.
  s.tags = std::vector<TagRow>{{"g0", "Work", "#3877B8", "work"},
                               {"g1", "Home", "#ff8800", "home"},
                               {"g2", "Errands", std::nullopt, "cart"},
                               {"g3", "Odd", "#GGGGGG", "Not-An-Icon"},
                               {"g4", "Plain", "#00aa00", std::nullopt}};
  return s;
}

// The inputs of one dump. The defaults are those of a plain large widget, so a case sets only what
// differs. The name is also the stem of the fixture's file name and must be unique, or two cases
// would share one file.
struct Case {
  const char* name = "";
  Family family = Family::kLarge;
  std::string locale = "en";
  WidgetCollection collection = WidgetCollection::kAll;
  WidgetSortOrder sort = WidgetSortOrder::kDueDate;
  WidgetDateSeparators separators = WidgetDateSeparators::kRelative;
  WidgetTagMatch match = WidgetTagMatch::kAny;
  std::vector<std::string> tags;
  bool icons = true;
  int64_t page = 0;
  std::set<std::string> collapsed;
  std::map<std::string, bool> overrides;
  bool stalled = false;
  bool available = true;
  double height = 0;
};

// Renders the case twice, with every page and with only the shown one. The first result becomes
// the returned text; the second only feeds the expectations that both agree.
std::string Dump(const Case& c) {
  TaskEntry e;
  e.date = system_clock::time_point(std::chrono::milliseconds(1715342400000));  // 2024-05-10 noon
  e.time_zone = "UTC";
  e.snapshot = FixtureSnapshot(c.locale);
  // Replaces the whole snapshot, tasks and tags included, and not just the availability flag.
  if (!c.available) e.snapshot = FallbackSnapshot(c.locale);
  e.collection = c.collection;
  e.sort_order = c.sort;
  e.date_separators = c.separators;
  e.tag_match = c.match;
  e.tag_ids = c.tags;
  e.show_tag_icons = c.icons;
  e.page_index = c.page;
  e.collapsed_groups = c.collapsed;
  e.overrides = c.overrides;
  e.sync_stalled = c.stalled;
  e.navigation_key = "widget-page-" + std::string(64, 'b');
  ViewEnvironment env{nullptr, OW_WIDGETS_RESOURCE_DIR};
  ViewResult v = TaskWidgetView(e, c.family, c.height, env);
  std::string out = "{\"entry\":" + EncodeEntry(e, v.pages) +
                    ",\n\"displayList\":" + widgetkit::EncodeDisplayList(v.display) + "}\n";
  // Image paths name the resource directory of this checkout.
  // A live widget makes only the shown page's rows; its display list must
  // not differ from the one made with every page.
  ViewEnvironment live{nullptr, OW_WIDGETS_RESOURCE_DIR, false};
  ViewResult lv = TaskWidgetView(e, c.family, c.height, live);
  EXPECT_TRUE(lv.pages.empty()) << c.name;
  EXPECT_EQ(lv.page_count, v.pages.size()) << c.name;
  EXPECT_EQ(lv.shown_page, v.shown_page) << c.name;
  EXPECT_EQ(widgetkit::EncodeDisplayList(lv.display), widgetkit::EncodeDisplayList(v.display))
      << c.name;
  // A placeholder for the directory keeps the dump the same wherever the checkout lies. This runs
  // on the finished text, so the comparison above still sees the real paths in both lists.
  const std::string dir = OW_WIDGETS_RESOURCE_DIR;
  for (size_t at = out.find(dir); at != std::string::npos; at = out.find(dir, at)) {
    out.replace(at, dir.size(), "<resources>");
  }
  return out;
}

TEST(ViewFixtureTest, DumpsMatchTheCheckedInViews) {
  // Starts from the default case and lets the lambda change it. Each lambda has its own type,
  // hence the generic parameter.
  auto make = [](const char* name, Family family, auto&& edit) {
    Case c;
    c.name = name;
    c.family = family;
    edit(c);
    return c;
  };
  const Case cases[] = {
      make("large-relative-due-en", Family::kLarge, [](Case&) {}),
      make("large-date-title-fr-page2", Family::kLarge,
           [](Case& c) {
             c.locale = "fr";
             c.sort = WidgetSortOrder::kTitle;
             c.separators = WidgetDateSeparators::kDate;
             // The index counts from zero, so this is the second page.
             c.page = 1;
           }),
      make("medium-none-any-tag-no-icons", Family::kMedium,
           [](Case& c) {
             c.separators = WidgetDateSeparators::kNone;
             c.tags = {"g1"};
             c.icons = false;
           }),
      make("small-today", Family::kSmall, [](Case& c) { c.collection = WidgetCollection::kToday; }),
      make("large-collapsed-overrides-stalled", Family::kLarge,
           [](Case& c) {
             c.collapsed = {"Overdue", "Tomorrow"};
             // The identifiers start at 100, so these are the first three generated tasks, with
             // overrides in both directions.
             c.overrides = {{"task-100", true}, {"task-101", false}, {"task-102", true}};
             c.stalled = true;
           }),
      make("large-untagged-upcoming-clamped", Family::kLarge,
           [](Case& c) {
             c.locale = "fr";
             c.collection = WidgetCollection::kUpcoming;
             c.sort = WidgetSortOrder::kTitle;
             c.match = WidgetTagMatch::kUntagged;
             // Far more pages than 60 tasks fill, so the dump records which page is shown instead.
             c.page = 99;
           }),
      make("large-all-tags-overdue-tall", Family::kLarge,
           [](Case& c) {
             c.collection = WidgetCollection::kOverdue;
             c.separators = WidgetDateSeparators::kDate;
             c.match = WidgetTagMatch::kAll;
             c.tags = {"g0", "g2"};
             c.height = 600;
           }),
      make("medium-not-connected-fr", Family::kMedium,
           [](Case& c) {
             c.locale = "fr";
             c.available = false;
           }),
  };
  // Only the variable's presence counts: an empty value or "0" also turns on rewriting. The
  // expectations inside Dump still run in that mode, but nothing is compared with the files.
  const bool update = std::getenv("OW_UPDATE_VIEW_FIXTURES") != nullptr;
  for (const Case& c : cases) {
    const std::string got = Dump(c);
    const auto file = kFixtures / (std::string(c.name) + ".json");
    if (update) {
      std::filesystem::create_directories(kFixtures);
      // Binary mode here and in the read below keeps line ends untranslated, which a byte for byte
      // comparison needs.
      std::ofstream(file, std::ios::binary) << got;
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    // A missing file ends the whole test, so the cases after it are not compared; a differing dump
    // only marks a failure and the loop goes on.
    ASSERT_TRUE(in) << "missing fixture " << file;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << c.name;
  }
}

}  // namespace
}  // namespace ow::widgets
