// The tray icon and its menu, built from the menu model. Main thread only.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <vector>

#include "companion/menu_model.h"

namespace ow::companion {

// The checklist symbol; with a red dot at its top-right corner when an update
// is available.
QIcon MenuIcon(bool update_available);

class Tray {
 public:
  // `activate` runs the action of a chosen entry.
  explicit Tray(std::function<void(MenuItemId)> activate);
  ~Tray();

  // Replaces the menu's entries and the icon.
  void Update(const std::vector<MenuItem>& items, bool update_available);
  QMenu* menu() { return menu_.get(); }
  QSystemTrayIcon* icon() { return icon_.get(); }

 private:
  std::function<void(MenuItemId)> activate_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace ow::companion
