/*
 * Turns D-Bus calls and request files into one signal. Both routes pass through
 * ReloadAllTimelines, which drops invalid kinds and anything after Close. The directory watcher
 * only says that something changed, so ScanRequests compares write times with seen_ to find which
 * files did.
 */
#include "widgetkit/qt/reload_service.h"

#include <QDBusConnection>

#include "widgetkit/files.h"
#include "widgetkit/reload.h"

namespace ow::widgetkit::qt {

ReloadService::ReloadService(std::filesystem::path request_dir, QObject* parent)
    : QObject(parent), dir_(std::move(request_dir)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.registerService(kReloadService)) {
    // ExportAllSlots makes each public slot callable over D-Bus, so a slot added to the class
    // becomes remote as well.
    on_bus_ = bus.registerObject(kReloadPath, this, QDBusConnection::ExportAllSlots);
  }
  if (MakeDirectories(dir_).ok()) {
    // Requests written while the host was not running are not replayed: a
    // fresh host builds every timeline anyway.
    ScanRequests(false);
    watcher_.addPath(QString::fromStdString(dir_.string()));
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { ScanRequests(true); });
  }
}

ReloadService::~ReloadService() { Close(); }

void ReloadService::Close() {
  if (closed_) return;
  closed_ = true;
  if (on_bus_) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kReloadPath);
    bus.unregisterService(kReloadService);
    on_bus_ = false;
  }
  watcher_.removePaths(watcher_.directories());
}

void ReloadService::ReloadAllTimelines(const QString& kind) {
  if (closed_ || !ValidKind(kind.toStdString())) return;
  emit reloadRequested(kind);
}

void ReloadService::ScanRequests(bool announce) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (!ValidKind(name) || !e.is_regular_file(ec)) continue;
    auto t = e.last_write_time(ec);
    if (ec) continue;
    // A new name is stored with its time and counts as a change. Later, an equal time means the
    // file was handled before, while a different one replaces the stored time and counts again.
    auto [it, fresh] = seen_.try_emplace(name, t);
    if (!fresh && it->second == t) continue;
    it->second = t;
    if (announce) ReloadAllTimelines(QString::fromStdString(name));
  }
}

}  // namespace ow::widgetkit::qt
