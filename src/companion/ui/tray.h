// The tray icon and its menu, built from the menu model.
//
// Under X with a session bus the icon is a StatusNotifierItem. Qt decides
// once per process whether a StatusNotifierWatcher (the panel's tray) is
// there, so the icon is created only once one is; it registers again each
// time a watcher appears (a panel that starts after the app, or restarts).
// With no watcher after kXEmbedFallbackMs the icon is created anyway for an
// XEmbed tray. Main thread only.
#pragma once

#include <QDBusServiceWatcher>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "companion/menu_model.h"

namespace ow::companion {

// The checklist symbol; with a red dot at its top-right corner when an update
// is available. Drawn light for a dark panel.
QIcon MenuIcon(bool update_available, bool dark_panel = false);
// Whether the panel is dark: the desktop's palette stands in for it (Qt is
// told the panel's colours by the platform theme).
bool PanelIsDark();

class Tray {
 public:
  // `activate` runs the action of a chosen entry.
  explicit Tray(std::function<void(MenuItemId)> activate);
  ~Tray();

  // Replaces the menu's entries and the icon.
  void Update(const std::vector<MenuItem>& items, bool update_available);
  // Called when the icon itself is clicked.
  void OnActivated(std::function<void(QSystemTrayIcon::ActivationReason)> activated);
  QMenu* menu() { return menu_.get(); }
  // The icon; null while no tray is known.
  QSystemTrayIcon* icon() { return icon_.get(); }

  static constexpr int kXEmbedFallbackMs = 30000;

 private:
  void CreateIcon();

  std::function<void(MenuItemId)> activate_;
  std::function<void(QSystemTrayIcon::ActivationReason)> activated_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  QTimer fallback_;
  std::unique_ptr<QObject> palette_watch_;
  bool update_available_ = false;
};

}  // namespace ow::companion
