/*
 * Maps the helper's and updater's state to the tray menu's texts and entries. BuildMenu takes its
 * first entry from StatusLine and adds the rest in display order, looking the texts up in the
 * current language at each call. Nothing is cached, so a change of state or language shows once
 * the menu is built again.
 */
#include "companion/menu_model.h"

#include "companion/localization.h"

namespace ow::companion {

// The first matching test wins, so the order is the priority: a helper that is busy and also has
// an error shows as syncing, and the failure appears once it is no longer busy.
QString StatusLine(bool running, const HelperStatus& s) {
  if (!running) return L("status.stopped");
  if (!s.authenticated) return L("status.disconnected");
  if (s.busy) return L("status.syncing");
  // An error that is present but empty counts as no error.
  if (s.error && !s.error->isEmpty()) return L("status.failed");
  if (s.confirmed) {
    if (s.tasks == 1) return L("status.connected.one");
    // Zero also takes this plural text; just 1 has its own. The cast gives the QVariant an integer
    // type that FillFormat groups, 1234 becoming "1,234" in English.
    return LF("status.connected", {static_cast<qlonglong>(s.tasks)});
  }
  return L("status.unconfirmed");
}

std::vector<MenuItem> BuildMenu(bool running, const HelperStatus& status,
                                const UpdaterState& update) {
  std::vector<MenuItem> items;
  items.push_back({MenuItemId::kStatus, StatusLine(running, status), {}, false});
  items.push_back({MenuItemId::kSeparator, {}, {}, false});
  items.push_back({MenuItemId::kOpen, L("menu.open"), {}, true});
  items.push_back({MenuItemId::kAdd, L("menu.add"), {}, true});
  items.push_back({MenuItemId::kAddWidget, L("menu.addWidget"), {}, true});
  // One id serves both states and just the text differs, so whoever handles the entry has to look
  // at `authenticated` to know which action is meant.
  items.push_back({MenuItemId::kSyncOrConnect,
                   status.authenticated ? L("menu.sync") : L("settings.connect"),
                   {},
                   true});
  items.push_back({MenuItemId::kSeparator, {}, {}, false});
  // This entry shifts those after it by one, 12 entries instead of 11, so entries should be found
  // by id, not by position.
  if (update.kind == UpdaterState::Kind::kAvailable && !update.payload.isEmpty()) {
    items.push_back({MenuItemId::kUpdate, LF("menu.update", {update.payload}), {}, true});
  }
  items.push_back({MenuItemId::kCheckUpdates, L("menu.checkUpdates"), {}, true});
  items.push_back({MenuItemId::kSettings, L("menu.settings"), QStringLiteral("Ctrl+,"), true});
  items.push_back({MenuItemId::kSeparator, {}, {}, false});
  items.push_back({MenuItemId::kQuit, L("menu.quit"), QStringLiteral("Ctrl+Q"), true});
  return items;
}

}  // namespace ow::companion
