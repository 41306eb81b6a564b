// The app end to end: AppDelegate with the real helper program, connected
// through the settings window to the real sync server on loopback. Needs the
// Secret Service (./dev test provides one).
#include <gtest/gtest.h>

#include <QFile>
#include <QTest>

#include "companion/localization.h"
#include "companion/qt_test_support.h"
#include "companion/test_server.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "ui/app_delegate.h"
#include "ui/ui_fakes.h"

namespace ow::companion {
namespace {

using ow::testing::IsOk;
using testing::WaitFor;

constexpr int kLong = 60000;

class AppDelegateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureWidgetsApp("companion_app_test");
    if (!testing::KeyringAvailable()) GTEST_SKIP() << "no Secret Service: run under ./dev test";
    auto server = testing::TestServer::Start();
    ASSERT_THAT(server, IsOk());
    server_ = std::move(server).value();
    settings_ = std::make_unique<QSettings>(Path("defaults.ini"), QSettings::IniFormat);
    Localization::Instance().Configure(settings_.get(), [] { return QStringList{"en"}; });
    Localization::Instance().setLanguage(Language::kEn);
  }
  void TearDown() override {
    delegate_.reset();
    Localization::Instance().Configure(nullptr, nullptr);
  }

  QString Path(const QString& name) const {
    return QString::fromStdString(dir_.path().string()) + "/" + name;
  }
  QString StatusLine() { return delegate_->tray()->menu()->actions().value(0)->text(); }
  QString SyncItem() { return delegate_->tray()->menu()->actions().value(5)->text(); }

  ow::testing::TempDir dir_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<QSettings> settings_;
  FakeDesktop desktop_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AppDelegateProgramTest, FirstLaunchOnboardsConnectsAndShowsTheWorkspaceInTheMenu) {
  AppConfig c;
  c.app_path = Path("app");
  c.executable = Path("app/OstreloWidgets");
  c.helper = QStringLiteral(OW_HELPER_BINARY);
  c.web_origin = QStringLiteral("https://app.ostrelo.test");
  c.update_server = QStringLiteral("http://127.0.0.1:9");  // refused at once
  c.defaults = settings_.get();
  c.data_directory = Path("data");
  c.widget_directory = Path("widgets");
  c.platform = desktop_.Platform();
  MoverPlatform stay;  // the app is where it belongs
  stay.app_path = c.app_path;
  c.platform.mover = stay;
  delegate_ = std::make_unique<AppDelegate>(c);
  ASSERT_TRUE(delegate_->applicationDidFinishLaunching());

  // Nothing is connected yet: the settings window opens by itself.
  ASSERT_TRUE(WaitFor([&] { return delegate_->settingsWindow() != nullptr; }, kLong));
  SettingsWindow* w = delegate_->settingsWindow();
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(settings_->value("onboarded").toBool());
  EXPECT_EQ(StatusLine(), L("status.disconnected"));
  EXPECT_EQ(SyncItem(), L("settings.connect"));

  // The user types the origin and the code and presses Return.
  Result<std::string> code = server_->Code();
  ASSERT_THAT(code, IsOk());
  w->originField()->clear();
  QTest::keyClicks(w->originField(), QString::fromStdString(server_->origin()));
  QTest::keyClicks(w->codeField(), QString::fromStdString(*code));
  QTest::keyClick(w->codeField(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return !w->working(); }, kLong));
  EXPECT_FALSE(w->message()) << w->message().value_or("").toStdString();
  EXPECT_EQ(w->codeField()->text(), "");

  // The helper's status reaches the menu and the window.
  ASSERT_TRUE(WaitFor([&] { return StatusLine() == LF("status.connected", {2}); }, kLong));
  EXPECT_EQ(SyncItem(), L("menu.sync"));
  EXPECT_TRUE(w->syncButton()->isVisible());
  EXPECT_TRUE(w->syncButton()->isEnabled());
  EXPECT_GE(desktop_.reloads, 1);
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(Path("widgets/last-confirmed")); }, kLong));

  // A task added on the web shows in the menu's count.
  ASSERT_THAT(server_->AddTask("task-companion-000003", "Call the plumber"), IsOk());
  EXPECT_TRUE(WaitFor([&] { return StatusLine() == LF("status.connected", {3}); }, kLong));

  // Disconnecting from the window (after the confirmation) is reflected too.
  w->disconnectButton()->click();
  EXPECT_EQ(desktop_.confirmations, 1);
  ASSERT_TRUE(WaitFor([&] { return StatusLine() == L("status.disconnected"); }, kLong));
  EXPECT_TRUE(w->connectButton()->isVisible());

  delegate_->applicationWillTerminate();
  EXPECT_TRUE(WaitFor([&] { return !delegate_->helper().running(); }, 30000));
}

}  // namespace
}  // namespace ow::companion
