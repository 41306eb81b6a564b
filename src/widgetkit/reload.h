// Reloading timelines. Inside the host, an extension's intents reach the host
// through an injected TimelineReloader. From other processes a reload is a
// D-Bus call on the session bus (see widgetkit/qt/reload_client.h and
// docs/widgets.md), with this file fallback: a request is a file named after
// the widget kind in ReloadRequestDir(), which the host watches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ow::widgetkit {

inline constexpr char kReloadService[] = "studio.zarvik.ostrelo.WidgetHost";
inline constexpr char kReloadPath[] = "/studio/zarvik/ostrelo/WidgetHost";
inline constexpr char kReloadInterface[] = "studio.zarvik.ostrelo.WidgetHost1";
inline constexpr char kReloadMethod[] = "ReloadAllTimelines";

class TimelineReloader {
 public:
  virtual ~TimelineReloader() = default;
  virtual void ReloadAllTimelines(std::string_view kind) = 0;
};

// <runtime dir>/ostrelo-widget-host/reload.
std::optional<std::filesystem::path> ReloadRequestDir();

// Whether `kind` may name a request file: 1-200 characters of [A-Za-z0-9._-],
// not starting with a dot.
bool ValidKind(std::string_view kind);

// Writes (replaces) the request file for `kind` in `dir`. Errors:
// "invalid_kind", "write_failed".
Result<void> WriteReloadRequest(const std::filesystem::path& dir, std::string_view kind);

}  // namespace ow::widgetkit
