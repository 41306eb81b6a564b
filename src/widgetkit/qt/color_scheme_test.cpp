// The desktop's light/dark setting through a settings portal of the test's
// own on a private bus connection, and the palette as the fallback.
#include "widgetkit/qt/color_scheme.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>
#include <QThread>

namespace ow::widgetkit::qt {

// org.freedesktop.portal.Settings with one value.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  uint scheme = 0;
 public slots:
  // Wraps the number in two variants, the deeper of the forms FromVariant has to unwrap.
  QDBusVariant Read(const QString& ns, const QString& key) {
    if (ns == "org.freedesktop.appearance" && key == "color-scheme") {
      return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }
    return QDBusVariant(QVariant());
  }
 signals:
  void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

namespace {

// Runs the event loop until `pred` holds. With 2 ms of sleep in each of up to 500 rounds, it gives
// up after a second or more.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  // Asks once more, so a change delivered in the last round still counts.
  return pred();
}

class ColorSchemeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QGuiApplication keeps references to argc and argv, so they are static and outlive this
    // function.
    static int argc = 1;
    static char name[] = "color_scheme_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  }
  void SetUp() override {
    // TearDown() runs even after a skip; it returns early there because portal_ is still null.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs a session bus: run under ./dev test";
    }
    // Tests leave a dark or light palette behind, so each one starts from a known light one.
    QGuiApplication::setPalette(Light());
  }
  static QPalette Light() { return QPalette(QColor(0xf0, 0xf0, 0xf0)); }
  static QPalette Dark() { return QPalette(QColor(0x20, 0x20, 0x20)); }

  // Starts the portal answering from a thread of its own (the scheme reads
  // it with a blocking call).
  void StartPortal(uint scheme) {
    thread_.start();
    portal_bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal"));
    portal_ = std::make_unique<FakePortal>();
    portal_->scheme = scheme;
    // Read() must be answered while the main thread is blocked in the ColorScheme constructor; on
    // the main thread the call would time out.
    portal_->moveToThread(&thread_);
    bool ok = false;
    // Blocks until the lambda is done, which keeps its captured references valid and `ok` settled.
    // The thread must already be running.
    QMetaObject::invokeMethod(
        portal_.get(),
        [&] {
          // The object goes first, so whoever sees the service name also finds the object.
          ok = portal_bus_->registerObject(
                   "/org/freedesktop/portal/desktop", portal_.get(),
                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               portal_bus_->registerService("org.freedesktop.portal.Desktop");
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(ok);
  }
  // Sends the change signal by hand on the portal's own connection. FakePortal::scheme keeps its
  // old value, so only the signal carries the new one.
  void Announce(uint scheme) {
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    signal << QString("org.freedesktop.appearance") << QString("color-scheme")
           << QVariant::fromValue(QDBusVariant(scheme));
    portal_bus_->send(signal);
  }
  void TearDown() override {
    if (!portal_) return;
    // Gives up the name so that a later test without a portal finds none.
    QMetaObject::invokeMethod(
        portal_.get(), [&] { portal_bus_->unregisterService("org.freedesktop.portal.Desktop"); },
        Qt::BlockingQueuedConnection);
    // Deletes the portal on the thread it lives in. This has to come before quit(), because a
    // blocking call needs that thread's event loop.
    QMetaObject::invokeMethod(
        portal_.get(), [p = portal_.release()] { delete p; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    QDBusConnection::disconnectFromBus("fake-portal");
  }

  QThread thread_;
  std::unique_ptr<QDBusConnection> portal_bus_;
  std::unique_ptr<FakePortal> portal_;
};

// Walks through dark from the first read, light by signal, a palette change that must not matter,
// and finally no preference.
TEST_F(ColorSchemeTest, FollowsThePortalLive) {
  StartPortal(1);
  ColorScheme scheme;
  EXPECT_EQ(scheme.portal(), ColorScheme::Preference::kDark);
  EXPECT_TRUE(scheme.dark());
  std::vector<bool> seen;
  QObject::connect(&scheme, &ColorScheme::changed, [&](bool dark) { seen.push_back(dark); });
  Announce(2);
  ASSERT_TRUE(WaitFor([&] { return !seen.empty(); }));
  EXPECT_FALSE(scheme.dark());
  // The portal's word beats the palette.
  QGuiApplication::setPalette(Dark());
  // Delivers the palette event first, so the check below would notice a wrong flip.
  QCoreApplication::processEvents();
  EXPECT_FALSE(scheme.dark());
  // No preference: the palette decides.
  Announce(0);
  ASSERT_TRUE(WaitFor([&] { return scheme.dark(); }));
  // Exactly two flips: the constructor's own change to dark came before the connection, and the
  // palette change under preference 2 emitted nothing.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

// With no service to answer, the constructor's read fails and portal() stays absent, so both flips
// can come only from the palette event filter.
TEST_F(ColorSchemeTest, WithoutAPortalThePaletteDecidesLive) {
  ColorScheme scheme;
  EXPECT_EQ(scheme.portal(), std::nullopt);
  EXPECT_FALSE(scheme.dark());
  QGuiApplication::setPalette(Dark());
  ASSERT_TRUE(WaitFor([&] { return scheme.dark(); }));
  QGuiApplication::setPalette(Light());
  ASSERT_TRUE(WaitFor([&] { return !scheme.dark(); }));
}

}  // namespace
}  // namespace ow::widgetkit::qt

#include "color_scheme_test.moc"
