// A panel that starts after the app (the usual case at login) and one that
// restarts: under X with a session bus, the tray icon registers with each
// StatusNotifierWatcher that appears.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QThread>

#include "companion/localization.h"
#include "companion/menu_model.h"
#include "companion/qt_test_support.h"
#include "ui/fake_watcher.h"
#include "ui/tray.h"

namespace ow::companion {
namespace {

using testing::WaitFor;

class TrayLateWatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      return;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "companion_tray_late_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    ready_ = true;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs X and a session bus: run under ./dev test";
  }
  void TearDown() override {
    if (thread_) {
      StopWatcher();
      thread_->quit();
      thread_->wait();
    }
  }

  // Claims the watcher's name on a connection of its own, answering from a
  // thread of its own (the icon calls it with blocking calls).
  void StartWatcher(const QString& connection) {
    if (!thread_) {
      thread_ = std::make_unique<QThread>();
      thread_->start();
    }
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection));
    watcher_ = std::make_unique<FakeWatcher>();
    watcher_->moveToThread(thread_.get());
    bool ok = false;
    QMetaObject::invokeMethod(
        watcher_.get(),
        [&] {
          ok = bus_->registerObject("/StatusNotifierWatcher", watcher_.get(),
                                    QDBusConnection::ExportAllContents) &&
               bus_->registerService("org.kde.StatusNotifierWatcher");
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(ok);
  }
  void StopWatcher() {
    if (!watcher_) return;
    QMetaObject::invokeMethod(
        watcher_.get(),
        [&] {
          bus_->unregisterService("org.kde.StatusNotifierWatcher");
          bus_->unregisterObject("/StatusNotifierWatcher");
        },
        Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(
        watcher_.get(), [w = watcher_.release()] { delete w; }, Qt::BlockingQueuedConnection);
    QDBusConnection::disconnectFromBus(bus_->name());
    bus_.reset();
  }

  static inline bool ready_ = false;
  std::unique_ptr<QThread> thread_;
  std::unique_ptr<QDBusConnection> bus_;
  std::unique_ptr<FakeWatcher> watcher_;
};

TEST_F(TrayLateWatcherTest, AWatcherThatAppearsLateGetsTheIconAndSoDoesARestartedOne) {
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
      "org.kde.StatusNotifierWatcher"));
  Tray tray([](MenuItemId) {});
  tray.Update(BuildMenu(false, {}, {}), false);
  testing::Spin(200);
  EXPECT_EQ(tray.icon(), nullptr);

  StartWatcher("panel-1");
  ASSERT_TRUE(WaitFor([&] { return !watcher_->service().isEmpty(); }, 10000))
      << "the icon never registered with a watcher that started after it";

  // The panel restarts: a new watcher, and the icon registers with it too.
  StopWatcher();
  StartWatcher("panel-2");
  ASSERT_TRUE(WaitFor([&] { return !watcher_->service().isEmpty(); }, 10000))
      << "the icon never registered with the restarted watcher";
}

}  // namespace
}  // namespace ow::companion
