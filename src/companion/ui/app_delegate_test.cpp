// AppDelegate wired to a real HelperSupervisor: launch sequence, wake from sleep,
// first-run onboarding, links, the tray menu. The helper program is the
// scripted stand-in (testdata/fake_helper.cpp), which logs every request; the
// desktop is faked (ui_fakes.h); update checks go to a loopback server.
#include "ui/app_delegate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>

#include "companion/localization.h"
#include "companion/qt_test_support.h"
#include "companion/update_test_support.h"
#include "testing/temp_dir.h"
#include "ui/ui_fakes.h"

namespace ow::companion {
namespace {

using testing::Spin;
using testing::WaitFor;

// The path an update check requests; finding it in updates_->requests is the tests' evidence that
// a check ran.
constexpr char kCatalogue[] = "/api/v1/ostrelo-widgets.json";

// Tests build a Config, adjust it and pass it to Launch, then read the outcome from the helper's
// log, moves_, desktop_ and updates_. None of these is cleared by a new launch, so a test that
// launches more than once takes a count first or clears the record itself.
class AppDelegateTest : public ::testing::Test {
 protected:
  // The environment has to be set before Launch, because the helper process inherits it when it
  // starts. With FAKE_HELPER_AUTH unset the fake helper reports itself connected; "false" makes it
  // not connected. The fixed language list and the explicit English keep the menu texts
  // independent of the machine's locale.
  void SetUp() override {
    EnsureWidgetsApp("companion_app_test");
    settings_ = std::make_unique<QSettings>(Path("defaults.ini"), QSettings::IniFormat);
    Localization::Instance().Configure(settings_.get(), [] { return QStringList{"en"}; });
    Localization::Instance().setLanguage(Language::kEn);
    qputenv("FAKE_HELPER_LOG", Path("helper.log").toUtf8());
    qunsetenv("FAKE_HELPER_AUTH");
    app_ = MakeApp(Path("apps/OstreloWidgets"));
    updates_ = std::make_unique<testing::HttpServer>();
  }
  // The delegate goes first because its config holds a plain pointer to settings_. Localization is
  // a process-wide singleton with the same pointer, so it is detached before the fixture's members
  // are destroyed.
  void TearDown() override {
    delegate_.reset();
    Localization::Instance().Configure(nullptr, nullptr);
    qunsetenv("FAKE_HELPER_AUTH");
  }

  QString Path(const QString& name) const {
    return QString::fromStdString(dir_.path().string()) + "/" + name;
  }
  // Makes the least the tests need of an app directory: an Info.json and one plug-in folder, whose
  // name comes back in moves_ as "register PanvyWidgets".
  static QString MakeApp(const QString& dir) {
    QDir().mkpath(dir + "/plugins/PanvyWidgets");
    QFile info(dir + "/Info.json");
    EXPECT_TRUE(info.open(QIODevice::WriteOnly));
    info.write(R"({"identifier":"studio.zarvik.ostrelo.widgets","version":"1.0.0"})");
    return dir;
  }

  // Mover operations over the test's own folders; nothing leaves them.
  MoverPlatform Mover(const QString& app) {
    // The real operations are the base and the copy is left as it is, so files are really copied
    // between the temporary folders. The replaced ones append to moves_, which therefore shows
    // their order as well as their number.
    MoverPlatform m = DefaultMoverPlatform(app);
    m.downloads = Path("Downloads");
    m.system_applications = Path("opt");
    m.user_applications = Path("Applications");
    m.terminate_other_instances = [this] { moves_ << "terminate"; };
    m.trash = [this](const QString& path) -> Result<void> {
      moves_ << "trash " + QFileInfo(path).fileName();
      QDir(path).removeRecursively();
      return Ok();
    };
    m.register_plugin = [this](const QString& p) {
      moves_ << "register " + QFileInfo(p).fileName();
    };
    m.launch = [this](const QString& dir) -> Result<void> {
      moves_ << "launch " + dir;
      return Ok();
    };
    // Kept apart from the delegate's own quit, which desktop_ counts: "quit" in moves_ means that
    // the mover ended the app.
    m.quit = [this] { moves_ << "quit"; };
    return m;
  }

  // A configuration whose launch goes through: app_ lies outside Downloads, so the mover leaves it
  // alone, and widget_host stays empty, so no widget host is started.
  AppConfig Config(const QString& helper = QStringLiteral(COMPANION_FAKE_HELPER)) {
    AppConfig c;
    c.app_path = app_;
    c.executable = app_ + "/OstreloWidgets";
    c.helper = helper;
    c.tool = app_ + "/libexec/ostrelo-widgets-tool";
    c.web_origin = QStringLiteral("https://app.ostrelo.test");
    c.update_server = updates_->origin();
    // Only its presence matters until an archive is verified.
    c.update_key = QByteArrayLiteral("RWTestKeyThatSignsNothing");
    c.update_platform = QStringLiteral("linux");
    c.defaults = settings_.get();
    c.data_directory = Path("data");
    c.widget_directory = Path("widgets");
    c.platform = desktop_.Platform();
    c.platform.mover = Mover(app_);
    return c;
  }

  AppDelegate& Launch(AppConfig config, bool expect_launched = true) {
    // The old delegate is destroyed before the new one is built, so two never share the settings
    // and the log. A reference returned by an earlier Launch is dangling from here on.
    delegate_.reset();
    delegate_ = std::make_unique<AppDelegate>(std::move(config));
    EXPECT_EQ(delegate_->applicationDidFinishLaunching(), expect_launched);
    return *delegate_;
  }

  // The methods the helper received, in order; "start" for each launch.
  QStringList Requests() {
    // The log appears with the first helper, so a file that cannot be opened means no requests
    // yet.
    QFile f(Path("helper.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    // A line is either a "start" mark or one request as a JSON object. The newline at the end of
    // the log leaves an empty last piece, which is skipped so that the list's size equals the
    // number of entries.
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.startsWith("start")) {
        out << "start";
      } else if (!line.isEmpty()) {
        out << QJsonDocument::fromJson(line).object().value("method").toString();
      }
    }
    return out;
  }
  // Counts over the whole test, across launches and helper restarts.
  int Count(const QString& method) { return Requests().count(method); }
  // The "locale" parameter of every "locale" request, in order.
  QStringList Locales() {
    QFile f(Path("helper.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    // "start" marks and the empty last piece do not parse as JSON, so their method is empty and
    // they drop out here.
    for (const QByteArray& line : f.readAll().split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("method").toString() == "locale") out << o.value("locale").toString();
    }
    return out;
  }

  // Separators keep their place as "--", so an index is the position in the menu: 0 is the status
  // line, 2 opens the web app and 5 connects or syncs. Callers use value(), which gives an empty
  // string instead of failing when the menu is shorter.
  QStringList MenuTexts() {
    QStringList out;
    for (QAction* a : delegate_->tray()->menu()->actions()) {
      out << (a->isSeparator() ? QStringLiteral("--") : a->text());
    }
    return out;
  }
  // The text must be the one shown in the current language. The loop ends straight after the
  // trigger, so it touches no action once the handler has run, even if the handler changed the
  // menu.
  void Choose(const QString& text) {
    for (QAction* a : delegate_->tray()->menu()->actions()) {
      if (a->text() == text) {
        a->trigger();
        return;
      }
    }
    ADD_FAILURE() << "no menu item " << text.toStdString();
  }
  // The window object outlives its closing, so a non-null pointer alone does not mean that it is
  // on screen.
  bool SettingsShown() {
    return delegate_->settingsWindow() && delegate_->settingsWindow()->isVisible();
  }

  // Declared first and so destroyed last: QSettings still writes pending values to its file in
  // this directory when it is destroyed.
  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
  std::unique_ptr<testing::HttpServer> updates_;  // made once the application exists
  // Shared by all launches of a test; its counters and opened links add up until the test resets
  // them.
  FakeDesktop desktop_;
  QStringList moves_;
  // The app directory of an ordinary launch, outside the Downloads folder.
  QString app_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AppDelegateTest, LaunchStartsTheHelperChecksForUpdatesAndArmsTheHourlyCheck) {
  AppDelegate& d = Launch(Config());
  EXPECT_TRUE(d.helper().running());
  EXPECT_TRUE(d.updateTimer().isActive());
  EXPECT_EQ(d.updateTimer().interval(), 3600 * 1000);
  // The check is asynchronous, so its request is waited for.
  ASSERT_TRUE(WaitFor([&] { return updates_->requests.contains(kCatalogue); }));
  // The language goes first, then the onboarding's status request.
  ASSERT_TRUE(WaitFor([&] { return Requests().size() >= 3; }));
  EXPECT_EQ(Requests().mid(0, 3), QStringList({"start", "locale", "status"}));
  EXPECT_TRUE(moves_.isEmpty());
  // The helper is connected: no onboarding.
  Spin(200);
  // A connected first run leaves the key unset, so a later launch that finds no connection can
  // still onboard.
  EXPECT_FALSE(SettingsShown());
  EXPECT_FALSE(settings_->contains("onboarded"));

  d.applicationWillTerminate();
  ASSERT_TRUE(WaitFor([&] { return !d.helper().running(); }));
  Spin(300);
  // A helper stopped on purpose is not restarted: after another 300 ms the log still holds the
  // single start.
  EXPECT_EQ(Count("start"), 1);
}

// The move ends the launch sequence early, which is why applicationDidFinishLaunching returns
// false and each later step has to leave no trace.
TEST_F(AppDelegateTest, AppInDownloadsMovesItselfAndLaunchesNothingElse) {
  const QString downloaded = MakeApp(Path("Downloads/OstreloWidgets"));
  AppConfig c = Config();
  c.app_path = downloaded;
  // The mover has its own app path, and the one made by Config still names app_; both have to be
  // changed together.
  c.platform.mover = Mover(downloaded);
  AppDelegate& d = Launch(c, /*expect_launched=*/false);
  // The downloaded app goes to the Trash only once its copy has started.
  EXPECT_EQ(moves_, QStringList({"terminate", "register PanvyWidgets",
                                 "launch " + Path("Applications/OstreloWidgets"),
                                 "trash OstreloWidgets", "quit"}));
  EXPECT_TRUE(QFile::exists(Path("Applications/OstreloWidgets/Info.json")));
  Spin(300);
  EXPECT_FALSE(d.helper().running());
  // Stronger than the check on running(): the log would also show a helper that had started and
  // ended again.
  EXPECT_TRUE(Requests().isEmpty());
  EXPECT_TRUE(updates_->requests.isEmpty());
  EXPECT_FALSE(d.updateTimer().isActive());
  EXPECT_FALSE(d.settingsWindow());
}

// A move that fails half-way (here: the disk fills during the copy) never
// quits the app or touches the copy it runs from; the launch goes on.
TEST_F(AppDelegateTest, AFailedMoveLeavesTheAppRunningAndWhole) {
  const QString downloaded = MakeApp(Path("Downloads/OstreloWidgets"));
  // Read before the launch, to be compared afterwards with what is left on disk.
  const QString info = ow::testing::ReadFile((downloaded + "/Info.json").toStdString()).c_str();
  AppConfig c = Config();
  c.app_path = downloaded;
  c.platform.mover = Mover(downloaded);
  // Writes part of the target before it fails, so the mover has a half-made copy to clear away and
  // not just an error to report.
  c.platform.mover->copy = [this](const QString& from, const QString& to) -> Result<void> {
    moves_ << "copy";
    QDir().mkpath(to);
    QFile::copy(from + "/Info.json", to + "/Info.json");
    return Error::Plain("no space left on device");
  };
  int quits = 0;
  // Takes the place of the fake desktop's quit. The mover's quit would show in moves_, so both
  // ways of ending the app are watched.
  c.platform.quit = [&] { ++quits; };
  AppDelegate& d = Launch(c, /*expect_launched=*/true);
  // Nothing follows the failed copy: no plug-in is registered, no copy launched and nothing put in
  // the Trash.
  EXPECT_EQ(moves_, QStringList({"terminate", "copy"}));
  EXPECT_EQ(
      QString::fromStdString(ow::testing::ReadFile((downloaded + "/Info.json").toStdString())),
      info);
  EXPECT_FALSE(QFileInfo::exists(Path("Applications/OstreloWidgets")));
  // Hidden entries are listed too, so a partial copy left under a dotted temporary name would be
  // noticed.
  EXPECT_EQ(
      QDir(Path("Applications")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
      QStringList());
  ASSERT_TRUE(WaitFor([&] { return d.helper().running(); }));
  EXPECT_TRUE(d.updateTimer().isActive());
  EXPECT_EQ(quits, 0);
}

TEST_F(AppDelegateTest, TheSettingsWindowOpensCentred) {
  AppDelegate& d = Launch(Config());
  d.showSettings();
  QWidget* w = d.settingsWindow();
  ASSERT_NE(w, nullptr);
  const QPoint centre = w->screen()->availableGeometry().center();
  // Integer centres can be off by one pixel in x and one in y, which makes a Manhattan distance of
  // 2. The frame is measured with its decorations, against the screen area that panels leave free.
  EXPECT_LE((w->frameGeometry().center() - centre).manhattanLength(), 2)
      << w->frameGeometry().center().x() << "," << w->frameGeometry().center().y();
}

// The third row separates "not connected" from "could not ask": without a helper the status
// request fails, no window opens and the key stays unset, so the next launch tries again.
TEST_F(AppDelegateTest, FirstRunOpensTheSettingsOnceWhenNotConnected) {
  struct Case {
    const char* name;
    bool helper_present;
    bool authenticated;
    bool shows_settings;
    bool onboarded;
  };
  const Case cases[] = {
      {"not connected", true, false, true, true},
      {"connected", true, true, false, false},
      {"status request fails (no helper)", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have set the key; without this the row would not be a first run.
    settings_->remove("onboarded");
    if (c.authenticated) {
      qunsetenv("FAKE_HELPER_AUTH");
    } else {
      qputenv("FAKE_HELPER_AUTH", "false");
    }
    Launch(Config(c.helper_present ? QStringLiteral(COMPANION_FAKE_HELPER) : Path("absent")));
    if (c.shows_settings) {
      EXPECT_TRUE(WaitFor([&] { return SettingsShown(); }));
    } else {
      // That something does not happen can only be seen by letting the event loop run for a while.
      Spin(500);
      EXPECT_FALSE(SettingsShown());
    }
    EXPECT_EQ(settings_->contains("onboarded"), c.onboarded);
    if (c.onboarded) {
      EXPECT_TRUE(settings_->value("onboarded").toBool());
    }
  }

  // Once onboarded, a launch that is still not connected shows nothing.
  qputenv("FAKE_HELPER_AUTH", "false");
  settings_->setValue("onboarded", true);
  // The log still holds the status requests of the rows above, so only the difference counts.
  const int statuses = Count("status");
  Launch(Config());
  ASSERT_TRUE(WaitFor([&] { return delegate_->helper().receivedStatus(); }));
  Spin(300);
  EXPECT_FALSE(SettingsShown());
  EXPECT_EQ(Count("status"), statuses);  // no onboarding request either
}

TEST_F(AppDelegateTest, WakeFromSleepAsksTheHelperToSync) {
  // The session bus stands in for the system bus, since a test can own logind's name there.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) GTEST_SKIP() << "no session bus: run under ./dev test";
  // This test plays logind on the session bus.
  QDBusConnection logind =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind"));
  ASSERT_TRUE(logind.isConnected());
  // Registered before the launch, so the name has an owner when the delegate starts to listen.
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
  // logind sends PrepareForSleep with true before the machine sleeps and with false after it
  // wakes. The sender is a parameter so that a stranger can send the very same signal.
  auto announce = [](QDBusConnection& from, bool sleeping) {
    QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("PrepareForSleep"));
    m << sleeping;
    EXPECT_TRUE(from.send(m));
  };

  AppConfig c = Config();
  c.platform.sleep_bus = bus;
  AppDelegate& d = Launch(c);
  // The key "onboarded" is unset here, so the launch sends one status request; waiting for it
  // keeps startup traffic out of what follows.
  ASSERT_TRUE(WaitFor([&] { return d.helper().receivedStatus() && Count("status") == 1; }));

  announce(logind, true);  // going to sleep: nothing to do
  Spin(300);
  EXPECT_EQ(Count("sync"), 0);
  announce(logind, false);
  EXPECT_TRUE(WaitFor([&] { return Count("sync") == 1; }));
  // Only logind speaks for the machine: the same signal from anyone else on
  // the bus is ignored.
  announce(bus, false);
  Spin(300);
  EXPECT_EQ(Count("sync"), 1);
  // A second real wake shows that the watcher still listens after the ignored signal. The count of
  // exactly 2 also rules out that the stranger's signal was merely late.
  announce(logind, false);
  EXPECT_TRUE(WaitFor([&] { return Count("sync") == 2; }));

  logind.unregisterService(QStringLiteral("org.freedesktop.login1"));
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
}

TEST_F(AppDelegateTest, LinksAreRoutedToTheirActions) {
  struct Case {
    const char* link;
    bool authenticated;
    QStringList requests;  // sent to the helper because of the link
    bool shows_settings;
    QStringList opened;
  };
  // A sync link asks for the status first and syncs only when connected, but shows the settings
  // either way. A task id that is too short, an unknown action and another scheme, even with the
  // web app's own origin, do nothing at all.
  const Case cases[] = {
      {"ostrelo-widgets://sync", true, {"status", "sync"}, true, {}},
      {"ostrelo-widgets://sync", false, {"status"}, true, {}},
      {"ostrelo-widgets://settings", true, {}, true, {}},
      {"ostrelo-widgets://open", true, {}, false, {"https://app.ostrelo.test/?widget=1"}},
      {"ostrelo-widgets://add", true, {}, false, {"https://app.ostrelo.test/?new=1&widget=1"}},
      {"ostrelo-widgets://task?id=task-0000000000000001",
       true,
       {},
       false,
       {"https://app.ostrelo.test/?task=task-0000000000000001&widget=1"}},
      {"ostrelo-widgets://task?id=short", true, {}, false, {}},
      {"ostrelo-widgets://elsewhere", true, {}, false, {}},
      {"https://app.ostrelo.test/", true, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Without this the onboarding would send a status request and perhaps open the settings, and
    // both would be taken for the link's doing.
    settings_->setValue("onboarded", true);
    if (c.authenticated) {
      qunsetenv("FAKE_HELPER_AUTH");
    } else {
      qputenv("FAKE_HELPER_AUTH", "false");
    }
    desktop_.opened.clear();
    AppDelegate& d = Launch(Config());
    ASSERT_TRUE(WaitFor([&] { return d.helper().receivedStatus(); }));
    // Everything logged from this index on comes from the link. In the first row the log holds
    // "start" and "locale", so before is 2 and mid(2) must be "status", "sync".
    const int before = Requests().size();
    d.openUrl(QString::fromLatin1(c.link));
    if (!c.requests.isEmpty()) {
      EXPECT_TRUE(WaitFor([&] { return Requests().size() >= before + c.requests.size(); }));
    }
    // The wait above ends at the expected number of requests; this pause lets a surplus one arrive
    // and fail the comparison.
    Spin(300);
    EXPECT_EQ(Requests().mid(before), c.requests);
    EXPECT_EQ(SettingsShown(), c.shows_settings);
    EXPECT_EQ(desktop_.opened, c.opened);
  }
}

TEST_F(AppDelegateTest, SyncLinkStartsAHelperThatIsNotRunning) {
  settings_->setValue("onboarded", true);
  AppConfig c = Config();
  AppDelegate& d = Launch(c);
  ASSERT_TRUE(WaitFor([&] { return d.helper().receivedStatus(); }));
  // A helper that ended waits for its restart delay; the link does not.
  ::kill(static_cast<pid_t>(d.helper().processId()), SIGKILL);
  // The supervisor learns of the death through the event loop. Until then running() is still true
  // and the link would find nothing to start.
  ASSERT_TRUE(WaitFor([&] { return !d.helper().running(); }));
  d.openUrl("ostrelo-widgets://sync");
  // Checked without a wait: openUrl itself starts the helper.
  EXPECT_TRUE(d.helper().running());
  EXPECT_TRUE(WaitFor([&] { return Count("sync") == 1; }));
  // One start from the launch and one from the link; the pending restart has not added a third.
  EXPECT_EQ(Count("start"), 2);
}

TEST_F(AppDelegateTest, HelperStatusReachesTheMenu) {
  settings_->setValue("onboarded", true);
  // No helper yet.
  Launch(Config(Path("absent")));
  EXPECT_EQ(MenuTexts().value(0), L("status.stopped"));
  EXPECT_EQ(MenuTexts().value(5), L("settings.connect"));

  qputenv("FAKE_HELPER_AUTH", "false");
  AppDelegate& d = Launch(Config());
  ASSERT_TRUE(WaitFor([&] { return MenuTexts().value(0) == L("status.disconnected"); }));
  EXPECT_EQ(MenuTexts().value(5), L("settings.connect"));

  // The helper reports a confirmed sync: the status line counts the tasks and
  // the fourth item syncs.
  std::optional<Result<HelperStatus>> done;
  // The fake helper's answer carries a status with seven tasks. The menu is read as soon as the
  // answer is in, so the status must have reached it by then.
  d.helper().request("confirm", {{"at", "1765000000000"}},
                     [&](Result<HelperStatus> r) { done = std::move(r); });
  ASSERT_TRUE(WaitFor([&] { return done.has_value(); }));
  EXPECT_EQ(MenuTexts().value(0), LF("status.connected", {7}));
  EXPECT_EQ(MenuTexts().value(5), L("menu.sync"));

  // While the helper syncs the status line says so; its "changed" event and
  // the answered "sync" reload the widgets.
  desktop_.reloads = 0;
  QStringList lines;  // the status line after each change, in order
  // Qt calls slots in the order of connection, so this one, added after the launch, reads the
  // status line once the slots connected earlier have run.
  QObject::connect(&d.helper(), &HelperSupervisor::stateChanged, &d.helper(),
                   [&] { lines << MenuTexts().value(0); });
  Choose(L("menu.sync"));
  // The sync item also opens the settings, just as a sync link does.
  EXPECT_TRUE(SettingsShown());
  ASSERT_TRUE(WaitFor([&] { return lines.size() == 3; }));
  EXPECT_EQ(lines,
            QStringList({L("status.syncing"), L("status.syncing"), LF("status.connected", {7})}));
  EXPECT_EQ(desktop_.reloads, 2);
  EXPECT_EQ(Count("sync"), 1);

  // The helper dies: the menu says so until it is back.
  ::kill(static_cast<pid_t>(d.helper().processId()), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return MenuTexts().value(0) == L("status.stopped"); }));
}

TEST_F(AppDelegateTest, ChoosingFrenchReachesTheHelperTheWidgetsAndTheMenu) {
  settings_->setValue("onboarded", true);
  AppDelegate& d = Launch(Config());
  ASSERT_TRUE(WaitFor([&] { return d.helper().receivedStatus(); }));
  EXPECT_EQ(Locales(), QStringList{"en"});
  d.showSettings();
  desktop_.reloads = 0;
  // Index 2 is French. A change made in code emits the picker's signal just as a user's choice
  // does.
  d.settingsWindow()->languagePicker()->setCurrentIndex(2);
  // The widgets reload once the helper has the new language.
  ASSERT_TRUE(WaitFor([&] { return desktop_.reloads == 1; }));
  EXPECT_EQ(Locales(), QStringList({"en", "fr"}));
  EXPECT_EQ(MenuTexts().value(2), "Ouvrir Ostrelo");
  d.settingsWindow()->hide();
  d.showSettings();
  // The window is kept while hidden, so this shows that its title follows the language and is not
  // fixed when the window is made.
  EXPECT_EQ(d.settingsWindow()->windowTitle(),
            QString::fromUtf8("R\u00e9glages d\u2019Ostrelo Widgets"));
}

TEST_F(AppDelegateTest, MenuItemsRunTheirActions) {
  settings_->setValue("onboarded", true);
  qputenv("FAKE_HELPER_AUTH", "false");
  AppDelegate& d = Launch(Config());
  ASSERT_TRUE(WaitFor([&] { return d.helper().receivedStatus(); }));
  // The automatic check of the launch has to be counted first, or it could pass for the manual one
  // below.
  ASSERT_TRUE(WaitFor([&] { return updates_->requests.size() == 1; }));

  // Not connected: "Connect" only opens the settings.
  Choose(L("settings.connect"));
  EXPECT_TRUE(SettingsShown());
  Spin(300);
  EXPECT_EQ(Count("sync"), 0);
  // Hidden again after each look, so that the next SettingsShown() proves something about the next
  // menu item.
  d.settingsWindow()->hide();

  Choose(L("menu.open"));
  Choose(L("menu.add"));
  EXPECT_EQ(desktop_.opened, QStringList({"https://app.ostrelo.test/?widget=1",
                                          "https://app.ostrelo.test/?new=1&widget=1"}));

  // A manual check ignores the day since the last one.
  Choose(L("menu.checkUpdates"));
  EXPECT_TRUE(SettingsShown());
  EXPECT_TRUE(WaitFor([&] { return updates_->requests.size() == 2; }));

  d.settingsWindow()->hide();
  Choose(L("menu.settings"));
  EXPECT_TRUE(SettingsShown());
  // Reopening the app while the settings are already on screen must leave them there.
  d.applicationShouldHandleReopen();
  EXPECT_TRUE(SettingsShown());

  Choose(L("menu.quit"));
  // The fake desktop only counts the call, so the test process goes on.
  EXPECT_EQ(desktop_.quits, 1);
}

}  // namespace
}  // namespace ow::companion
