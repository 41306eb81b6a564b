/*
 * Checks the calendar arithmetic, the derived successor and the operations for ticking and
 * unticking. The later tests run as a cycle: Completion or Restoration produces operations,
 * ApplyOps folds them into the record list, and the next call works on the result. Counter stands
 * in for random identifiers, so the order of operation identifiers is predictable.
 */
#include "helper/recurrence.h"

#include <gtest/gtest.h>

#include "helper/test_records.h"
#include "testing/matchers.h"

namespace ow::helper {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;
using testing::MakeTask;

const std::string kTask = "task-0000000000000001";
const synccore::Source kSource{"0123456789abcdef0123456789abcdef", "Widgets", "macos"};

// The count is shared by all copies of the returned function. The large base gives the numbers
// equal width, so identifiers sort as text in the order they were made: op-100000000000001, then
// op-100000000000002.
IDMaker Counter() {
  auto n = std::make_shared<int>(0);
  return [n] { return "op-" + std::to_string(100000000000000 + ++*n); };
}

// Every failure becomes "error", so the table can hold only strings. The start must be a valid
// date, as the parse result is used unchecked.
std::string Next(const std::string& start, const std::string& freq, int64_t interval,
                 const std::string& anchor) {
  Result<Date> d = NextDate(*ParseDate(start), freq, interval, anchor);
  return d.ok() ? FormatDate(*d) : "error";
}

TEST(NextDateTest, FollowsTheCalendar) {
  struct Case {
    const char* start;
    const char* freq;
    int64_t interval;
    const char* anchor;
    const char* want;
  };
  // The first rows chain results to show that clamping does not stick: from anchor day 31, January
  // leads to 29 February, and that leads to 31 March again. Likewise a 29 February anchor stays on
  // the 28th until 2028. The huge intervals are stopped by the bounds before any arithmetic, while
  // yearly 8000 is within its bound and fails only because 10024 is past 9999.
  const Case cases[] = {
      {"2024-01-31", "monthly", 1, "2024-01-31", "2024-02-29"},
      {"2024-02-29", "monthly", 1, "2024-01-31", "2024-03-31"},
      {"2024-03-31", "monthly", 1, "2024-01-31", "2024-04-30"},
      {"2024-11-30", "monthly", 3, "2024-01-31", "2025-02-28"},
      {"2024-02-29", "yearly", 1, "2024-02-29", "2025-02-28"},
      {"2025-02-28", "yearly", 1, "2024-02-29", "2026-02-28"},
      {"2026-02-28", "yearly", 1, "2024-02-29", "2027-02-28"},
      {"2027-02-28", "yearly", 1, "2024-02-29", "2028-02-29"},
      {"2024-03-01", "yearly", 1, "2024-06-15", "2025-06-15"},
      {"2024-12-25", "daily", 10, "2024-12-25", "2025-01-04"},
      {"2024-02-22", "weekly", 2, "2024-02-22", "2024-03-07"},
      {"2024-05-05", "daily", 0, "2024-05-05", "2024-05-05"},
      {"2024-05-05", "daily", -5, "2024-05-05", "2024-04-30"},
      {"2024-01-15", "monthly", -1, "2024-01-15", "2023-12-15"},
      {"9999-12-31", "daily", 1, "2024-01-01", "error"},
      {"0001-01-01", "daily", -1, "2024-01-01", "error"},
      {"2024-01-01", "daily", 1, "", "error"},
      {"2024-01-01", "daily", 1, "2024-13-01", "error"},
      {"2024-01-01", "Daily", 1, "2024-01-01", "error"},
      {"2024-01-01", "hourly", 1, "2024-01-01", "error"},
      {"2024-01-01", "daily", INT64_MAX, "2024-01-01", "error"},
      {"2024-01-01", "monthly", INT64_MIN, "2024-01-01", "error"},
      {"2024-01-01", "yearly", 8000, "2024-01-01", "error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Next(c.start, c.freq, c.interval, c.anchor), c.want)
        << c.start << " " << c.freq << " " << c.interval << " " << c.anchor;
  }
  // Next hides which error came back, so the code is checked here once.
  EXPECT_THAT(NextDate(*ParseDate("2024-01-01"), "daily", 1, "x"), HasCode("invalidRecurrence"));
}

TEST(NextDateTest, ParsesOnlyExactDates) {
  EXPECT_TRUE(ParseDate("2024-02-29"));
  // The entries fail for different reasons: no leap day in 2023, wrong length, month 0, a 31st of
  // April, a trailing space, and wrong separators at the right length.
  for (const char* bad : {"2023-02-29", "2024-2-03", "2024-00-10", "2024-04-31", "24-01-01",
                          "2024-01-01 ", "2024/01/01", ""}) {
    EXPECT_FALSE(ParseDate(bad)) << bad;
  }
}

TEST(NameUUIDTest, MatchesKnownValue) {
  // The MD5 of "abc" is 900150983cd24fb0d6963f7d28e17f72. The version bits turn 4fb0 into 3fb0 and
  // the variant bits turn d696 into 9696.
  EXPECT_EQ(NameUUID("abc"), "90015098-3cd2-3fb0-9696-3f7d28e17f72");
  std::string id = NewID();
  ASSERT_EQ(id.size(), 36u);
  // Position 14 holds the version digit and position 19 the variant, which leaves 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

// A monthly task with values that do not all pass through unchanged: the priority "+2" is
// rewritten as "2", the ticked checklist item is unticked, and the due date moves to 2024-02-29.
testing::Fields RecurringFields() {
  return {{"title", "Water <plants> & co"},
          {"details", "d"},
          {"completed", "false"},
          {"priority", "+2"},
          {"dueDate", "2024-01-31"},
          {"dueTime", "9:30"},
          {"timeZone", "Europe/Paris"},
          {"checklist", R"([{"id":"c1","title":"a","completed":true}])"},
          {"recurrence", R"({"frequency":"monthly","interval":1,"anchor":"2024-01-31"})"},
          {"tags", R"(["tag-000000000000001"])"},
          {"createdAt", "1700000000000"}};
}

TEST(SuccessorTest, BuildsFieldsInOrder) {
  Result<Successor> s = SuccessorFields(MakeTask(kTask, RecurringFields()));
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->date, "2024-02-29");
  EXPECT_EQ(s->id, NameUUID(kTask + ":2024-02-29"));
  using P = std::pair<std::string, std::string>;
  // The order matters as well as the values, since Completion writes one operation per entry in
  // this order.
  EXPECT_EQ(s->fields,
            (std::vector<P>{
                {"title", "Water <plants> & co"},
                {"details", "d"},
                {"completed", "false"},
                {"priority", "2"},
                {"dueDate", "2024-02-29"},
                {"dueTime", "9:30"},
                {"timeZone", "Europe/Paris"},
                {"checklist", R"([{"id":"c1","title":"a","completed":false}])"},
                {"recurrence", R"({"frequency":"monthly","interval":1,"anchor":"2024-01-31"})"},
                {"tags", R"(["tag-000000000000001"])"},
                {"parentId", kTask},
                {"deleted", "false"},
                {"retracted", "false"},
                {"createdAt", "1700000000000"},
            }));
}

TEST(SuccessorTest, RolloverAndNullListsAndNoRecurrence) {
  auto fields = RecurringFields();
  // An empty rollover still counts as present, so the successor gets the field, with "false".
  fields.push_back({"rollover", ""});
  // The test relies on these later entries being the ones read, not those from RecurringFields.
  // The results differ: null tags stay "null", but the checklist is rebuilt as a list and becomes
  // "[]".
  fields.push_back({"tags", "null"});
  fields.push_back({"checklist", "null"});
  Result<Successor> s = SuccessorFields(MakeTask(kTask, fields));
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->fields.back(), (std::pair<std::string, std::string>{"rollover", "false"}));
  auto value = [&](const std::string& f) {
    for (auto& [k, v] : s->fields)
      if (k == f) return v;
    return std::string("?");
  };
  EXPECT_EQ(value("tags"), "null");
  EXPECT_EQ(value("checklist"), "[]");

  // Neither a task without a recurrence nor one with an unreadable due date is an error; both give
  // an empty id.
  EXPECT_EQ(SuccessorFields(MakeTask(kTask, {{"title", "x"}, {"dueDate", "2024-01-01"}}))->id, "");
  EXPECT_EQ(SuccessorFields(MakeTask(kTask, {{"title", "x"},
                                             {"dueDate", "bad"},
                                             {"recurrence", R"({"frequency":"daily"})"}}))
                ->id,
            "");
}

TEST(CompletionTest, PlainRecurringAndAlreadyDone) {
  const std::vector<synccore::Record> plain = {MakeTask(kTask, {{"title", "x"}})};
  Result<std::vector<synccore::Operation>> ops = Completion(plain, kTask, kSource, Counter());
  ASSERT_THAT(ops, IsOk());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].field, "completed");
  EXPECT_EQ((*ops)[0].value, "true");
  EXPECT_EQ((*ops)[0].kind, "task");
  // An absent list would not compare equal: the operation must state that it replaces nothing.
  EXPECT_EQ((*ops)[0].replaces, std::vector<SharedText>{});
  EXPECT_EQ((*ops)[0].source, kSource);

  const std::vector<synccore::Record> done = {
      MakeTask(kTask, {{"title", "x"}, {"completed", "true"}})};
  EXPECT_TRUE(Completion(done, kTask, kSource, Counter())->empty());

  const std::vector<synccore::Record> recurring = {MakeTask(kTask, RecurringFields())};
  ops = Completion(recurring, kTask, kSource, Counter());
  ASSERT_THAT(ops, IsOk());
  // One operation for the tick and 14 for the successor's fields; rollover is not among them
  // because the source task has none.
  ASSERT_EQ(ops->size(), 15u);
  EXPECT_EQ((*ops)[0].replaces, std::vector<SharedText>{"op-" + kTask + "-completed=false"});
  const std::string successor = NameUUID(kTask + ":2024-02-29");
  for (size_t i = 1; i < ops->size(); ++i) {
    EXPECT_EQ((*ops)[i].record, successor);
    EXPECT_EQ((*ops)[i].replaces, std::vector<SharedText>{});
  }
}

TEST(CompletionTest, Failures) {
  // The list is in identifier order, as in a view. The last task has an empty anchor, so
  // completing it fails altogether instead of returning the tick alone.
  const std::vector<synccore::Record> records = {
      MakeTask("deleted-000000000001", {{"title", "x"}, {"deleted", "true"}}),
      testing::MakeRecord("tag-0000000000000001", "tag", {{"name", "t"}}),
      MakeTask(kTask, {{"title", "x"},
                       {"dueDate", "2024-01-01"},
                       {"recurrence", R"({"frequency":"daily","interval":1,"anchor":""})"}})};
  EXPECT_THAT(Completion(records, "missing-000000000001", kSource, Counter()),
              HasCode("task_not_found"));
  EXPECT_THAT(Completion(records, "deleted-000000000001", kSource, Counter()),
              HasCode("task_not_found"));
  EXPECT_THAT(Restoration(records, "tag-0000000000000001", kSource, Counter()),
              HasCode("task_not_found"));
  EXPECT_THAT(Completion(records, kTask, kSource, Counter()), HasCode("invalidRecurrence"));
}

// Applies operations the way the projection would: each replaces the
// versions it names and adds its own.
void ApplyOps(std::vector<synccore::Record>* records, const std::vector<synccore::Operation>& ops) {
  for (const synccore::Operation& op : ops) {
    // A linear search, because records added during the loop are not yet in order.
    auto it = std::find_if(records->begin(), records->end(),
                           [&](const synccore::Record& r) { return r.id == op.record; });
    if (it == records->end()) {
      records->push_back(synccore::Record{op.record.str(), op.kind.str(), {}});
      it = records->end() - 1;
    }
    auto& versions = it->fields[op.field.str()];
    // Reads the replaces list unchecked, so each operation passed in must have one, even if empty.
    std::erase_if(versions, [&](const synccore::Version& v) {
      return std::find(op.replaces->begin(), op.replaces->end(), v.id) != op.replaces->end();
    });
    versions.push_back(synccore::Version{op.id, op.value, "alice", op.source});
    std::sort(versions.begin(), versions.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  // Restores the identifier order that the binary search in Index expects.
  std::sort(records->begin(), records->end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
}

TEST(RestorationTest, RetractsUntouchedSuccessorAndRevivesIt) {
  std::vector<synccore::Record> records = {MakeTask(kTask, RecurringFields())};
  // One counter serves the whole test; a fresh one for each step would repeat identifiers, and
  // versions could no longer be told apart.
  IDMaker ids = Counter();
  ApplyOps(&records, *Completion(records, kTask, kSource, ids));
  const std::string successor = NameUUID(kTask + ":2024-02-29");

  Result<std::vector<synccore::Operation>> undo = Restoration(records, kTask, kSource, ids);
  ASSERT_THAT(undo, IsOk());
  // The untick, then deleted and retracted on the successor.
  ASSERT_EQ(undo->size(), 3u);
  EXPECT_EQ((*undo)[1].record, successor);
  EXPECT_EQ((*undo)[1].field, "deleted");
  EXPECT_EQ((*undo)[2].field, "retracted");
  // The replaced version is the "false" that the completion wrote.
  ASSERT_EQ((*undo)[1].replaces->size(), 1u);
  ApplyOps(&records, *undo);

  // Completing the same occurrence again revives the retracted successor.
  Result<std::vector<synccore::Operation>> redo = Completion(records, kTask, kSource, ids);
  ASSERT_THAT(redo, IsOk());
  // All 14 fields are written again over the retracted record, this time replacing existing
  // versions.
  ASSERT_EQ(redo->size(), 15u);
  // Operation 0 is the tick, so the twelfth field, deleted, is at index 12.
  EXPECT_EQ((*redo)[12].field, "deleted");
  EXPECT_EQ((*redo)[12].value, "false");
  EXPECT_EQ((*redo)[12].replaces->size(), 1u);
  ApplyOps(&records, *redo);

  // A successor the user edited stays when the task is unticked.
  std::vector<SharedText> title_versions;
  // The edit has to name the current title versions; otherwise the old title would remain beside
  // the new one.
  for (const synccore::Record& r : records) {
    if (r.id != successor) continue;
    for (const synccore::Version& v : r.fields.at("title")) title_versions.push_back(v.id);
  }
  ApplyOps(&records, {synccore::Operation{"op-edit-0000000001", successor, "task", "title",
                                          "edited", title_versions, kSource}});
  undo = Restoration(records, kTask, kSource, ids);
  ASSERT_THAT(undo, IsOk());
  // Only the untick is left: the title no longer matches the derived one, so the successor is
  // kept.
  EXPECT_EQ(undo->size(), 1u);
}

TEST(RestorationTest, ExistingSuccessorIsNotWrittenAgain) {
  // Another device completed the same occurrence first.
  std::vector<synccore::Record> records = {MakeTask(kTask, RecurringFields())};
  ApplyOps(&records, *Completion(records, kTask, kSource, Counter()));
  // Puts the task back to not completed but keeps the successor. The identifier is the same, so
  // the list stays in order.
  for (synccore::Record& r : records) {
    if (r.id == kTask) r = MakeTask(kTask, RecurringFields());  // this device missed the tick
  }
  Result<std::vector<synccore::Operation>> ops = Completion(records, kTask, kSource, Counter());
  ASSERT_THAT(ops, IsOk());
  // Just the tick, since the successor exists and is not retracted.
  EXPECT_EQ(ops->size(), 1u);
  // A user-deleted successor (not retracted) is never revived.
  std::vector<synccore::Record> deleted = {
      MakeTask(kTask, RecurringFields()),
      MakeTask(NameUUID(kTask + ":2024-02-29"), {{"title", "x"}, {"deleted", "true"}})};
  // This list is out of order, as a UUID starts with a hexadecimal digit and sorts before "task-".
  // The successor is therefore found only by the scan in Index::Find; without it, Completion would
  // take it as missing and write all its fields.
  EXPECT_EQ(Completion(deleted, kTask, kSource, Counter())->size(), 1u);
  // Restoring a task that is not completed does nothing.
  EXPECT_TRUE(Restoration(deleted, kTask, kSource, Counter())->empty());
}

}  // namespace
}  // namespace ow::helper
