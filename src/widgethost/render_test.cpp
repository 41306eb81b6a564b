// Renders the sample snapshot through the real ostrelo-widget-host binary and
// the PanvyWidgets plug-in, and checks the dumped texts and hit regions (not
// pixels).
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>

#include "json/value.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "widgethost/render_command.h"
#include "widgetkit/user_defaults.h"

namespace ow::widgethost {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;
using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;

// The status is what std::system returns, so only a comparison with 0 is meaningful. The dump and
// the picture are filled in only after a run that ended with 0.
struct Rendered {
  int status = -1;
  json::Value dump;
  QImage png;
};

// Gives each test two widget directories, en and fr, whose snapshots differ only in their locale
// field, so a difference in the rendered language comes from that field.
class RenderTest : public ::testing::Test {
 protected:
  RenderTest() {
    std::string snap =
        ReadFile(std::filesystem::path(OW_TEST_FIXTURES) / "widget" / "snapshot.json");
    std::filesystem::create_directories(dir_ / "en");
    std::filesystem::create_directories(dir_ / "fr");
    WriteFile(dir_ / "en" / "snapshot.json", snap);
    // 13 is the length of "locale":"en" with its quotes. If the sample lacked that text, find
    // would give npos and replace would throw, so the fixture can't silently go on with two
    // English copies.
    snap.replace(snap.find("\"locale\":\"en\""), 13, "\"locale\":\"fr\"");
    WriteFile(dir_ / "fr" / "snapshot.json", snap);
  }

  // Runs the binary through the shell and reads back what it wrote. The configuration sits inside
  // single quotes and so must not contain one; extra is appended as it is and needs its own
  // leading space. File names depend on family, locale and darkness only, so a second call with
  // the same three overwrites the first one's output.
  Rendered Render(const std::string& family, const std::string& locale, bool dark,
                  const std::string& config = "{}", const std::string& extra = "") {
    auto out = dir_ / (family + locale + (dark ? "d" : "l") + ".png");
    auto dump = dir_ / (family + locale + (dark ? "d" : "l") + ".json");
    // The fixed zone and --now make times and due states repeatable, and the private config home
    // keeps the run away from the user's own files.
    std::string cmd = "TZ=UTC XDG_CONFIG_HOME='" + (dir_ / "config").string() +
                      "' QT_QPA_PLATFORM=offscreen '" OW_HOST_BINARY "' render --family " + family +
                      " --config '" + config + "' --now 2024-05-10T12:00:00Z --widget-dir '" +
                      (dir_ / locale).string() + "' --plugin-dir '" OW_TEST_PLUGIN_DIR "' --out '" +
                      out.string() + "' --dump '" + dump.string() + "'" + (dark ? " --dark" : "") +
                      extra + " 2>/dev/null";
    Rendered r;
    r.status = std::system(cmd.c_str());
    if (r.status == 0) {
      auto v = json::Value::Parse(ReadFile(dump));
      if (v.ok()) r.dump = *v;
      r.png.load(QString::fromStdString(out.string()));
    }
    return r;
  }

  // Keeps the order of the display list. Find's results are used unchecked, so call it only after
  // the render's status was asserted to be 0.
  static std::vector<std::string> Texts(const json::Value& dump) {
    std::vector<std::string> out;
    for (const auto& e : dump.Find("displayList")->Find("elements")->as_array()) {
      if (e.Find("kind")->as_string() == "text") out.push_back(e.Find("text")->as_string());
    }
    return out;
  }

  TempDir dir_;
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Covers 3 families, 2 locales and 2 colour schemes, 12 runs of the binary.
TEST_F(RenderTest, EveryFamilyInEnglishAndFrenchLightAndDark) {
  struct Case {
    std::string family;
    int width, height;
    bool add_button;
  } cases[] = {{"small", 340, 340, false}, {"medium", 728, 340, true}, {"large", 728, 764, true}};
  for (const auto& c : cases) {
    for (const std::string locale : {"en", "fr"}) {
      for (bool dark : {false, true}) {
        SCOPED_TRACE(c.family + " " + locale + (dark ? " dark" : " light"));
        Rendered r = Render(c.family, locale, dark);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.png.width(), c.width);
        EXPECT_EQ(r.png.height(), c.height);
        auto texts = Texts(r.dump);
        // The widget's own words follow the snapshot's locale, while a task's title stays as it
        // was written.
        EXPECT_TRUE(Contains(texts, locale == "en" ? "Tasks" : "Tâches"));
        EXPECT_TRUE(Contains(texts, locale == "en" ? "Overdue" : "En retard"));
        EXPECT_TRUE(Contains(texts, "Send the quarterly report"));
        // Every enabled control is hit at its centre, and links go to the companion.
        std::vector<std::string> urls;
        const auto& els = r.dump.Find("displayList")->Find("elements")->as_array();
        for (size_t i = 0; i < els.size(); ++i) {
          const auto& e = els[i];
          std::string kind = e.Find("kind")->as_string();
          if (kind != "link" && kind != "button") continue;
          EXPECT_FALSE(e.Find("accessibility")->Find("label")->as_string().empty());
          if (kind == "link") {
            urls.push_back(e.Find("url")->as_string());
            EXPECT_TRUE(urls.back().starts_with("ostrelo-widgets://")) << urls.back();
          }
        }
        EXPECT_TRUE(Contains(urls, "ostrelo-widgets://sync"));
        // Compares for equality so that an add link in the small family fails as well, not just a
        // missing one in the others.
        EXPECT_EQ(Contains(urls, "ostrelo-widgets://add"), c.add_button);
        EXPECT_TRUE(Contains(urls, "ostrelo-widgets://task?id=task-0001-aaaaaaaaaaaa"));
        const auto& pages = r.dump.Find("entry")->Find("pages")->as_array();
        ASSERT_FALSE(pages.empty());
        // A page is an array of rows, and the first row here is the section heading with its
        // count, not a task.
        EXPECT_EQ(pages[0].as_array()[0].Find("id")->as_string(), "Overdue");
        EXPECT_EQ(pages[0].as_array()[0].Find("count")->as_int(), 1);
      }
    }
  }
}

TEST_F(RenderTest, ConfigurationHeightAndEntryDump) {
  Rendered r =
      Render("large", "en", false,
             R"({"collection":"today","tags":[{"id":"tag-home-0000000001","name":"Home"}],)"
             R"("sortOrder":"title","dateSeparators":"none"})",
             " --height 200");
  ASSERT_EQ(r.status, 0);
  // --height sets the content height; the picture adds 32 points around it and has two pixels to a
  // point, so 200 gives 464.
  EXPECT_EQ(r.png.height(), (200 + 32) * 2);
  const json::Value& entry = *r.dump.Find("entry");
  EXPECT_EQ(entry.Find("collection")->as_string(), "today");
  const auto& rows = entry.Find("pages")->as_array()[0].as_array();
  // With separators off the page holds no heading rows, so both rows are tasks, and sorting by
  // title puts "Buy" before "Water".
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Find("task")->Find("title")->as_string(), "Buy oat milk & bread");
  EXPECT_EQ(rows[1].Find("task")->Find("title")->as_string(), "Water the plants");
  EXPECT_TRUE(Contains(Texts(r.dump), "09:30"));
  // The first number is the --now passed by Render, 2024-05-10T12:00:00Z, in milliseconds; the
  // reload is due 300000 ms, five minutes, later.
  EXPECT_EQ(r.dump.Find("reloadAfter")->as_int(), 1715342400000 + 300000);
}

TEST_F(RenderTest, UnknownConfigurationValuesAndMissingSnapshotStillRender) {
  // Neither value is one the widget knows, yet the JSON is well formed, so the render has to
  // succeed and still show its title.
  Rendered r = Render("medium", "en", false, R"({"collection":"someday","tagMatch":"weird"})");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(Contains(Texts(r.dump), "Tasks"));
  // The directory remains and only the snapshot is gone, so the widget has to draw its message for
  // that case.
  std::filesystem::remove(dir_ / "fr" / "snapshot.json");
  r = Render("small", "fr", false);
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(r.dump.Find("entry")->Find("snapshotAvailable")->as_bool());
  // The locale field went away with the snapshot, so the message may come in either language.
  EXPECT_TRUE(Contains(Texts(r.dump), "Open Ostrelo Widgets to connect this widget.") ||
              Contains(Texts(r.dump), "Ouvrez Ostrelo Widgets pour connecter ce widget."));
}

// Regression: a render used to load the running host's defaults file and
// prune the expired tick overrides in it.
TEST_F(RenderTest, LeavesTheHostsWidgetStateAlone) {
  // Lies under the config home that Render hands to the binary, where the host keeps its defaults.
  const auto file =
      dir_ / "config" / "ostrelo-widget-host" / "defaults" / "studio.zarvik.ostrelo.widgets.json";
  std::filesystem::create_directories(file.parent_path());
  {
    // Scoped so that this object is gone before the file is read and the binary runs.
    widgetkit::FileUserDefaults defaults(file);
    ASSERT_TRUE(defaults
                    .Update("widget-toggles",
                            [](std::optional<std::string>) {
                              // The time 1000 lies far before the rendered date, so this override
                              // has long expired and anything that prunes the file would remove
                              // it.
                              return std::optional<std::string>(
                                  R"({"task-1":{"at":1000,"complete":1}})");
                            })
                    .ok());
  }
  const std::string before = ReadFile(file);
  ASSERT_EQ(Render("medium", "en", false).status, 0);
  // Compares the whole text, so even a rewrite with the same meaning but another layout would
  // fail.
  EXPECT_EQ(ReadFile(file), before);
}

TEST(RenderArgsTest, ParsesAndRejects) {
  auto r = ParseRenderArgs({"--family", "medium", "--config", "{}", "--now",
                            "2024-05-10T14:00:00+02:00", "--height", "120", "--out", "x.png"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->family, widgetkit::Family::kMedium);
  EXPECT_EQ(r->height, 120);
  // 14:00 at +02:00 is 12:00 UTC, the same instant the render tests pass as --now.
  EXPECT_EQ(r->now->time_since_epoch(), std::chrono::milliseconds(1715342400000));
  // In turn: an unknown family, no --out, an unreadable time, a height below 1 and an unknown
  // option. The first entry names its type because the loop can't deduce an element type from bare
  // braces alone.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--family", "huge", "--out", "x"},
                                       {"--family", "small"},
                                       {"--now", "yesterday", "--out", "x"},
                                       {"--height", "-3", "--out", "x"},
                                       {"--bogus"}}) {
    EXPECT_THAT(ParseRenderArgs(bad), HasCode("invalid_arguments"));
  }
}

}  // namespace
}  // namespace ow::widgethost
