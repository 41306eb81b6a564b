// ow_fake_tray_watcher: a StatusNotifierWatcher on the session bus for
// checks run from scripts. Prints "registered <bus name>" for each item that
// registers, until it is killed.
#include <QCoreApplication>
#include <QDBusConnection>
#include <cstdio>

#include "ui/fake_watcher.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ow::companion::FakeWatcher watcher;
  QObject::connect(&watcher, &ow::companion::FakeWatcher::StatusNotifierItemRegistered, &app,
                   [](const QString& service) {
                     std::printf("registered %s\n", qPrintable(service));
                     std::fflush(stdout);
                   });
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher, QDBusConnection::ExportAllContents) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "ow_fake_tray_watcher: cannot claim the watcher's name\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
