#include "helper/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "helper/test_records.h"
#include "testing/matchers.h"

namespace ow::helper {
namespace {

using ::ow::testing::IsOk;
using testing::MakeRecord;
using testing::MakeTask;

const std::string kA = "aaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccc";

TEST(SnapshotTest, ProjectsTasksAndTagsSortedWithoutDeleted) {
  std::vector<synccore::Record> records = {
      MakeTask(kC, {{"title", "C"}}),
      MakeTask(kA, {{"title", "A"}, {"deleted", "false"}}),
      MakeTask(kB, {{"title", "B"}, {"deleted", "yes"}}),
      MakeTask("dddddddddddddddd", {{"title", "D"}, {"deleted", "true"}}),
      MakeRecord("tag2tag2tag2tag2", "tag", {{"name", "Work"}, {"color", "#000000"}}),
      MakeRecord("tag1tag1tag1tag1", "tag", {{"name", "Home"}}),
      MakeRecord("tag3tag3tag3tag3", "tag", {{"name", "Gone"}, {"deleted", "true"}}),
      MakeRecord("note1note1note1n", "note", {{"title", "skipped"}}),
  };
  Projection p = Project(records, DefaultSnapshot());
  const Snapshot& s = p.snapshot;
  ASSERT_TRUE(s.tasks && s.tags);
  std::vector<std::string> ids;
  for (const Task& t : *s.tasks) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{kA, kB, kC}));
  ASSERT_EQ(s.tags->size(), 2u);
  EXPECT_EQ((*s.tags)[0], (Tag{"tag1tag1tag1tag1", "Home", "#3877B8", "tag"}));
  EXPECT_EQ((*s.tags)[1], (Tag{"tag2tag2tag2tag2", "Work", "#000000", "tag"}));
  EXPECT_EQ(s.revision, 1);
  EXPECT_EQ(s.locale, "en");
}

TEST(SnapshotTest, ReadsTaskFieldsWithTheirFallbacks) {
  Task previous;
  previous.title = "old title";
  previous.rollover = true;
  struct Case {
    std::string name;
    testing::Fields fields;
    std::function<void(const Task&)> check;
  };
  const Case cases[] = {
      {"empty title keeps previous",
       {{"title", ""}},
       [](const Task& t) { EXPECT_EQ(t.title, "old title"); }},
      {"missing rollover keeps previous", {}, [](const Task& t) { EXPECT_EQ(t.rollover, true); }},
      {"empty rollover is false",
       {{"rollover", ""}},
       [](const Task& t) { EXPECT_EQ(t.rollover, false); }},
      {"priority abc is 0", {{"priority", "abc"}}, [](const Task& t) { EXPECT_EQ(t.priority, 0); }},
      {"priority +3", {{"priority", "+3"}}, [](const Task& t) { EXPECT_EQ(t.priority, 3); }},
      {"huge createdAt is clamped",
       {{"createdAt", "99999999999999999999"}},
       [](const Task& t) { EXPECT_EQ(t.created_at, std::numeric_limits<int64_t>::max()); }},
      {"tags null", {{"tags", "null"}}, [](const Task& t) { EXPECT_FALSE(t.tags.has_value()); }},
      {"tags missing",
       {},
       [](const Task& t) {
         ASSERT_TRUE(t.tags.has_value());
         EXPECT_TRUE(t.tags->empty());
       }},
      {"tags not json",
       {{"tags", "nope"}},
       [](const Task& t) { EXPECT_EQ(t.tags, std::vector<std::string>{}); }},
      {"checklist",
       {{"checklist", R"([{"ID":"1","title":"x","completed":true}])"}},
       [](const Task& t) {
         EXPECT_EQ(t.checklist, (std::vector<ChecklistItem>{{"1", "x", true}}));
       }},
      {"recurrence without due date",
       {{"recurrence", R"({"frequency":"daily"})"}, {"dueTime", "9:00"}},
       [](const Task& t) {
         EXPECT_FALSE(t.recurrence.has_value());
         EXPECT_EQ(t.due_time, "");
       }},
      {"recurrence with due date",
       {{"dueDate", "2024-01-01"},
        {"dueTime", "9:00"},
        {"recurrence", R"({"frequency":"weekly","interval":2,"anchor":"2024-01-01"})"}},
       [](const Task& t) {
         EXPECT_EQ(t.recurrence, (Recurrence{"weekly", 2, "2024-01-01"}));
         EXPECT_EQ(t.due_time, "9:00");
       }},
      {"completed", {{"completed", "true"}}, [](const Task& t) { EXPECT_TRUE(t.completed); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(TaskFromRecord(MakeTask(kA, c.fields), previous));
  }
  // A brand-new task without a title has the empty title, rollover null.
  Task fresh = TaskFromRecord(MakeTask(kA, {}), Task{});
  EXPECT_EQ(fresh.title, "");
  EXPECT_FALSE(fresh.rollover.has_value());
}

TEST(SnapshotTest, RevisionRisesOnlyWithContent) {
  std::vector<synccore::Record> records = {MakeTask(kA, {{"title", "A"}})};
  Projection first = Project(records, DefaultSnapshot());
  EXPECT_EQ(first.snapshot.revision, 1);  // null lists became empty lists
  Projection again = Project(records, first.snapshot, first.content);
  EXPECT_EQ(again.snapshot.revision, 1);
  EXPECT_EQ(again.content, first.content);
  records[0] = MakeTask(kA, {{"title", "A2"}});
  Projection changed = Project(records, first.snapshot, first.content);
  EXPECT_EQ(changed.snapshot.revision, 2);
  EXPECT_TRUE(SameContent(first.snapshot, again.snapshot));
  EXPECT_FALSE(SameContent(first.snapshot, changed.snapshot));
  // An empty workspace after a default start still writes revision 1.
  EXPECT_EQ(Project({}, DefaultSnapshot()).snapshot.revision, 1);
}

TEST(SnapshotTest, CachedProjectionEqualsAFreshOne) {
  ProjectionCache cache;
  Snapshot previous = DefaultSnapshot();
  previous.tasks.emplace().push_back(
      Task{kB, "kept title", false, "", {}, 0, "", "", "", {}, {}, 0, "", true});
  std::string content = ContentJSON(previous);
  std::vector<std::vector<synccore::Record>> steps = {
      {MakeTask(kA, {{"title", "A"}}), MakeTask(kB, {{"title", ""}})},
      {MakeTask(kA, {{"title", "A"}}), MakeTask(kB, {{"title", ""}})},
      {MakeTask(kA, {{"title", "A2"}}), MakeTask(kB, {{"title", "B"}, {"rollover", "false"}}),
       MakeTask(kC, {{"title", "C"}, {"tags", "null"}})},
      {MakeTask(kC, {{"title", "C"}, {"tags", "null"}}), MakeTask(kA, {{"title", "A2"}})},
  };
  for (const auto& records : steps) {
    Projection fresh = Project(records, previous, content);
    Projection cached = Project(records, previous, content, &cache);
    EXPECT_EQ(cached.snapshot, fresh.snapshot);
    EXPECT_EQ(cached.content, fresh.content);
    EXPECT_EQ(cached.content, ContentJSON(cached.snapshot));
    previous = cached.snapshot;
    content = cached.content;
  }
  EXPECT_EQ(cache.size(), 2u);  // entries of vanished tasks are dropped
  EXPECT_EQ(previous.revision, 3);
}

TEST(SnapshotTest, FileFormIsExact) {
  std::vector<synccore::Record> records = {
      MakeTask(kA, {{"title", "<b>&"}, {"dueDate", "2024-01-02"}, {"dueTime", "9:05"}}),
      MakeRecord(kB, "tag", {{"name", "t"}})};
  Snapshot prev = DefaultSnapshot();
  prev.revision = 41;
  prev.locale = "fr";
  Projection p = Project(records, prev);
  EXPECT_EQ(FileJSON(p.content, p.snapshot.revision),
            R"({"version":1,"revision":42,"locale":"fr","tasks":[{"id":"aaaaaaaaaaaaaaaa",)"
            R"("title":"\u003cb\u003e\u0026","completed":false,"details":"","tags":[],)"
            R"("priority":0,"dueDate":"2024-01-02","dueTime":"9:05","timeZone":"",)"
            R"("checklist":[],"recurrence":null,"createdAt":0,"parentId":"","rollover":null}],)"
            R"("tags":[{"id":"bbbbbbbbbbbbbbbb","name":"t","color":"#3877B8","icon":"tag"}]})");
  EXPECT_EQ(FileJSON(p.snapshot), FileJSON(p.content, p.snapshot.revision));
}

TEST(SnapshotTest, LoaderRoundTripsAndRejectsOtherVersions) {
  Projection p = Project({MakeTask(kA, {{"title", "A"}, {"tags", "null"}})}, DefaultSnapshot());
  Result<Snapshot> back = DecodeSnapshot(FileJSON(p.snapshot));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, p.snapshot);
  for (const char* bad :
       {"", "{", R"({"version":2,"revision":1})", R"({"revision":1})",
        R"({"version":1,"tasks":{}})", R"({"version":"1"})", R"({"version":1,"revision":-1})",
        R"({"version":1,"revision":9223372036854775807})"}) {
    EXPECT_FALSE(DecodeSnapshot(bad).ok()) << bad;
  }
}

TEST(SnapshotTest, ParseDecimalFollowsIntegerRules) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {{"", 0},
                        {"12", 12},
                        {"-12", -12},
                        {"+7", 7},
                        {"007", 7},
                        {" 1", 0},
                        {"1.0", 0},
                        {"-", 0},
                        {"1e3", 0},
                        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                        {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
                        {"9223372036854775807", std::numeric_limits<int64_t>::max()}};
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ow::helper
