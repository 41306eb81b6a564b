// The tray menu and the settings window, driven through their widgets.
#include <gtest/gtest.h>

#include <QFormLayout>
#include <QTest>
#include <set>

#include "companion/localization.h"
#include "companion/menu_model.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "ui/settings_window.h"
#include "ui/tray.h"
#include "ui/ui_fakes.h"

namespace ow::companion {
namespace {

// Gives each test its own settings file in a temporary directory and its own `state_`. The
// closures made by FakeBackend point at `state_`, so a test drives a window by editing `state_`,
// answers a request by calling `*state_.waiting`, and reads what was sent from `state_.requests`.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Widgets need a QApplication first. The call does nothing once one exists, so all tests here
    // share one application, palette included.
    EnsureWidgetsApp("companion_ui_test");
    settings_ = std::make_unique<QSettings>(QString::fromStdString((dir_ / "d.ini").string()),
                                            QSettings::IniFormat);
    Localization::Instance().Configure(settings_.get(), [] { return QStringList{"en"}; });
    // Set explicitly because the localization instance outlives the fixture and some tests switch
    // it to French, while the texts compared here are mostly English.
    Localization::Instance().setLanguage(Language::kEn);
  }
  // Runs before the members are destroyed, so the shared instance lets go of `settings_` while it
  // is still alive.
  void TearDown() override { Localization::Instance().Configure(nullptr, nullptr); }

  // Separators are kept as "--", so positions in the result equal positions in `actions()`: the
  // sync or connect entry is 5 because the separator at 1 counts.
  QStringList MenuTexts(Tray& tray) {
    QStringList out;
    for (QAction* a : tray.menu()->actions()) out << (a->isSeparator() ? "--" : a->text());
    return out;
  }

  // Declared before `settings_` so that it is destroyed after it: QSettings may still write its
  // file when it goes away, and needs the directory for that.
  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
  FakeBackendState state_;
};

TEST_F(UiTest, MenuEntriesForEachStatus) {
  std::vector<MenuItemId> chosen;
  Tray tray([&](MenuItemId id) { chosen.push_back(id); });
  HelperStatus connected{true, "w", "https://o", true, 5, false, std::nullopt, 3};
  // An empty status has no workspace, hence "Connect" at index 5 even though the helper is not
  // running either.
  tray.Update(BuildMenu(false, {}, {}), false);
  EXPECT_EQ(MenuTexts(tray),
            QStringList({"Helper not running", "--", "Open Ostrelo", "Add Task",
                         QString::fromUtf8("Add Widget\u2026"), "Connect", "--",
                         QString::fromUtf8("Check for Updates\u2026"),
                         QString::fromUtf8("Settings\u2026"), "--", "Quit Ostrelo Widgets"}));
  EXPECT_FALSE(tray.menu()->actions()[0]->isEnabled());
  EXPECT_EQ(tray.menu()->actions()[8]->shortcut(), QKeySequence("Ctrl+,"));
  EXPECT_EQ(tray.menu()->actions()[10]->shortcut(), QKeySequence("Ctrl+Q"));

  // An available version inserts its install entry at index 7, which pushes "Check for Updates…"
  // from 7 to 8; the entries before it keep their places.
  tray.Update(BuildMenu(true, connected, {UpdaterState::Kind::kAvailable, "2.0"}), true);
  const QStringList texts = MenuTexts(tray);
  EXPECT_EQ(texts[0], QString::fromUtf8("Up to date \u00b7 3 tasks"));
  EXPECT_EQ(texts[5], "Sync Now");
  EXPECT_EQ(texts[7], QString::fromUtf8("Install Update 2.0\u2026"));
  EXPECT_EQ(texts[8], QString::fromUtf8("Check for Updates\u2026"));
  EXPECT_EQ(tray.icon()->toolTip(), "Ostrelo Widgets, update available");
  // The callback gets ids rather than texts: the entry now reading "Sync Now" reports
  // kSyncOrConnect, and the install entry reports kUpdate.
  tray.menu()->actions()[5]->trigger();
  tray.menu()->actions()[7]->trigger();
  EXPECT_EQ(chosen, (std::vector<MenuItemId>{MenuItemId::kSyncOrConnect, MenuItemId::kUpdate}));
}

TEST_F(UiTest, StatusLineAndSyncItemFollowTheHelper) {
  const HelperStatus connected{true, "w", "https://o", true, 5, false, std::nullopt, 3};
  // Copies the healthy status and changes only what a case is about, so a differing status line
  // can be put down to that change.
  auto with = [&](auto change) {
    HelperStatus s = connected;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    bool running;
    HelperStatus status;
    QString line;
    QString sync_item;
  };
  // The rows pin the order in which conditions win: helper not running, no workspace, syncing,
  // error, unconfirmed, then the task count. Where two conditions hold at once, the row shows
  // which one the status line reports.
  const std::vector<Case> cases = {
      {"not running", false, connected, "Helper not running", "Sync Now"},
      {"no workspace", true, HelperStatus{}, "No workspace connected", "Connect"},
      {"not authenticated, busy", true, with([](HelperStatus& s) {
         // Busy alone would read "Syncing…"; without authentication the missing workspace wins and
         // the entry offers "Connect".
         s.authenticated = false;
         s.busy = true;
       }),
       "No workspace connected", "Connect"},
      {"syncing beats an error", true, with([](HelperStatus& s) {
         s.busy = true;
         s.error = "offline";
       }),
       QString::fromUtf8("Syncing\u2026"), "Sync Now"},
      {"failed", true, with([](HelperStatus& s) { s.error = "offline"; }), "Sync failed",
       "Sync Now"},
      {"empty error is no error", true, with([](HelperStatus& s) { s.error = ""; }),
       QString::fromUtf8("Up to date \u00b7 3 tasks"), "Sync Now"},
      {"unconfirmed", true, with([](HelperStatus& s) { s.confirmed = false; }),
       "Waiting for the server", "Sync Now"},
      {"grouped count", true, with([](HelperStatus& s) { s.tasks = 1234; }),
       QString::fromUtf8("Up to date \u00b7 1,234 tasks"), "Sync Now"},
  };
  std::vector<MenuItemId> chosen;
  Tray tray([&](MenuItemId id) { chosen.push_back(id); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kUpToDate adds no install entry, which keeps the menu at 11 entries and the sync entry at
    // index 5 for each case.
    tray.Update(BuildMenu(c.running, c.status, {UpdaterState::Kind::kUpToDate, {}}), false);
    const QList<QAction*> actions = tray.menu()->actions();
    // Stops the test on a wrong size, because the fixed indexes below could otherwise read past
    // the end of the list.
    ASSERT_EQ(actions.size(), 11);
    EXPECT_EQ(actions[0]->text(), c.line);
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_EQ(actions[5]->text(), c.sync_item);
    // `chosen` grows across the cases, so only its last element belongs to this one. The id is the
    // same whether the entry reads "Connect" or "Sync Now".
    actions[5]->trigger();
    EXPECT_EQ(chosen.back(), MenuItemId::kSyncOrConnect);
  }

  // Only an available version adds the install item; the icon follows.
  for (UpdaterState::Kind kind : {UpdaterState::Kind::kIdle, UpdaterState::Kind::kChecking,
                                  UpdaterState::Kind::kDownloading, UpdaterState::Kind::kFailed}) {
    // A version is passed with each of these kinds to show that the payload alone does not add the
    // install entry.
    tray.Update(BuildMenu(true, connected, {kind, "2.0"}), false);
    EXPECT_EQ(tray.menu()->actions().size(), 11);
    EXPECT_EQ(tray.icon()->toolTip(), "Ostrelo Widgets");
  }

  // The same menu in French.
  Localization::Instance().setLanguage(Language::kFr);
  // The menu is built again after the switch because its texts are fixed when BuildMenu runs. The
  // first six entries reach as far as the sync entry.
  tray.Update(BuildMenu(true, connected, {}), false);
  EXPECT_EQ(MenuTexts(tray).mid(0, 6),
            QStringList({QString::fromUtf8("\u00c0 jour \u00b7 3 t\u00e2ches"), "--",
                         "Ouvrir Ostrelo", QString::fromUtf8("Ajouter une t\u00e2che"),
                         QString::fromUtf8("Ajouter un widget\u2026"), "Synchroniser maintenant"}));
}

TEST_F(UiTest, ConnectNeedsOriginAndCodeAndClearsTheCodeOnSuccess) {
  SettingsWindow w(FakeBackend(&state_, settings_.get()));
  w.show();
  EXPECT_EQ(w.originField()->text(), "https://app.ostrelo.com");
  EXPECT_FALSE(w.connectButton()->isEnabled());
  QTest::keyClicks(w.codeField(), "ABC-123");
  EXPECT_TRUE(w.connectButton()->isEnabled());
  w.originField()->clear();
  // With the code still present, an empty origin alone disables the button; the check before it
  // covers the opposite half.
  EXPECT_FALSE(w.connectButton()->isEnabled());
  // The surrounding spaces are deliberate: the request below must carry the origin exactly as
  // typed.
  QTest::keyClicks(w.originField(), " https://x.test ");
  QTest::keyClick(w.codeField(), Qt::Key_Return);
  // Return in the code field submits without a click. FakeBackend writes parameters in QMap's key
  // order, so "code" precedes "origin" whatever order the window inserted them in.
  ASSERT_EQ(state_.requests, QStringList{"connect code=ABC-123 origin= https://x.test "});
  EXPECT_TRUE(w.working());
  // Both fields are filled here, so it is the unanswered request that disables the button, which
  // prevents a second one.
  EXPECT_FALSE(w.connectButton()->isEnabled());
  (*state_.waiting)(Error::Coded("invalid_origin"));
  EXPECT_FALSE(w.working());
  EXPECT_EQ(w.message(), L("error.invalid_origin"));
  // A failed attempt keeps the code so that the user can retry without typing it again.
  EXPECT_EQ(w.codeField()->text(), "ABC-123");
  w.connectButton()->click();
  // Starting a new request already removes the old failure, before any answer arrives.
  EXPECT_FALSE(w.message());
  (*state_.waiting)(HelperStatus{});
  EXPECT_EQ(w.codeField()->text(), "");
  // Success clears the code only; the origin stays as typed.
  EXPECT_EQ(w.originField()->text(), " https://x.test ");
  EXPECT_FALSE(w.message());
}

// Regression: a failure shown in English stayed English after switching to
// French.
TEST_F(UiTest, AFailureMessageFollowsTheLanguage) {
  SettingsWindow w(FakeBackend(&state_, settings_.get()));
  w.show();
  QTest::keyClicks(w.codeField(), "ABC-123");
  w.connectButton()->click();
  (*state_.waiting)(Error::Coded("offline"));
  EXPECT_EQ(w.messageLabel()->text(), L("error.offline"));
  w.languagePicker()->setCurrentIndex(w.languagePicker()->findData("fr"));
  // Lets events queued by the language change run before the label is read. The label is then
  // asked for again, so the check holds even if the form was rebuilt with new widgets.
  QCoreApplication::processEvents();
  EXPECT_EQ(w.messageLabel()->text(),
            QString::fromUtf8("Le serveur est injoignable. V\u00e9rifiez votre connexion."));
}

TEST_F(UiTest, HintsAndFailuresAreReadableOnLightAndDarkWindows) {
  for (const QColor window : {QColor(0xef, 0xef, 0xef), QColor(0xff, 0xff, 0xff),
                              QColor(0x2a, 0x2a, 0x2a), QColor(0x00, 0x00, 0x00)}) {
    // QPalette derives the other roles from this single colour, so a dark window also gets light
    // text, as under a dark desktop theme.
    const QPalette p(window);
    EXPECT_GE(ContrastRatio(SecondaryTextColor(p), window), kMinimumContrast)
        << window.name().toStdString();
    EXPECT_GE(ContrastRatio(ErrorTextColor(p), window), kMinimumContrast)
        << window.name().toStdString();
  }
  // Two fixed points check the formula itself. Black on white gives (1 + 0.05) / (0 + 0.05) = 21;
  // the grey has a relative luminance of about 0.184, giving 1.05 / 0.234, or about 4.48.
  EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(ContrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
}

TEST_F(UiTest, TheDisconnectConfirmationDefaultsToCancel) {
  std::unique_ptr<QMessageBox> box = MakeDisconnectConfirmation(nullptr);
  ASSERT_NE(box->defaultButton(), nullptr);
  EXPECT_EQ(box->defaultButton()->text(), L("settings.cancel"));
  // Enter and Escape must both land on the button that rejects, so disconnecting takes a
  // deliberate choice.
  EXPECT_EQ(box->escapeButton(), box->defaultButton());
  EXPECT_EQ(box->buttonRole(box->defaultButton()), QMessageBox::RejectRole);
}

TEST_F(UiTest, FormFieldsOfEverySectionStartInOneColumn) {
  for (bool connected : {false, true}) {
    state_.status = {connected,     "w",   "https://sync.test", true,
                     1765000000000, false, std::nullopt,        2};
    SettingsWindow w(FakeBackend(&state_, settings_.get()));
    w.show();
    // Layouts are applied while events are processed; positions read earlier could be stale.
    QCoreApplication::processEvents();
    std::set<int> starts;
    for (QFormLayout* form : w.findChildren<QFormLayout*>()) {
      if (!form->parentWidget()->isVisible()) continue;
      for (int row = 0; row < form->rowCount(); ++row) {
        QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
        QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
        // Skips rows without a label, such as those spanning both columns, and fields that are
        // layouts or hidden, since these have no comparable start.
        if (!label || !field || !field->widget() || !field->widget()->isVisible()) continue;
        // A widget's own x is relative to its parent. Mapping it to the window makes fields of
        // different sections comparable.
        starts.insert(field->widget()->mapTo(&w, QPoint(0, 0)).x());
      }
    }
    // Equal positions collapse in the set: 120 and 120 leave one element, 120 and 128 leave two.
    // Finding no field at all fails too, with size 0.
    EXPECT_EQ(starts.size(), 1u) << (connected ? "connected" : "signed out");
  }
}

// The lightness of the glyph's strokes (its most opaque pixels).
int GlyphLightness(const QIcon& icon) {
  const QImage image = icon.pixmap(22, 22).toImage();
  int best_alpha = 0, lightness = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The strict comparison keeps the first of equally opaque pixels and ignores fully
      // transparent ones, whose colour means nothing. Soft edges lose to solid strokes.
      if (c.alpha() > best_alpha) {
        best_alpha = c.alpha();
        lightness = c.lightness();
      }
    }
  }
  return lightness;
}

TEST_F(UiTest, TheTrayGlyphFollowsThePanelsLightAndDark) {
  QApplication::setPalette(QPalette(QColor(0xef, 0xef, 0xef)));
  Tray tray([](MenuItemId) {});
  ASSERT_NE(tray.icon(), nullptr);
  EXPECT_LT(GlyphLightness(tray.icon()->icon()), 100);
  QApplication::setPalette(QPalette(QColor(0x20, 0x20, 0x20)));
  // The same tray object must redraw its glyph in response to the palette change, so events are
  // run before its icon is read again.
  QCoreApplication::processEvents();
  EXPECT_GT(GlyphLightness(tray.icon()->icon()), 200);
  // Switching back proves the change works both ways, and leaves the shared application with a
  // light palette for later tests.
  QApplication::setPalette(QPalette(QColor(0xef, 0xef, 0xef)));
  QCoreApplication::processEvents();
  EXPECT_LT(GlyphLightness(tray.icon()->icon()), 100);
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
  // Makes the window read the changed status. It sends nothing itself: the request list below
  // holds a single "sync", from the click.
  w.Sync();
  EXPECT_FALSE(w.syncButton()->isEnabled());
  // Disconnecting stays possible while the helper is busy. The fake backend confirms at once, so
  // no dialog blocks the test.
  w.disconnectButton()->click();
  EXPECT_EQ(state_.requests, QStringList({"sync", "disconnect"}));
}

TEST_F(UiTest, ChoosingFrenchRebuildsTheForm) {
  SettingsWindow w(FakeBackend(&state_, settings_.get()));
  w.show();
  QTest::keyClicks(w.codeField(), "KEEP");
  w.languagePicker()->setCurrentIndex(2);
  // The form is rebuilt from the event loop, so the test lets it run before reading titles and
  // buttons.
  QTest::qWait(50);
  EXPECT_EQ(settings_->value("language").toString(), "fr");
  EXPECT_EQ(w.windowTitle(), QString::fromUtf8("R\u00e9glages d\u2019Ostrelo Widgets"));
  EXPECT_EQ(w.connectButton()->text(), "Connecter");
  // Text typed before the rebuild has to be carried over into the new field.
  EXPECT_EQ(w.codeField()->text(), "KEEP");
}

TEST_F(UiTest, NoStatusYetShowsTheStoppedText) {
  // The default status alone would show the connect button; without a received status neither
  // action may be offered.
  state_.received = false;
  SettingsWindow w(FakeBackend(&state_, settings_.get()));
  w.show();
  EXPECT_FALSE(w.connectButton()->isVisible());
  EXPECT_FALSE(w.syncButton()->isVisible());
}

}  // namespace
}  // namespace ow::companion
