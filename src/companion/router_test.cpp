/*
 * Checks link parsing, link building and the choice of where an action opens. The first two are
 * tables of inputs and expected values run against the router's static functions. The remaining
 * tests use a fixture whose lambdas replace the desktop operations, answer from its fields and
 * record what was launched, opened and asked. A test sets those fields, opens an action through a
 * router from Make(), and compares the recorded lists, whose order shows which fallback came
 * first.
 */
#include "companion/router.h"

#include <gtest/gtest.h>

#include <QDir>

#include "companion/open_target.h"
#include "companion/qt_test_support.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

using Kind = Action::Kind;

TEST(RouterActionTest, Table) {
  const QString id16 = "abcdefghij-12345";
  struct Case {
    QString link;
    std::optional<Action> want;
  } cases[] = {
      {"ostrelo-widgets://open", Action{Kind::kOpen, {}}},
      {"ostrelo-widgets://add", Action{Kind::kAdd, {}}},
      {"ostrelo-widgets://settings", Action{Kind::kSettings, {}}},
      {"ostrelo-widgets://sync", Action{Kind::kSync, {}}},
      {"ostrelo-widgets://sync/extra?x=1", Action{Kind::kSync, {}}},
      {"ostrelo-widgets://task?id=" + id16, Action{Kind::kTask, id16}},
      {"ostrelo-widgets://task?id=" + QString(128, 'a'), Action{Kind::kTask, QString(128, 'a')}},
      {"ostrelo-widgets://task?id=" + id16 + "&id=zzzzzzzzzzzzzzzzzz", Action{Kind::kTask, id16}},
      {"ostrelo-widgets://task?id=%61bcdefghij-12345", Action{Kind::kTask, id16}},
      {"ostrelo-widgets://task?id=" + QString(15, 'a'), std::nullopt},
      {"ostrelo-widgets://task?id=" + QString(129, 'a'), std::nullopt},
      {"ostrelo-widgets://task?id=abcdefghij_12345", std::nullopt},
      {"ostrelo-widgets://task?id=abcdefghij-1234\u00e9", std::nullopt},
      {"ostrelo-widgets://task?id=abcdefghij%2012345", std::nullopt},
      {"ostrelo-widgets://task?id=bad&id=" + id16, std::nullopt},
      {"ostrelo-widgets://task", std::nullopt},
      {"ostrelo-widgets://task?ids=" + id16, std::nullopt},
      {"ostrelo-widgets://other", std::nullopt},
      {"ostrelo-widgets:open", std::nullopt},
      {"ostrelo-widgets://", std::nullopt},
      {"OSTRELO-WIDGETS://open", std::nullopt},
      {"https://open", std::nullopt},
      {"web+ostrelo://open", std::nullopt},
      {"ostrelo-widgets://op en", std::nullopt},
      {"", std::nullopt},
      {"ostrelo-widgets://open?" + QString(4096 - 23, 'x'), Action{Kind::kOpen, {}}},
      {"ostrelo-widgets://open?" + QString(4096 - 22, 'x'), std::nullopt},
  };
  for (const Case& c : cases) {
    // The link is cut to 80 characters in the failure message, since some rows are over 4000 long.
    EXPECT_EQ(Router::action(c.link), c.want) << c.link.left(80).toStdString();
  }
}

// Settings and sync are expected to give the same links as open, because neither has a page of its
// own on the web.
TEST(RouterLinksTest, WebAndWebsiteLinks) {
  const QString id = "abcdefghij-12345";
  struct Case {
    Action action;
    const char* web;
    const char* site;
  } cases[] = {
      {{Kind::kOpen, {}}, "web+ostrelo://open", "https://app.test/?widget=1"},
      {{Kind::kSettings, {}}, "web+ostrelo://open", "https://app.test/?widget=1"},
      {{Kind::kSync, {}}, "web+ostrelo://open", "https://app.test/?widget=1"},
      {{Kind::kAdd, {}}, "web+ostrelo://add", "https://app.test/?new=1&widget=1"},
      {{Kind::kTask, id},
       "web+ostrelo://task?id=abcdefghij-12345",
       "https://app.test/?task=abcdefghij-12345&widget=1"},
  };
  for (const Case& c : cases) {
    // Compared in fully encoded form, so the percent-encoding counts too.
    EXPECT_EQ(Router::webLink(c.action).toString(QUrl::FullyEncoded), c.web);
    EXPECT_EQ(Router::websiteLink("https://app.test", c.action).toString(QUrl::FullyEncoded),
              c.site);
  }
}

// A desktop with fake apps and a recorded opener.
class RouterOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    settings_ = testing::SettingsAt(Path("defaults.ini"));
    platform_.system_applications = Path("opt");
    platform_.user_applications = Path("home/Applications");
    // The lambdas capture the fixture, not its values, so a field changed after Make() still
    // affects a router that already exists. Replacing a function in platform_ at that point would
    // not, as the router holds its own copy.
    platform_.app_locations = [this](const QString&) { return known_; };
    platform_.app_identifier = [this](const QString& dir) -> std::optional<QString> {
      // A directory missing from the map has no identifier, so an app exists here only once a test
      // lists it.
      auto it = identifiers_.find(dir);
      if (it == identifiers_.end()) return std::nullopt;
      return it->second;
    };
    platform_.launch_app = [this](const QString& dir) -> Result<void> {
      // Recorded before the failure is decided, so a failed launch is counted as well.
      launched_ << dir;
      if (launch_fails_) return Error::Plain("launch failed");
      return Ok();
    };
    platform_.has_handler = [this](const QString& scheme) {
      schemes_ << scheme;
      return handler_;
    };
    platform_.open_url = [this](const QUrl& url) -> Result<void> {
      opened_ << url.toString(QUrl::FullyEncoded);
      // Only the web-protocol link can fail, which lets the website fallback after it succeed.
      if (url.scheme() == "web+ostrelo" && handler_fails_) return Error::Plain("no");
      return Ok();
    };
  }
  QString Path(const std::string& rel) { return QString::fromStdString((dir_ / rel).string()); }
  Router Make() { return Router("https://app.test", settings_.get(), platform_); }

  // Declared before settings_ and so destroyed after it: QSettings writes pending changes in its
  // destructor and still needs the directory then.
  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
  RouterPlatform platform_;
  QStringList known_;
  std::map<QString, QString> identifiers_;
  bool launch_fails_ = false, handler_ = false, handler_fails_ = false;
  QStringList launched_, opened_, schemes_;
};

// Runs once with the choice unset and once with it set to desktop; both must launch the app. The
// empty opened_ list shows that the task action is not sent to the web as well.
TEST_F(RouterOpenTest, LaunchesTheInstalledDesktopApp) {
  identifiers_[Path("home/Applications/Ostrelo.app")] = Router::kPakeBundleID;
  Router r = Make();
  r.open({Kind::kTask, "abcdefghij-12345"});
  EXPECT_EQ(launched_, QStringList{Path("home/Applications/Ostrelo.app")});
  EXPECT_TRUE(opened_.isEmpty());
  SetCurrentOpenTarget(*settings_, OpenTarget::kDesktop);
  r.open({Kind::kOpen, {}});
  EXPECT_EQ(launched_.size(), 2);
}

TEST_F(RouterOpenTest, WebChoiceNeverLaunchesTheApp) {
  identifiers_[Path("opt/Ostrelo.app")] = Router::kPakeBundleID;
  SetCurrentOpenTarget(*settings_, OpenTarget::kWeb);
  Make().open({Kind::kAdd, {}});
  EXPECT_TRUE(launched_.isEmpty());
  // handler_ is false here, so the website is opened directly, after a single question about the
  // scheme.
  EXPECT_EQ(opened_, QStringList{"https://app.test/?new=1&widget=1"});
  EXPECT_EQ(schemes_, QStringList{"web+ostrelo"});
}

// Each candidate fails for one reason: the elsewhere paths lie outside both folders despite the
// right identifier, Fake.app carries another one, and opt/Ostrelo.app has one that merely begins
// with the right text. Correcting Fake.app's identifier is then enough, which shows that the file
// name does not matter.
TEST_F(RouterOpenTest, IgnoresAppsOutsideApplicationsOrWithAnotherIdentifier) {
  known_ = {Path("elsewhere/Ostrelo.app"), Path("opt/../elsewhere/Ostrelo.app"),
            Path("opt/Fake.app")};
  identifiers_[Path("elsewhere/Ostrelo.app")] = Router::kPakeBundleID;
  identifiers_[Path("opt/Fake.app")] = "studio.zarvik.other";
  identifiers_[Path("opt/Ostrelo.app")] = "studio.zarvik.pake.ostrelo.evil";
  EXPECT_EQ(Make().installedPakeApp(), std::nullopt);
  identifiers_[Path("opt/Fake.app")] = Router::kPakeBundleID;
  EXPECT_EQ(Make().installedPakeApp(), Path("opt/Fake.app"));
}

// Walks down the chain: the launch fails and the handler takes the link, then the handler fails
// too and the website follows. The list is cleared in between, so the second check sees one call
// to open().
TEST_F(RouterOpenTest, FallsBackToTheWeb) {
  identifiers_[Path("opt/Ostrelo.app")] = Router::kPakeBundleID;
  launch_fails_ = true;
  handler_ = true;
  Make().open({Kind::kOpen, {}});
  EXPECT_EQ(launched_.size(), 1);
  EXPECT_EQ(opened_, QStringList{"web+ostrelo://open"});
  handler_fails_ = true;
  opened_.clear();
  Make().open({Kind::kOpen, {}});
  EXPECT_EQ(opened_, QStringList({"web+ostrelo://open", "https://app.test/?widget=1"}));
}

}  // namespace
}  // namespace ow::companion
