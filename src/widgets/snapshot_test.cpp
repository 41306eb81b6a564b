/*
 * Tests the decoding of snapshot.json, the readers that turn a file into a snapshot or a fallback,
 * and the check for an overdue sync. Decoding is tested mainly by comparison: the code in
 * namespace reference decodes a text through the generic JSON tree, DecodeInPieces runs the stream
 * decoder over the same text with a Keeper as its sink, and the two results are compared row by
 * row, or message by message on failure. The later tests write real files into a temporary
 * directory and judge by the returned value and the lines in a memory log.
 */
#include "widgets/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <tuple>

#include "json/utf8.h"
#include "json/value.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "widgets/snapshot_decoder.h"
#include "widgets/snapshot_members.h"

namespace ow::widgets {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// The first task mixes members that TaskRow reads with others it has no field for (details,
// priority, checklist, recurrence, createdAt); the second has the required ones alone. Revision 7
// and the two tasks reappear in the expected log line of ReadSnapshotTest, and the random edits
// start from this text, so a change here reaches those tests too.
constexpr char kGood[] =
    R"({"version":1,"revision":7,"locale":"fr","tasks":[)"
    R"({"id":"t1","title":"A","completed":false,"details":"x","priority":2,"dueDate":"2024-05-10",)"
    R"("dueTime":"09:00","tags":["g1"],"checklist":null,"recurrence":null,"createdAt":5},)"
    R"({"id":"t2","title":"B","completed":true})"
    R"(],"tags":[{"id":"g1","name":"Work","color":"#ff0000","icon":"work"},{"id":"g2","name":"N"}]})";

TEST(DecodeSnapshotTest, ReadsTheFieldsAndIgnoresUnknownKeys) {
  auto s = DecodeSnapshot(kGood);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->version, 1);
  EXPECT_EQ(s->revision, 7);
  EXPECT_EQ(s->locale, "fr");
  ASSERT_EQ(s->tasks.size(), 2u);
  EXPECT_EQ(s->tasks[0].due_date, "2024-05-10");
  EXPECT_EQ(s->tasks[0].due_time, "09:00");
  EXPECT_EQ(s->tasks[0].tags, std::vector<std::string>{"g1"});
  EXPECT_FALSE(s->tasks[1].due_date.has_value());
  EXPECT_FALSE(s->tasks[1].tags.has_value());
  ASSERT_TRUE(s->tags.has_value());
  // The second tag of the sample has neither color nor icon, so a missing optional member must
  // stay nullopt and not become an empty string.
  EXPECT_EQ((*s->tags)[1].color, std::nullopt);
  EXPECT_TRUE(s->is_available);
}

// These cases pin the verdict alone. The wording of the errors is compared with the reference
// decoder in AgreesWithTheTreeDecoder.
TEST(DecodeSnapshotTest, StrictKeyRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"no tags key: absent list", R"({"version":1,"revision":0,"locale":"en","tasks":[]})", true},
      {"null optional counts as absent",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a","title":"","completed":false,"dueDate":null,"tags":null}],"tags":null})",
       true},
      {"task without completed",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a","title":""}]})", false},
      {"keys are case-sensitive", R"({"Version":1,"revision":0,"locale":"en","tasks":[]})", false},
      {"null required key", R"({"version":1,"revision":0,"locale":null,"tasks":[]})", false},
      {"wrong type of optional key",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a","title":"","completed":false,"dueDate":5}]})",
       false},
      {"completed as a number",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a","title":"","completed":1}]})",
       false},
      {"tags of a task with a number",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a","title":"","completed":false,"tags":[1]}]})",
       false},
      {"revision with a fraction", R"({"version":1,"revision":0.5,"locale":"en","tasks":[]})",
       false},
      {"revision beyond int64",
       R"({"version":1,"revision":9223372036854775808,"locale":"en","tasks":[]})", false},
      {"tasks not a list", R"({"version":1,"revision":0,"locale":"en","tasks":{}})", false},
      {"top level array", "[]", false},
      {"truncated", R"({"version":1,"revision":0,)", false},
      {"invalid UTF-8", "{\"version\":1,\"revision\":0,\"locale\":\"\xff\",\"tasks\":[]}", false},
  };
  for (const auto& c : cases) {
    auto s = DecodeSnapshot(c.text);
    if (c.ok) {
      EXPECT_THAT(s, IsOk()) << c.name;
    } else {
      EXPECT_THAT(s, HasCode("corrupt_file")) << c.name;
    }
  }
  // An absent list stays distinct from an empty one: without the key, tags holds no value, while
  // the fallback snapshot holds an empty list.
  auto no_tags = DecodeSnapshot(R"({"version":1,"revision":0,"locale":"en","tasks":[]})");
  EXPECT_FALSE(no_tags->tags.has_value());
}

// Rows compare member by member, by the same tables the decoders use.
template <typename Row, size_t N>
bool SameRow(const Row& a, const Row& b, const RowMember<Row> (&members)[N]) {
  for (const RowMember<Row>& m : members) {
    // The variant holds a pointer to a member, and the visitor is instantiated once for each kind
    // of field, so each compares with its own operator==. For an optional field, nullopt and an
    // empty string or list therefore count as different.
    if (!std::visit([&](auto field) { return a.*field == b.*field; }, m.field)) return false;
  }
  return true;
}

// Scalars, the number of tasks and the presence of tags are compared first. The loops rely on
// that: they index b with the bounds of a, and dereference b.tags after testing a.tags alone.
bool SameRows(const TaskSnapshot& a, const TaskSnapshot& b) {
  if (std::tie(a.version, a.revision, a.locale, a.is_available) !=
          std::tie(b.version, b.revision, b.locale, b.is_available) ||
      a.tasks.size() != b.tasks.size() || a.tags.has_value() != b.tags.has_value()) {
    return false;
  }
  for (size_t i = 0; i < a.tasks.size(); ++i) {
    if (!SameRow(a.tasks[i], b.tasks[i], kTaskMembers)) return false;
  }
  if (a.tags) {
    if (a.tags->size() != b.tags->size()) return false;
    for (size_t i = 0; i < a.tags->size(); ++i) {
      if (!SameRow((*a.tags)[i], (*b.tags)[i], kTagMembers)) return false;
    }
  }
  return true;
}

// The reference: the generic JSON document tree of ow_json, walked by the
// same member tables and key rules.
namespace reference {

using json::Value;

// The text given here becomes the cause behind the code, so the message reads "corrupt_file: " and
// then the text. Tests compare such messages in full with those of the stream decoder, so changing
// a word here breaks them.
Error Corrupt(std::string what) {
  return Error::Coded("corrupt_file", Error::Plain(std::move(what)));
}

// The search does not stop at the first match, so the last of several equal keys wins: for
// "title":"x","title":"y" it returns the value "y". The result points into obj and is null when
// the key is absent.
const Value* Member(const Value& obj, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.as_object()) {
    if (k == name) found = &v;
  }
  return found;
}

// Null is treated as absent. For a required key both are an error; for an optional one both give a
// successful result that holds a null pointer, which callers passing required = false must test
// before use.
Result<const Value*> Find(const Value& obj, std::string_view name, bool required) {
  const Value* v = Member(obj, name);
  if (!v || v->is_null()) {
    if (required) return Corrupt("missing key \"" + std::string(name) + "\"");
    return static_cast<const Value*>(nullptr);
  }
  return v;
}

Error TypeError(std::string_view name, std::string_view want) {
  return Corrupt("key \"" + std::string(name) + "\" is not " + std::string(want));
}

// Walks the table and not the text, so the first faulty member in table order is the one reported.
// For {"completed":1,"title":2,"id":"a"} the id passes and the error names title, although
// completed stands earlier in the text.
template <typename Row, size_t N>
Result<Row> DecodeRow(const Value& v, const RowMember<Row> (&members)[N], const char* not_object) {
  if (!v.is_object()) return Corrupt(not_object);
  Row row;
  for (const RowMember<Row>& m : members) {
    OW_ASSIGN_OR_RETURN(const Value* f, Find(v, m.key, MemberRequired(m)));
    // Only an optional member can be absent here, since Find has already failed for a required
    // one. Its field keeps the nullopt of the new row.
    if (!f) continue;
    // The case numbers are the positions of the alternatives in RowMember::Field: string, bool,
    // optional string, optional list. A change of their order must be followed here as well as in
    // MemberWant and MemberRequired.
    switch (m.field.index()) {
      case 0:
      case 2:
        if (!f->is_string()) return TypeError(m.key, "a string");
        // Both kinds of string share the type check but not the assignment, because std::get needs
        // the index of the alternative the variant really holds and throws on another.
        if (m.field.index() == 0) {
          row.*std::get<0>(m.field) = f->as_string();
        } else {
          row.*std::get<2>(m.field) = f->as_string();
        }
        break;
      case 1:
        if (!f->is_bool()) return TypeError(m.key, "a boolean");
        row.*std::get<1>(m.field) = f->as_bool();
        break;
      default: {
        if (!f->is_array()) return TypeError(m.key, "a list");
        // The list is built aside and moved into the row once each item has proved to be a string.
        // An empty list still sets the field, to an empty vector, which differs from an absent
        // member.
        std::vector<std::string> list;
        for (const auto& item : f->as_array()) {
          if (!item.is_string()) return TypeError(m.key, "a list of strings");
          list.push_back(item.as_string());
        }
        row.*std::get<3>(m.field) = std::move(list);
      }
    }
  }
  return row;
}

// Accepts an integer however it is written, as long as its value is whole and fits: 1.0 gives 1
// and 2e3 gives 2000, while 0.5 and 1e19 are type errors.
Result<int64_t> Int64(const Value& obj, std::string_view name) {
  OW_ASSIGN_OR_RETURN(const Value* v, Find(obj, name, true));
  if (v->is_int()) return v->as_int();
  if (v->is_double()) {
    double d = v->as_double();
    // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is excluded because the
    // largest int64_t is 2^63 - 1. The test has to come before the cast, since converting a double
    // out of range is undefined behaviour.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return TypeError(name, "a 64-bit integer");
}

// The order of the steps decides which error is reported when a text has several, and the stream
// decoder is held to the same choice. Each OW_ASSIGN_OR_RETURN leaves at the first failure, so
// later members are not looked at.
Result<TaskSnapshot> Decode(std::string_view text) {
  // Comes before the parse so that a bad byte is reported as an encoding error even when the JSON
  // is broken as well.
  if (!json::ValidUTF8(text)) return Corrupt("text is not valid UTF-8");
  auto parsed = Value::Parse(text);
  // The parser's own error is kept as the cause, which is where the "corrupt_file: json: " prefix
  // in the expected messages comes from.
  if (!parsed.ok()) return Error::Coded("corrupt_file", parsed.error());
  const Value& root = *parsed;
  if (!root.is_object()) return Corrupt("top level is not an object");
  TaskSnapshot s;
  // Any version that fits 64 bits passes at this stage. The refusal of version 2 is tested through
  // ReadSnapshot in FallbackCases.
  OW_ASSIGN_OR_RETURN(s.version, Int64(root, "version"));
  OW_ASSIGN_OR_RETURN(s.revision, Int64(root, "revision"));
  // Checked ahead of the tasks, so a text with "locale":3 and a task without a title is reported
  // for its locale.
  OW_ASSIGN_OR_RETURN(const Value* locale, Find(root, "locale", true));
  if (!locale->is_string()) return TypeError("locale", "a string");
  s.locale = locale->as_string();
  OW_ASSIGN_OR_RETURN(const Value* tasks, Find(root, "tasks", true));
  if (!tasks->is_array()) return TypeError("tasks", "a list");
  for (const auto& t : tasks->as_array()) {
    OW_ASSIGN_OR_RETURN(TaskRow row, DecodeRow(t, kTaskMembers, "a task is not an object"));
    s.tasks.push_back(std::move(row));
  }
  // An absent or null "tags" leaves s.tags without a value; a list, even an empty one, sets it.
  // SameRows tells the two apart.
  OW_ASSIGN_OR_RETURN(const Value* tags, Find(root, "tags", false));
  if (tags) {
    if (!tags->is_array()) return TypeError("tags", "a list");
    std::vector<TagRow> rows;
    for (const auto& t : tags->as_array()) {
      OW_ASSIGN_OR_RETURN(TagRow row, DecodeRow(t, kTagMembers, "a tag is not an object"));
      rows.push_back(std::move(row));
    }
    s.tags = std::move(rows);
  }
  // Reached only by a text that decoded in full. SameRows compares this flag too, so it must match
  // what the stream decoder sets.
  s.is_available = true;
  return s;
}

}  // namespace reference

// Keeps the tasks `keep` accepts, remembering the locale of the last Begin().
class Keeper final : public TaskSink {
 public:
  // An empty function means that each row is kept, which is what the comparisons with the
  // reference need.
  explicit Keeper(std::function<bool(const TaskRow&)> keep = {}) : keep_(std::move(keep)) {}
  // May be called more than once for one text, when the tasks are read again with another locale.
  // Clearing the rows drops those of the earlier pass, which would otherwise appear twice; the
  // count of calls is not reset, so tests can see how many passes there were.
  void Begin(std::string_view locale) override {
    locale_ = locale;
    rows_.clear();
    ++begins_;
  }
  // The row is copied because the decoder reuses the same object for the next task. The return
  // value tells the decoder whether the task counts as shown.
  bool Add(const TaskRow& t) override {
    if (keep_ && !keep_(t)) return false;
    rows_.push_back(t);
    return true;
  }
  std::function<bool(const TaskRow&)> keep_;
  std::string locale_;
  std::vector<TaskRow> rows_;
  int begins_ = 0;
};

// The stream decoder handed the text `max_read` bytes at a time, through a
// window of `window` bytes.
Result<TaskSnapshot> DecodeInPieces(const std::string& text, size_t max_read, size_t window,
                                    Keeper* keeper) {
  MemorySource source(text, max_read);
  // A second pass starts from a new source over the rest of the text. It views the string without
  // copying it, so the text has to outlive the decoding, and it cuts its reads to the same size as
  // the first source, so both passes meet the same conditions.
  ReopenSource reopen = [&](uint64_t offset) -> Result<std::unique_ptr<ByteSource>> {
    return std::unique_ptr<ByteSource>(
        std::make_unique<MemorySource>(std::string_view(text).substr(offset), max_read));
  };
  OW_ASSIGN_OR_RETURN(DecodedSnapshot d, DecodeSnapshotStream(&source, reopen, keeper, window));
  // The decoded snapshot comes without tasks, as they went to the sink. They are put back here so
  // that SameRows can compare the whole with the reference; this assumes a keeper that rejects
  // nothing.
  d.snapshot.tasks = keeper->rows_;
  return d.snapshot;
}

// The stream decoder gives what the generic tree gives, verdict and message
// included, however the text is cut into reads and whatever its window.
TEST(DecodeSnapshotTest, AgreesWithTheTreeDecoder) {
  // Ends inside the open tasks list. with_task adds one element and closes the list and the root
  // object, while the cases for cut texts use the head without that ending.
  const std::string head = R"({"version":1,"revision":3,"locale":"en","tasks":[)";
  auto with_task = [&](const std::string& task) { return head + task + "]}"; };
  enum Want { kValid, kCorrupt };
  struct Case {
    const char* name;
    std::string text;
    Want want;
  } cases[] = {
      {"sample", kGood, kValid},
      {"repeated member: last wins",
       with_task(R"({"id":"a","title":"x","title":"y","completed":true,"completed":false})"),
       kValid},
      {"repeated optional, last null",
       with_task(
           R"({"id":"a","title":"","completed":false,"dueDate":"2024-01-01","dueDate":null})"),
       kValid},
      {"repeated tasks list: last wins",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a","title":"","completed":true}],"tasks":[]})",
       kValid},
      {"escaped key matches", with_task(R"({"i\u0064":"a","title":"","completed":false})"), kValid},
      {"escapes in values",
       with_task(R"({"id":"a\"\\\/\n\b\f\r\t","title":"\u00e9\ud83d\ude00","completed":false})"),
       kValid},
      {"version written as 1.0", R"({"version":1.0,"revision":2e3,"locale":"en","tasks":[]})",
       kValid},
      {"whitespace everywhere",
       " {\n\t\"version\" : 1 ,\r\n\"revision\":0, \"locale\" :\"en\",\"tasks\" : [ { \"id\" : "
       "\"a\" , \"title\":\"\",\"completed\" : true } ] } \n",
       kValid},
      {"unknown members of every kind",
       with_task(
           R"({"id":"a","title":"","completed":false,"x":{"y":[1,-2.5e-3,true,null,"s",{}]}})"),
       kValid},
      {"lone surrogate escape", with_task(R"({"id":"\ud800","title":"\udc00x","completed":false})"),
       kValid},
      {"high surrogate before a plain escape",
       with_task(R"({"id":"\ud800\u0041","title":"","completed":false})"), kValid},
      {"integer beyond 64 bits in an unknown member",
       with_task(R"({"id":"a","title":"","completed":false,"n":123456789012345678901234})"),
       kValid},
      {"tiny double rounds to zero",
       with_task(R"({"id":"a","title":"","completed":false,"n":1e-400})"), kValid},
      {"earlier tasks list was corrupt",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a"}],"tasks":[]})", kValid},
      {"earlier repeat of a required member was null",
       with_task(R"({"id":null,"id":"a","title":"","completed":false})"), kValid},
      {"earlier repeat of a member had another type",
       with_task(R"({"id":"a","title":"","completed":false,"dueDate":5,"dueDate":"x"})"), kValid},
      {"nesting of 1024 levels",
       R"({"version":1,"revision":0,"locale":"en","tasks":[],"x":)" + std::string(1023, '[') +
           std::string(1023, ']') + "}",
       kValid},
      {"locale after the tasks",
       R"({"version":1,"revision":0,"tasks":[{"id":"a","title":"","completed":false}],"locale":"fr"})",
       kValid},
      // Corrupt files.
      {"empty", "", kCorrupt},
      {"whitespace only", "  \n", kCorrupt},
      {"trailing text", R"({"version":1,"revision":0,"locale":"en","tasks":[]} x)", kCorrupt},
      {"two documents", R"({"version":1,"revision":0,"locale":"en","tasks":[]}{})", kCorrupt},
      {"truncated in a string", with_task(R"({"id":"a)").substr(0, head.size() + 8), kCorrupt},
      {"truncated after a key", head + R"({"id")", kCorrupt},
      {"bad literal in an unknown member",
       with_task(R"({"id":"a","title":"","completed":false,"x":nul})"), kCorrupt},
      {"bad number in an unknown member",
       with_task(R"({"id":"a","title":"","completed":false,"x":01})"), kCorrupt},
      {"number without digits after the point",
       with_task(R"({"id":"a","title":"","completed":false,"x":1.})"), kCorrupt},
      {"double beyond range", with_task(R"({"id":"a","title":"","completed":false,"x":1e400})"),
       kCorrupt},
      {"unclosed list in an unknown member",
       with_task(R"({"id":"a","title":"","completed":false,"x":[1,2})"), kCorrupt},
      {"trailing comma in a list", with_task(R"({"id":"a","title":"","completed":false,"x":[1,]})"),
       kCorrupt},
      {"trailing comma in an object", with_task(R"({"id":"a","title":"","completed":false,})"),
       kCorrupt},
      {"missing colon", with_task(R"({"id" "a","title":"","completed":false})"), kCorrupt},
      {"invalid escape", with_task(R"({"id":"\x","title":"","completed":false})"), kCorrupt},
      {"short unicode escape", with_task(R"({"id":"\u00e","title":"","completed":false})"),
       kCorrupt},
      {"invalid UTF-8 in an unknown member",
       with_task("{\"id\":\"a\",\"title\":\"\",\"completed\":false,\"x\":\"\xc3\x28\"}"), kCorrupt},
      {"UTF-8 cut at the end", head + "\xc3", kCorrupt},
      {"raw control character in a string",
       with_task("{\"id\":\"a\x01\",\"title\":\"\",\"completed\":false}"), kCorrupt},
      {"task not an object", with_task("[]"), kCorrupt},
      {"task without completed", with_task(R"({"id":"a","title":""})"), kCorrupt},
      {"title of a task is a number", with_task(R"({"id":"a","title":1,"completed":false})"),
       kCorrupt},
      {"tags of a task with a number",
       with_task(R"({"id":"a","title":"","completed":false,"tags":["x",1]})"), kCorrupt},
      {"tag missing its name",
       R"({"version":1,"revision":0,"locale":"en","tasks":[],"tags":[{"id":"g"}]})", kCorrupt},
      {"tags an object", R"({"version":1,"revision":0,"locale":"en","tasks":[],"tags":{}})",
       kCorrupt},
      {"tasks null", R"({"version":1,"revision":0,"locale":"en","tasks":null})", kCorrupt},
      {"top level a string", R"("x")", kCorrupt},
      {"later repeat of a required member is null",
       with_task(R"({"id":"a","title":"","completed":false,"completed":null})"), kCorrupt},
      {"revision beyond int64 as a double",
       R"({"version":1,"revision":1e19,"locale":"en","tasks":[]})", kCorrupt},
      {"version unsigned 64-bit",
       R"({"version":18446744073709551615,"revision":0,"locale":"en","tasks":[]})", kCorrupt},
      {"locale error before a task error",
       R"({"version":1,"revision":0,"locale":3,"tasks":[{"id":"a"}]})", kCorrupt},
      {"deep nesting",
       with_task(R"({"id":"a","title":"","completed":false,"x":)" + std::string(1100, '[') +
                 std::string(1100, ']') + "}"),
       kCorrupt},
  };
  for (const auto& c : cases) {
    auto want = reference::Decode(c.text);
    // The verdict written in the table is checked against the reference first. Without this, two
    // decoders that share the same mistake would agree and the case would pass.
    ASSERT_EQ(want.ok(), c.want == kValid) << c.name << ": " << want.error().message();
    auto whole = DecodeSnapshot(c.text);
    // The first pair gives the text in one read through a window of 65536 bytes. The others use
    // reads of 1, 7 and 3 bytes with windows of 64 or 200, so that escapes, literals, numbers and
    // multi-byte characters are split between reads, and longer texts such as the sample do not
    // fit the window.
    for (auto [max_read, window] :
         {std::pair<size_t, size_t>{SIZE_MAX, 1u << 16}, {1, 64}, {7, 64}, {3, 200}}) {
      Keeper keeper;
      auto got = DecodeInPieces(c.text, max_read, window, &keeper);
      const std::string at = std::string(c.name) + " (reads of " + std::to_string(max_read) + ")";
      if (c.want == kValid) {
        ASSERT_THAT(got, IsOk()) << at;
        EXPECT_TRUE(SameRows(*got, *want)) << at;
        // The locale of the last Begin() must be the final one of the text, also when it stands
        // after the tasks or is repeated.
        EXPECT_EQ(keeper.locale_, want->locale) << at;
      } else {
        ASSERT_THAT(got, HasCode("corrupt_file")) << at;
        // Malformed JSON is told in our own words after the same prefix.
        const std::string malformed = "corrupt_file: json: malformed text: ";
        // For malformed text the comparison ends at this prefix, since the rest of the wording and
        // the position may differ between the two decoders.
        if (want.error().message().starts_with(malformed)) {
          EXPECT_TRUE(got.error().message().starts_with(malformed))
              << at << ": " << got.error().message();
        } else {
          // Other errors must match in full, which also pins which of several errors is reported:
          // the case with a wrong locale and a broken task has to name the locale.
          EXPECT_EQ(got.error().message(), want.error().message()) << at;
        }
      }
    }
    if (c.want == kValid) {
      ASSERT_THAT(whole, IsOk()) << c.name;
      EXPECT_TRUE(SameRows(*whole, *want)) << c.name;
    } else {
      EXPECT_THAT(whole, HasCode("corrupt_file")) << c.name;
    }
  }
}

// Random edits of a sound snapshot (bytes changed, dropped, doubled; JSON's
// own characters inserted) decode to what the generic tree gives, whole or
// one byte a read.
TEST(DecodeSnapshotTest, RandomEditsAgreeWithTheTreeDecoder) {
  // The seed is fixed and the sequence of std::mt19937 is laid down by the C++ standard, so a
  // failing text comes up again on the next run.
  std::mt19937 rng(2027);
  const std::string base = kGood;
  // Besides punctuation and the letters of the literals, this holds a control character, which
  // JSON forbids raw in a string, and two bytes that are not valid UTF-8 by themselves.
  const char inserts[] = "{}[]\",:0-.eE\\ nulltruefalse\x01\xc3\xff";
  int valid = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string text = base;
    // One to three edits are made one after another on a fresh copy of the sample. Few edits keep
    // a fair share of the texts sound.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      // The modulo needs a text that is not empty, which the check at the end of each edit
      // maintains.
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          // A count that runs past the end is cut by erase, so at the last byte dropping three
          // removes one. The substr in the doubling case behaves in the same way.
          text.erase(at, 1 + rng() % 3);
          break;
        case 2:
          // The array ends with a zero byte that sizeof counts; subtracting 1 keeps it out of the
          // choice.
          text.insert(at, 1, inserts[rng() % (sizeof inserts - 1)]);
          break;
        default:
          text.insert(at, text.substr(at, 1 + rng() % 8));
          break;
      }
      if (text.empty()) text = "x";
    }
    auto want = reference::Decode(text);
    for (size_t max_read : {SIZE_MAX, size_t{1}}) {
      Keeper keeper;
      auto got = DecodeInPieces(text, max_read, 64, &keeper);
      // When this fails, exactly one of the two results holds an error, and the condition picks
      // that one for the message.
      ASSERT_EQ(got.ok(), want.ok()) << text << "\n"
                                     << (want.ok() ? got.error() : want.error()).message();
      if (want.ok()) {
        EXPECT_TRUE(SameRows(*got, *want)) << text;
      } else if (!want.error().message().starts_with("corrupt_file: json: malformed text")) {
        // As in the table test, malformed JSON is compared by verdict alone and other errors by
        // their full message.
        EXPECT_EQ(got.error().message(), want.error().message()) << text;
      }
    }
    // Counted once per text, by the verdict of the reference, for the floor checked after the
    // loop.
    valid += want.ok() ? 1 : 0;
  }
  EXPECT_GT(valid, 100) << valid;  // the edits reach sound texts too, not only broken ones
}

// JSON errors keep the generic reader's wording (the position is ours).
TEST(DecodeSnapshotTest, JSONErrorMessages) {
  // Positions count bytes from zero. The text {"version":1, has 13 bytes, so its end is at byte
  // 13; in "[1,2] x" the list takes bytes 0 to 4 and the space byte 5, so the stray x is at 6. The
  // texts that start with a bracket also show that JSON errors come before the complaint about a
  // top level that is not an object.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "corrupt_file: json: empty text"},
      {"\xff", "corrupt_file: text is not valid UTF-8"},
      {"{\"version\":1,", "corrupt_file: json: malformed text: unexpected end of text at byte 13"},
      {"[1,2] x", "corrupt_file: json: malformed text: text after the value at byte 6"},
      {"[[[[", "corrupt_file: json: malformed text: unexpected end of text at byte 4"},
  };
  for (const auto& c : cases) {
    auto s = DecodeSnapshot(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
  // One level past the limit, and otherwise well-formed, so depth is the sole JSON error. The
  // accepted side of the limit is in the table of AgreesWithTheTreeDecoder: the root object and
  // 1023 lists make 1024 levels.
  std::string deep = std::string(1025, '[') + std::string(1025, ']');
  EXPECT_EQ(DecodeSnapshot(deep).error().message(),
            "corrupt_file: json: nesting deeper than 1024 levels");
}

TEST(DecodeSnapshotTest, TheSinkGetsEveryTaskAndKeepsWhatItWants) {
  const std::string text =
      R"({"version":1,"revision":2,"locale":"en","tasks":[)"
      R"({"id":"a","title":"A","completed":false,"tags":["g"],"dueDate":"2024-01-01"},)"
      R"({"id":"b","title":"B","completed":true,"tags":["g"]},)"
      R"({"id":"c","title":"C","completed":false,"dueTime":"10:00"},)"
      R"({"id":"d","title":"D","completed":false,"tags":null}]})";
  // Rejecting a row with optional members must not leak them into the next.
  Keeper keeper([](const TaskRow& t) { return t.id == "b" || t.id == "d"; });
  auto s = DecodeSnapshot(text, &keeper);
  ASSERT_THAT(s, IsOk());
  // With a sink of the caller's own, the returned snapshot carries no tasks, not even those the
  // sink kept.
  EXPECT_TRUE(s->tasks.empty());
  EXPECT_EQ(keeper.begins_, 1);
  ASSERT_EQ(keeper.rows_.size(), 2u);
  EXPECT_EQ(keeper.rows_[0].id, "b");
  EXPECT_EQ(keeper.rows_[0].tags, std::optional<std::vector<std::string>>({"g"}));
  EXPECT_EQ(keeper.rows_[1].id, "d");
  // Each of these fields was set by an earlier task: tags by a and b, the due date by a, the due
  // time by c. A row that was not reset between tasks would show one of them in d.
  EXPECT_FALSE(keeper.rows_[1].tags.has_value());
  EXPECT_FALSE(keeper.rows_[1].due_date.has_value());
  EXPECT_FALSE(keeper.rows_[1].due_time.has_value());
}

// The sink orders by the snapshot's locale, so it must see it before the
// tasks; a file that names it later is read twice.
TEST(DecodeSnapshotTest, TasksBeforeTheLocaleAreGivenAgainWithIt) {
  // One pass is enough when the tasks were read under the final locale. A locale that is still
  // unknown at that point, or that changes later, costs a second Begin(); a repeat with the same
  // value does not.
  struct Case {
    const char* name;
    const char* text;
    int begins;
  } cases[] = {
      {"locale first",
       R"({"version":1,"revision":0,"locale":"fr","tasks":[{"id":"a","title":"","completed":false}]})",
       1},
      {"locale last",
       R"({"version":1,"revision":0,"tasks":[{"id":"a","title":"","completed":false}],"locale":"fr"})",
       2},
      {"locale changed after",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a","title":"","completed":false}],"locale":"fr"})",
       2},
      {"locale repeated unchanged",
       R"({"version":1,"revision":0,"locale":"fr","tasks":[{"id":"a","title":"","completed":false}],"locale":"fr"})",
       1},
  };
  for (const auto& c : cases) {
    Keeper keeper;
    auto s = DecodeSnapshot(c.text, &keeper);
    ASSERT_THAT(s, IsOk()) << c.name;
    EXPECT_EQ(keeper.begins_, c.begins) << c.name;
    EXPECT_EQ(keeper.locale_, "fr") << c.name;
    // One row also after two passes: the second Begin() has to replace the rows of the first and
    // not add to them.
    ASSERT_EQ(keeper.rows_.size(), 1u) << c.name;
    EXPECT_EQ(keeper.rows_[0].id, "a") << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory and an
// empty log. Within a test the log keeps growing, which is why repeated reads are judged by the
// last line.
class ReadSnapshotTest : public ::testing::Test {
 protected:
  TaskSnapshot Read(const std::string& locale = "en_US") {
    return ReadSnapshot(dir_.path(), &log_, locale);
  }
  // Gives an empty string when nothing was logged, so a check of the prefix fails normally instead
  // of calling back() on an empty list.
  std::string LastLine() {
    auto lines = log_.lines();
    return lines.empty() ? "" : lines.back().message;
  }
  TempDir dir_;
  widgetkit::MemoryLog log_;
};

TEST_F(ReadSnapshotTest, LogsTheLoadedRevision) {
  WriteFile(dir_ / "snapshot.json", kGood);
  TaskSnapshot s = Read();
  EXPECT_TRUE(s.is_available);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, widgetkit::LogLevel::kInfo);
  EXPECT_EQ(lines[0].subsystem, "studio.zarvik.ostrelo.widgets.extension");
  EXPECT_EQ(lines[0].category, "snapshot");
  EXPECT_EQ(lines[0].message, "Loaded widget snapshot revision 7, tasks 2");
}

TEST_F(ReadSnapshotTest, SizeCapIsSixtyFourMiBInclusive) {
  std::string base = R"({"version":1,"revision":1,"locale":"en","tasks":[]})";
  // Spaces after the closing brace are legal JSON, so both files hold the same sound snapshot and
  // their size alone decides. The first has exactly kMaxSnapshotBytes bytes, the second one more.
  std::string exact = base + std::string(kMaxSnapshotBytes - base.size(), ' ');
  WriteFile(dir_ / "snapshot.json", exact);
  EXPECT_TRUE(Read().is_available);
  WriteFile(dir_ / "snapshot.json", exact + " ");
  TaskSnapshot s = Read();
  EXPECT_FALSE(s.is_available);
  EXPECT_EQ(log_.lines().back().level, widgetkit::LogLevel::kError);
  EXPECT_TRUE(LastLine().starts_with("Widget snapshot unavailable: file_too_large")) << LastLine();
}

TEST_F(ReadSnapshotTest, FallbackCases) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* log_prefix;
  } cases[] = {
      {"missing", nullptr, "Widget snapshot unavailable: no_such_file"},
      {"future version", R"({"version":2,"revision":1,"locale":"en","tasks":[]})",
       "Widget snapshot unavailable: corrupt_file: unsupported version 2"},
      {"corrupt", "{{{", "Widget snapshot unavailable: corrupt_file"},
      {"empty", "", "Widget snapshot unavailable: corrupt_file"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, so that a case with null content really finds no file.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(dir_ / "snapshot.json");
    if (c.content) WriteFile(dir_ / "snapshot.json", c.content);
    TaskSnapshot s = Read();
    EXPECT_FALSE(s.is_available) << c.name;
    // The fallback has a fixed shape whatever the cause: version 1, revision 0, no tasks, and a
    // list of tags that is present but empty.
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.revision, 0);
    EXPECT_TRUE(s.tasks.empty());
    ASSERT_TRUE(s.tags.has_value()) << c.name;
    EXPECT_TRUE(s.tags->empty());
    EXPECT_TRUE(LastLine().starts_with(c.log_prefix)) << c.name << ": " << LastLine();
  }
}

// A file far past the old 4 MiB cap streams through; the same file cut
// short anywhere (a full disk, a copy by hand) gives the fallback.
TEST_F(ReadSnapshotTest, LargeFilesStreamAndTruncatedOnesFallBack) {
  std::string text = R"({"version":1,"revision":5,"locale":"en","tasks":[)";
  for (int i = 0; i < 30000; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"t)" + std::to_string(i) +
            R"(","title":"A task with a title","completed":false,"priority":12,)"
            R"("details":"Some details that the widget does not read at all","tags":["g1"]})";
  }
  text += R"(],"tags":[{"id":"g1","name":"Work"}]})";
  // A row takes about 150 bytes, so 30000 of them come to some 4.6 million, against 4194304 for 4
  // MiB. The check keeps a later shortening of the row text from quietly making the file too small
  // for this test.
  ASSERT_GT(text.size(), 4u << 20);
  // Counts rows without storing them and accepts each second one, so 30000 tasks give 15000 shown.
  // That is the number the log line reports: what the sink accepted, not what the file holds.
  // Begin() resets the count, so it covers the latest pass.
  struct Count final : TaskSink {
    void Begin(std::string_view) override { n = 0; }
    bool Add(const TaskRow&) override { return ++n % 2 == 0; }
    int n = 0;
  } count;
  WriteFile(dir_ / "snapshot.json", text);
  TaskSnapshot s = ReadSnapshot(dir_.path(), &log_, "en_US", &count);
  ASSERT_TRUE(s.is_available) << LastLine();
  EXPECT_EQ(count.n, 30000);
  EXPECT_TRUE(s.tasks.empty());
  ASSERT_TRUE(s.tags.has_value());
  EXPECT_EQ(s.tags->size(), 1u);
  EXPECT_EQ(LastLine(), "Loaded widget snapshot revision 5, tasks 15000");

  // The first three cuts are searched from the middle of the text, so thousands of sound tasks
  // come before the point where decoding fails.
  const size_t mid = text.size() / 2;
  // The offsets land inside a token or just after one: after "A t" in a title, after the 1 of 12,
  // after the comma between two tasks, and before the final brace. The cut number matters because
  // 1 is a complete number by itself, so the end of the text is what must be reported.
  struct Cut {
    const char* name;
    size_t at;
    const char* log;
  } cuts[] = {
      {"in a title", text.find("A task", mid) + 3,
       "Widget snapshot unavailable: corrupt_file: json: malformed text: unterminated string"},
      {"in a number", text.find(":12", mid) + 2,
       "Widget snapshot unavailable: corrupt_file: json: malformed text: unexpected end of text"},
      {"between tasks", text.find("},{", mid) + 2,
       "Widget snapshot unavailable: corrupt_file: json: malformed text: unexpected end of text"},
      {"before the last brace", text.size() - 1,
       "Widget snapshot unavailable: corrupt_file: json: malformed text: unexpected end of text"},
  };
  for (const auto& c : cuts) {
    WriteFile(dir_ / "snapshot.json", text.substr(0, c.at));
    // Rows are handed over while the text is still being read, so the sink can already hold tasks
    // of a file that then fails. Whether the snapshot counts is told by is_available, not by the
    // sink.
    TaskSnapshot cut = ReadSnapshot(dir_.path(), &log_, "en_US", &count);
    EXPECT_FALSE(cut.is_available) << c.name;
    EXPECT_TRUE(cut.tasks.empty()) << c.name;
    EXPECT_TRUE(LastLine().starts_with(c.log)) << c.name << ": " << LastLine();
  }
}

TEST_F(ReadSnapshotTest, SnapshotIsADirectory) {
  // The path exists but is not a regular file. Just the fallback is checked here, not the error
  // that is logged.
  std::filesystem::create_directory(dir_ / "snapshot.json");
  EXPECT_FALSE(Read().is_available);
}

TEST(FallbackSnapshotTest, LocaleFollowsTheUserLanguageOnly) {
  // The language is the part before the underscore: fr_CA gives fr. The case "frr" is a different
  // language that begins with the same letters, so comparing the first two characters would not
  // do. Languages other than French get "en" in these cases.
  struct Case {
    const char* user;
    const char* want;
  } cases[] = {{"fr_FR", "fr"}, {"fr_CA", "fr"}, {"fr", "fr"},
               {"de_DE", "en"}, {"en_US", "en"}, {"frr", "en"}};
  for (const auto& c : cases) EXPECT_EQ(FallbackSnapshot(c.user).locale, c.want) << c.user;
  // With no directory there is nothing to read, and the log may be null; the fallback still
  // follows the user's language.
  EXPECT_FALSE(ReadSnapshot(std::nullopt, nullptr, "fr_CA").is_available);
  EXPECT_EQ(ReadSnapshot(std::nullopt, nullptr, "fr_CA").locale, "fr");
}

TEST(SyncOverdueTest, Table) {
  TempDir dir;
  const auto now = system_clock::time_point(milliseconds(1715342400000));  // 2024-05-10T12:00Z
  // Gives the file content for a moment that many milliseconds before now, as decimal digits. The
  // constant has to stay equal to the one in now. A negative argument lies in the future:
  // ms_ago(-1) is "1715342400001".
  auto ms_ago = [&](int64_t ms) { return std::to_string(1715342400000 - ms); };
  // A confirmation is overdue from an age of 900000 ms on, which is 15 minutes: 899900 is still
  // fresh, 900000 is not. A time in the future is overdue too, as is content that is not wholly a
  // number, down to a trailing line break or a leading space; a plus sign is accepted.
  struct Case {
    std::string name;
    // Without a value no file is written, which is a different case from an empty file.
    std::optional<std::string> content;
    bool overdue;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"empty", "", true},
      {"fresh", ms_ago(1000), false},
      {"899.9 s", ms_ago(899900), false},
      {"900 s", ms_ago(900000), true},
      {"1 ms in the future", ms_ago(-1), true},
      {"line break", ms_ago(1000) + "\n", true},
      {"leading space", " " + ms_ago(1000), true},
      {"plus sign", "+" + ms_ago(1000), false},
      {"not a number", "soon", true},
      {"beyond int64", "99999999999999999999", true},
      {"invalid UTF-8", "\xff", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "last-confirmed");
    if (c.content) WriteFile(dir / "last-confirmed", *c.content);
    EXPECT_EQ(SyncOverdue(dir.path(), now), c.overdue) << c.name;
  }
  // No directory at all is treated like a missing file.
  EXPECT_TRUE(SyncOverdue(std::nullopt, now));
}

}  // namespace
}  // namespace ow::widgets
