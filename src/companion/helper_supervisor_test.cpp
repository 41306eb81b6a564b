/*
 * Drives HelperSupervisor against a fake helper program, with real processes, pipes and timers.
 * The fixture gives each test its own temporary directory for the log, the data and the widget
 * file; Make() builds a supervisor with a 300 ms restart delay and a reload counter, and Call()
 * sends one request and turns the event loop until it completes. Checks rest on the returned
 * results and on three traces: the log of launches and requests, the reload count and
 * "last-confirmed". A test that talks to a running helper first waits for a status, so the launch
 * is behind it.
 */
#include "companion/helper_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <filesystem>

#include "companion/localization.h"
#include "companion/qt_test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

using ow::testing::HasCode;
using ow::testing::IsOk;
using testing::WaitFor;

// The fake helper program (testdata/fake_helper.cpp) behind a HelperSupervisor.
class HelperSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    log_ = QString::fromStdString((dir_ / "helper.log").string());
    // Set before any launch, because the child process takes its environment from this one.
    qputenv("FAKE_HELPER_LOG", log_.toUtf8());
    widgets_ = QString::fromStdString((dir_ / "widgets").string());
    data_ = QString::fromStdString((dir_ / "data dir").string());
  }
  void TearDown() override { helper_.reset(); }

  HelperSupervisor& Make(QString executable = QStringLiteral(COMPANION_FAKE_HELPER),
                         int delay = 300) {
    HelperSupervisorOptions options;
    options.executable = executable;
    options.data_directory = data_;
    options.widget_directory = widgets_;
    options.restart_delay_ms = delay;
    options.reload_widgets = [this] { ++reloads_; };
    options.locale = [] { return QStringLiteral("fr"); };
    helper_ = std::make_unique<HelperSupervisor>(options);
    return *helper_;
  }

  // Sends a request and runs the event loop until it completes.
  Result<HelperStatus> Call(const QString& method, QMap<QString, QString> params = {}) {
    std::optional<Result<HelperStatus>> out;
    helper_->request(method, params, [&](Result<HelperStatus> r) { out = std::move(r); });
    EXPECT_TRUE(WaitFor([&] { return out.has_value(); }));
    if (!out) return Error::Plain("timed out");
    return *out;
  }

  QStringList LogLines() {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // Request lines in the log are JSON objects and begin with "{", so this counts launches alone.
  int Starts() { return LogLines().filter(QRegularExpression("^start")).size(); }
  QString LastConfirmed() {
    return QString::fromStdString(ow::testing::ReadFile(dir_ / "widgets" / "last-confirmed"));
  }

  ow::testing::TempDir dir_;
  QString log_, widgets_, data_;
  int reloads_ = 0;
  std::unique_ptr<HelperSupervisor> helper_;
};

TEST_F(HelperSupervisorTest, LaunchesWithItsArgumentsAndSendsTheLocale) {
  HelperSupervisor& h = Make();
  h.start();
  EXPECT_TRUE(h.running());
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  const QStringList log = LogLines();
  ASSERT_GE(log.size(), 2);
  EXPECT_EQ(log[0],
            "start --data-dir " + data_ + " --widget-dir " + widgets_ + " --platform macos");
  const QJsonObject locale = QJsonDocument::fromJson(log[1].toUtf8()).object();
  EXPECT_EQ(locale.value("method").toString(), "locale");
  EXPECT_EQ(locale.value("locale").toString(), "fr");
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                  .match(locale.value("id").toString())
                  .hasMatch());
  EXPECT_EQ(h.status().tasks, 7);
}

TEST_F(HelperSupervisorTest, LaunchArgumentsAreInOrder) {
  EXPECT_EQ(HelperSupervisor::LaunchArguments("/d", "/w"),
            QStringList({"--data-dir", "/d", "--widget-dir", "/w", "--platform", "macos"}));
}

// The path is checked before a process is made, so no retry is scheduled; the 500 ms wait outlasts
// the 300 ms delay to show it.
TEST_F(HelperSupervisorTest, MissingProgramLaunchesNothing) {
  HelperSupervisor& h = Make(QString::fromStdString((dir_ / "absent").string()));
  h.start();
  EXPECT_FALSE(h.running());
  EXPECT_THAT(Call("status"), HasCode("helper_stopped"));
  testing::Spin(500);
  EXPECT_FALSE(h.running());
}

// The answer to "sync" reloads before the caller hears of it, which makes 1 when Call() returns;
// the later "changed" event makes 2.
TEST_F(HelperSupervisorTest, SyncReloadsOnceForItselfAndOnceForTheEvent) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  reloads_ = 0;
  Result<HelperStatus> r = Call("sync");
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->busy);
  EXPECT_EQ(reloads_, 1);
  ASSERT_TRUE(WaitFor([&] { return !h.status().busy; }));
  EXPECT_EQ(reloads_, 2);  // the "changed" event
  // "status" reloads nothing.
  ASSERT_THAT(Call("status"), IsOk());
  EXPECT_EQ(reloads_, 2);
}

// "chunked" is not a method that reloads by itself, so the one reload counted comes from a
// "changed" event in the helper's output.
TEST_F(HelperSupervisorTest, ChunkedAndBatchedLinesAreAllHandled) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  reloads_ = 0;
  ASSERT_THAT(Call("chunked"), IsOk());
  ASSERT_TRUE(WaitFor([&] { return reloads_ == 1; }));
}

// A line that does not decode is skipped without ending the process or the waiting request. One
// with an unknown id completes nothing, but its event still reloads.
TEST_F(HelperSupervisorTest, GarbageIsDroppedAndUnknownIdsStillPublish) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  ASSERT_THAT(Call("garbage"), IsOk());
  EXPECT_TRUE(h.running());
  reloads_ = 0;
  ASSERT_THAT(Call("unknownid"), IsOk());
  EXPECT_EQ(reloads_, 1);  // the stray line's "changed" event
}

TEST_F(HelperSupervisorTest, ErrorResponsesFailTheRequest) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  EXPECT_THAT(Call("fail"), HasCode("sync_failed"));
  EXPECT_EQ(HelperFailureText("helper_stopped"), L("error.helper_stopped"));
  EXPECT_EQ(HelperFailureText("no_such_code"), L("error.generic"));
}

// 70000 characters exceed the 65535-byte limit, so request() refuses before writing, and the
// helper still answers the next request.
TEST_F(HelperSupervisorTest, OverlongRequestIsRefusedWithoutKillingTheHelper) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  EXPECT_THAT(Call("connect", {{"code", QString(70000, 'x')}}), HasCode("invalid_request"));
  EXPECT_THAT(Call("status"), IsOk());
}

// The file is written before the request's callback runs, so each step can read it as soon as
// Call() returns. The sentinel shows whether a write took place.
TEST_F(HelperSupervisorTest, ConfirmationIsWrittenOncePerValue) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  EXPECT_EQ(LastConfirmed(), "1000");
  const auto path = dir_ / "widgets" / "last-confirmed";
  // The fake helper makes no widget directory: the one made here, and the
  // file, are the user's alone.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(dir_ / "widgets").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ow::testing::WriteFile(path, "sentinel");
  ASSERT_THAT(Call("confirm", {{"at", "1000"}}), IsOk());
  EXPECT_EQ(LastConfirmed(), "sentinel");  // same value: not rewritten
  // Turned away before the values are compared, so 1000 remains the last published value.
  ASSERT_THAT(Call("confirm", {{"at", "2000"}, {"auth", "false"}}), IsOk());
  EXPECT_EQ(LastConfirmed(), "sentinel");  // confirmed but not authenticated
  // Does not fit 32 bits, so it also shows that the number is written in full.
  ASSERT_THAT(Call("confirm", {{"at", "1765000000123"}}), IsOk());
  EXPECT_EQ(LastConfirmed(), "1765000000123");
}

// The fake leaves "connect" unanswered, so the request is still waiting when the process is
// killed.
TEST_F(HelperSupervisorTest, KilledHelperFailsPendingRequestsAndRestarts) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  std::optional<Result<HelperStatus>> connect;
  h.request("connect", {{"origin", "https://x"}, {"code", "c"}},
            [&](Result<HelperStatus> r) { connect = std::move(r); });
  testing::Spin(100);
  ASSERT_FALSE(connect);
  ::kill(static_cast<pid_t>(h.processId()), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return connect.has_value(); }));
  EXPECT_THAT(*connect, HasCode("helper_stopped"));
  EXPECT_FALSE(h.running());
  EXPECT_FALSE(h.receivedStatus());
  // 150 ms is half the 300 ms delay, so the second launch must not have happened yet.
  testing::Spin(150);
  EXPECT_EQ(Starts(), 1);  // not before the delay
  ASSERT_TRUE(WaitFor([&] { return h.running() && h.receivedStatus(); }));
  EXPECT_EQ(Starts(), 2);
}

TEST_F(HelperSupervisorTest, HelperThatExitsIsRestarted) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  EXPECT_THAT(Call("die"), HasCode("helper_stopped"));
  ASSERT_TRUE(WaitFor([&] { return Starts() == 2 && h.running(); }));
}

// The end of its input makes the helper exit, and terminated() then schedules nothing. 600 ms is
// twice the delay, long enough for a wrong restart to show in the log.
TEST_F(HelperSupervisorTest, StopEndsTheHelperForGood) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  h.stop();
  ASSERT_TRUE(WaitFor([&] { return !h.running(); }));
  EXPECT_THAT(Call("status"), HasCode("helper_stopped"));
  h.start();
  testing::Spin(600);
  EXPECT_FALSE(h.running());
  EXPECT_EQ(Starts(), 1);
}

// Without a process the request fails inside setLocale() and its callback still reloads, giving 1
// at once. The locale sent by start() reloads nothing, so the second setLocale() brings 2.
TEST_F(HelperSupervisorTest, SetLocaleReloadsEvenWhenStopped) {
  HelperSupervisor& h = Make();
  h.setLocale();
  EXPECT_EQ(reloads_, 1);
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }));
  h.setLocale();
  ASSERT_TRUE(WaitFor([&] { return reloads_ == 2; }));
}

// The fixture overrides the delay, so the default is checked here.
TEST(HelperDefaultsTest, RestartDelayIsFiveSeconds) {
  EXPECT_EQ(HelperSupervisorOptions{}.restart_delay_ms, 5000);
}

}  // namespace
}  // namespace ow::companion
