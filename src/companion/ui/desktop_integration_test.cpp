/*
 * Tests the desktop registration at three levels: the edited text of a mimeapps.list, the text of
 * a desktop entry, and a whole run of IntegrateWithDesktop. The first two compare returned text
 * with literals and need no files. The fixture lays out an application folder as a downloaded copy
 * would have it and points the data, config and system paths below a temporary directory, where
 * the tests read back what a run wrote.
 */
#include "ui/desktop_integration.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "testing/temp_dir.h"
#include "ui/ui_fakes.h"

namespace ow::companion {
namespace {

// Spelled out here instead of reusing kSchemeMime and kDesktopId, so the expected texts do not
// silently follow a change of the header's constants.
const QString kMime = "x-scheme-handler/ostrelo-widgets";
const QString kId = "studio.zarvik.ostrelo.widgets.desktop";

TEST(WithDefaultHandlerTest, SetsTheDefaultAndKeepsEverythingElse) {
  // Each `after` is compared exactly, blank lines included. A new key goes at the end of its
  // group, before the blank line, and a group that is missing is appended to the text. In the last
  // case "old.desktop;" plus our id becomes our id plus "old.desktop;", so the id moves to the
  // front and is not listed twice.
  struct Case {
    const char* name;
    QString before;
    QString after;
  } cases[] = {
      {"empty", "",
       "[Default Applications]\nx-scheme-handler/ostrelo-widgets=" + kId +
           ";\n\n[Added Associations]\nx-scheme-handler/ostrelo-widgets=" + kId + ";\n"},
      {"other entries and comments kept",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Removed Associations]\n"
       "image/png=gimp.desktop\n",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
       "x-scheme-handler/ostrelo-widgets=" +
           kId +
           ";\n\n[Removed Associations]\nimage/png=gimp.desktop\n\n[Added Associations]\n"
           "x-scheme-handler/ostrelo-widgets=" +
           kId + ";\n"},
      {"an older handler replaced, other associations kept after ours",
       "[Default Applications]\nx-scheme-handler/ostrelo-widgets=old.desktop;\n"
       "[Added Associations]\nx-scheme-handler/ostrelo-widgets=old.desktop;" +
           kId + ";\n",
       "[Default Applications]\nx-scheme-handler/ostrelo-widgets=" + kId +
           ";\n[Added Associations]\nx-scheme-handler/ostrelo-widgets=" + kId + ";old.desktop;\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithDefaultHandler(c.before, kMime, kId).toStdString(), c.after.toStdString())
        << c.name;
    // Applying it again changes nothing.
    EXPECT_EQ(WithDefaultHandler(c.after, kMime, kId).toStdString(), c.after.toStdString())
        << c.name;
  }
}

TEST(DesktopEntryTest, QuotesTheExecutableAndShowsTheLauncher) {
  // The path has a space, which needs the quotes, and a dollar sign, which needs a backslash
  // inside them. The field code %u stays outside the quotes. Searching with a newline at both ends
  // makes each match a whole line.
  const QByteArray entry = DesktopEntry("/home/a b/$x/OstreloWidgets", "/i.png");
  EXPECT_TRUE(entry.contains("\nExec=\"/home/a b/\\$x/OstreloWidgets\" %u\n")) << entry.data();
  EXPECT_TRUE(entry.contains("\nIcon=/i.png\n"));
  EXPECT_TRUE(entry.contains("\nMimeType=x-scheme-handler/ostrelo-widgets;\n"));
  EXPECT_FALSE(entry.contains("NoDisplay"));
}

class DesktopIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureWidgetsApp("companion_ui_test");
    app_ = Path("Downloads/OstreloWidgets");
    QDir().mkpath(app_ + "/plugins/PanvyWidgets");
    QDir().mkpath(app_ + "/resources");
    // Empty files are enough, because the tests compare paths and never load the library or the
    // icon.
    QFile(app_ + "/plugins/PanvyWidgets/libPanvyWidgets.so").open(QIODevice::WriteOnly);
    QFile(app_ + "/resources/studio.zarvik.ostrelo.widgets.png").open(QIODevice::WriteOnly);
    options_.app_dir = app_;
    options_.executable = app_ + "/OstreloWidgets";
    options_.tool = COMPANION_TOOL;
    options_.data_home = Path("data");
    options_.config_home = Path("config");
    // Nothing exists at this path until a test creates it, so a package installed on the machine
    // cannot change the result.
    options_.system_entry = Path("usr/share/applications/" + kId.toStdString());
    options_.xdg_mime.clear();
    options_.update_desktop_database.clear();
    // options_ does not reach another process, so the plug-in tool has to find the data directory
    // through the environment.
    qputenv("XDG_DATA_HOME", Path("data").toUtf8());
  }
  QString Path(const std::string& rel) { return QString::fromStdString((dir_ / rel).string()); }
  // An unreadable file reads as empty, so a file that was not written shows up as a mismatch with
  // the expected text.
  QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  ow::testing::TempDir dir_;
  QString app_;
  DesktopIntegrationOptions options_;
};

TEST_F(DesktopIntegrationTest, AFirstLaunchFromAnyFolderRegistersEverything) {
  EXPECT_EQ(IntegrateWithDesktop(options_), QStringList());
  EXPECT_EQ(
      Read(Path("data/applications/" + kId.toStdString())),
      DesktopEntry(options_.executable, app_ + "/resources/studio.zarvik.ostrelo.widgets.png"));
  EXPECT_TRUE(Read(Path("config/mimeapps.list"))
                  .contains("[Default Applications]\nx-scheme-handler/ostrelo-widgets=" +
                            kId.toUtf8() + ";\n"));
  // The registration is named after the plug-in's folder and holds the library's absolute path and
  // a newline.
  EXPECT_EQ(Read(Path("data/ostrelo-widget-host/plugins/PanvyWidgets.plugin")),
            (app_ + "/plugins/PanvyWidgets/libPanvyWidgets.so\n").toUtf8());
}

TEST_F(DesktopIntegrationTest, APackagedInstallKeepsTheSystemEntry) {
  // An entry left by a copy run from Downloads earlier.
  ASSERT_EQ(IntegrateWithDesktop(options_), QStringList());
  // The first run had no system entry and wrote the user's own. Now a system entry starts the same
  // executable, so the second run has to remove the user's file, not just refrain from writing it.
  QDir().mkpath(Path("usr/share/applications"));
  QFile system(options_.system_entry);
  ASSERT_TRUE(system.open(QIODevice::WriteOnly));
  system.write(DesktopEntry(options_.executable, "studio.zarvik.ostrelo.widgets"));
  system.close();
  EXPECT_EQ(IntegrateWithDesktop(options_), QStringList());
  EXPECT_FALSE(QFile::exists(Path("data/applications/" + kId.toStdString())));
}

TEST_F(DesktopIntegrationTest, FailuresAreReportedAndTheRestIsDone) {
  // Only the plug-in step depends on the tool, so exactly one line is expected, and the handler
  // must still be written.
  options_.tool = Path("no-such-tool");
  EXPECT_EQ(IntegrateWithDesktop(options_),
            QStringList{"cannot register the plug-in PanvyWidgets"});
  EXPECT_TRUE(QFile::exists(Path("config/mimeapps.list")));
}

}  // namespace
}  // namespace ow::companion
