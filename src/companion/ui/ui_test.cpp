// The tray menu and the settings window, driven through their widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "companion/localization.h"
#include "companion/menu_model.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "ui/settings_window.h"
#include "ui/tray.h"
#include "ui/ui_fakes.h"

namespace ow::companion {
namespace {

void EnsureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "companion_ui_test";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  new QApplication(argc, argv);
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    settings_ = std::make_unique<QSettings>(QString::fromStdString((dir_ / "d.ini").string()),
                                            QSettings::IniFormat);
    Localization::Instance().Configure(settings_.get(), [] { return QStringList{"en"}; });
    Localization::Instance().setLanguage(Language::kEn);
  }
  void TearDown() override { Localization::Instance().Configure(nullptr, nullptr); }

  QStringList MenuTexts(Tray& tray) {
    QStringList out;
    for (QAction* a : tray.menu()->actions()) out << (a->isSeparator() ? "--" : a->text());
    return out;
  }

  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
  FakeBackendState state_;
};

TEST_F(UiTest, MenuEntriesForEachStatus) {
  std::vector<MenuItemId> chosen;
  Tray tray([&](MenuItemId id) { chosen.push_back(id); });
  HelperStatus connected{true, "w", "https://o", true, 5, false, std::nullopt, 3};
  tray.Update(BuildMenu(false, {}, {}), false);
  EXPECT_EQ(MenuTexts(tray),
            QStringList({"Helper not running", "--", "Open Ostrelo", "Add Task", "Connect", "--",
                         QString::fromUtf8("Check for Updates\u2026"),
                         QString::fromUtf8("Settings\u2026"), "--", "Quit Ostrelo Widgets"}));
  EXPECT_FALSE(tray.menu()->actions()[0]->isEnabled());
  EXPECT_EQ(tray.menu()->actions()[7]->shortcut(), QKeySequence("Ctrl+,"));
  EXPECT_EQ(tray.menu()->actions()[9]->shortcut(), QKeySequence("Ctrl+Q"));

  tray.Update(BuildMenu(true, connected, {UpdaterState::Kind::kAvailable, "2.0"}), true);
  const QStringList texts = MenuTexts(tray);
  EXPECT_EQ(texts[0], QString::fromUtf8("Up to date \u00b7 3 tasks"));
  EXPECT_EQ(texts[4], "Sync Now");
  EXPECT_EQ(texts[6], QString::fromUtf8("Install Update 2.0\u2026"));
  EXPECT_EQ(texts[7], QString::fromUtf8("Check for Updates\u2026"));
  EXPECT_EQ(tray.icon()->toolTip(), "Ostrelo Widgets, update available");
  tray.menu()->actions()[4]->trigger();
  tray.menu()->actions()[6]->trigger();
  EXPECT_EQ(chosen, (std::vector<MenuItemId>{MenuItemId::kSyncOrConnect, MenuItemId::kUpdate}));
}

TEST_F(UiTest, ConnectNeedsOriginAndCodeAndClearsTheCodeOnSuccess) {
  SettingsWindow w(FakeBackend(&state_, settings_.get()));
  w.show();
  EXPECT_EQ(w.originField()->text(), "https://app.ostrelo.com");
  EXPECT_FALSE(w.connectButton()->isEnabled());
  QTest::keyClicks(w.codeField(), "ABC-123");
  EXPECT_TRUE(w.connectButton()->isEnabled());
  w.originField()->clear();
  EXPECT_FALSE(w.connectButton()->isEnabled());
  QTest::keyClicks(w.originField(), " https://x.test ");
  QTest::keyClick(w.codeField(), Qt::Key_Return);
  ASSERT_EQ(state_.requests, QStringList{"connect code=ABC-123 origin= https://x.test "});
  EXPECT_TRUE(w.working());
  EXPECT_FALSE(w.connectButton()->isEnabled());
  (*state_.waiting)(Error::Coded("invalid_origin"));
  EXPECT_FALSE(w.working());
  EXPECT_EQ(w.message(), L("error.invalid_origin"));
  EXPECT_EQ(w.codeField()->text(), "ABC-123");
  w.connectButton()->click();
  EXPECT_FALSE(w.message());
  (*state_.waiting)(HelperStatus{});
  EXPECT_EQ(w.codeField()->text(), "");
  EXPECT_EQ(w.originField()->text(), " https://x.test ");
  EXPECT_FALSE(w.message());
}

TEST_F(UiTest, ConnectedWorkspaceSyncsAndDisconnects) {
  state_.status = {true, "w", "https://sync.test", true, 1765000000000, false, std::nullopt, 2};
  SettingsWindow w(FakeBackend(&state_, settings_.get()));
  w.show();
  EXPECT_TRUE(w.syncButton()->isVisible());
  EXPECT_FALSE(w.connectButton()->isVisible());
  w.syncButton()->click();
  EXPECT_FALSE(w.syncButton()->isEnabled());
  (*state_.waiting)(Error::Coded("offline"));
  EXPECT_EQ(w.message(), L("error.offline"));
  state_.status.busy = true;
  w.Sync();
  EXPECT_FALSE(w.syncButton()->isEnabled());
  w.disconnectButton()->click();
  EXPECT_EQ(state_.requests, QStringList({"sync", "disconnect"}));
}

TEST_F(UiTest, ChoosingFrenchRebuildsTheForm) {
  SettingsWindow w(FakeBackend(&state_, settings_.get()));
  w.show();
  QTest::keyClicks(w.codeField(), "KEEP");
  w.languagePicker()->setCurrentIndex(2);
  QTest::qWait(50);
  EXPECT_EQ(settings_->value("language").toString(), "fr");
  EXPECT_EQ(w.windowTitle(), QString::fromUtf8("R\u00e9glages d\u2019Ostrelo Widgets"));
  EXPECT_EQ(w.connectButton()->text(), "Connecter");
  EXPECT_EQ(w.codeField()->text(), "KEEP");
}

TEST_F(UiTest, NoStatusYetShowsTheStoppedText) {
  state_.received = false;
  SettingsWindow w(FakeBackend(&state_, settings_.get()));
  w.show();
  EXPECT_FALSE(w.connectButton()->isVisible());
  EXPECT_FALSE(w.syncButton()->isVisible());
}

}  // namespace
}  // namespace ow::companion
