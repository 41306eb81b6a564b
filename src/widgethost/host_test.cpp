// The interactive host in this process (offscreen, on the session bus of
// ./dev test): nothing placed shows how to add a widget; `ostrelo-widget-host
// add` run as its own process places one through the running host, which
// then shows the snapshot's tasks; widgets follow the desktop's light/dark
// live.
#include "widgethost/host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QPalette>
#include <QProcess>
#include <QThread>

#include "testing/temp_dir.h"
#include "widgethost/widget_window.h"

namespace ow::widgethost {
namespace {

using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;

// Drives the event loop on the calling thread until pred holds, for at most ms / 10 rounds: 10000
// allows 1000. Rounds are counted, not time, so the real limit is approximate. The closing call
// picks up a change made in the last round, so pred has to give the same answer when asked again.
bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
  for (int i = 0; i < ms / 10 && !pred(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(5);
  }
  return pred();
}

std::vector<std::string> Texts(const widgetkit::DisplayList& list) {
  std::vector<std::string> out;
  for (const auto& e : list.elements) {
    if (e.kind == widgetkit::ElementKind::kText) out.push_back(e.text);
  }
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  // QApplication keeps a reference to argc and uses argv for as long as it lives, hence the
  // statics. It is created once and not deleted, because a process can hold only one and the tests
  // of this suite share it.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "widgethost_host_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so neither test starts a host without
    // a bus.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs a session bus: run under ./dev test";
    }
    // Set before a test builds its Host, and inherited by the child process, so both resolve their
    // files under the same temporary directory.
    qputenv("XDG_CONFIG_HOME", (dir_ / "config").c_str());
    qputenv("XDG_DATA_HOME", (dir_ / "data").c_str());
    qputenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str());
    qputenv("TZ", "UTC");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "data" / "OstreloWidget");
    WriteFile(dir_ / "data" / "OstreloWidget" / "snapshot.json",
              ReadFile(std::filesystem::path(OW_TEST_FIXTURES) / "widget" / "snapshot.json"));
    // The palette belongs to the whole process and outlives a test, so each test starts from light
    // again.
    QApplication::setPalette(QPalette(QColor(0xf0, 0xf0, 0xf0)));
  }
  Host::Options Options() {
    Host::Options o;
    // The same path that DefaultWidgetsFile gives for the config home set above.
    o.widgets_file = dir_ / "config" / "ostrelo-widget-host" / "widgets.json";
    o.plugin_dirs = {OW_TEST_PLUGIN_DIR};
    o.open_url = [](const QUrl&) {};
    return o;
  }
  // Runs `ostrelo-widget-host add` while this host keeps serving the bus.
  std::pair<int, QString> AddFromCommandLine(const QStringList& args) {
    QProcess p;
    p.start(OW_HOST_BINARY, QStringList{"add"} + args);
    // Waits by pumping events instead of blocking on the process: the child's D-Bus call is
    // answered on this very thread, so a blocking wait would leave the child without its reply.
    WaitFor([&] { return p.state() == QProcess::NotRunning; }, 20000);
    // The id comes on standard output and an error on standard error; joined and trimmed, one
    // string serves both outcomes.
    return {p.exitCode(),
            QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed()};
  }
  TempDir dir_;
};

TEST_F(HostTest, NothingPlacedSaysHowToAddOneAndAnAddShowsTheSnapshot) {
  Host host(Options());
  ASSERT_TRUE(host.Start().ok());
  ASSERT_NE(host.emptyHint(), nullptr);
  EXPECT_EQ(static_cast<QLabel*>(host.emptyHint())->text(),
            QString::fromUtf8("No widgets yet.\nChoose \u201cAdd Widget\u2026\u201d in the "
                              "Ostrelo Widgets menu to place one."));

  // Without --kind, --x or --y the command tries the running host before it would write the
  // widgets file itself.
  auto [status, id] =
      AddFromCommandLine({"--family", "medium", "--config", "{\"collection\":\"all\"}"});
  ASSERT_EQ(status, 0) << id.toStdString();
  auto* window = static_cast<WidgetWindow*>(host.windowOf(id.toStdString()));
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(host.emptyHint(), nullptr);
  const std::vector<std::string> texts = Texts(window->display());
  std::string all;
  for (const auto& t : texts) all += t + "|";
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Send the quarterly report"), texts.end()) << all;
  // Saved for the next start.
  EXPECT_NE(ReadFile(Options().widgets_file).find(id.toStdString()), std::string::npos);

  // The child rejects this family while reading its options, before it contacts the host.
  auto [bad, message] = AddFromCommandLine({"--family", "huge"});
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(message, "ostrelo-widget-host: invalid_arguments: unknown family huge");
}

TEST_F(HostTest, WidgetsFollowTheDesktopsLightAndDarkLive) {
  Host host(Options());
  ASSERT_TRUE(host.Start().ok());
  Result<std::string> id = host.Add("small", "{}");
  ASSERT_TRUE(id.ok());
  auto* window = static_cast<WidgetWindow*>(host.windowOf(*id));
  EXPECT_FALSE(window->dark());
  QApplication::setPalette(QPalette(QColor(0x20, 0x20, 0x20)));
  // The window's dark flag is given time to follow while events are processed, so the test polls
  // instead of checking right after setPalette.
  ASSERT_TRUE(WaitFor([&] { return window->dark(); }));
  QApplication::setPalette(QPalette(QColor(0xf0, 0xf0, 0xf0)));
  ASSERT_TRUE(WaitFor([&] { return !window->dark(); }));
}

}  // namespace
}  // namespace ow::widgethost
