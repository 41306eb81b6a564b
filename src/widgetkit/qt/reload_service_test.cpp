/*
 * Drives a real ReloadService through both of its routes, request files and a D-Bus call, and
 * collects the emitted kinds. File events arrive through the event loop, so the tests pump it in
 * WaitFor instead of sleeping. The D-Bus test skips itself where the bus or the name is
 * unavailable.
 */
#include "widgetkit/qt/reload_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>

#include "testing/temp_dir.h"
#include "widgetkit/reload.h"

namespace ow::widgetkit::qt {
namespace {

void EnsureApp() {
  // QCoreApplication keeps references to argc and argv for its lifetime, so they are static. The
  // application is shared by the tests and not deleted.
  static int argc = 1;
  static char name[] = "widgetkit_qt_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asks once more, so a condition met during the last round still counts when the 5 seconds run
  // out.
  return done();
}

TEST(ReloadServiceTest, RequestFilesRaiseReloads) {
  EnsureApp();
  ::ow::testing::TempDir dir;
  auto reload = dir / "reload";
  ASSERT_TRUE(WriteReloadRequest(reload, "old.kind").ok());  // before start: not replayed
  ReloadService service(reload);
  QStringList got;
  QObject::connect(&service, &ReloadService::reloadRequested, [&](const QString& k) { got << k; });
  ASSERT_TRUE(WriteReloadRequest(reload, "studio.zarvik.ostrelo.preview.tasks").ok());
  EXPECT_TRUE(WaitFor([&] { return !got.isEmpty(); }));
  EXPECT_EQ(got, QStringList{"studio.zarvik.ostrelo.preview.tasks"});
  // An invalid kind and a second Close must add nothing, which the final count of 1 confirms.
  service.ReloadAllTimelines("../bad");
  service.Close();
  service.Close();
  EXPECT_EQ(got.size(), 1);
}

TEST(ReloadServiceTest, DBusCallRaisesAReload) {
  EnsureApp();
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  ::ow::testing::TempDir dir;
  ReloadService service(dir / "reload");
  if (!service.onBus()) GTEST_SKIP() << "bus name taken by a running host";
  QStringList got;
  QObject::connect(&service, &ReloadService::reloadRequested, [&](const QString& k) { got << k; });
  QDBusMessage call =
      QDBusMessage::createMethodCall(kReloadService, kReloadPath, kReloadInterface, kReloadMethod);
  call << QString("studio.zarvik.ostrelo.preview.tasks");
  // The pending reply is dropped; the signal caught in got is the proof that the call arrived.
  QDBusConnection::sessionBus().asyncCall(call);
  EXPECT_TRUE(WaitFor([&] { return !got.isEmpty(); }));
  EXPECT_EQ(got, QStringList{"studio.zarvik.ostrelo.preview.tasks"});
}

}  // namespace
}  // namespace ow::widgetkit::qt
