/*
 * Runs the intents against a temporary directory, in-memory defaults, a recording reloader and a
 * clock the tests move by hand, then inspects the files, stored values and reload requests left
 * behind. The last test adds the provider and the view on the same directory, defaults and clock,
 * to follow a tick from the button to the redrawn row. Env() hands out pointers into the fixture,
 * so its result must not outlive the test.
 */
#include "widgets/intents.h"

#include <gtest/gtest.h>

#include <regex>

#include "json/value.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "widgets/provider.h"
#include "widgets/view.h"

namespace ow::widgets {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
using std::chrono::milliseconds;

const TimePoint kNoon = TimePoint(milliseconds(1715342400000));  // 2024-05-10T12:00:00Z
// 18 characters, within the 16 to 128 the intake accepts for a task id.
constexpr char kTaskID[] = "task-0001-abcdefgh";

class RecordingReloader : public widgetkit::TimelineReloader {
 public:
  // Stores a copy, as a string_view does not own its text.
  void ReloadAllTimelines(std::string_view kind) override { kinds.emplace_back(kind); }
  std::vector<std::string> kinds;
};

class IntentsTest : public ::testing::Test {
 protected:
  IntentEnvironment Env() {
    // The clock reads now_ at each call, so moving it also affects an environment built earlier.
    // The empty last field selects real random UUIDs.
    return IntentEnvironment{dir_.path(), &defaults_, &reloader_, [this] { return now_; },
                             "en_US",     {}};
  }
  std::vector<std::filesystem::path> Commands() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code, a missing folder yields an empty list instead of an exception.
    // Directory order is unspecified, hence the sort below.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "commands", ec)) {
      out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  widgetkit::MemoryUserDefaults defaults_;
  RecordingReloader reloader_;
  TimePoint now_ = kNoon;
};

// What the helper's intake accepts (the command file format): a regular file
// whose name ends in ".json", at most 65536 bytes, an object with version 1,
// an id of 16-128 [a-zA-Z0-9-], action "complete", a taskId of 16-128 bytes
// and a boolean completed. The helper's own reader will replace this check
// once it exists.
void ExpectAcceptedByIntake(const std::filesystem::path& file, bool completed) {
  // symlink_status does not follow links, so a link to a regular file fails. A failed ASSERT
  // leaves this helper but not the calling test.
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  ASSERT_TRUE(file.filename().string().ends_with(".json"));
  ASSERT_LE(std::filesystem::file_size(file), 65536u);
  auto v = json::Value::Parse(ReadFile(file));
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->is_object());
  ASSERT_TRUE(v->Find("version")->is_int());
  EXPECT_EQ(v->Find("version")->as_int(), 1);
  const std::string& id = v->Find("id")->as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("^[a-zA-Z0-9-]{16,128}$"))) << id;
  EXPECT_EQ(v->Find("action")->as_string(), "complete");
  EXPECT_EQ(v->Find("taskId")->as_string(), kTaskID);
  ASSERT_TRUE(v->Find("completed")->is_bool());
  EXPECT_EQ(v->Find("completed")->as_bool(), completed);
  EXPECT_EQ(v->Find("title")->as_string(), "");
  // The name carries the same identifier after the 13-digit time.
  EXPECT_EQ(file.filename().string(), "1715342400000-" + id + ".json");
}

TEST_F(IntentsTest, TickWritesACommandTheHelperAcceptsAndRecordsTheOverride) {
  ASSERT_THAT((CompleteTaskIntent{kTaskID, true}.Perform(Env())), IsOk());
  auto files = Commands();
  ASSERT_EQ(files.size(), 1u);
  ExpectAcceptedByIntake(files[0], true);
  // The fixed 4 and the [89AB] are the version and variant digits of the UUID.
  EXPECT_TRUE(
      std::regex_match(files[0].filename().string(),
                       std::regex("^[0-9]{13}-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{"
                                  "3}-[0-9A-F]{12}\\.json$")));
  // The override stores whole seconds, so 1715342400000 ms becomes 1715342400, and the state as a
  // number.
  EXPECT_EQ(defaults_.Get("widget-toggles"),
            std::string(R"({")") + kTaskID + R"(":{"at":1715342400,"complete":1}})");
  EXPECT_EQ(reloader_.kinds, std::vector<std::string>{"studio.zarvik.ostrelo.preview.tasks"});
}

TEST_F(IntentsTest, UntickWritesCompletedFalseWithTheSameAction) {
  ASSERT_THAT((CompleteTaskIntent{kTaskID, false}.Perform(Env())), IsOk());
  auto files = Commands();
  ASSERT_EQ(files.size(), 1u);
  ExpectAcceptedByIntake(files[0], false);
}

TEST_F(IntentsTest, NoWidgetDirectoryFailsAndWritesNothing) {
  IntentEnvironment env = Env();
  env.widget_dir.reset();
  EXPECT_THAT((CompleteTaskIntent{kTaskID, true}.Perform(env)),
              HasMessage("not_connected: Open Ostrelo Widgets to connect this widget."));
  env.user_locale = "fr_FR";
  EXPECT_THAT((CompleteTaskIntent{kTaskID, true}.Perform(env)),
              HasMessage("not_connected: Ouvrez Ostrelo Widgets pour connecter ce widget."));
  // The early return leaves neither an override nor a reload behind.
  EXPECT_FALSE(defaults_.Get("widget-toggles").has_value());
  EXPECT_TRUE(reloader_.kinds.empty());
}

TEST_F(IntentsTest, UnwritableCommandsDirectoryFailsWithoutAnOverride) {
  // A regular file named commands stops the folder from being created, so the tick fails before
  // any command is written.
  WriteFile(dir_ / "commands", "a file in the way");
  EXPECT_THAT((CompleteTaskIntent{kTaskID, true}.Perform(Env())), HasCode("write_failed"));
  EXPECT_FALSE(defaults_.Get("widget-toggles").has_value());
}

TEST_F(IntentsTest, FileNamesSortInCreationOrder) {
  ASSERT_THAT((CompleteTaskIntent{kTaskID, true}.Perform(Env())), IsOk());
  // One millisecond is the finest step the names can show; within the same one the random UUIDs
  // decide the order.
  now_ += milliseconds(1);
  ASSERT_THAT((CompleteTaskIntent{kTaskID, false}.Perform(Env())), IsOk());
  auto files = Commands();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].filename().string().starts_with("1715342400000-"));
  EXPECT_TRUE(files[1].filename().string().starts_with("1715342400001-"));
  EXPECT_EQ(CommandFileName(TimePoint(milliseconds(42)), "U"), "0000000000042-U.json");
}

TEST_F(IntentsTest, PageAndCollapseIntents) {
  const std::string key = WidgetPageStore::Key({"k"});
  ASSERT_THAT((ChangeWidgetPageIntent{key, -2}.Perform(Env())), IsOk());
  // A negative page reads back as 0.
  EXPECT_EQ(WidgetPageStore::Read(key, defaults_), 0);
  ASSERT_THAT((ChangeWidgetPageIntent{key, 3}.Perform(Env())), IsOk());
  EXPECT_EQ(WidgetPageStore::Read(key, defaults_), 3);
  ASSERT_THAT((SetWidgetGroupCollapsedIntent{key, "Today", true}.Perform(Env())), IsOk());
  EXPECT_EQ(defaults_.Get(key + "-collapsed"), R"(["Today"])");
  // Collapsing a section also resets the page, from 3 to 0.
  EXPECT_EQ(WidgetPageStore::Read(key, defaults_), 0);
  // The placeholder's empty key changes nothing but still reloads.
  ASSERT_THAT((ChangeWidgetPageIntent{"", 1}.Perform(Env())), IsOk());
  EXPECT_EQ(reloader_.kinds.size(), 4u);
}

TEST_F(IntentsTest, TickEndToEndTheNextEntryShowsTheTaskStruckThrough) {
  WriteFile(
      dir_ / "snapshot.json",
      std::string(R"({"version":1,"revision":3,"locale":"en","tasks":[{"id":")") + kTaskID +
          R"(","title":"Water the plants","completed":false,"dueDate":"","dueTime":""}],"tags":[]})");
  WriteFile(dir_ / "last-confirmed", "1715342399000");
  // The provider shares the intents' directory, defaults and clock; that is how it sees the
  // override, with no direct call between them.
  CollectionProvider provider(ProviderEnvironment{[this] { return std::optional(dir_.path()); },
                                                  &defaults_, nullptr, [this] { return now_; },
                                                  "en_US", "UTC"});
  auto before = TaskWidgetView(provider.Snapshot({}, widgetkit::Family::kMedium),
                               widgetkit::Family::kMedium, 0, {});
  // Returns a pointer into the list, so the list must outlive it.
  auto find_title = [](const widgetkit::DisplayList& list) -> const widgetkit::Element* {
    for (const auto& e : list.elements) {
      if (e.text == "Water the plants") return &e;
    }
    return nullptr;
  };
  ASSERT_NE(find_title(before.display), nullptr);
  EXPECT_FALSE(find_title(before.display)->strikethrough);

  // The user clicks the tick button of the row.
  const widgetkit::Element* tick = nullptr;
  for (const auto& e : before.display.elements) {
    if (e.kind == widgetkit::ElementKind::kButton && e.intent.intent == "CompleteTaskIntent") {
      tick = &e;
    }
  }
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(*widgetkit::GetString(tick->intent.parameters, "taskID"), kTaskID);
  // The button carries the state to set, not the current one: the task is open, so completed is
  // true.
  EXPECT_TRUE(*widgetkit::GetBool(tick->intent.parameters, "completed"));
  now_ += std::chrono::seconds(2);
  // Performs the intent directly with the same values the button carries.
  ASSERT_THAT((CompleteTaskIntent{kTaskID, true}.Perform(Env())), IsOk());

  auto entry = provider.Snapshot({}, widgetkit::Family::kMedium);
  // snapshot.json still has the task open; the struck-through look comes from the override alone,
  // read from the defaults that the intent wrote to.
  EXPECT_EQ(entry.overrides, (std::map<std::string, bool>{{kTaskID, true}}));
  EXPECT_FALSE(entry.sync_stalled);
  auto after = TaskWidgetView(entry, widgetkit::Family::kMedium, 0, {});
  ASSERT_NE(find_title(after.display), nullptr);
  EXPECT_TRUE(find_title(after.display)->strikethrough);
  EXPECT_EQ(find_title(after.display)->tone, widgetkit::Tone::kSecondary);

  // Nobody consumes the file: 25 seconds later the widget shows the stalled notice.
  now_ += std::chrono::seconds(25);
  auto files = Commands();
  // The file's real modification time comes from the system clock, so it is set to the tick's
  // moment on the test clock, kNoon plus 2 seconds. from_sys converts it to the clock that file
  // times use.
  std::filesystem::last_write_time(
      files[0], std::chrono::file_clock::from_sys(now_ - std::chrono::seconds(25)));
  // Confirmed at this very moment, so the notice must come from the waiting command and not from
  // an old confirmation.
  WriteFile(
      dir_ / "last-confirmed",
      std::to_string(std::chrono::duration_cast<milliseconds>(now_.time_since_epoch()).count()));
  EXPECT_TRUE(provider.Snapshot({}, widgetkit::Family::kMedium).sync_stalled);
}

}  // namespace
}  // namespace ow::widgets
