// HelperSupervisor over the real helper program, connected to the real sync
// server on loopback. Needs the Secret Service (./dev test provides one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include "companion/helper_supervisor.h"
#include "companion/qt_test_support.h"
#include "companion/test_server.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

using ow::testing::HasCode;
using ow::testing::IsOk;
using testing::Spin;
using testing::WaitFor;

constexpr int kLong = 60000;  // connecting and syncing on a loaded machine

class HelperProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    if (!testing::KeyringAvailable()) {
      GTEST_SKIP() << "no Secret Service: run under ./dev test";
    }
    auto server = testing::TestServer::Start();
    ASSERT_THAT(server, IsOk());
    server_ = std::move(server).value();
    data_ = QString::fromStdString((dir_ / "data").string());
    widgets_ = QString::fromStdString((dir_ / "widgets").string());
  }
  void TearDown() override { helper_.reset(); }

  HelperSupervisor& Make(int restart_delay_ms = 1500) {
    HelperSupervisorOptions options;
    options.executable = QStringLiteral(OW_HELPER_BINARY);
    options.data_directory = data_;
    options.widget_directory = widgets_;
    options.restart_delay_ms = restart_delay_ms;
    options.reload_widgets = [this] { ++reloads_; };
    options.locale = [] { return QStringLiteral("fr"); };
    helper_ = std::make_unique<HelperSupervisor>(options);
    return *helper_;
  }

  // Sends a request and runs the event loop until it completes.
  Result<HelperStatus> Call(const QString& method, const QMap<QString, QString>& params = {},
                            int timeout_ms = kLong) {
    std::optional<Result<HelperStatus>> out;
    helper_->request(method, params, [&](Result<HelperStatus> r) { out = std::move(r); });
    EXPECT_TRUE(WaitFor([&] { return out.has_value(); }, timeout_ms)) << method.toStdString();
    if (!out) return Error::Plain("timed out");
    return *out;
  }

  // Starts the helper and connects it to the workspace with a fresh code.
  void StartConnected(HelperSupervisor& h) {
    h.start();
    ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }, kLong));
    Result<HelperStatus> r = Call("connect", {{"origin", Origin()}, {"code", NewCode()}});
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->authenticated);
    ASSERT_TRUE(WaitFor(
        [&] { return h.status().tasks == 2 && h.status().confirmed && !h.status().busy; }, kLong));
  }

  QString Origin() const { return QString::fromStdString(server_->origin()); }
  // A fresh sign-in code; empty (and a failure) when the server refuses.
  QString NewCode() {
    Result<std::string> code = server_->Code();
    EXPECT_THAT(code, IsOk());
    return code.ok() ? QString::fromStdString(*code) : QString();
  }

  QByteArray WidgetFile(const char* name) {
    QFile f(widgets_ + "/" + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  ow::testing::TempDir dir_;
  std::unique_ptr<testing::TestServer> server_;
  QString data_, widgets_;
  int reloads_ = 0;
  std::unique_ptr<HelperSupervisor> helper_;
};

TEST_F(HelperProgramTest, ConnectsAndFollowsTheWorkspace) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(h.running());
  EXPECT_EQ(
      testing::CommandLine(h.processId()),
      std::vector<std::string>({OW_HELPER_BINARY, "--data-dir", data_.toStdString(), "--widget-dir",
                                widgets_.toStdString(), "--platform", "macos"}));
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }, kLong));
  EXPECT_FALSE(h.status().authenticated);

  // The helper trims what the user typed.
  Result<HelperStatus> r =
      Call("connect", {{"origin", " " + Origin() + " "}, {"code", NewCode() + " "}});
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->authenticated);
  EXPECT_EQ(r->origin, Origin());

  // The forced sync after connecting brings the tasks: "changed" reloads the
  // widgets and the final status is published.
  ASSERT_TRUE(WaitFor(
      [&] { return h.status().tasks == 2 && h.status().confirmed && !h.status().busy; }, kLong));
  EXPECT_GE(reloads_, 1);
  EXPECT_EQ(h.status().workspace.toStdString(), server_->workspace());
  EXPECT_FALSE(h.status().error);

  // The language sent right after launch reached the widgets' snapshot.
  const QJsonObject snapshot = QJsonDocument::fromJson(WidgetFile("snapshot.json")).object();
  EXPECT_EQ(snapshot.value("locale").toString(), "fr");
  EXPECT_EQ(snapshot.value("tasks").toArray().size(), 2);

  // An edit on the server reaches the helper over its event stream; its
  // "changed" event reloads the widgets without any request from us.
  const int before = reloads_;
  ASSERT_THAT(server_->AddTask("task-companion-000003", "Call the plumber"), IsOk());
  ASSERT_TRUE(WaitFor([&] { return h.status().tasks == 3; }, kLong));
  EXPECT_TRUE(WaitFor([&] { return reloads_ > before; }));

  // "status" reloads nothing; "sync" reloads once when answered.
  ASSERT_TRUE(WaitFor([&] { return !h.status().busy; }, kLong));
  Spin(300);
  int now = reloads_;
  ASSERT_THAT(Call("status"), IsOk());
  EXPECT_EQ(reloads_, now);
  ASSERT_THAT(Call("sync"), IsOk());
  EXPECT_GE(reloads_, now + 1);
}

TEST_F(HelperProgramTest, RefusedCodeFailsTheRequestWithTheHelpersCode) {
  HelperSupervisor& h = Make();
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }, kLong));
  struct Case {
    QString origin;
    QString code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Origin(), "NOT-A-CODE", "invalid_code"},
      {"", "ABC", "invalid_origin"},
      {Origin(), "", "invalid_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + " for " + c.origin.toStdString() + " / " + c.code.toStdString());
    EXPECT_THAT(Call("connect", {{"origin", c.origin}, {"code", c.code}}), HasCode(c.expected));
  }
  EXPECT_TRUE(h.running());
  EXPECT_FALSE(h.status().authenticated);
  EXPECT_TRUE(WidgetFile("last-confirmed").isEmpty());
}

TEST_F(HelperProgramTest, ConfirmationIsWrittenOncePerValue) {
  HelperSupervisor& h = Make();
  StartConnected(h);
  ASSERT_TRUE(WaitFor([&] { return !WidgetFile("last-confirmed").isEmpty(); }, kLong));
  const int64_t first = WidgetFile("last-confirmed").toLongLong();
  EXPECT_GT(first, 0);
  EXPECT_EQ(WidgetFile("last-confirmed"), QByteArray::number(static_cast<qlonglong>(first)));
  // Only the user may read or replace it, as every state file of the app.
  struct stat st {};
  ASSERT_EQ(::stat((widgets_ + "/last-confirmed").toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same confirmation again does not rewrite the file.
  ow::testing::WriteFile(dir_ / "widgets" / "last-confirmed", "sentinel");
  Result<HelperStatus> status = Call("status");
  ASSERT_THAT(status, IsOk());
  if (status->lastSuccessAt == first) {
    // A sync of the helper's own may confirm a later value right after the
    // answer; that one is written. The same value never is.
    const QByteArray now = WidgetFile("last-confirmed");
    if (now != "sentinel") EXPECT_GT(now.toLongLong(), first) << now.toStdString();
  }

  // A later confirmed sync does.
  ASSERT_THAT(Call("sync"), IsOk());
  ASSERT_TRUE(WaitFor(
      [&] { return h.status().lastSuccessAt > first && h.status().confirmed && !h.status().busy; },
      kLong));
  EXPECT_EQ(WidgetFile("last-confirmed"),
            QByteArray::number(static_cast<qlonglong>(h.status().lastSuccessAt)));
  ASSERT_EQ(::stat((widgets_ + "/last-confirmed").toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HelperProgramTest, KilledHelperFailsTheWaitingRequestAndStartsAgainAfterTheDelay) {
  // A sync origin that accepts connections and never answers keeps the
  // helper busy with the "connect" request.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  const QString silent_origin = "http://127.0.0.1:" + QString::number(silent.serverPort());

  HelperSupervisor& h = Make(/*restart_delay_ms=*/2000);
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }, kLong));
  const qint64 first = h.processId();
  std::optional<Result<HelperStatus>> connect;
  h.request("connect", {{"origin", silent_origin}, {"code", "ABCD-EFGH"}},
            [&](Result<HelperStatus> r) { connect = std::move(r); });
  Spin(300);
  ASSERT_FALSE(connect.has_value());

  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return connect.has_value(); }));
  EXPECT_THAT(*connect, HasCode("helper_stopped"));
  EXPECT_FALSE(h.running());
  EXPECT_FALSE(h.receivedStatus());
  EXPECT_THAT(Call("status"), HasCode("helper_stopped"));

  Spin(1000);
  EXPECT_FALSE(h.running()) << "started again before the delay";
  ASSERT_TRUE(WaitFor([&] { return h.running(); }, 3000));
  EXPECT_NE(h.processId(), first);
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }, kLong));
  EXPECT_THAT(Call("status"), IsOk());
}

TEST_F(HelperProgramTest, ConnectionSurvivesARestart) {
  HelperSupervisor& h = Make(/*restart_delay_ms=*/200);
  StartConnected(h);
  const qint64 first = h.processId();
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return h.running() && h.processId() != first; }, 10000));
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }, kLong));
  Result<HelperStatus> status = Call("status");
  ASSERT_THAT(status, IsOk());
  EXPECT_TRUE(status->authenticated);
  EXPECT_EQ(status->tasks, 2);
}

TEST_F(HelperProgramTest, StopEndsTheProgramForGood) {
  HelperSupervisor& h = Make(/*restart_delay_ms=*/200);
  h.start();
  ASSERT_TRUE(WaitFor([&] { return h.receivedStatus(); }, kLong));
  const qint64 pid = h.processId();
  h.stop();
  // Closing its input is enough: the program ends by itself.
  ASSERT_TRUE(WaitFor([&] { return !h.running(); }, 30000));
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_THAT(Call("status"), HasCode("helper_stopped"));
  h.start();
  Spin(800);
  EXPECT_FALSE(h.running());
}

}  // namespace
}  // namespace ow::companion
