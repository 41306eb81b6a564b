/*
 * Runs the real install script with /bin/sh on small fake applications in a temporary directory.
 * SetUp makes version 1.0 as the installed app and 2.0 as the candidate, and records a manifest of
 * each. After a run, AppTree builds the manifest of whatever is installed, and comparing it with
 * the two recorded ones tells whether the app is wholly old or wholly new. The relaunched app
 * writes its version to a marker file, which shows which one was started.
 */
#include "companion/install_script.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "companion/qt_test_support.h"
#include "companion/update_test_support.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

using testing::WaitFor;

class InstallScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    app_ = Path("apps/OstreloWidgets");
    backup_ = Path("apps/.OstreloWidgets.previous");
    candidate_ = Path("data/Update/OstreloWidgets");
    marker_ = Path("relaunched.txt");
    testing::MakeApp(app_, "1.0", "id", marker_);
    testing::MakeApp(candidate_, "2.0", "id", marker_);
    old_ = *BuildManifest(app_);
    new_ = *BuildManifest(candidate_);
  }
  QString Path(const std::string& rel) { return QString::fromStdString((dir_ / rel).string()); }

  // Runs the script to its end (or to the step where it kills itself).
  int Run(const QString& stop_at = QString(), const QString& tool = COMPANION_TOOL) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!stop_at.isEmpty()) env.insert("OSTRELO_SWAP_STOP_AT", stop_at);
    env.insert("XDG_DATA_HOME", Path("xdg"));
    p.setProcessEnvironment(env);
    p.start("/bin/sh", {"-c", InstallScript(), "sh", QString::number(DeadPid()), app_, backup_,
                        candidate_, tool});
    EXPECT_TRUE(p.waitForFinished(20000));
    // The script stops itself with SIGKILL, which Qt reports as a crash; -1 keeps that apart from
    // the script's own exit codes 0 and 1.
    return p.exitStatus() == QProcess::CrashExit ? -1 : p.exitCode();
  }
  // Gives the script a process id that should no longer be running, so its wait loop ends at once.
  // Qt returns 0 for a finished process, and the fixed number is used then.
  static qint64 DeadPid() {
    QProcess p;
    p.start("/bin/true", {});
    p.waitForFinished();
    return p.processId() ? p.processId() : 999999;
  }
  // A failed manifest becomes "missing", which equals neither recorded tree, so a lost app fails
  // the comparison.
  QByteArray AppTree() {
    Result<QByteArray> m = BuildManifest(app_);
    return m.ok() ? *m : QByteArray("missing");
  }

  ow::testing::TempDir dir_;
  QString app_, backup_, candidate_, marker_;
  QByteArray old_, new_;
};

TEST_F(InstallScriptTest, SwapsRegistersAndRelaunches) {
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(AppTree(), new_);
  EXPECT_FALSE(QFile::exists(backup_));
  EXPECT_FALSE(QFile::exists(Path("data/Update")));
  EXPECT_EQ(ow::testing::ReadFile(
                Path("xdg/ostrelo-widget-host/plugins/PanvyWidgets.plugin").toStdString()),
            (app_ + "/plugins/PanvyWidgets/PanvyWidgets.so\n").toStdString());
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(marker_); }));
  // The script starts the app in the background and does not wait for it, so the marker can exist
  // before its text is complete.
  ASSERT_TRUE(WaitFor([&] { return ow::testing::ReadFile(marker_.toStdString()) == "2.0\n"; }));
}

// The script killed at each of its steps leaves a whole app, old or new, and
// running it again completes the update.
TEST_F(InstallScriptTest, KilledAtAnyStepLeavesAWholeApp) {
  for (int step = 1; step <= 6; ++step) {
    SCOPED_TRACE(step);
    testing::MakeApp(app_, "1.0", "id", marker_);
    testing::MakeApp(candidate_, "2.0", "id", marker_);
    QDir(backup_).removeRecursively();
    EXPECT_EQ(Run(QString::number(step)), -1);
    const QByteArray tree = AppTree();
    EXPECT_TRUE(tree == old_ || tree == new_) << tree.left(200).toStdString();
    // Step 3 comes just before the exchange and step 4 just after it, so the new app is in place
    // from 4 on.
    EXPECT_EQ(tree == new_, step >= 4);
    // The exit code is ignored on purpose: after a stop at step 6 the candidate is already
    // deleted, so the copy fails and the script exits with 1, though the new app is installed.
    Run();
    EXPECT_EQ(AppTree(), new_);
  }
}

TEST_F(InstallScriptTest, FallsBackToTwoRenamesWithoutExchange) {
  // /bin/false fails the exchange, which sends the script through its two mv commands.
  EXPECT_EQ(Run(QString(), "/bin/false"), 0);
  EXPECT_EQ(AppTree(), new_);
  EXPECT_FALSE(QFile::exists(backup_));
}

TEST_F(InstallScriptTest, FailedCopyKeepsTheOldAppAndRelaunchesIt) {
  // Without a candidate the copy fails before the app is touched.
  QDir(candidate_).removeRecursively();
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(AppTree(), old_);
  ASSERT_TRUE(WaitFor([&] { return ow::testing::ReadFile(marker_.toStdString()) == "1.0\n"; }));
}

}  // namespace
}  // namespace ow::companion
