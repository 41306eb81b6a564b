// The tray menu as a desktop panel sees it: under X (xvfb-run) with a
// StatusNotifierWatcher of the test's own on the session bus, the tray icon
// registers itself and exports its menu over com.canonical.dbusmenu. The test
// reads the menu's layout over D-Bus and clicks items the same way.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMutex>
#include <QThread>

#include "companion/localization.h"
#include "companion/menu_model.h"
#include "companion/qt_test_support.h"
#include "testing/temp_dir.h"
#include "ui/fake_watcher.h"
#include "ui/tray.h"

namespace ow::companion {

namespace {

using testing::WaitFor;

// One node of a dbusmenu layout.
struct Node {
  int id = 0;
  QVariantMap properties;
  std::vector<Node> children;
};

Node ReadNode(const QDBusArgument& arg) {
  Node n;
  arg.beginStructure();
  arg >> n.id >> n.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    n.children.push_back(ReadNode(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return n;
}

// What a panel shows for an entry: its label, "--" for a separator, and
// "(disabled)" after a label that cannot be chosen.
QString Shown(const Node& n) {
  if (n.properties.value("type").toString() == "separator") return "--";
  QString label = n.properties.value("label").toString();
  if (n.properties.contains("enabled") && !n.properties.value("enabled").toBool()) {
    label += " (disabled)";
  }
  return label;
}

class TrayDBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      return;
    }
    // The tray is exported over D-Bus only by a real windowing platform.
    qputenv("QT_QPA_PLATFORM", "xcb");
    watcher_bus_ = new QDBusConnection(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-watcher"));
    static int argc = 1;
    static char name[] = "companion_tray_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    // The icon asks the watcher with blocking calls from the main thread, so
    // the watcher answers from a thread of its own.
    auto* thread = new QThread;
    thread->start();
    watcher_ = new FakeWatcher;
    watcher_->moveToThread(thread);
    bool registered = false;
    QMetaObject::invokeMethod(
        watcher_,
        [&] {
          registered = watcher_bus_->registerObject("/StatusNotifierWatcher", watcher_,
                                                    QDBusConnection::ExportAllContents) &&
                       watcher_bus_->registerService("org.kde.StatusNotifierWatcher");
        },
        Qt::BlockingQueuedConnection);
    ready_ = registered;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs X and a session bus: run under ./dev test";
    settings_ = testing::SettingsAt(QString::fromStdString((dir_ / "d.ini").string()));
    Localization::Instance().Configure(settings_.get(), [] { return QStringList{"en"}; });
    Localization::Instance().setLanguage(Language::kEn);
  }
  void TearDown() override { Localization::Instance().Configure(nullptr, nullptr); }

  // Calls without blocking the event loop: the tray answers from this thread.
  static QDBusMessage Call(const QDBusMessage& call) {
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 10000);
    WaitFor([&] { return pending.isFinished(); }, 15000);
    return pending.reply();
  }
  // The path of the registered tray item's menu.
  QString MenuPath() {
    QDBusMessage get = QDBusMessage::createMethodCall(watcher_->service(), "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierItem") << QString("Menu");
    const QDBusMessage reply = Call(get);
    if (reply.arguments().isEmpty()) return {};
    return reply.arguments()[0].value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  }
  // The menu of the registered tray item, as the panel reads it.
  std::vector<Node> Layout() {
    const QString menu = MenuPath();
    EXPECT_FALSE(menu.isEmpty());
    if (menu.isEmpty()) return {};
    QDBusMessage call = QDBusMessage::createMethodCall(watcher_->service(), menu,
                                                       "com.canonical.dbusmenu", "GetLayout");
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = Call(call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (reply.arguments().size() < 2) return {};
    return ReadNode(reply.arguments()[1].value<QDBusArgument>()).children;
  }
  QStringList Texts() {
    QStringList out;
    for (const Node& n : Layout()) out << Shown(n);
    return out;
  }
  void Click(int id) {
    QDBusMessage call = QDBusMessage::createMethodCall(watcher_->service(), MenuPath(),
                                                       "com.canonical.dbusmenu", "Event");
    call << id << QString("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << uint(0);
    Call(call);
  }

  static inline QDBusConnection* watcher_bus_ = nullptr;
  static inline FakeWatcher* watcher_ = nullptr;
  static inline bool ready_ = false;
  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
};

TEST_F(TrayDBusTest, PanelSeesTheMenuOfEachStatusAndItsClicksArrive) {
  std::vector<MenuItemId> chosen;
  Tray tray([&](MenuItemId id) { chosen.push_back(id); });
  tray.Update(BuildMenu(false, {}, {}), false);
  ASSERT_TRUE(WaitFor([&] { return !watcher_->service().isEmpty(); }, 10000))
      << "the tray icon never registered with the watcher";

  ASSERT_TRUE(WaitFor([&] { return Texts().value(0) == "Helper not running (disabled)"; }));
  EXPECT_EQ(Texts(),
            QStringList({"Helper not running (disabled)", "--", "Open Ostrelo", "Add Task",
                         QString::fromUtf8("Add Widget\u2026"), "Connect", "--",
                         QString::fromUtf8("Check for Updates\u2026"),
                         QString::fromUtf8("Settings\u2026"), "--", "Quit Ostrelo Widgets"}));

  const HelperStatus connected{true, "w", "https://o", true, 5, false, std::nullopt, 3};
  tray.Update(BuildMenu(true, connected, {UpdaterState::Kind::kAvailable, "2.0"}), true);
  ASSERT_TRUE(WaitFor([&] { return Texts().size() == 12; }));
  const QStringList texts = Texts();
  EXPECT_EQ(texts[0], QString::fromUtf8("Up to date \u00b7 3 tasks (disabled)"));
  EXPECT_EQ(texts[5], "Sync Now");
  EXPECT_EQ(texts[7], QString::fromUtf8("Install Update 2.0\u2026"));

  // A click in the panel runs the item.
  const std::vector<Node> layout = Layout();
  Click(layout[5].id);
  Click(layout[7].id);
  ASSERT_TRUE(WaitFor([&] { return chosen.size() == 2; }));
  EXPECT_EQ(chosen, (std::vector<MenuItemId>{MenuItemId::kSyncOrConnect, MenuItemId::kUpdate}));
}

}  // namespace
}  // namespace ow::companion
