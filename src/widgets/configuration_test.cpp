/*
 * Checks the editor schema, the reading of loosely typed values into a configuration, the
 * translation tables and the tag queries. The first three tests call free functions directly. The
 * tag tests write a snapshot.json into a temporary directory and then point a TagQuery at that
 * directory, so the file has to be in place before the query runs.
 */
#include "widgets/configuration.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "widgets/strings.h"

namespace ow::widgets {
namespace {

using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;

TEST(ConfigurationTest, SchemaOffersParametersAndCasesInEditorOrder) {
  auto s = CollectionIntentSchema();
  EXPECT_EQ(s.title, "Task collection");
  std::vector<std::string> names, titles;
  for (const auto& p : s.parameters) {
    names.push_back(p.name);
    titles.push_back(p.title);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"collection", "tag", "tags", "tagMatch", "sortOrder",
                                             "showTagIcons", "dateSeparators"}));
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Collection", "Tag", "Additional tags", "Tag matching",
                                      "Sort order", "Show tag icons", "Date separators"}));
  ASSERT_EQ(s.enums.size(), 4u);
  std::vector<std::string> raws;
  for (const auto& c : s.enums[0].cases) raws.push_back(c.raw + "=" + c.display);
  EXPECT_EQ(raws, (std::vector<std::string>{"all=All tasks", "today=Today", "upcoming=Upcoming",
                                            "overdue=Overdue", "undated=No due date"}));
  EXPECT_EQ(s.enums[1].display, "Tag matching");
  EXPECT_EQ(s.enums[3].cases[1].display, "Calendar dates");
}

TEST(ConfigurationTest, UnknownOrMistypedValuesTakeTheDefaults) {
  widgetkit::MemoryLog log;
  widgetkit::Logger logger(&log, "s", "configuration");
  // Three values here cannot be used: an unknown collection, a bool for tagMatch and a string for
  // showTagIcons. The other four are valid and must survive beside them.
  auto c = ConfigurationFromValues({{"collection", std::string("someday")},
                                    {"tagMatch", true},
                                    {"sortOrder", std::string("title")},
                                    {"showTagIcons", std::string("no")},
                                    {"dateSeparators", std::string("none")},
                                    {"tag", std::string("g1")},
                                    {"tags", std::vector<std::string>{"g2", "g1"}}},
                                   &logger);
  EXPECT_EQ(c.collection, WidgetCollection::kAll);
  EXPECT_EQ(c.tag_match, WidgetTagMatch::kAny);
  EXPECT_EQ(c.sort_order, WidgetSortOrder::kTitle);
  EXPECT_TRUE(c.show_tag_icons);
  EXPECT_EQ(c.date_separators, WidgetDateSeparators::kNone);
  // The list from "tags" comes first and the single "tag" is appended, so g1 appears twice;
  // duplicates are kept.
  EXPECT_EQ(c.SelectedTagIDs(), (std::vector<std::string>{"g2", "g1", "g1"}));
  // Three values fall back but two lines are expected, so the log does not hold one line per
  // fallback.
  EXPECT_EQ(log.lines().size(), 2u);
  auto round = ConfigurationFromValues(ValuesFromConfiguration(c));
  EXPECT_EQ(round.SelectedTagIDs(), c.SelectedTagIDs());
  EXPECT_EQ(round.sort_order, c.sort_order);
}

TEST(ConfigurationTest, EveryUserVisibleTextHasAFrenchTranslation) {
  EXPECT_TRUE(TablesComplete());
  for (auto c : {WidgetCollection::kAll, WidgetCollection::kToday, WidgetCollection::kUpcoming,
                 WidgetCollection::kOverdue, WidgetCollection::kUndated}) {
    // A missing translation gives back the key itself, as the last check of this test shows, so
    // inequality proves that an entry exists.
    EXPECT_NE(Localized(DisplayName(c), "fr"), DisplayName(c)) << DisplayName(c);
  }
  EXPECT_EQ(Localized("Tasks", "fr"), "Tâches");
  EXPECT_EQ(Localized("Tasks", "de"), "Tasks");
  EXPECT_EQ(Localized("unknown key", "fr"), "unknown key");
}

class TagQueryTest : public ::testing::Test {
 protected:
  void Tags(const std::string& list) {
    // The argument is pasted in as raw JSON, which lets a test pass "null" as well as an array.
    WriteFile(dir_ / "snapshot.json",
              R"({"version":1,"revision":1,"locale":"en","tasks":[],"tags":)" + list + "}");
  }
  static std::vector<std::string> Names(const std::vector<TagEntity>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t.id + ":" + t.name);
    return out;
  }
  TempDir dir_;
};

TEST_F(TagQueryTest, OrdersByLocalizedNameKeepingTiesInSnapshotOrder) {
  // Ids 2 and 5 share the name "a" and must stay in that order; "b" precedes "B" because the
  // locale's comparison puts lowercase first on a tie of letters.
  Tags(R"([{"id":"1","name":"B"},{"id":"2","name":"a"},{"id":"3","name":"b"},)"
       R"({"id":"4","name":"Work"},{"id":"5","name":"a"}])");
  TagQuery q(dir_.path(), "en_US");
  EXPECT_EQ(Names(q.SuggestedEntities()),
            (std::vector<std::string>{"2:a", "5:a", "3:b", "1:B", "4:Work"}));
  EXPECT_EQ(Names(q.EntitiesMatching("WOR")), std::vector<std::string>{"4:Work"});
  // The unknown id is dropped, the repeated "4" yields one entity, and the result does not follow
  // the order asked for.
  EXPECT_EQ(Names(q.EntitiesFor({"4", "nope", "2", "4"})),
            (std::vector<std::string>{"2:a", "4:Work"}));
}

TEST_F(TagQueryTest, NoTagsWithoutAListOrSnapshot) {
  // Three ways of having no tags: a null list, no snapshot file, and no directory at all.
  Tags("null");
  EXPECT_TRUE(TagQuery(dir_.path(), "en").SuggestedEntities().empty());
  std::filesystem::remove(dir_ / "snapshot.json");
  EXPECT_TRUE(TagQuery(dir_.path(), "en").SuggestedEntities().empty());
  EXPECT_TRUE(TagQuery(std::nullopt, "en").EntitiesMatching("").empty());
}

}  // namespace
}  // namespace ow::widgets
