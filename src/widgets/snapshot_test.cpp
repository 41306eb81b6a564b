#include "widgets/snapshot.h"

#include <gtest/gtest.h>

#include <tuple>

#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "widgets/snapshot_decoder.h"

namespace ow::widgets {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::system_clock;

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
  EXPECT_EQ((*s->tags)[1].color, std::nullopt);
  EXPECT_TRUE(s->is_available);
}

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
  auto no_tags = DecodeSnapshot(R"({"version":1,"revision":0,"locale":"en","tasks":[]})");
  EXPECT_FALSE(no_tags->tags.has_value());
}

bool SameRows(const TaskSnapshot& a, const TaskSnapshot& b) {
  auto task = [](const TaskRow& t) {
    return std::tie(t.id, t.title, t.completed, t.due_date, t.due_time, t.tags);
  };
  auto tag = [](const TagRow& t) { return std::tie(t.id, t.name, t.color, t.icon); };
  if (std::tie(a.version, a.revision, a.locale, a.is_available) !=
          std::tie(b.version, b.revision, b.locale, b.is_available) ||
      a.tasks.size() != b.tasks.size() || a.tags.has_value() != b.tags.has_value()) {
    return false;
  }
  for (size_t i = 0; i < a.tasks.size(); ++i) {
    if (task(a.tasks[i]) != task(b.tasks[i])) return false;
  }
  if (a.tags) {
    if (a.tags->size() != b.tags->size()) return false;
    for (size_t i = 0; i < a.tags->size(); ++i) {
      if (tag((*a.tags)[i]) != tag((*b.tags)[i])) return false;
    }
  }
  return true;
}

// The direct decoder either gives exactly what the tree decoder gives, or
// declines and leaves the verdict to it.
TEST(DecodeSnapshotDirectTest, AgreesWithTheTreeDecoderOrDeclines) {
  const std::string head = R"({"version":1,"revision":3,"locale":"en","tasks":[)";
  auto with_task = [&](const std::string& task) { return head + task + "]}"; };
  enum Want { kDirect, kDeclinedButValid, kCorrupt };
  struct Case {
    const char* name;
    std::string text;
    Want want;
  } cases[] = {
      {"sample", kGood, kDirect},
      {"repeated member: last wins",
       with_task(R"({"id":"a","title":"x","title":"y","completed":true,"completed":false})"),
       kDirect},
      {"repeated optional, last null",
       with_task(
           R"({"id":"a","title":"","completed":false,"dueDate":"2024-01-01","dueDate":null})"),
       kDirect},
      {"repeated tasks list: last wins",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a","title":"","completed":true}],"tasks":[]})",
       kDirect},
      {"escaped key matches", with_task(R"({"i\u0064":"a","title":"","completed":false})"),
       kDirect},
      {"escapes in values",
       with_task(R"({"id":"a\"\\\/\n","title":"\u00e9\ud83d\ude00","completed":false})"), kDirect},
      {"version written as 1.0", R"({"version":1.0,"revision":2e3,"locale":"en","tasks":[]})",
       kDirect},
      {"unknown members of every kind",
       with_task(
           R"({"id":"a","title":"","completed":false,"x":{"y":[1,-2.5e-3,true,null,"s",{}]}})"),
       kDirect},
      // Texts the lenient reader repairs, which the direct walk leaves to it.
      {"lone surrogate escape", with_task(R"({"id":"\ud800","title":"","completed":false})"),
       kDeclinedButValid},
      {"integer beyond 64 bits in an unknown member",
       with_task(R"({"id":"a","title":"","completed":false,"n":123456789012345678901234})"),
       kDeclinedButValid},
      {"earlier tasks list was corrupt",
       R"({"version":1,"revision":0,"locale":"en","tasks":[{"id":"a"}],"tasks":[]})",
       kDeclinedButValid},
      {"earlier repeat of a required member was null",
       with_task(R"({"id":null,"id":"a","title":"","completed":false})"), kDeclinedButValid},
      // Corrupt files.
      {"empty", "", kCorrupt},
      {"whitespace only", "  \n", kCorrupt},
      {"trailing text", R"({"version":1,"revision":0,"locale":"en","tasks":[]} x)", kCorrupt},
      {"two documents", R"({"version":1,"revision":0,"locale":"en","tasks":[]}{})", kCorrupt},
      {"bad literal in an unknown member",
       with_task(R"({"id":"a","title":"","completed":false,"x":nul})"), kCorrupt},
      {"bad number in an unknown member",
       with_task(R"({"id":"a","title":"","completed":false,"x":01})"), kCorrupt},
      {"unclosed list in an unknown member",
       with_task(R"({"id":"a","title":"","completed":false,"x":[1,2})"), kCorrupt},
      {"invalid UTF-8 in an unknown member",
       with_task("{\"id\":\"a\",\"title\":\"\",\"completed\":false,\"x\":\"\xc3\x28\"}"), kCorrupt},
      {"raw control character in a string",
       with_task("{\"id\":\"a\x01\",\"title\":\"\",\"completed\":false}"), kCorrupt},
      {"task not an object", with_task("[]"), kCorrupt},
      {"tag missing its name",
       R"({"version":1,"revision":0,"locale":"en","tasks":[],"tags":[{"id":"g"}]})", kCorrupt},
      {"tags an object", R"({"version":1,"revision":0,"locale":"en","tasks":[],"tags":{}})",
       kCorrupt},
      {"later repeat of a required member is null",
       with_task(R"({"id":"a","title":"","completed":false,"completed":null})"), kCorrupt},
      {"revision beyond int64 as a double",
       R"({"version":1,"revision":1e19,"locale":"en","tasks":[]})", kCorrupt},
      {"version unsigned 64-bit",
       R"({"version":18446744073709551615,"revision":0,"locale":"en","tasks":[]})", kCorrupt},
      {"deep nesting",
       with_task(R"({"id":"a","title":"","completed":false,"x":)" + std::string(1100, '[') +
                 std::string(1100, ']') + "}"),
       kCorrupt},
  };
  for (const auto& c : cases) {
    auto direct = DecodeSnapshotDirect(c.text, c.text.size());
    auto tree = DecodeSnapshotTree(c.text);
    auto decoded = DecodeSnapshot(c.text);
    // A filter keeps fewer tasks but checks every one of them.
    auto none = DecodeSnapshot(c.text, [](const TaskRow&) { return false; });
    if (c.want == kCorrupt) {
      EXPECT_THAT(none, HasCode("corrupt_file")) << c.name;
    } else {
      ASSERT_THAT(none, IsOk()) << c.name;
      EXPECT_TRUE(none->tasks.empty()) << c.name;
    }
    switch (c.want) {
      case kDirect:
        ASSERT_TRUE(direct.has_value()) << c.name;
        ASSERT_THAT(tree, IsOk()) << c.name;
        EXPECT_TRUE(SameRows(*direct, *tree)) << c.name;
        break;
      case kDeclinedButValid:
        EXPECT_FALSE(direct.has_value()) << c.name;
        ASSERT_THAT(decoded, IsOk()) << c.name;
        EXPECT_TRUE(SameRows(*decoded, *tree)) << c.name;
        break;
      case kCorrupt:
        EXPECT_FALSE(direct.has_value()) << c.name;
        EXPECT_THAT(decoded, HasCode("corrupt_file")) << c.name;
        EXPECT_THAT(tree, HasCode("corrupt_file")) << c.name;
        break;
    }
  }
}

TEST(DecodeSnapshotTest, BothDecodersKeepTheFilteredTasksInOrder) {
  const std::string text =
      R"({"version":1,"revision":2,"locale":"en","tasks":[)"
      R"({"id":"a","title":"A","completed":false,"tags":["g"],"dueDate":"2024-01-01"},)"
      R"({"id":"b","title":"B","completed":true,"tags":["g"]},)"
      R"({"id":"c","title":"C","completed":false,"dueTime":"10:00"},)"
      R"({"id":"d","title":"D","completed":false,"tags":null}]})";
  // Rejecting a row with optional members must not leak them into the next.
  TaskFilter odd = [](const TaskRow& t) { return t.id == "b" || t.id == "d"; };
  auto direct = DecodeSnapshotDirect(text, text.size(), odd);
  auto tree = DecodeSnapshotTree(text, odd);
  ASSERT_TRUE(direct.has_value());
  ASSERT_THAT(tree, IsOk());
  EXPECT_TRUE(SameRows(*direct, *tree));
  ASSERT_EQ(direct->tasks.size(), 2u);
  EXPECT_EQ(direct->tasks[0].id, "b");
  EXPECT_EQ(direct->tasks[0].tags, std::optional<std::vector<std::string>>({"g"}));
  EXPECT_EQ(direct->tasks[1].id, "d");
  EXPECT_FALSE(direct->tasks[1].tags.has_value());
  EXPECT_FALSE(direct->tasks[1].due_date.has_value());
  EXPECT_FALSE(direct->tasks[1].due_time.has_value());
}

TEST(DecodeSnapshotDirectTest, ReadsFromAPaddedBufferInPlace) {
  std::string text =
      R"({"version":1,"revision":9,"locale":"fr","tasks":[{"id":"a","title":"t","completed":true,"tags":["g"]}]})";
  const size_t size = text.size();
  text.reserve(size + SnapshotPadding());
  auto s = DecodeSnapshotDirect(text, text.capacity());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->revision, 9);
  EXPECT_EQ(s->tasks.at(0).tags, std::vector<std::string>{"g"});
  EXPECT_FALSE(s->tags.has_value());
}

class ReadSnapshotTest : public ::testing::Test {
 protected:
  TaskSnapshot Read(const std::string& locale = "en_US") {
    return ReadSnapshot(dir_.path(), &log_, locale);
  }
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
    std::filesystem::remove(dir_ / "snapshot.json");
    if (c.content) WriteFile(dir_ / "snapshot.json", c.content);
    TaskSnapshot s = Read();
    EXPECT_FALSE(s.is_available) << c.name;
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.revision, 0);
    EXPECT_TRUE(s.tasks.empty());
    ASSERT_TRUE(s.tags.has_value()) << c.name;
    EXPECT_TRUE(s.tags->empty());
    EXPECT_TRUE(LastLine().starts_with(c.log_prefix)) << c.name << ": " << LastLine();
  }
}

TEST_F(ReadSnapshotTest, SnapshotIsADirectory) {
  std::filesystem::create_directory(dir_ / "snapshot.json");
  EXPECT_FALSE(Read().is_available);
}

TEST(FallbackSnapshotTest, LocaleFollowsTheUserLanguageOnly) {
  struct Case {
    const char* user;
    const char* want;
  } cases[] = {{"fr_FR", "fr"}, {"fr_CA", "fr"}, {"fr", "fr"},
               {"de_DE", "en"}, {"en_US", "en"}, {"frr", "en"}};
  for (const auto& c : cases) EXPECT_EQ(FallbackSnapshot(c.user).locale, c.want) << c.user;
  EXPECT_FALSE(ReadSnapshot(std::nullopt, nullptr, "fr_CA").is_available);
  EXPECT_EQ(ReadSnapshot(std::nullopt, nullptr, "fr_CA").locale, "fr");
}

TEST(SyncOverdueTest, Table) {
  TempDir dir;
  const auto now = system_clock::time_point(milliseconds(1715342400000));  // 2024-05-10T12:00Z
  auto ms_ago = [&](int64_t ms) { return std::to_string(1715342400000 - ms); };
  struct Case {
    std::string name;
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
  EXPECT_TRUE(SyncOverdue(std::nullopt, now));
}

}  // namespace
}  // namespace ow::widgets
