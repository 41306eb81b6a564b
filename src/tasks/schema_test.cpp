/*
 * Pins down which operations, records and views the task schema accepts, and that the helper's
 * Config applies the same rules. One parameterised test turns each table row into an Operation and
 * expects either success or "invalid_task"; the tables below group those rows by field. Record
 * rules are tested separately through small hand-built views, because they depend on which version
 * of a field wins rather than on a single value. The last test goes through MakeConfig(), so it
 * also covers the order in which generic source checks and schema checks become visible to a
 * caller.
 */
#include "tasks/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synccore/errors.h"
#include "testing/matchers.h"

namespace ow::tasks {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using synccore::Operation;
using synccore::Record;
using synccore::Version;
using synccore::View;

// Repeats a whole string, which the std::string fill constructor cannot do for a character of
// several UTF-8 bytes. Repeat("\xc3\xa9", 32) gives 32 characters but 64 bytes, which is what the
// icon length cases need.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A JSON list of `n` distinct tag identifiers of 16 bytes.
std::string TagList(size_t n) {
  // The zero-padded index keeps the identifiers distinct and equally long, so only the number of
  // entries can make a list fail. TagList(2) gives ["tag-000000000000","tag-000000000001"], and
  // TagList(0) gives [].
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    // Four bytes of "tag-", twelve digits and the terminating NUL make 17. A wider number format
    // needs a larger buffer, or snprintf cuts the identifier short and duplicates can appear.
    char id[17];
    std::snprintf(id, sizeof id, "tag-%012zu", i);
    out += '"' + std::string(id) + '"';
  }
  return out + "]";
}

// A JSON checklist of `n` items with distinct identifiers.
std::string Checklist(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    // The index goes only into the id; the titles may all be "Step" because uniqueness is required
    // of identifiers alone. Checklist(2) therefore holds item-0 and item-1.
    out += R"({"id":"item-)" + std::to_string(i) + R"(","title":"Step","completed":false})";
  }
  return out + "]";
}

// One row of a table: a kind and field, the raw text offered as the value, and whether the schema
// must take it. A row with ok set to false expects exactly "invalid_task", not just some failure.
struct FieldCase {
  std::string kind;
  std::string field;
  std::string value;
  bool ok;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// FieldCase. Values are cut to 80 bytes because some rows hold 100001 of them; the full byte count
// is still printed, which tells a 16000-byte row from a 16001-byte one.
void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.kind << "." << c.field << " = \"" << c.value.substr(0, 80)
      << (c.value.size() > 80 ? "...\"" : "\"") << " (" << c.value.size() << " bytes)";
}

class FieldRuleTest : public ::testing::TestWithParam<FieldCase> {};

// The identifiers are fixed and the optional parts of the operation stay unset, so kind, field and
// value are the only things that differ between rows.
TEST_P(FieldRuleTest, JudgesValue) {
  const FieldCase& c = GetParam();
  Operation op;
  op.id = "op-0000000000000001";
  op.record = "rec-000000000000001";
  op.kind = c.kind;
  op.field = c.field;
  op.value = c.value;
  if (c.ok) {
    EXPECT_THAT(ValidateOperation(op), IsOk());
  } else {
    EXPECT_THAT(ValidateOperation(op), HasMessage("invalid_task"));
  }
}

// The value is taken as std::string, so a row may carry an embedded NUL when it is built with an
// explicit length, as one time zone row is.
FieldCase Task(std::string field, std::string value, bool ok) {
  return {"task", std::move(field), std::move(value), ok};
}
FieldCase Tag(std::string field, std::string value, bool ok) {
  return {"tag", std::move(field), std::move(value), ok};
}

// Kinds and field names must match exactly, including case, and a field belongs to its kind:
// "name" is refused on a task and "title" on a tag. Most values here would be fine under the right
// name, so the refusal comes from the name itself.
const std::vector<FieldCase> kKindAndFieldCases = {
    {"note", "title", "x", false}, {"", "title", "x", false}, {"Task", "title", "x", false},
    Task("name", "x", false),      Tag("title", "x", false),  Task("Title", "x", false),
    Task("", "", false),           Tag("tags", "[]", false),
};

// A title needs at least one character that is not blank, and blank includes the no-break space
// and the ideographic space written here as UTF-8 bytes. Surrounding spaces do not make " x "
// invalid. Details may be empty or blank. Both limits are inclusive: 16000 passes and 16001 fails,
// 100000 passes and 100001 fails.
const std::vector<FieldCase> kTitleCases = {
    Task("title", "Buy milk", true),
    Task("title", " x ", true),
    Task("title", "", false),
    Task("title", "   ", false),
    Task("title", "\t\n\xc2\xa0\xe3\x80\x80", false),
    Task("title", std::string(16000, 't'), true),
    Task("title", std::string(16001, 't'), false),
    Task("details", "", true),
    Task("details", "  ", true),
    Task("details", std::string(100000, 'd'), true),
    Task("details", std::string(100001, 'd'), false),
};

// Only the exact lower-case words "true" and "false" count. There is no trimming, no numeric form
// and no empty value, unlike the date fields, where empty is accepted.
const std::vector<FieldCase> kBooleanCases = {
    Task("completed", "true", true),  Task("completed", "false", true),
    Task("completed", "True", false), Task("completed", "1", false),
    Task("completed", "", false),     Task("completed", " true", false),
    Task("rollover", "true", true),   Task("rollover", "yes", false),
    Task("deleted", "false", true),   Task("deleted", "FALSE", false),
    Task("retracted", "true", true),  Task("retracted", "", false),
    Tag("deleted", "true", true),     Tag("deleted", "null", false),
};

// The text is read as a decimal integer and the number is then held to 0 through 4. A sign and
// leading zeros are allowed, so "+3", "003" and "-0" pass, while "-1" parses but is out of range.
// The last row does not fit in 64 bits and must fail rather than wrap into the range.
const std::vector<FieldCase> kPriorityCases = {
    Task("priority", "0", true),
    Task("priority", "4", true),
    Task("priority", "+3", true),
    Task("priority", "003", true),
    Task("priority", "-0", true),
    Task("priority", "5", false),
    Task("priority", "-1", false),
    Task("priority", "", false),
    Task("priority", "+", false),
    Task("priority", " 1", false),
    Task("priority", "1.0", false),
    Task("priority", "0x1", false),
    Task("priority", "99999999999999999999", false),
};

// Empty is allowed; anything else must be exactly YYYY-MM-DD and a real calendar day. The
// leap-year rows cover the century rule: 2000 is divisible by 400 and has a 29 February, 1900 is
// divisible by 100 only and has none. April stops at 30, and month or day 00 is refused.
const std::vector<FieldCase> kDateCases = {
    Task("dueDate", "", true),
    Task("dueDate", "2024-02-29", true),
    Task("dueDate", "2000-02-29", true),
    Task("dueDate", "2023-02-29", false),
    Task("dueDate", "1900-02-29", false),
    Task("dueDate", "2026-12-31", true),
    Task("dueDate", "2026-04-31", false),
    Task("dueDate", "2026-13-01", false),
    Task("dueDate", "2026-00-10", false),
    Task("dueDate", "2026-01-00", false),
    Task("dueDate", "2024-2-3", false),
    Task("dueDate", "24-02-03", false),
    Task("dueDate", "12024-02-03", false),
    Task("dueDate", "2024/02/03", false),
    Task("dueDate", "2024-02-03T00:00", false),
    Task("dueDate", " 2024-02-03", false),
    Task("dueDate", "2024-0a-03", false),
};

// The hour may have one or two digits, the minute must have two. So "9:05" and "09:05" both pass,
// "9:5" and "009:05" do not. The last minute of the day is 23:59; 24:00 is refused.
const std::vector<FieldCase> kTimeCases = {
    Task("dueTime", "", true),        Task("dueTime", "9:05", true),
    Task("dueTime", "09:05", true),   Task("dueTime", "0:00", true),
    Task("dueTime", "23:59", true),   Task("dueTime", "24:00", false),
    Task("dueTime", "9:5", false),    Task("dueTime", "12:60", false),
    Task("dueTime", "009:05", false), Task("dueTime", "9:055", false),
    Task("dueTime", "9", false),      Task("dueTime", ":05", false),
    Task("dueTime", "9:05 ", false),  Task("dueTime", "-1:05", false),
    Task("dueTime", "9.05", false),
};

// Names are matched with their case, so "utc" fails although "UTC" passes. The path-like rows must
// fail even where the system directory has such a file: "Europe/../Europe/Paris" would resolve to
// a real zone, and "zone.tab" is a table, not a zone. The accepted names need zoneinfo installed
// on the machine running the test.
const std::vector<FieldCase> kZoneCases = {
    Task("timeZone", "", true),
    Task("timeZone", "UTC", true),
    Task("timeZone", "Europe/Paris", true),
    Task("timeZone", "America/Argentina/Buenos_Aires", true),
    Task("timeZone", "America/Port-au-Prince", true),
    Task("timeZone", "Etc/GMT+5", true),
    Task("timeZone", "utc", false),
    Task("timeZone", "Europe/Nowhere", false),
    Task("timeZone", "Local", false),
    Task("timeZone", "localtime", false),
    Task("timeZone", "../etc/passwd", false),
    Task("timeZone", "/etc/passwd", false),
    Task("timeZone", "Europe/../Europe/Paris", false),
    Task("timeZone", "Europe//Paris", false),
    Task("timeZone", "Europe/Paris/", false),
    Task("timeZone", "posix/Europe/Paris", false),
    Task("timeZone", "zone.tab", false),
    Task("timeZone", " UTC", false),
    Task("timeZone", std::string("UTC\0", 4), false),
};

// "null" is accepted like an empty list, but an empty string is not JSON and fails. Keys are
// matched without regard to case and unknown keys are ignored, while value types are strict: a
// numeric id or a quoted "true" fails. Each item needs a non-empty id, unique in the list, and a
// title under the task title rules. "completed" may be missing or null. At most 500 items fit.
const std::vector<FieldCase> kChecklistCases = {
    Task("checklist", "[]", true),
    Task("checklist", "null", true),
    Task("checklist", "", false),
    Task("checklist", "{}", false),
    Task("checklist", "[", false),
    Task("checklist", "[] x", false),
    Task("checklist", R"([{"id":"a","title":"Step","completed":true}])", true),
    Task("checklist", R"([{"ID":"a","Title":"Step","extra":[1]}])", true),
    Task("checklist", R"([{"id":"a","title":"Step","completed":null}])", true),
    Task("checklist", R"([{"id":"a","title":"One"},{"id":"a","title":"Two"}])", false),
    Task("checklist", R"([{"id":"","title":"Step"}])", false),
    Task("checklist", R"([{"title":"Step"}])", false),
    Task("checklist", R"([{"id":"a","title":"  "}])", false),
    Task("checklist", R"([{"id":"a"}])", false),
    Task("checklist", R"([{"id":"a","title":"Step","completed":"true"}])", false),
    Task("checklist", R"([{"id":1,"title":"Step"}])", false),
    Task("checklist", R"([null])", false),
    Task("checklist", R"(["a"])", false),
    Task("checklist", R"([{"id":"a","title":")" + std::string(16000, 't') + R"("}])", true),
    Task("checklist", R"([{"id":"a","title":")" + std::string(16001, 't') + R"("}])", false),
    Task("checklist", Checklist(500), true),
    Task("checklist", Checklist(501), false),
};

// Empty and exactly "null" mean no recurrence, but " null" with a leading space is refused. Keys
// ignore case while the frequency word does not, so "Frequency" passes and "Weekly" fails. The
// interval must be written as a plain integer from 1 to 999: 2.0 and 1e1 fail although they equal
// 2 and 10. The anchor is required and must be a real date, so 2023-02-29 is refused.
const std::vector<FieldCase> kRecurrenceCases = {
    Task("recurrence", "", true),
    Task("recurrence", "null", true),
    Task("recurrence", R"({"frequency":"weekly","interval":2,"anchor":"2026-12-16"})", true),
    Task("recurrence", R"({"Frequency":"daily","INTERVAL":1,"anchor":"2024-02-29","x":0})", true),
    Task("recurrence", R"({"frequency":"yearly","interval":999,"anchor":"2026-01-01"})", true),
    Task("recurrence", R"({"frequency":"monthly","interval":0,"anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"monthly","interval":1000,"anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":-1,"anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"hourly","interval":1,"anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"Weekly","interval":1,"anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":2})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":2,"anchor":""})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":2,"anchor":"2023-02-29"})", false),
    Task("recurrence", R"({"frequency":"weekly","anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":2.5,"anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":2.0,"anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":"2","anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":1e1,"anchor":"2026-12-16"})", false),
    Task("recurrence", R"({"frequency":"weekly","interval":2,"anchor":"2026-12-16"} x)", false),
    Task("recurrence", "[]", false),
    Task("recurrence", "{}", false),
    Task("recurrence", " null", false),
};

// Each entry must be a string of 16 to 128 bytes and may occur once. "tag-00000000001" has only 15
// bytes and fails. The list may hold 100 entries, not 101; the rows at that edge are built with
// valid, distinct identifiers so that only the count decides.
const std::vector<FieldCase> kTagListCases = {
    Task("tags", "[]", true),
    Task("tags", "null", true),
    Task("tags", "", false),
    Task("tags", "{}", false),
    Task("tags", R"("tag-000000000001")", false),
    Task("tags", R"(["tag-000000000001","tag-000000000002"])", true),
    Task("tags", R"(["tag-000000000001","tag-000000000001"])", false),
    Task("tags", R"(["tag-00000000001"])", false),
    Task("tags", "[\"" + std::string(128, 't') + "\"]", true),
    Task("tags", "[\"" + std::string(129, 't') + "\"]", false),
    Task("tags", R"([null])", false),
    Task("tags", R"([12345678901234567])", false),
    Task("tags", TagList(100), true),
    Task("tags", TagList(101), false),
};

// A parent identifier is either empty or 16 to 128 bytes long; whether such a record exists is not
// asked here. "createdAt" takes an empty value or a signed 64-bit decimal integer. Both ends of
// that range pass, and one step beyond either end fails.
const std::vector<FieldCase> kOtherTaskCases = {
    Task("parentId", "", true),
    Task("parentId", std::string(15, 'p'), false),
    Task("parentId", std::string(16, 'p'), true),
    Task("parentId", std::string(128, 'p'), true),
    Task("parentId", std::string(129, 'p'), false),
    Task("createdAt", "", true),
    Task("createdAt", "1765843200000", true),
    Task("createdAt", "-1", true),
    Task("createdAt", "+42", true),
    Task("createdAt", "9223372036854775807", true),
    Task("createdAt", "-9223372036854775808", true),
    Task("createdAt", "9223372036854775808", false),
    Task("createdAt", "-9223372036854775809", false),
    Task("createdAt", "1.5", false),
    Task("createdAt", "1_000", false),
    Task("createdAt", "abc", false),
};

// A color is "#" and six hex digits in either case; "a1b2c3d" and "##a1b2c" have the right length
// of seven but the wrong characters. The icon limit counts bytes, not characters: 32 two-byte
// letters make 64 and pass, 33 make 66 and fail. Dots, spaces and slashes are refused in icons.
const std::vector<FieldCase> kTagCases = {
    Tag("name", "Home", true),
    Tag("name", "", false),
    Tag("name", " \t ", false),
    Tag("name", std::string(500, 'n'), true),
    Tag("name", std::string(501, 'n'), false),
    Tag("color", "#A1b2C3", true),
    Tag("color", "#000000", true),
    Tag("color", "#abc", false),
    Tag("color", "a1b2c3d", false),
    Tag("color", "", false),
    Tag("color", "#a1b2c3d", false),
    Tag("color", "#a1b2cg", false),
    Tag("color", "##a1b2c", false),
    Tag("icon", "", true),
    Tag("icon", "house", true),
    Tag("icon", "cart-fill_2", true),
    Tag("icon", "house.fill", false),
    Tag("icon", "house fill", false),
    Tag("icon", "a/b", false),
    Tag("icon", "a\\b", false),
    Tag("icon", std::string(64, 'i'), true),
    Tag("icon", std::string(65, 'i'), false),
    Tag("icon", Repeat("\xc3\xa9", 32), true),
    Tag("icon", Repeat("\xc3\xa9", 33), false),
};

// A table runs only if it is instantiated here, so a new table needs its own line with an unused
// prefix. Failures are numbered from zero in table order: Date/FieldRuleTest.JudgesValue/3 is the
// fourth date row, "2023-02-29". Inserting a row shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(KindAndField, FieldRuleTest, ::testing::ValuesIn(kKindAndFieldCases));
INSTANTIATE_TEST_SUITE_P(Title, FieldRuleTest, ::testing::ValuesIn(kTitleCases));
INSTANTIATE_TEST_SUITE_P(Boolean, FieldRuleTest, ::testing::ValuesIn(kBooleanCases));
INSTANTIATE_TEST_SUITE_P(Priority, FieldRuleTest, ::testing::ValuesIn(kPriorityCases));
INSTANTIATE_TEST_SUITE_P(Date, FieldRuleTest, ::testing::ValuesIn(kDateCases));
INSTANTIATE_TEST_SUITE_P(Time, FieldRuleTest, ::testing::ValuesIn(kTimeCases));
INSTANTIATE_TEST_SUITE_P(Zone, FieldRuleTest, ::testing::ValuesIn(kZoneCases));
INSTANTIATE_TEST_SUITE_P(Checklist, FieldRuleTest, ::testing::ValuesIn(kChecklistCases));
INSTANTIATE_TEST_SUITE_P(Recurrence, FieldRuleTest, ::testing::ValuesIn(kRecurrenceCases));
INSTANTIATE_TEST_SUITE_P(Tags, FieldRuleTest, ::testing::ValuesIn(kTagListCases));
INSTANTIATE_TEST_SUITE_P(OtherTaskFields, FieldRuleTest, ::testing::ValuesIn(kOtherTaskCases));
INSTANTIATE_TEST_SUITE_P(TagFields, FieldRuleTest, ::testing::ValuesIn(kTagCases));

// Every field of the task table with one acceptable value: a field the schema
// forgot would fail here.
TEST(TaskFieldsTest, EveryTaskFieldIsKnown) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"title", "t"},       {"details", ""},        {"completed", "false"}, {"priority", "1"},
      {"dueDate", ""},      {"dueTime", ""},        {"timeZone", ""},       {"checklist", "[]"},
      {"recurrence", ""},   {"rollover", "false"},  {"tags", "null"},       {"parentId", ""},
      {"deleted", "false"}, {"retracted", "false"}, {"createdAt", ""},
  };
  for (const auto& [field, value] : fields) {
    // The initialisers are positional, so reordering the members of Operation would silently swap
    // these strings. The two empty optionals leave out the replaced versions and the source.
    Operation op{"op-0000000000000001", "rec-000000000000001", "task", field, value,
                 std::nullopt,          std::nullopt};
    EXPECT_THAT(ValidateOperation(op), IsOk()) << field;
  }
}

// Versions keep the order given, and the checks treat the first one as the winner, so callers list
// the winning value first. The counter n runs on across fields: a title with two values followed
// by one "deleted" value gets op-0, op-1 and op-2, unique within the record.
Record MakeRecord(std::string id, std::string kind,
                  std::vector<std::pair<std::string, std::vector<std::string>>> fields) {
  Record record{std::move(id), std::move(kind), {}};
  int n = 0;
  for (auto& [field, values] : fields) {
    auto& versions = record.fields[field];
    for (auto& value : values) {
      versions.push_back(Version{"op-" + std::to_string(n++), value, "anna", std::nullopt});
    }
  }
  return record;
}

TEST(ValidateRecordsTest, NamedOrDeletedRecordsPass) {
  struct Case {
    std::string name;
    Record record;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"TaskWithTitle", MakeRecord("rec-1", "task", {{"title", {"Buy milk"}}}), true},
      {"TaskWithoutTitle", MakeRecord("rec-1", "task", {{"completed", {"true"}}}), false},
      {"TaskWithEmptyTitle", MakeRecord("rec-1", "task", {{"title", {""}}}), false},
      {"DeletedTaskWithEmptyTitle",
       MakeRecord("rec-1", "task", {{"title", {""}}, {"deleted", {"true"}}}), true},
      {"DeletedTaskWithoutTitle", MakeRecord("rec-1", "task", {{"deleted", {"true"}}}), true},
      {"UndeletedTaskWithoutTitle", MakeRecord("rec-1", "task", {{"deleted", {"false"}}}), false},
      // Only the winning version counts: "true" loses to "false" here.
      {"LosingDeletedVersionDoesNotExempt",
       MakeRecord("rec-1", "task", {{"deleted", {"false", "true"}}}), false},
      // And a losing empty title does not matter.
      {"WinningTitleCounts", MakeRecord("rec-1", "task", {{"title", {"x", ""}}}), true},
      {"LosingTitleDoesNotCount", MakeRecord("rec-1", "task", {{"title", {"", "x"}}}), false},
      {"TagWithName", MakeRecord("rec-1", "tag", {{"name", {"Home"}}}), true},
      {"TagWithTitleOnly", MakeRecord("rec-1", "tag", {{"title", {"Home"}}}), false},
      {"DeletedTag", MakeRecord("rec-1", "tag", {{"deleted", {"true"}}}), true},
      {"OtherKindNeedsTitle", MakeRecord("rec-1", "note", {{"title", {"n"}}}), true},
      {"OtherKindWithNameOnly", MakeRecord("rec-1", "note", {{"name", {"n"}}}), false},
  };
  for (const Case& c : cases) {
    View view;
    // A valid record comes first, so a failing case also proves that the check goes on past the
    // first record.
    view.records = {MakeRecord("rec-0", "task", {{"title", {"first"}}}), c.record};
    if (c.ok) {
      EXPECT_THAT(ValidateRecords(view), IsOk()) << c.name;
    } else {
      EXPECT_THAT(ValidateRecords(view), HasMessage("invalid_task")) << c.name;
    }
  }
  // A view without records has nothing that could lack a name, so it passes.
  EXPECT_THAT(ValidateRecords(View{}), IsOk());
}

TEST(MakeConfigTest, HelperConfigurationRunsTheSchema) {
  const synccore::Config config = MakeConfig();
  EXPECT_THAT(config.Validate(), IsOk());
  EXPECT_EQ(config.namespace_name, "studio.zarvik.ostrelo.task.v1");
  EXPECT_EQ(config.platforms, (std::vector<std::string>{"android", "macos", "windows", "linux"}));

  // Starts fully valid, with a source on a configured platform. The steps below then break one
  // thing at a time, so each error has one possible cause.
  Operation op{"op-0000000000000001",
               "rec-000000000000001",
               "task",
               "title",
               "Buy milk",
               std::nullopt,
               synccore::Source{"device-00000000001", "Mac", "macos"}};
  EXPECT_THAT(config.ValidateOperation(op), IsOk());
  op.source->platform = "ios";
  // The platform is judged by the sync core's generic check and so gives its own message, not the
  // schema's.
  EXPECT_THAT(config.ValidateOperation(op), HasMessage("invalid_source"));
  // Restores a permitted platform before the field is broken; otherwise the bad source could hide
  // whether the schema hook ran at all.
  op.source->platform = "linux";
  op.field = "name";
  EXPECT_THAT(config.ValidateOperation(op), HasMessage("invalid_task"));

  View view;
  // An untitled task that is not deleted shows that the record hook is connected too, not just the
  // operation hook.
  view.records = {MakeRecord("rec-1", "task", {{"completed", {"true"}}})};
  EXPECT_THAT(config.ValidateRecords(view), HasMessage("invalid_task"));
}

}  // namespace
}  // namespace ow::tasks
