/*
 * Checks widget views through the display list they produce: a test builds an entry at a fixed
 * moment, renders it and looks up elements by text, label, link or kind. Controls are also
 * hit-tested at their centre, which ties what is drawn to what can be clicked. Looked-up elements
 * are pointers into the list, so the view must stay alive and unassigned while they are used. The
 * tests at the end call the colour, icon and link helpers directly, without a view.
 */
#include "widgets/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/temp_dir.h"

namespace ow::widgets {
namespace {

using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
using std::chrono::system_clock;
using widgetkit::Element;
using widgetkit::ElementKind;
using widgetkit::Family;

// Date, time and tags are absent by default, which is not the same as empty: the detail line cases
// pass both forms.
TaskRow Task(std::string id, std::string title, std::optional<std::string> due = std::nullopt,
             std::optional<std::string> time = std::nullopt,
             std::optional<std::vector<std::string>> tags = std::nullopt) {
  TaskRow t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.due_date = std::move(due);
  t.due_time = std::move(time);
  t.tags = std::move(tags);
  return t;
}

// Fixes the moment and the time zone, so that a task due 2024-05-10 falls under "Today" whenever
// the test runs. Tests change further fields on the returned entry before rendering it.
TaskEntry Entry(std::vector<TaskRow> tasks, std::string locale = "en") {
  TaskEntry e;
  e.date = system_clock::time_point(std::chrono::milliseconds(1715342400000));  // 2024-05-10 noon
  e.time_zone = "UTC";
  e.snapshot.locale = std::move(locale);
  e.snapshot.tasks = std::move(tasks);
  // One complete tag, one without a colour and with a capital letter in its icon name, and one
  // with an unparsable colour and no icon.
  e.snapshot.tags = std::vector<TagRow>{{"g1", "Work", "#ff0000", "work"},
                                        {"g2", "Home", std::nullopt, "Folder"},
                                        {"g3", "Odd", "#GGGGGG", std::nullopt}};
  e.snapshot.is_available = true;
  e.navigation_key = "widget-page-" + std::string(64, 'a');
  return e;
}

// Compares whole texts, so looking for "4" does not match "14".
bool HasText(const widgetkit::DisplayList& l, std::string_view t) {
  auto texts = l.Texts();
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

// Lists link targets in display order, so comparing the result also checks the order and that
// there are no further links. Buttons are left out.
std::vector<std::string> URLs(const widgetkit::DisplayList& l) {
  std::vector<std::string> out;
  for (const auto& e : l.elements) {
    if (e.kind == ElementKind::kLink) out.push_back(e.url);
  }
  return out;
}

// Returns the first link or button whose accessibility label starts with the prefix, or null when
// there is none. The pointer refers to an element of `l` and dies with it, so the list must not be
// a temporary.
const Element* Control(const widgetkit::DisplayList& l, std::string_view label_prefix) {
  for (const auto& e : l.elements) {
    if ((e.kind == ElementKind::kLink || e.kind == ElementKind::kButton) &&
        e.accessibility.label.starts_with(label_prefix)) {
      return &e;
    }
  }
  return nullptr;
}

// Clicking the centre of a control's frame hits that control.
void ExpectClickable(const widgetkit::DisplayList& l, const Element* e) {
  // An ASSERT leaves only this helper, not the calling test, but it does keep the null pointer
  // from being used below.
  ASSERT_NE(e, nullptr);
  // The result is compared by address, so `e` must belong to this very list. Another control lying
  // over the centre would be returned instead and fail the check.
  const Element* hit = l.HitTest(e->frame.x + e->frame.width / 2, e->frame.y + e->frame.height / 2);
  EXPECT_EQ(hit, e) << e->accessibility.label;
}

TEST(TaskWidgetViewTest, ConnectPromptWithoutASnapshot) {
  struct Case {
    Family family;
    const char* locale;
    std::vector<std::string> texts;
    std::vector<std::string> urls;
  } cases[] = {
      {Family::kSmall,
       "en",
       {"Tasks", "Open Ostrelo Widgets to connect this widget.", "Connect"},
       {"ostrelo-widgets://settings"}},
      {Family::kMedium,
       "en",
       {"Tasks", "Open Ostrelo Widgets to connect this widget.", "Connect"},
       {"ostrelo-widgets://add", "ostrelo-widgets://settings"}},
      {Family::kLarge,
       "fr",
       {"Tâches", "Ouvrez Ostrelo Widgets pour connecter ce widget.", "Connecter"},
       {"ostrelo-widgets://add", "ostrelo-widgets://settings"}},
  };
  for (const auto& c : cases) {
    // The entry does hold a task. As the texts are compared as a complete list, the check also
    // shows that no task row is drawn without a snapshot.
    TaskEntry e = Entry({Task("a", "A")}, c.locale);
    e.snapshot.is_available = false;
    e.sync_stalled = true;  // never shown without a snapshot
    auto v = TaskWidgetView(e, c.family, 0, {});
    EXPECT_EQ(v.display.Texts(), c.texts) << FamilyShortName(c.family);
    // The small widget has no add link in this state, while the medium and large ones list it
    // before the settings link.
    EXPECT_EQ(URLs(v.display), c.urls) << FamilyShortName(c.family);
    for (const auto& el : v.display.elements) {
      if (el.kind == ElementKind::kLink) ExpectClickable(v.display, &el);
    }
  }
}

TEST(TaskWidgetViewTest, EmptyCollectionAndSinglePageBar) {
  TaskEntry e = Entry({});
  auto v = TaskWidgetView(e, Family::kSmall, 0, {});
  // The complete list of texts holds neither an open count nor a page label, so an empty
  // collection shows neither.
  EXPECT_EQ(v.display.Texts(), (std::vector<std::string>{"Tasks", "No tasks in this collection."}));
  EXPECT_EQ(URLs(v.display), std::vector<std::string>{"ostrelo-widgets://sync"});

  e = Entry({Task("a", "A", "2024-05-10")});
  v = TaskWidgetView(e, Family::kMedium, 0, {});
  EXPECT_TRUE(HasText(v.display, "1 / 1"));
  const Element* prev = Control(v.display, "Previous page");
  const Element* next = Control(v.display, "Next page");
  ASSERT_NE(prev, nullptr);
  ASSERT_NE(next, nullptr);
  // With one page there is nowhere to go, yet both buttons are still present, only disabled.
  EXPECT_TRUE(prev->disabled);
  EXPECT_TRUE(next->disabled);
  // A point just inside the button's corner finds nothing: a disabled button takes no clicks, and
  // no other control lies beneath it.
  EXPECT_EQ(v.display.HitTest(prev->frame.x + 5, prev->frame.y + 5), nullptr);
}

TEST(TaskWidgetViewTest, RowsControlsAndAccessibility) {
  std::vector<TaskRow> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(Task("t" + std::to_string(i), "Task " + std::to_string(i), "2024-05-10"));
  TaskEntry e = Entry(tasks);
  auto v = TaskWidgetView(e, Family::kLarge, 0, {});
  const auto& l = v.display;
  EXPECT_EQ(v.pages.size(), 2u);  // 294 points: heading and four rows, then one more
  EXPECT_TRUE(HasText(l, "Tasks"));
  EXPECT_TRUE(HasText(l, "Today"));
  EXPECT_TRUE(HasText(l, "1 / 2"));

  // The style is matched along with the text so that another "5" in the list is not taken for the
  // header's count.
  const Element* count = nullptr;
  for (const auto& el : l.elements) {
    if (el.text == "5" && el.style == widgetkit::TextStyle::kHeadline) count = &el;
  }
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->accessibility.label, "5 open tasks");

  // The number is that of the whole group: it says 5 although only four of the rows fit on this
  // page.
  const Element* heading = Control(l, "Today: 5");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->accessibility.value, "Expanded");
  EXPECT_EQ(heading->accessibility.hint, "Collapse group");
  EXPECT_TRUE(heading->accessibility.traits & widgetkit::kTraitHeader);
  EXPECT_EQ(heading->intent.intent, "SetWidgetGroupCollapsedIntent");
  EXPECT_EQ(*widgetkit::GetString(heading->intent.parameters, "group"), "Today");
  // The parameter is the state to change to, not the present one: an expanded group sends true,
  // and a collapsed one sends false.
  EXPECT_TRUE(*widgetkit::GetBool(heading->intent.parameters, "collapsed"));
  ExpectClickable(l, heading);

  const Element* tick = Control(l, "Mark as done: Task 0");
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->accessibility.value, "Not done");
  EXPECT_EQ(tick->frame.width, 30);
  ExpectClickable(l, tick);
  // The link is found by its target, since its label is not what is being looked up here.
  const Element* link = nullptr;
  for (const auto& el : l.elements) {
    if (el.url == "ostrelo-widgets://task?id=t0") link = &el;
  }
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->accessibility.hint, "Open task to view or edit");
  ExpectClickable(l, link);
  // The task link begins where the tick button ends or further right, so the two click areas do
  // not overlap.
  EXPECT_GE(link->frame.x, tick->frame.x + tick->frame.width);

  const Element* next = Control(l, "Next page");
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(next->disabled);
  // Pages count from zero in the intent but from one in the visible text: on "1 / 2" the next
  // button sends 1, which is the second page.
  EXPECT_EQ(*widgetkit::GetInt(next->intent.parameters, "page"), 1);
  EXPECT_EQ(*widgetkit::GetString(next->intent.parameters, "navigationKey"), e.navigation_key);
  ExpectClickable(l, next);
  EXPECT_TRUE(Control(l, "Previous page")->disabled);
  bool page_label = false;
  for (const auto& el : l.elements) page_label |= el.accessibility.label == "Page 1 of 2";
  EXPECT_TRUE(page_label);

  // Every control lies inside the widget.
  for (const auto& el : l.elements) {
    EXPECT_GE(el.frame.x, 0);
    EXPECT_GE(el.frame.y, 0);
    // The sum of position and size may miss the edge by a rounding error, hence the small
    // tolerance; the near edges are compared with exactly 0.
    EXPECT_LE(el.frame.x + el.frame.width, l.size.width + 1e-9);
    EXPECT_LE(el.frame.y + el.frame.height, l.size.height + 1e-9)
        << el.text << el.accessibility.label;
  }
}

TEST(TaskWidgetViewTest, CollapsedHeadingAndStoredPage) {
  std::vector<TaskRow> tasks;
  // Three tasks for today and one without a date make two groups, of which only the first gets
  // collapsed.
  for (int i = 0; i < 3; ++i) tasks.push_back(Task("t" + std::to_string(i), "T", "2024-05-10"));
  tasks.push_back(Task("u", "U"));
  TaskEntry e = Entry(tasks, "fr");
  // Collapsed groups are stored under a key that does not follow the locale: "Today" also
  // collapses the group headed "Aujourd’hui".
  e.collapsed_groups = {"Today"};
  // A stored page can lie past the end once there are fewer pages. With a single page, 9 is
  // brought back to 0.
  e.page_index = 9;
  auto v = TaskWidgetView(e, Family::kLarge, 0, {});
  ASSERT_EQ(v.pages.size(), 1u);
  EXPECT_EQ(v.shown_page, 0);
  const Element* heading = Control(v.display, "Aujourd’hui: 3");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->accessibility.value, "Replié");
  EXPECT_EQ(heading->accessibility.hint, "Déplier le groupe");
  EXPECT_FALSE(*widgetkit::GetBool(heading->intent.parameters, "collapsed"));
  EXPECT_TRUE(HasText(v.display, "Sans échéance"));
  // Three collapsed tasks plus the undated one, so collapsing a group does not lower the count.
  EXPECT_TRUE(HasText(v.display, "4"));  // open tasks across the collection
}

TEST(TaskWidgetViewTest, DetailLines) {
  // The cases cover how date and time are joined: the today collection leaves out the date, an
  // empty time counts as none, an unparsable date appears unchanged, and a time can stand without
  // a date. When neither remains there is no line at all.
  struct Case {
    WidgetCollection collection;
    std::optional<std::string> due, time;
    const char* locale;
    const char* want;  // nullptr: no detail line
  } cases[] = {
      {WidgetCollection::kToday, "2024-05-10", "09:30", "en", "09:30"},
      {WidgetCollection::kAll, "2024-05-10", "09:30", "en", "5/10/24 · 09:30"},
      {WidgetCollection::kAll, "2024-05-10", "09:30", "fr", "10/05/2024 · 09:30"},
      {WidgetCollection::kAll, "2024-05-10", "", "en", "5/10/24"},
      {WidgetCollection::kAll, "2024-5-x", std::nullopt, "en", "2024-5-x"},
      {WidgetCollection::kToday, "2024-05-10", "", "en", nullptr},
      {WidgetCollection::kAll, std::nullopt, "07:00", "en", "07:00"},
      {WidgetCollection::kAll, std::nullopt, std::nullopt, "en", nullptr},
  };
  for (const auto& c : cases) {
    TaskEntry e = Entry({Task("a", "Title", c.due, c.time)}, c.locale);
    e.collection = c.collection;
    auto v = TaskWidgetView(e, Family::kMedium, 0, {});
    std::vector<std::string> details;
    // Detail lines are recognised by caption style, secondary tone and being exposed to
    // accessibility. A change of that styling in the view needs the same change here.
    for (const auto& el : v.display.elements) {
      if (el.kind == ElementKind::kText && el.style == widgetkit::TextStyle::kCaption2 &&
          el.tone == widgetkit::Tone::kSecondary && !el.accessibility.hidden) {
        details.push_back(el.text);
      }
    }
    if (c.want) {
      // Exactly one line is expected, so a date and a time drawn as separate elements would fail.
      EXPECT_EQ(details, std::vector<std::string>{c.want}) << c.want;
    } else {
      EXPECT_TRUE(details.empty()) << details.size();
    }
  }
}

TEST(TaskWidgetViewTest, StalledNoticeLinksToSync) {
  TaskEntry e = Entry({Task("a", "A")});
  e.sync_stalled = true;
  auto v = TaskWidgetView(e, Family::kSmall, 0, {});
  // The notice is found as a link by its label, and the last check makes sure that the same words
  // are also drawn.
  const Element* notice = Control(v.display, "Waiting to sync. Open Ostrelo Widgets.");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->url, "ostrelo-widgets://sync");
  ExpectClickable(v.display, notice);
  EXPECT_TRUE(HasText(v.display, "Waiting to sync. Open Ostrelo Widgets."));
}

TEST(TaskWidgetViewTest, RingArcsAndTagIcons) {
  TempDir res;
  std::filesystem::create_directories(res / "icons");
  // Only the fallback icon and "work" exist, so the image names below tell a direct hit from a
  // fallback.
  WriteFile(res / "icons" / "category-tag.png", "png");
  WriteFile(res / "icons" / "category-work.png", "png");
  // "missing" names no tag of the snapshot and is skipped, which leaves three tags for the ring,
  // the icons and the label.
  TaskEntry e = Entry({Task("a", "A", std::nullopt, std::nullopt,
                            std::vector<std::string>{"g1", "missing", "g2", "g3"})});
  auto v = TaskWidgetView(e, Family::kMedium, 0, {nullptr, res.path()});
  std::vector<const Element*> arcs, images;
  const Element* group = nullptr;
  for (const auto& el : v.display.elements) {
    if (el.kind == ElementKind::kArc) arcs.push_back(&el);
    if (el.kind == ElementKind::kImage) images.push_back(&el);
    if (el.kind == ElementKind::kGroup) group = &el;
  }
  // Three tags share the ring equally as fractions of a turn: 0 to 1/3, 1/3 to 2/3 and 2/3 to 1,
  // in the order of the task's tags.
  ASSERT_EQ(arcs.size(), 3u);
  EXPECT_DOUBLE_EQ(arcs[0]->arc_from, 0);
  EXPECT_DOUBLE_EQ(arcs[1]->arc_from, 1.0 / 3);
  EXPECT_DOUBLE_EQ(arcs[2]->arc_to, 1);
  EXPECT_DOUBLE_EQ(arcs[0]->color.r, 1);
  EXPECT_DOUBLE_EQ(arcs[2]->color.b, 0xB8 / 255.0);  // #GGGGGG: the default blue
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(std::filesystem::path(images[0]->image).filename(), "category-work.png");
  EXPECT_EQ(std::filesystem::path(images[1]->image).filename(), "category-tag.png");  // Folder
  EXPECT_TRUE(images[0]->accessibility.hidden);
  // The arcs and icons carry no names, so the group's label lists them for accessibility.
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->accessibility.label, "Work, Home, Odd");

  e.show_tag_icons = false;
  // Assigning the new view invalidates the pointers collected above, so they must not be used from
  // here on.
  v = TaskWidgetView(e, Family::kMedium, 0, {nullptr, res.path()});
  EXPECT_EQ(std::count_if(v.display.elements.begin(), v.display.elements.end(),
                          [](const Element& el) { return el.kind == ElementKind::kImage; }),
            0);
}

TEST(CategoryColorTest, Table) {
  // The text is read as a hexadecimal number rather than as a web colour: leading "#" signs are
  // skipped, "#FFF" is 0x000FFF and not white, and a plus sign is accepted. Negative values and
  // numbers too large to hold give the default, though "-0" is plain zero. Longer values keep
  // their low 24 bits, so "1FF00FF00" becomes 0x00FF00.
  struct Case {
    std::optional<std::string> text;
    uint32_t want;
  } cases[] = {{std::nullopt, 0x3877B8},
               {"#3877B8", 0x3877B8},
               {"3877b8", 0x3877B8},
               {"#FFF", 0x000FFF},
               {"#GGGGGG", 0x3877B8},
               {"", 0x3877B8},
               {"#", 0x3877B8},
               {"##ff0000", 0xFF0000},
               {"+ff", 0x0000FF},
               {"-ff", 0x3877B8},
               {"-0", 0x000000},
               {"1FF00FF00", 0xF00FF00 & 0xFFFFFF},
               {"ffffffffffffffffff", 0x3877B8}};
  for (const auto& c : cases) {
    auto col = CategoryColor(c.text);
    // Turns the fractions back into bytes and packs them as red, green, blue. Rounding matters:
    // 184 / 255 * 255 may come out just below 184, and truncation would then give 183.
    uint32_t got = (static_cast<uint32_t>(std::lround(col.r * 255)) << 16) |
                   (static_cast<uint32_t>(std::lround(col.g * 255)) << 8) |
                   static_cast<uint32_t>(std::lround(col.b * 255));
    EXPECT_EQ(got, c.want) << c.text.value_or("<absent>");
    EXPECT_EQ(col.a, 1);
  }
}

TEST(CategoryIconPathTest, FallsBackToTagThenToNothing) {
  TempDir res;
  // Without any icon files even the fallback is absent.
  EXPECT_FALSE(CategoryIconPath("work", res.path()).has_value());
  std::filesystem::create_directories(res / "icons");
  WriteFile(res / "icons" / "category-tag.png", "png");
  WriteFile(res / "icons" / "category-star_2.png", "png");
  // This file exists and yet "Folder" must give the fallback, which shows that the name is turned
  // down by its pattern and not for want of a file.
  WriteFile(res / "icons" / "category-Folder.png", "png");
  // The pattern also rules out a hyphen, a leading digit and "../x", so an icon name cannot lead
  // out of the icons directory; "missing" is well formed but has no file.
  struct Case {
    std::optional<std::string> icon;
    const char* want;
  } cases[] = {{"star_2", "category-star_2.png"},  {"Folder", "category-tag.png"},
               {"a-b", "category-tag.png"},        {"missing", "category-tag.png"},
               {std::nullopt, "category-tag.png"}, {"../x", "category-tag.png"},
               {"2x", "category-tag.png"}};
  for (const auto& c : cases) {
    auto p = CategoryIconPath(c.icon, res.path());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->filename(), c.want) << c.icon.value_or("<absent>");
  }
}

TEST(TaskURLTest, PercentEncodesTheIdentifier) {
  EXPECT_EQ(TaskURL("abc-123"), "ostrelo-widgets://task?id=abc-123");
  // Separators such as "&", "=" and "/" are encoded so that they stay part of the identifier, and
  // "é" becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(TaskURL("a&b=c d/é"), "ostrelo-widgets://task?id=a%26b%3Dc%20d%2F%C3%A9");
}

}  // namespace
}  // namespace ow::widgets
