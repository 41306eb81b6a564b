// What the tray menu shows for a given helper and updater state, as plain
// data: the front end turns it into menu entries. Main thread only (texts
// come from the current language).
#pragma once

#include <QString>
#include <vector>

#include "companion/helper_protocol.h"
#include "companion/updater.h"

namespace ow::companion {

enum class MenuItemId {
  kStatus,
  kSeparator,
  kOpen,
  kAdd,
  kAddWidget,
  kSyncOrConnect,
  kUpdate,
  kCheckUpdates,
  kSettings,
  kQuit,
};

struct MenuItem {
  MenuItemId id;
  QString text;      // empty for separators
  QString shortcut;  // portable key sequence text, e.g. "Ctrl+,"
  bool enabled = true;
};

// The status line of the menu.
QString StatusLine(bool running, const HelperStatus& status);
// The menu's entries, top to bottom.
std::vector<MenuItem> BuildMenu(bool running, const HelperStatus& status,
                                const UpdaterState& update);

}  // namespace ow::companion
