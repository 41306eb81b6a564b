/*
 * Checks the status line's order of priority and the menu's entries for signed-out, signed-in and
 * update states. The fixture sets the process-wide Localization to English with its own settings
 * file, since the expected texts depend on the language in use. The status table starts from one
 * connected state and changes a field or two per row; the menu test compares ids first, then picks
 * texts and shortcuts by index.
 */
#include "companion/menu_model.h"

#include <gtest/gtest.h>

#include "companion/localization.h"
#include "companion/qt_test_support.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

class MenuModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    settings_ = testing::SettingsAt(QString::fromStdString((dir_ / "d.ini").string()));
    Localization::Instance().Configure(settings_.get(), [] { return QStringList{"en"}; });
    // The stored choice is explicit, so the texts stay English whatever the preference list says.
    Localization::Instance().setLanguage(Language::kEn);
  }
  // Localization does not own the settings, so its pointer is cleared before `settings_` is
  // destroyed.
  void TearDown() override { Localization::Instance().Configure(nullptr, nullptr); }
  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
};

TEST_F(MenuModelTest, StatusLineTable) {
  // The values are positional and follow the field order of HelperStatus; a field inserted there
  // shifts the ones after it. The last value is the task count, shown below as "1,234".
  HelperStatus connected{true, "w", "o", true, 5, false, std::nullopt, 1234};
  struct Case {
    bool running;
    HelperStatus status;
    QString want;
  } cases[] = {
      {false, connected, L("status.stopped")},
      {true, HelperStatus{}, L("status.disconnected")},
      {true,
       [&] {
         auto s = connected;
         // Busy and an error together: syncing has to win.
         s.busy = true;
         s.error = "offline";
         return s;
       }(),
       L("status.syncing")},
      {true,
       [&] {
         auto s = connected;
         s.error = "offline";
         return s;
       }(),
       L("status.failed")},
      {true,
       [&] {
         auto s = connected;
         // An empty error is treated as none, so the row expects the connected text, not the
         // failure.
         s.error = "";
         return s;
       }(),
       QString::fromUtf8("Up to date \u00b7 1,234 tasks")},
      {true, connected, QString::fromUtf8("Up to date \u00b7 1,234 tasks")},
      {true,
       [&] {
         auto s = connected;
         // One task takes the singular text instead of the counted format.
         s.tasks = 1;
         return s;
       }(),
       QString::fromUtf8("Up to date \u00b7 1 task")},
      {true,
       [&] {
         auto s = connected;
         s.confirmed = false;
         return s;
       }(),
       L("status.unconfirmed")},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.running, c.status), c.want);
}

// Reduces a menu to its ids, so one comparison checks both which entries are there and their
// order.
std::vector<MenuItemId> Ids(const std::vector<MenuItem>& items) {
  std::vector<MenuItemId> ids;
  for (const MenuItem& i : items) ids.push_back(i.id);
  return ids;
}

TEST_F(MenuModelTest, ItemsFollowTheState) {
  using Id = MenuItemId;
  HelperStatus signed_out;
  // A default UpdaterState offers no update, so the menu has its 11 basic entries; the indexes
  // below rely on that.
  auto items = BuildMenu(true, signed_out, {});
  EXPECT_EQ(Ids(items),
            (std::vector<Id>{Id::kStatus, Id::kSeparator, Id::kOpen, Id::kAdd, Id::kAddWidget,
                             Id::kSyncOrConnect, Id::kSeparator, Id::kCheckUpdates, Id::kSettings,
                             Id::kSeparator, Id::kQuit}));
  EXPECT_EQ(items[5].text, "Connect");
  EXPECT_EQ(items[8].shortcut, "Ctrl+,");
  EXPECT_EQ(items[10].shortcut, "Ctrl+Q");

  HelperStatus in = signed_out;
  in.authenticated = true;
  items = BuildMenu(true, in, {UpdaterState::Kind::kAvailable, "2.0"});
  // ASSERT, because the indexed checks that follow need the 12 entries. The update entry takes
  // index 7 and pushes kCheckUpdates from 7 to 8.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[5].text, "Sync Now");
  EXPECT_EQ(items[7].id, Id::kUpdate);
  EXPECT_EQ(items[7].text, QString::fromUtf8("Install Update 2.0\u2026"));
  EXPECT_EQ(items[8].id, Id::kCheckUpdates);

  Localization::Instance().setLanguage(Language::kFr);
  // A failed update carries the payload "x" yet adds no entry: the kind has to be kAvailable as
  // well. The helper is not running here, so the status says so although `in` is authenticated.
  items = BuildMenu(false, in, {UpdaterState::Kind::kFailed, "x"});
  EXPECT_EQ(items.size(), 11u);
  EXPECT_EQ(items[4].text, QString::fromUtf8("Ajouter un widget\u2026"));
  EXPECT_EQ(items[0].text, QString::fromUtf8("Assistant arr\u00eat\u00e9"));
  EXPECT_EQ(items.back().text, "Quitter Ostrelo Widgets");
}

}  // namespace
}  // namespace ow::companion
