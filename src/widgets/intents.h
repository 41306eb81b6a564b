// The actions that widget controls run inside the host process: ticking a
// task (a command file for the helper plus a local override), changing the
// shown page and collapsing or expanding a section. Each ends by asking for a
// reload of every timeline of the widget kind. Thread-safe as far as the
// injected stores are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "widgetkit/reload.h"
#include "widgetkit/user_defaults.h"
#include "widgets/stores.h"

namespace ow::widgets {

inline constexpr char kWidgetKind[] = "studio.zarvik.ostrelo.preview.tasks";

struct IntentEnvironment {
  std::optional<std::filesystem::path> widget_dir;
  widgetkit::UserDefaults* defaults = nullptr;
  widgetkit::TimelineReloader* reloader = nullptr;
  std::function<TimePoint()> clock;       // system clock when empty
  std::string user_locale;                // for the error text; process default when empty
  std::function<std::string()> new_uuid;  // upper-case UUID text; random when empty
};

struct CompleteTaskIntent {
  std::string task_id;
  bool completed = true;
  // Writes "<13-digit ms>-<UUID>.json" into <widget dir>/commands, then
  // records the override. Errors: "not_connected" (no widget directory; the
  // cause is the localized "Open Ostrelo Widgets to connect this widget."),
  // "write_failed".
  Result<void> Perform(const IntentEnvironment& env) const;
};

struct ChangeWidgetPageIntent {
  std::string navigation_key;
  int64_t page = 0;
  Result<void> Perform(const IntentEnvironment& env) const;
};

struct SetWidgetGroupCollapsedIntent {
  std::string navigation_key;
  std::string group;
  bool collapsed = false;
  Result<void> Perform(const IntentEnvironment& env) const;
};

// A random version-4 UUID in upper-case text.
std::string NewUpperUUID();

// The command file's name for a tick at `now` with `uuid`.
std::string CommandFileName(TimePoint now, std::string_view uuid);
// The command object as written.
std::string EncodeCommand(std::string_view uuid, std::string_view task_id, bool completed);

}  // namespace ow::widgets
