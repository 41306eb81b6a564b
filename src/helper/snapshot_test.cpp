/*
 * Checks the widget snapshot by running small record sets through the projection and comparing the
 * result with the file's bytes, the task values or the identity of the shared objects. Several
 * tests chain projections, with one result serving as the previous snapshot of the next, because
 * title fallback, revisions and sharing all depend on what came before. The incremental projection
 * and the streaming writer are held against the slower full path, which acts as the reference.
 * Loader tests go the other way, from text to snapshot, and then back to bytes. Identity checks
 * compare addresses or shared pointers, so they need both snapshots alive at once.
 */
#include "helper/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "helper/test_records.h"
#include "json/bind.h"
#include "json/writer.h"
#include "testing/matchers.h"

namespace ow::helper {
namespace {

using ::ow::testing::IsOk;
using testing::MakeRecord;
using testing::MakeTask;

// The three identifiers sort as kA, kB, kC, so a test that projects all three finds them at
// indexes 0, 1 and 2 whatever order its records came in.
const std::string kA = "aaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccc";

// The file's JSON of `s` with the revision written as 0: equal for two
// snapshots that differ at most in their revision.
std::string ContentJSON(Snapshot s) {
  // The parameter is a copy, so clearing the revision leaves the caller's snapshot alone. The copy
  // still shares its tasks, which makes this cheap even for long lists.
  s.revision = 0;
  return FileJSON(s);
}

// The records arrive as C, A, B, so the sorted result can't come from input order. For "deleted",
// the exact text "true" drops a record here, while "false" and "yes" keep it. The note record
// belongs to neither list and must vanish.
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
  // This tag record has neither color nor icon, so both defaults show up. The next one sets its
  // color and takes the default icon, which shows that the two fall back separately.
  EXPECT_EQ((*s.tags)[0], (Tag{"tag1tag1tag1tag1", "Home", "#3877B8", "tag"}));
  EXPECT_EQ((*s.tags)[1], (Tag{"tag2tag2tag2tag2", "Work", "#000000", "tag"}));
  // The default snapshot starts at revision 0 with null lists, so the first projection counts as a
  // change and gives 0 + 1.
  EXPECT_EQ(s.revision, 1);
  EXPECT_EQ(s.locale, "en");
}

TEST(SnapshotTest, ReadsTaskFieldsWithTheirFallbacks) {
  // Its identifier stays empty although the records below use kA. TaskFromRecord takes the
  // fallbacks from the task it is handed; pairing tasks by identifier is the work of the
  // projection.
  Task previous;
  previous.title = "old title";
  previous.rollover = true;
  struct Case {
    std::string name;
    testing::Fields fields;
    std::function<void(const Task&)> check;
  };
  // Missing and empty are different inputs: a missing rollover keeps the previous true, while an
  // empty one reads as false. For the title an empty text falls back to the previous one. For
  // tags, the text "null" gives no list, while missing or malformed text gives an empty list.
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
         // ASSERT_TRUE guards the dereference on the next line. Inside a lambda it returns from
         // the lambda alone, so a failure here doesn't stop the remaining cases.
         ASSERT_TRUE(t.tags.has_value());
         EXPECT_TRUE(t.tags->empty());
       }},
      {"tags not json",
       {{"tags", "nope"}},
       [](const Task& t) { EXPECT_EQ(t.tags, std::vector<std::string>{}); }},
      {"checklist",
       {{"checklist", R"([{"ID":"1","title":"x","completed":true}])"}},
       [](const Task& t) {
         // The input spells the member "ID", so this also shows that member names in checklist
         // items match without regard to case.
         EXPECT_EQ(t.checklist, (std::vector<ChecklistItem>{{"1", "x", true}}));
       }},
      {"recurrence without due date",
       {{"recurrence", R"({"frequency":"daily"})"}, {"dueTime", "9:00"}},
       [](const Task& t) {
         // Both values are present in the record, yet both are dropped, because without a due date
         // neither a recurrence nor a due time is kept.
         EXPECT_FALSE(t.recurrence.has_value());
         EXPECT_EQ(t.due_time, "");
       }},
      {"recurrence with due date",
       {{"dueDate", "2024-01-01"},
        {"dueTime", "9:00"},
        {"recurrence", R"({"frequency":"weekly","interval":2,"anchor":"2024-01-01"})"}},
       [](const Task& t) {
         EXPECT_EQ(t.recurrence, (Recurrence{"weekly", 2, "2024-01-01"}));
         // The time is passed on as written: "9:00" isn't padded to "09:00".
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
  // With an empty previous task there is nothing to fall back to. The rollover therefore stays
  // null, which is a third state beside true and false.
  EXPECT_EQ(fresh.title, "");
  EXPECT_FALSE(fresh.rollover.has_value());
}

TEST(SnapshotTest, JSONFieldsReadAsTheGenericDecoderReadsThem) {
  // Compact values take a shorter road than the others; both must give what
  // the generic decoder gives, errors and partial results included.
  const char* values[] = {
      "",
      "null",
      "[]",
      R"(["a"])",
      R"(["tag-000000000001","tag-000000000002"])",
      R"([ "a" ])",
      R"(["a",])",
      R"(["a""b"])",
      R"(["\u00e9","x"])",
      "[\"caf\xC3\xA9\"]",
      "[\"bad\xFF\"]",
      R"(["a"] )",
      R"(["a"]x)",
      R"(["a",1])",
      R"([1])",
      R"({"a":1})",
      R"([{"id":"a","title":"first","completed":false}])",
      R"([{"id":"a","title":"first","completed":true},{"id":"b","title":"","completed":false}])",
      R"([{"ID":"a","title":"first","completed":true}])",
      R"([{"title":"first","id":"a","completed":true}])",
      R"([{"id":"a","title":"first","completed":true,"extra":1}])",
      R"([{"id":"a","title":"first","completed":"true"}])",
      R"([{"id":"a","title":"first"}])",
      R"([{"id":"a","id":"b","title":"t","completed":false}])",
      R"({"frequency":"weekly","interval":1,"anchor":"2026-12-16"})",
      R"({"frequency":"daily","interval":-3,"anchor":""})",
      R"({"frequency":"daily","interval":0,"anchor":"2026-01-31"})",
      R"({"frequency":"daily","interval":-0,"anchor":"x"})",
      R"({"frequency":"daily","interval":007,"anchor":"x"})",
      R"({"frequency":"daily","interval":1.0,"anchor":"x"})",
      R"({"frequency":"daily","interval":1e2,"anchor":"x"})",
      R"({"frequency":"daily","interval":999999999999999999,"anchor":"x"})",
      R"({"frequency":"daily","interval":9999999999999999999,"anchor":"x"})",
      R"({"Frequency":"daily","interval":2,"anchor":"x"})",
      R"({"frequency":"daily","anchor":"x"})",
      R"({"frequency":"daily","interval":2,"anchor":"x"} )",
      R"({"frequency":"daily","interval":"2","anchor":"x"})",
  };
  // The same text goes into all three fields, so each value is tried both where its shape fits and
  // where it doesn't. A recurrence object, for example, is also read as a tag list and as a
  // checklist, where the two roads must agree on what an error leaves behind.
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // The due date is there for the recurrence, which would be dropped without one, and the
    // comparison below would then say nothing about how it was decoded.
    Task t = TaskFromRecord(MakeTask(kA, {{"dueDate", "2026-12-16"},
                                          {"tags", value},
                                          {"checklist", value},
                                          {"recurrence", value}}),
                            Task{});
    const std::string text = value;
    // The lists start out present and empty before decoding, so an error at the first byte leaves
    // an empty list and not null. Empty text is read as "[]" for the same result. Decode errors
    // are ignored on purpose, since what the decoder stored before it stopped is part of the
    // expected value.
    std::optional<std::vector<std::string>> tags;
    tags.emplace();
    (void)json::DecodeInto(text.empty() ? "[]" : text, &tags);
    std::optional<std::vector<ChecklistItem>> checklist;
    checklist.emplace();
    (void)json::DecodeInto(text.empty() ? "[]" : text, &checklist);
    // Unlike the lists, the recurrence starts as null, and empty text is read as "null".
    std::optional<Recurrence> recurrence;
    (void)json::DecodeInto(text.empty() ? "null" : text, &recurrence);
    EXPECT_EQ(t.tags, tags);
    EXPECT_EQ(t.checklist, checklist);
    EXPECT_EQ(t.recurrence, recurrence);
  }
}

// The middle projection repeats the same records and must stay at revision 1. The changed one is
// projected over the first snapshot and gives 1 + 1 = 2.
TEST(SnapshotTest, RevisionRisesOnlyWithContent) {
  std::vector<synccore::Record> records = {MakeTask(kA, {{"title", "A"}})};
  Projection first = Project(records, DefaultSnapshot());
  EXPECT_EQ(first.snapshot.revision, 1);  // null lists became empty lists
  Projection again = Project(records, first.snapshot);
  EXPECT_EQ(again.snapshot.revision, 1);
  EXPECT_EQ(FileJSON(again.snapshot), FileJSON(first.snapshot));
  records[0] = MakeTask(kA, {{"title", "A2"}});
  Projection changed = Project(records, first.snapshot);
  EXPECT_EQ(changed.snapshot.revision, 2);
  // The revision is part of the file's text, so the comparison of content has to go through
  // ContentJSON. Plain FileJSON texts of the first and the changed snapshot would differ by their
  // revisions alone.
  EXPECT_EQ(ContentJSON(first.snapshot), ContentJSON(again.snapshot));
  EXPECT_NE(ContentJSON(first.snapshot), ContentJSON(changed.snapshot));
  // An empty workspace after a default start still writes revision 1.
  EXPECT_EQ(Project({}, DefaultSnapshot()).snapshot.revision, 1);
}

TEST(SnapshotTest, CachedProjectionEqualsAFreshOne) {
  ProjectionScratch cache;
  // The starting list holds kB with a title and a rollover that its record doesn't supply in the
  // first two steps. Both projections must carry these over, with or without the scratch.
  Snapshot previous = DefaultSnapshot();
  previous.tasks.emplace().push_back(
      Task{kB, "kept title", false, "", {}, 0, "", "", "", {}, {}, 0, "", true});
  // The steps are, in order: a new task, the same records again, edits together with another new
  // task, and last a removal with the remaining records in reverse order.
  std::vector<std::vector<synccore::Record>> steps = {
      {MakeTask(kA, {{"title", "A"}}), MakeTask(kB, {{"title", ""}})},
      {MakeTask(kA, {{"title", "A"}}), MakeTask(kB, {{"title", ""}})},
      {MakeTask(kA, {{"title", "A2"}}), MakeTask(kB, {{"title", "B"}, {"rollover", "false"}}),
       MakeTask(kC, {{"title", "C"}, {"tags", "null"}})},
      {MakeTask(kC, {{"title", "C"}, {"tags", "null"}}), MakeTask(kA, {{"title", "A2"}})},
  };
  for (const auto& records : steps) {
    // Both projections start from the same previous snapshot, so their revisions must agree as
    // well as their content.
    Projection fresh = Project(records, previous);
    Projection cached = Project(records, previous, &cache);
    EXPECT_EQ(cached.snapshot, fresh.snapshot);
    EXPECT_EQ(FileJSON(cached.snapshot), FileJSON(fresh.snapshot));
    // The cached result is the one carried forward, because its tasks hold the record fingerprints
    // that let the next cached projection take them over unread.
    previous = cached.snapshot;
  }
  // Four steps raise the revision three times from 0: step one adds kA, step two changes nothing,
  // step three edits and adds, and step four drops kB. The reversed order in step four doesn't
  // count as a change of its own.
  EXPECT_EQ(previous.revision, 3);
}

// The file as the plain canonical encoding of the snapshot's values gives it.
std::string PlainFile(const Snapshot& s) {
  // Builds the file member by member from the values, without touching the JSON that the shared
  // tasks store. Equality with FileJSON therefore shows that the stored bytes are the canonical
  // encoding. The order of the keys below is the order in the file, so a change to one has to be
  // made in the other.
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("version");
  w.Int(s.version);
  w.Key("revision");
  w.Int(s.revision);
  w.Key("locale");
  w.String(s.locale);
  w.Key("tasks");
  if (s.tasks) {
    w.BeginArray();
    // Iterating the list yields Task values, which are decoded from the stored JSON on first use.
    // Each task thus makes a full trip from bytes to value and back to bytes.
    for (const Task& t : *s.tasks) json::EncodeTo(w, t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("tags");
  if (s.tags) {
    w.BeginArray();
    for (const Tag& t : *s.tags) json::EncodeTo(w, t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

// Every field kind, escapes, control characters, line separators, invalid
// UTF-8 and non-ASCII text.
std::vector<synccore::Record> VariedRecords() {
  // kC has no title on purpose, so that a test can supply one through the previous snapshot. The
  // tag records come as tag1 before tag0 and need sorting. Numbers cover the smallest int64_t, a
  // value too large for it and "1.5", which isn't an integer.
  return {
      MakeTask(
          kA,
          {{"title", "Caf\xC3\xA9 <b>\"quoted\" & \\ back\\slash</b>"},
           {"details", "line\nbreak\ttab\x01\x1F end \xE2\x80\xA8 \xE2\x80\xA9 \xF0\x9F\x98\x80"},
           {"completed", "true"},
           {"tags", R"(["t\u00e9g","<x>","a\"b"])"},
           {"priority", "-42"},
           {"dueDate", "2026-12-16"},
           {"dueTime", "23:59"},
           {"timeZone", "Europe/Z\xC3\xBCrich"},
           {"checklist",
            R"([{"id":"1","title":"\u2028 & <","completed":true},{"ID":"2","Title":"x"}])"},
           {"recurrence", R"({"frequency":"monthly","interval":-3,"anchor":"2026-01-31"})"},
           {"createdAt", "-9223372036854775808"},
           {"parentId", "p\xFF\xFEq"},
           {"rollover", "true"}}),
      MakeTask(kB, {{"title", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
                    {"tags", "null"},
                    {"checklist", "null"},
                    {"recurrence", R"({"frequency":"daily"})"},
                    {"rollover", ""},
                    {"createdAt", "99999999999999999999"}}),
      MakeTask(kC, {{"tags", "not json"}, {"checklist", "[1,2]"}, {"priority", "1.5"}}),
      MakeRecord("tag1tag1tag1tag1", "tag",
                 {{"name", "\xC3\x89t\xC3\xA9 <&>"}, {"color", "#fff\x7f"}, {"icon", "\"star\""}}),
      MakeRecord("tag0tag0tag0tag0", "tag", {{"name", ""}}),
  };
}

TEST(SnapshotTest, ProjectionContentIsThePlainCanonicalEncoding) {
  Snapshot previous = DefaultSnapshot();
  previous.revision = 9;
  previous.locale = "fr";
  // The previous list holds just kC, with a title that needs escaping. Its record has no title, so
  // this text must come through the projection and be escaped like one read from a record.
  previous.tasks.emplace().push_back(
      Task{kC, "kept <title>", false, "", {}, 0, "", "", "", {}, {}, 0, "", false});
  std::vector<synccore::Record> records = VariedRecords();
  // The first pass runs without a scratch, the second with one, and the expected bytes are the
  // same for both.
  for (ProjectionScratch* cache :
       {static_cast<ProjectionScratch*>(nullptr), new ProjectionScratch}) {
    SCOPED_TRACE(cache ? "cached" : "plain");
    Projection p = Project(records, previous, cache);
    // The previous revision was set to 9, and the added tasks and tags are a change, so this is 9
    // + 1.
    EXPECT_EQ(p.snapshot.revision, 10);
    EXPECT_EQ(FileJSON(p.snapshot), PlainFile(p.snapshot));
    EXPECT_EQ((*p.snapshot.tasks)[2].title, "kept <title>");
    // Loading the file and writing it again must give the same bytes. The control characters, line
    // separators and invalid UTF-8 in the records make this more than a check of plain text.
    Result<Snapshot> back = DecodeSnapshot(FileJSON(p.snapshot));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(FileJSON(*back), FileJSON(p.snapshot));
    // A second pass over changed records keeps the form.
    std::vector<synccore::Record> changed = records;
    changed[1] = MakeTask(kB, {{"title", "\xC3\xA0 <new> \xE2\x80\xA8"}, {"tags", "[]"}});
    // This projection runs over the result of the first with the same scratch. The index left in
    // the scratch belongs to the older list and must have no effect.
    Projection q = Project(changed, p.snapshot, cache);
    EXPECT_EQ(q.snapshot.revision, 11);
    EXPECT_EQ(FileJSON(q.snapshot), PlainFile(q.snapshot));
    // In the plain pass the pointer is null, and deleting null does nothing.
    delete cache;
  }
}

TEST(SnapshotTest, RefreshSharesUnchangedTasksAndRereadsChangedOnes) {
  ProjectionScratch cache;
  std::vector<synccore::Record> records = {MakeTask(kA, {{"title", "A"}}),
                                           MakeTask(kB, {{"title", "B"}}),
                                           MakeTask(kC, {{"title", "C"}})};
  // The scratch is needed from this first projection on: with it the tasks keep the fingerprint of
  // their record, and the next refresh looks for that fingerprint.
  Projection first = Project(records, DefaultSnapshot(), &cache);
  // One task changes; the record of another is rebuilt with the same
  // versions, as the engine may hand over a new copy.
  records[1] = MakeTask(kB, {{"title", "B2"}});
  records[2] = MakeTask(kC, {{"title", "C"}});
  Projection second = Project(records, first.snapshot, &cache);
  EXPECT_EQ(second.snapshot.revision, first.snapshot.revision + 1);
  // Indexing returns a reference to the Task value held inside the shared task, so equal addresses
  // mean the very same object. The first snapshot is still alive, so a newly made task can't
  // happen to reuse an old address.
  EXPECT_EQ(&(*second.snapshot.tasks)[0], &(*first.snapshot.tasks)[0]);
  EXPECT_NE(&(*second.snapshot.tasks)[1], &(*first.snapshot.tasks)[1]);
  EXPECT_EQ((*second.snapshot.tasks)[1].title, "B2");
  EXPECT_EQ(&(*second.snapshot.tasks)[2], &(*first.snapshot.tasks)[2]);
  // A new version with the same value makes a new task with the same bytes:
  // the revision stays.
  records[0].fields["title"][0].id = "op-other";
  // The fingerprint covers the winning versions and not just their values, so a new version
  // identifier forces kA to be read again. Its encoded bytes come out equal, and the bytes decide
  // the revision.
  Projection third = Project(records, second.snapshot, &cache);
  EXPECT_EQ(third.snapshot.revision, second.snapshot.revision);
  EXPECT_EQ(FileJSON(third.snapshot), FileJSON(second.snapshot));
}

// A workspace as the engine lends it: records sorted by id.
std::vector<synccore::Record> Sorted(const std::map<std::string, synccore::Record>& by_id) {
  // A std::map iterates in ascending key order, and the tests key each record by its own
  // identifier. That is what makes the returned vector sorted by identifier.
  std::vector<synccore::Record> out;
  for (const auto& [id, r] : by_id) out.push_back(r);
  return out;
}

TEST(SnapshotTest, ChangedProjectionIsAProjectionFromNothingAfterEveryKindOfChange) {
  // This identifier falls directly after kB and before kC, so adding the successor is an insertion
  // in the middle of the list.
  const std::string successor = "bbbbbbbbbbbbbbbc";
  const std::string tag = "tag1tag1tag1tag1";
  std::map<std::string, synccore::Record> ws;
  for (const synccore::Record& r :
       {MakeTask(kA, {{"title", "A"}, {"tags", R"(["tag1tag1tag1tag1"])"}}),
        MakeTask(kB,
                 {{"title", "B"},
                  {"dueDate", "2026-01-05"},
                  {"recurrence", R"({"frequency":"weekly","interval":1,"anchor":"2026-01-05"})"}}),
        MakeTask(kC, {{"title", "C"}}), MakeRecord(tag, "tag", {{"name", "Home"}}),
        MakeRecord("note1note1note1n", "note", {{"title", "n"}})}) {
    ws[r.id] = r;
  }
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> touched;
    bool content_changes;
  };
  // The steps run in order on one workspace, so each starts from what the earlier ones left.
  // Moving or removing one can change what later steps mean: "untick", for example, is a change
  // because "tick" came before it.
  const Step steps[] = {
      {"tick",
       [&] {
         ws[kA] = MakeTask(kA, {{"title", "A"}, {"completed", "true"}});
       },
       {kA},
       true},
      {"untick",
       [&] {
         ws[kA] = MakeTask(kA, {{"title", "A"}, {"completed", "false"}});
       },
       {kA},
       true},
      {"recurring successor",
       [&] {
         // The step names its records as successor, kB, successor: out of order and with a repeat.
         // Both are allowed, and the repeat must not add the task twice.
         ws[kB] = MakeTask(kB, {{"title", "B"}, {"completed", "true"}, {"dueDate", "2026-01-05"}});
         ws[successor] = MakeTask(successor, {{"title", "B"}, {"dueDate", "2026-01-12"}});
       },
       {successor, kB, successor},
       true},
      {"server edit",
       [&] {
         ws[kC] = MakeTask(kC, {{"title", "C from the server"}});
       },
       {kC},
       true},
      {"deletion",
       [&] {
         // The record stays in the workspace and is merely marked deleted, so the projection has
         // to find it and take its task out of the list.
         ws[kB] = MakeTask(kB, {{"title", "B"}, {"deleted", "true"}});
       },
       {kB},
       true},
      {"tag renamed",
       [&] {
         ws[tag] = MakeRecord(tag, "tag", {{"name", "House"}});
       },
       {tag},
       true},
      {"tag deleted",
       [&] {
         ws[tag] = MakeRecord(tag, "tag", {{"name", "House"}, {"deleted", "true"}});
       },
       {tag},
       true},
      {"other kind",
       [&] { ws["note1note1note1n"] = MakeRecord("note1note1note1n", "note", {}); },
       {"note1note1note1n"},
       false},
      {"same value again", [&] { ws[kC].fields["title"][0].id = "op-again"; }, {kC}, false},
      {"new task first",
       [&] {
         // Digits sort before letters, so this task lands at index 0 and shifts the others along.
         ws["0000000000000000"] = MakeTask("0000000000000000", {{"title", "Z"}});
       },
       {"0000000000000000"},
       true},
      {"touched, nothing changed", [] {}, {kA, kC}, false},
  };
  Projection start = Project(Sorted(ws), DefaultSnapshot());
  Snapshot previous = start.snapshot;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::vector<synccore::Record> records = Sorted(ws);
    // The views point into the strings of the step, which outlive the call.
    std::vector<std::string_view> touched(step.touched.begin(), step.touched.end());
    std::optional<Projection> changed = ProjectChanged(records, previous, touched);
    ASSERT_TRUE(changed.has_value());
    // The full projection starts from the same previous snapshot, so the whole file is compared,
    // revision included. The one from the default snapshot has its own count of revisions, so
    // there the content alone is compared. That second comparison works because no live task here
    // depends on a title or rollover from an earlier snapshot.
    Projection full = Project(records, previous);
    Projection fresh = Project(records, DefaultSnapshot());
    EXPECT_EQ(FileJSON(changed->snapshot), FileJSON(full.snapshot));
    EXPECT_EQ(ContentJSON(changed->snapshot), ContentJSON(fresh.snapshot));
    EXPECT_EQ(changed->snapshot.revision, previous.revision + (step.content_changes ? 1 : 0));
    previous = changed->snapshot;
  }
  // Nothing to go on before a first projection: the caller projects in full.
  EXPECT_FALSE(ProjectChanged(Sorted(ws), Snapshot{}, {kA}).has_value());
}

// The chunks of `after` that `before` does not hold, by identity.
size_t NewChunks(const TaskList& before, const TaskList& after) {
  // Chunks are compared as shared pointers, so a chunk with equal tasks that was copied counts as
  // new. Each comparison with end() yields true, added as 1, when the chunk wasn't found in the
  // earlier list.
  size_t n = 0;
  for (const TaskList::ChunkPtr& c : after.chunks()) {
    n += std::find(before.chunks().begin(), before.chunks().end(), c) == before.chunks().end();
  }
  return n;
}

TEST(SnapshotTest, ChangedProjectionOverManyChunksCopiesOnlyTheChunksItChanges) {
  // Thousands of tasks, changed in runs that split, shrink, empty and
  // append chunks: after every step the content is a projection's from
  // nothing, the chunks keep their sizes, and a step copies only the chunks
  // around what it touched.
  constexpr size_t kChunk = TaskList::kChunkTasks;
  // The result has 16 characters: the letter and a number padded to 15 places, with one more byte
  // for the terminator. A negative number keeps its sign in front, as in "t-00000000000050", and
  // '-' sorts before the digits, so negative numbers come before zero. Among themselves they sort
  // in reverse, which does no harm because the map orders the text.
  auto id_of = [](int n) {
    char id[17];
    std::snprintf(id, sizeof id, "t%015d", n);
    return std::string(id);
  };
  std::map<std::string, synccore::Record> ws;
  // This makes 2000 tasks with even numbers from 0 to 3998, spread over several chunks. The odd
  // numbers stay free for insertions between existing tasks.
  for (int n = 0; n < 4000; n += 2) ws[id_of(n)] = MakeTask(id_of(n), {{"title", "T"}});
  struct Step {
    const char* name;
    int first;  // the identifiers first, first + stride, ... (count of them)
    int count;
    int stride;
    enum { kEdit, kInsert, kDelete } kind;
  };
  // The steps build on each other. The run from 1201 ends at 1201 + 699 * 2 = 2599 and meets 2001,
  // which the step before added, so it brings 699 new tasks. Deleting 700 numbers from -50 up to
  // 649 finds 25 negative ones and 325 others, 350 tasks, which is more than a full chunk.
  const Step steps[] = {
      {"edit one", 1000, 1, 2, Step::kEdit},
      {"edit two far apart", 10, 2, 3000, Step::kEdit},
      {"insert one", 2001, 1, 2, Step::kInsert},
      {"insert a run (splits a chunk)", 1201, 700, 2, Step::kInsert},
      {"delete a run (shrinks chunks)", 3000, 400, 2, Step::kDelete},
      {"insert before everything", -50, 25, 2, Step::kInsert},
      {"append after everything", 4000, 300, 1, Step::kInsert},
      {"append one more", 5000, 1, 1, Step::kInsert},
      {"delete one", 2000, 1, 2, Step::kDelete},
      {"delete the first chunk and more", -50, 700, 1, Step::kDelete},
      {"delete everything", -100, 6000, 1, Step::kDelete},
      {"insert into nothing", 7, 3, 1, Step::kInsert},
  };
  Snapshot previous = Project(Sorted(ws), DefaultSnapshot()).snapshot;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> touched;
    for (int i = 0; i < step.count; ++i) {
      const std::string id = id_of(step.first + i * step.stride);
      if (step.kind == Step::kDelete) {
        // Numbers that aren't in the workspace are skipped, so the touched list names just the
        // records removed. Counting the missing ones would loosen the limit on new chunks below.
        if (ws.erase(id) == 0) continue;
      } else {
        ws[id] = MakeTask(id, {{"title", step.kind == Step::kEdit ? "edited" : "new"}});
      }
      touched.push_back(id);
    }
    const std::vector<synccore::Record> records = Sorted(ws);
    // A deletion here takes the record out of the workspace altogether, so a named identifier may
    // have no record at all. Its task must then disappear just like one whose record is marked
    // deleted.
    std::optional<Projection> changed =
        ProjectChanged(records, previous, {touched.begin(), touched.end()});
    ASSERT_TRUE(changed.has_value());
    const TaskList& tasks = *changed->snapshot.tasks;
    EXPECT_EQ(ContentJSON(changed->snapshot),
              ContentJSON(Project(records, DefaultSnapshot()).snapshot));
    ASSERT_EQ(tasks.size(), ws.size());
    for (size_t i = 0; i < tasks.chunks().size(); ++i) {
      // With 256 tasks to a chunk, a chunk must hold from 1 to 511 tasks, and at least 128 unless
      // it is the last. The last may be short because there may be nothing left to merge it with.
      const size_t n = tasks.chunks()[i]->size();
      EXPECT_LT(n, 2 * kChunk) << "chunk " << i;
      EXPECT_GT(n, 0u) << "chunk " << i;
      if (i + 1 < tasks.chunks().size()) {
        EXPECT_GE(n, kChunk / 2) << "chunk " << i;
      }
    }
    // Each touched run costs the chunks it lands in and one on either side
    // (a small neighbour is merged); runs longer than a chunk cost their length.
    const size_t runs = step.kind == Step::kEdit ? touched.size() : 1;
    EXPECT_LE(NewChunks(*previous.tasks, tasks), runs * 3 + touched.size() / (kChunk / 2));
    // Lookup by index is sampled at every 97th task against the map's order. The sizes were
    // asserted equal above, so advancing the map's iterator by i stays in range.
    for (size_t i = 0; i < tasks.size(); i += 97) {
      EXPECT_EQ(tasks.item(i)->id(), std::next(ws.begin(), static_cast<long>(i))->first);
    }
    previous = changed->snapshot;
  }
}

TEST(SnapshotTest, ChangedProjectionReadsAndEncodesOnlyTheTouchedRecords) {
  std::vector<synccore::Record> records = {MakeTask(kA, {{"title", "A"}}),
                                           MakeTask(kB, {{"title", "B"}}),
                                           MakeTask(kC, {{"title", "C"}})};
  ProjectionScratch scratch;
  Projection first = Project(records, DefaultSnapshot(), &scratch);
  // kA and kC change, but only kA is named: kC is not read, so its task
  // stays as it was; kB is not named either and keeps its very object.
  records[0] = MakeTask(kA, {{"title", "A2"}});
  records[2] = MakeTask(kC, {{"title", "C2"}});
  // Naming too few records isn't detected: the result is then simply out of date for the ones left
  // out. Callers must name each record that changed.
  std::optional<Projection> second = ProjectChanged(records, first.snapshot, {kA});
  ASSERT_TRUE(second.has_value());
  const TaskList& before = *first.snapshot.tasks;
  const TaskList& after = *second->snapshot.tasks;
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.item(0)->title(), "A2");
  // The items are shared pointers, so these comparisons are about identity and not about equal
  // values.
  EXPECT_NE(after.item(0), before.item(0));
  EXPECT_EQ(after.item(1), before.item(1)) << "an untouched task is not re-encoded";
  EXPECT_EQ(after.item(2), before.item(2));
  EXPECT_EQ(after.item(2)->title(), "C");
  // A touched record whose fields are as they were keeps its task as well.
  std::optional<Projection> third = ProjectChanged(records, second->snapshot, {kA, kB});
  ASSERT_TRUE(third.has_value());
  // kA was read in the second projection and its record hasn't changed since, so the third must
  // return the same object even though kA is named again.
  EXPECT_EQ(third->snapshot.tasks->item(0), after.item(0));
  EXPECT_EQ(third->snapshot.tasks->item(1), after.item(1));
  EXPECT_EQ(third->snapshot.revision, second->snapshot.revision);
}

TEST(SnapshotTest, ReloadedSnapshotOverTheSameRecordsKeepsItsRevision) {
  // After a restart the previous tasks come from the file, not from a
  // projection: they are compared by their bytes.
  std::vector<synccore::Record> records = VariedRecords();
  Projection first = Project(records, DefaultSnapshot());
  // Going through the file's text replaces the projected tasks with ones built by the loader, as
  // after a restart.
  Result<Snapshot> loaded = DecodeSnapshot(FileJSON(first.snapshot));
  ASSERT_THAT(loaded, IsOk());
  ProjectionScratch cache;
  Projection again = Project(records, *loaded, &cache);
  EXPECT_EQ(again.snapshot.revision, first.snapshot.revision);
  EXPECT_EQ(FileJSON(again.snapshot), FileJSON(first.snapshot));
  // The loaded tasks are kept, not held a second time in copies.
  for (size_t i = 0; i < loaded->tasks->size(); ++i) {
    EXPECT_EQ(again.snapshot.tasks->item(i), loaded->tasks->item(i)) << i;
  }
  // A task whose bytes differ in the file counts as a change.
  Snapshot altered = *loaded;
  // Shared tasks are immutable, so one can't be edited inside the list. The test changes a copy of
  // the value and builds a new list around it, encoding each task again.
  Task edited = (*altered.tasks)[0];
  edited.details += "!";
  TaskList tasks;
  tasks.push_back(edited);
  for (size_t i = 1; i < altered.tasks->size(); ++i) tasks.push_back((*altered.tasks)[i]);
  altered.tasks = tasks;
  // The records are the same as before. What differs is the previous task, so the projection must
  // notice that its bytes no longer match the record and move from the loaded revision to the
  // next.
  EXPECT_EQ(Project(records, altered, &cache).snapshot.revision, first.snapshot.revision + 1);
}

TEST(SnapshotTest, RefreshFollowsTheWinningVersionOfUnsortedLists) {
  // Lists decoded from elsewhere may come unsorted: the value is that of the
  // smallest identifier wherever it sits, and a new smallest one at the end
  // must be seen by a cached refresh.
  ProjectionScratch cache;
  synccore::Record r = MakeTask(kA, {});
  // The winner "op-a" stands second on purpose, so code that simply took the first version would
  // give "second".
  r.fields["title"] = {synccore::Version{"op-b", "second", "alice", std::nullopt},
                       synccore::Version{"op-a", "first", "alice", std::nullopt}};
  Projection first = Project({r}, DefaultSnapshot(), &cache);
  EXPECT_EQ((*first.snapshot.tasks)[0].title, "first");
  // "op-0" sorts before "op-a", so the version added at the end becomes the winner. A fingerprint
  // made from the first entry, or from the former winner alone, would miss it.
  r.fields["title"].push_back(synccore::Version{"op-0", "zeroth", "alice", std::nullopt});
  Projection second = Project({r}, first.snapshot, &cache);
  EXPECT_EQ((*second.snapshot.tasks)[0].title, "zeroth");
  EXPECT_EQ(second.snapshot.revision, first.snapshot.revision + 1);
}

TEST(SnapshotTest, FileFormIsExact) {
  std::vector<synccore::Record> records = {
      MakeTask(kA, {{"title", "<b>&"}, {"dueDate", "2024-01-02"}, {"dueTime", "9:05"}}),
      MakeRecord(kB, "tag", {{"name", "t"}})};
  Snapshot prev = DefaultSnapshot();
  prev.revision = 41;
  prev.locale = "fr";
  Projection p = Project(records, prev);
  // Pins the exact text the widgets read: member order, the escapes for <, > and &, and null for
  // an absent recurrence or rollover. The revision is 41 + 1, and the locale is carried over from
  // the previous snapshot.
  EXPECT_EQ(FileJSON(p.snapshot),
            R"({"version":1,"revision":42,"locale":"fr","tasks":[{"id":"aaaaaaaaaaaaaaaa",)"
            R"("title":"\u003cb\u003e\u0026","completed":false,"details":"","tags":[],)"
            R"("priority":0,"dueDate":"2024-01-02","dueTime":"9:05","timeZone":"",)"
            R"("checklist":[],"recurrence":null,"createdAt":0,"parentId":"","rollover":null}],)"
            R"("tags":[{"id":"bbbbbbbbbbbbbbbb","name":"t","color":"#3877B8","icon":"tag"}]})");
}

TEST(SnapshotTest, WriteFileJSONHandsOnTheFileInPiecesAndStopsAtAnError) {
  const Snapshot s = Project(VariedRecords(), DefaultSnapshot()).snapshot;
  const std::string file = FileJSON(s);
  // A piece may be larger than asked for when a single task is, so the limit checked below is the
  // larger of the requested size and the longest encoded task.
  size_t largest_task = 0;
  for (const auto& chunk : s.tasks->chunks()) {
    for (const auto& t : *chunk) largest_task = std::max(largest_task, t->json().size());
  }
  // The sizes run from one byte, smaller than any task, through exactly the file's length, to more
  // than the file. From the file's length upwards everything must arrive in one call.
  for (size_t piece_bytes : {size_t{1}, size_t{7}, size_t{100}, file.size(), size_t{1} << 20}) {
    std::string joined;
    size_t calls = 0;
    ASSERT_THAT(WriteFileJSON(
                    s,
                    [&](std::string_view piece) -> Result<void> {
                      EXPECT_LE(piece.size(), std::max(piece_bytes, largest_task)) << piece_bytes;
                      EXPECT_FALSE(piece.empty());
                      joined.append(piece);
                      ++calls;
                      return Ok();
                    },
                    piece_bytes),
                IsOk());
    EXPECT_EQ(joined, file) << piece_bytes;
    if (piece_bytes >= file.size()) {
      EXPECT_EQ(calls, 1u) << piece_bytes;
    }
  }
  size_t calls = 0;
  Result<void> failed = WriteFileJSON(
      s,
      [&](std::string_view) -> Result<void> {
        // The third call fails. With pieces of about 16 bytes the file needs more calls than that,
        // so a count that stays at 3 shows that nothing was written after the error.
        return ++calls == 3 ? Error::Plain("disk full") : Ok();
      },
      16);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(calls, 3u);
}

TEST(SnapshotTest, IsFileJSONHoldsForTheExactBytesAlone) {
  Projection p = Project(VariedRecords(), DefaultSnapshot());
  const std::string file = FileJSON(p.snapshot);
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"the file", file, true},
      {"empty", "", false},
      {"cut short", file.substr(0, file.size() - 1), false},
      {"a byte more", file + " ", false},
      {"last byte changed", file.substr(0, file.size() - 1) + "]", false},
      {"another revision", FileJSON([&] {
         // Raising the revision from 1 to 2 keeps the text the same length, so a comparison of
         // sizes can't tell the two apart and the digit itself has to be checked.
         Snapshot s = p.snapshot;
         ++s.revision;
         return s;
       }()),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFileJSON(p.snapshot, c.text), c.want) << c.name;
  // Before a first projection both lists are null, and the comparison has to handle that form of
  // the file too.
  Snapshot no_tasks = DefaultSnapshot();
  EXPECT_TRUE(IsFileJSON(no_tasks, FileJSON(no_tasks)));
}

TEST(SnapshotTest, LoaderRoundTripsAndRejectsOtherVersions) {
  // The null tag list must survive the trip through the file as null, distinct from an empty list;
  // the comparison of whole snapshots below would show a difference.
  Projection p = Project({MakeTask(kA, {{"title", "A"}, {"tags", "null"}})}, DefaultSnapshot());
  Result<Snapshot> back = DecodeSnapshot(FileJSON(p.snapshot));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, p.snapshot);
  // Besides broken syntax and wrong types, the list holds well-formed texts that must still fail:
  // a missing version, version 2, revision -1 and the largest int64_t as revision. Several others
  // break only around the elements of the task list, such as a trailing comma, a missing comma or
  // an unclosed string.
  for (const char* bad :
       {"", "{", R"({"version":2,"revision":1})", R"({"revision":1})",
        R"({"version":1,"tasks":{}})", R"({"version":"1"})", R"({"version":1,"revision":-1})",
        R"({"version":1,"revision":9223372036854775807})", R"({"version":1,"tasks":[{"id":"a"}]]})",
        R"({"version":1,"tasks":[{"id":"a"]})", R"({"version":1} x)",
        R"({"version":1,"tasks":[{"id":"a"},]})", R"({"version":1,,"revision":1})",
        R"({"version":1,"tasks":[{"id":"a"} {"id":"b"}]})", R"({"version":1,"tasks":[{"id":"a"})",
        R"({"version":1,"tasks":[{"id":"a\"}]})", R"({"version":1,"tasks" [{"id":"a"}]})"}) {
    EXPECT_FALSE(DecodeSnapshot(bad).ok()) << bad;
  }
}

TEST(SnapshotTest, LoaderReadsTasksAsTheBinderReadsMembers) {
  // The loader reads the tasks itself; names match without regard to case
  // and the last repeated member counts, as for every other member.
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> ids;  // the loaded tasks' ids; none for null
  };
  // Brackets and quotes inside strings must not end a task early, and a key written with an escape
  // still matches. A null element gives a task with default values, hence the empty identifier. A
  // "tasks" member nested in another object is ignored, so the last case expects a list that is
  // present but empty.
  const Case cases[] = {
      {R"({"version":1,"tasks":[{"id":"a"},{"id":"b"}]})", {{"a", "b"}}},
      {R"({"version":1,"TASKS":[{"id":"a"}]})", {{"a"}}},
      {R"({"version":1,"tasks":[{"id":"a"}],"tasks":[{"id":"b"}]})", {{"b"}}},
      {R"({"version":1,"tasks":[{"id":"a"}],"tasks":null})", std::nullopt},
      {R"({"version":1})", std::nullopt},
      {R"({"version":1,"tasks":[null,{"id":"b"}]})", {{"", "b"}}},
      {R"({"tasks":[{"id":"a"}],"version":1,"revision":3})", {{"a"}}},
      {" {\n \"version\" : 1 ,\t\"tasks\" : [ {\"id\":\"a]\"} , {\"id\":\"b}\\\"[\"} ] } ",
       {{"a]", "b}\"["}}},
      {R"({"version":1,"t\u0061sks":[{"id":"a"}]})", {{"a"}}},
      {R"({"version":1,"tasks":[],"other":{"tasks":[1]}})", {{}}},
  };
  for (const Case& c : cases) {
    Result<Snapshot> s = DecodeSnapshot(c.text);
    ASSERT_THAT(s, IsOk()) << c.text;
    // Whether there is a list is asserted first, because null and empty are different results and
    // the code below dereferences it.
    ASSERT_EQ(s->tasks.has_value(), c.ids.has_value()) << c.text;
    if (!c.ids) continue;
    std::vector<std::string> ids;
    for (const Task& t : *s->tasks) ids.push_back(t.id);
    EXPECT_EQ(ids, *c.ids) << c.text;
  }
  // A task is read whole, and kept in the form projected tasks have.
  Result<Snapshot> s = DecodeSnapshot(
      R"({"version":1,"revision":2,"tasks":[{"id":"a","title":"T","rollover":true,"priority":3}]})");
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->tasks->size(), 1u);
  const TaskList::Item& item = s->tasks->item(0);
  EXPECT_EQ(item->id(), "a");
  EXPECT_EQ(item->title(), "T");
  EXPECT_EQ(item->rollover(), std::optional<bool>(true));
  EXPECT_EQ(item->task().priority, 3);
  // The input names four members, but the stored JSON has the complete set in canonical form. That
  // lets a loaded task be compared byte for byte with a projected one.
  EXPECT_EQ(item->json(), json::Encode(item->task()));
  // Errors inside the tasks name where they are.
  Result<Snapshot> wrong = DecodeSnapshot(R"({"version":1,"tasks":[{"id":"a"},{"id":7}]})");
  ASSERT_FALSE(wrong.ok());
  // The path counts from zero, so the second task is tasks[1].
  EXPECT_NE(wrong.error().message().find("tasks[1].id"), std::string::npos)
      << wrong.error().message();
  EXPECT_FALSE(DecodeSnapshot(R"({"version":1,"tasks":"a"})").ok());
}

TEST(SnapshotTest, SharedTaskReadsItsIdentifierAndTitleFromItsJSON) {
  struct Case {
    std::string id;
    std::string title;
    bool in_place;  // both stand in the JSON as they are
  };
  const Case cases[] = {
      {kA, "plain title", true},
      {kA, "", true},
      {"", "", true},
      {kA, "<b> & \"quoted\" \\", false},
      {"id\"with quote", "plain", false},
      {kA, "line\nbreak \xE2\x80\xA8", false},
      {kA, "caf\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    Task t;
    t.id = c.id;
    t.title = c.title;
    t.rollover = false;
    // The two constructors must behave alike: one encodes the task itself, the other is handed the
    // JSON. A shared task holds a std::once_flag and can't be copied, so the list builds both in
    // place and the loop binds them by reference.
    for (const SharedTask& shared :
         {SharedTask(t), SharedTask(json::Encode(t), t, std::optional<uint64_t>(7))}) {
      EXPECT_EQ(shared.id(), c.id) << c.title;
      EXPECT_EQ(shared.title(), c.title) << c.title;
      EXPECT_EQ(shared.rollover(), std::optional<bool>(false));
      EXPECT_EQ(shared.json(), json::Encode(t));
      const char* json = shared.json().data();
      // Looking at the title alone covers the pair: when the identifier needs escaping, even a
      // plain title is expected outside the JSON, as the case with a quote in its identifier
      // shows. An empty title still counts as in place, since its view points between the quotes.
      const bool in_place =
          shared.title().data() > json && shared.title().data() < json + shared.json().size();
      EXPECT_EQ(in_place, c.in_place) << c.title;
    }
  }
}

TEST(SnapshotTest, ParseDecimalFollowsIntegerRules) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // One odd character spoils the whole text, so "1.0" and "1e3" give 0 and not 1. The value ending
  // in 5809 is one below the smallest int64_t and is held at that limit, while the two limits
  // themselves are read exactly.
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
