/*
 * Runs MoveIfNeeded on a temporary tree laid out as a Downloads folder and two Applications
 * folders. The fixture starts from the real platform operations and swaps the desktop ones (trash,
 * plug-in registration, launch, ending instances, quitting) for lambdas that record their calls,
 * so copying, comparing and exchanging work on real files. Tests then change single fields of the
 * platform to steer or break one step, and check the records and what is on disk. Directories are
 * told apart by the version in their Info.json: "new" for the running app, "old" for one installed
 * earlier.
 */
#include "companion/mover.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "companion/qt_test_support.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

class MoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    p_ = DefaultMoverPlatform(Path("home/Downloads/OstreloWidgets"));
    p_.downloads = Path("home/Downloads");
    p_.system_applications = Path("opt");
    p_.user_applications = Path("home/Applications");
    // The contents are noted before the directory is removed, as they cannot be read afterwards.
    // With trash_fails_ set the call is still recorded but the directory stays.
    p_.trash = [this](const QString& path) -> Result<void> {
      trashed_ << path;
      trashed_info_ << QString::fromStdString(InfoAt(path));
      if (trash_fails_) return Error::Plain("no trash");
      QDir(path).removeRecursively();
      return Ok();
    };
    p_.register_plugin = [this](const QString& plugin) { plugins_ << plugin; };
    p_.launch = [this](const QString& dir) -> Result<void> {
      launched_ << dir;
      return Ok();
    };
    p_.terminate_other_instances = [this] { ++terminated_; };
    p_.quit = [this] { ++quit_; };
    MakeApp(p_.app_path, "new");
    // Only the system folder is created; the user's Applications folder does not exist yet, so a
    // move there has to make it.
    QDir().mkpath(Path("opt"));
  }
  QString Path(const std::string& rel) { return QString::fromStdString((dir_ / rel).string()); }
  void MakeApp(const QString& dir, const std::string& marker) {
    QDir().mkpath(dir + "/plugins/PanvyWidgets");
    ow::testing::WriteFile((dir + "/Info.json").toStdString(), "{\"version\":\"" + marker + "\"}");
  }
  std::string InfoAt(const QString& dir) {
    return ow::testing::ReadFile((dir + "/Info.json").toStdString());
  }

  ow::testing::TempDir dir_;
  MoverPlatform p_;
  // Whatever is left beside the destinations (no half-made copies).
  QStringList Siblings(const std::string& rel) {
    // Hidden entries are listed because an unfinished copy has a name with a leading dot.
    return QDir(Path(rel)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  QStringList trashed_, trashed_info_, plugins_, launched_;
  bool trash_fails_ = false;
  int terminated_ = 0, quit_ = 0;
};

TEST_F(MoverTest, MovesFromDownloadsToTheUserApplications) {
  ASSERT_TRUE(MoveIfNeeded(p_));
  // The system folder exists here too but holds no copy, and the app still goes to the user's
  // folder.
  const QString dest = Path("home/Applications/OstreloWidgets");
  EXPECT_EQ(InfoAt(dest), "{\"version\":\"new\"}");
  EXPECT_EQ(plugins_, QStringList{dest + "/plugins/PanvyWidgets"});
  EXPECT_EQ(trashed_, QStringList{p_.app_path});
  EXPECT_EQ(launched_, QStringList{dest});
  EXPECT_EQ(terminated_, 1);
  EXPECT_EQ(quit_, 1);
}

TEST_F(MoverTest, ReplacesACopyInAWritableSystemFolder) {
  const QString dest = Path("opt/OstreloWidgets");
  MakeApp(dest, "old");
  ASSERT_TRUE(MoveIfNeeded(p_));
  EXPECT_EQ(InfoAt(dest), "{\"version\":\"new\"}");
  // The old copy goes to the Trash once the new one is in place, then the
  // running app.
  ASSERT_EQ(trashed_.size(), 2);
  EXPECT_TRUE(trashed_[0].startsWith(Path("opt/.OstreloWidgets.incoming-")))
      << trashed_[0].toStdString();
  EXPECT_EQ(trashed_info_[0], "{\"version\":\"old\"}");
  EXPECT_EQ(trashed_[1], p_.app_path);
  EXPECT_EQ(Siblings("opt"), QStringList{"OstreloWidgets"});
  // The second move meets a system folder that holds a copy but cannot be written, so it falls
  // back to the user's folder. The app is made again first because the trash lambda deleted it in
  // the first move.
  p_.is_writable = [](const QString&) { return false; };
  MakeApp(p_.app_path, "newer");
  ASSERT_TRUE(MoveIfNeeded(p_));
  EXPECT_EQ(launched_.last(), Path("home/Applications/OstreloWidgets"));
}

TEST_F(MoverTest, LeavesTheAppWhereItIs) {
  // The second path shares the text "home/Downloads" with the Downloads folder without lying in
  // it, so a plain prefix test would move it.
  struct Case {
    std::string path;
  } cases[] = {{"elsewhere/OstreloWidgets"},
               {"home/DownloadsX/OstreloWidgets"},
               {"home/Applications/OstreloWidgets"}};
  for (const Case& c : cases) {
    p_.app_path = Path(c.path);
    EXPECT_FALSE(MoveIfNeeded(p_)) << c.path;
  }
  // Begins with the Downloads path as text, but x/../.. climbs back to home, so it resolves to
  // home/Applications.
  p_.app_path = Path("home/Downloads/x/../../Applications/OstreloWidgets");
  EXPECT_FALSE(MoveIfNeeded(p_));
  // Already in an Applications folder but relocated elsewhere: not moved.
  p_.app_path = Path("relocated/OstreloWidgets");
  p_.original_location = [this](const QString&) {
    return std::optional<QString>(Path("opt/OstreloWidgets"));
  };
  EXPECT_FALSE(MoveIfNeeded(p_));
  EXPECT_TRUE(launched_.isEmpty());
  EXPECT_EQ(quit_, 0);
}

TEST_F(MoverTest, GivesUpWhenTheOldCopyCannotBeTrashed) {
  MakeApp(Path("home/Applications/OstreloWidgets"), "old");
  trash_fails_ = true;
  EXPECT_FALSE(MoveIfNeeded(p_));
  // The trash is asked once the new copy is in place, so finding "old" here means the exchange was
  // undone.
  EXPECT_EQ(InfoAt(Path("home/Applications/OstreloWidgets")), "{\"version\":\"old\"}");
  EXPECT_TRUE(launched_.isEmpty());
}

TEST_F(MoverTest, StaysWhenTheCopyCannotStart) {
  p_.launch = [](const QString&) -> Result<void> { return Error::Plain("no"); };
  EXPECT_FALSE(MoveIfNeeded(p_));
  EXPECT_EQ(quit_, 0);
  // The app the user started is kept.
  EXPECT_FALSE(trashed_.contains(p_.app_path));
  EXPECT_EQ(InfoAt(p_.app_path), "{\"version\":\"new\"}");
}

// A move that fails half-way leaves the running app, an older installed copy
// and the Applications folder as they were, and never quits.
TEST_F(MoverTest, AFailedMoveDamagesNothing) {
  struct Case {
    const char* name;
    std::function<Result<void>(const QString&, const QString&)> copy;
    std::function<Result<void>(const QString&, const QString&)> replace;
  } cases[] = {
      {"copy fails half-way",
       [](const QString& from, const QString& to) -> Result<void> {
         QDir().mkpath(to);
         QFile::copy(from + "/Info.json", to + "/Info.json");
         return Error::Plain("disk full");
       },
       ReplaceWithCopy},
      {"copy reports success but is short",
       [](const QString& from, const QString& to) -> Result<void> {
         // Empties Info.json after a complete copy and still reports success, so the comparison
         // with the running app has to catch it.
         OW_RETURN_IF_ERROR(CopyTree(from, to));
         QFile f(to + "/Info.json");
         f.open(QIODevice::WriteOnly | QIODevice::Truncate);
         return Ok();
       },
       ReplaceWithCopy},
      {"copy cannot be put in place", CopyTree,
       [](const QString&, const QString&) -> Result<void> { return Error::Plain("busy"); }},
  };
  // Installed once for the three cases: nothing is reset in between, so a case that did damage
  // would also upset the next ones.
  MakeApp(Path("home/Applications/OstreloWidgets"), "old");
  for (const Case& c : cases) {
    p_.copy = c.copy;
    p_.replace = c.replace;
    EXPECT_FALSE(MoveIfNeeded(p_)) << c.name;
    EXPECT_EQ(InfoAt(p_.app_path), "{\"version\":\"new\"}") << c.name;
    EXPECT_EQ(InfoAt(Path("home/Applications/OstreloWidgets")), "{\"version\":\"old\"}") << c.name;
    EXPECT_EQ(Siblings("home/Applications"), QStringList{"OstreloWidgets"}) << c.name;
    EXPECT_TRUE(trashed_.isEmpty()) << c.name;
    EXPECT_TRUE(launched_.isEmpty()) << c.name;
    EXPECT_EQ(quit_, 0) << c.name;
  }
}

TEST_F(MoverTest, VerifyCopyNamesTheFirstDifference) {
  const QString copy = Path("copy");
  ASSERT_TRUE(CopyTree(p_.app_path, copy).ok());
  EXPECT_TRUE(VerifyCopy(p_.app_path, copy).ok());
  ow::testing::WriteFile((copy + "/extra").toStdString(), "x");
  Result<void> r = VerifyCopy(p_.app_path, copy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "copy_differs: extra entries");
  QFile::remove(copy + "/extra");
  // Same length as the original (17 bytes, "wen" for "new"), so the sizes agree and the contents
  // must be read to find the difference.
  ow::testing::WriteFile((copy + "/Info.json").toStdString(), "{\"version\":\"wen\"}");
  r = VerifyCopy(p_.app_path, copy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "copy_differs: Info.json: other contents");
}

}  // namespace
}  // namespace ow::companion
