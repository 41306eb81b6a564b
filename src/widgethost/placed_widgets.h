// The widgets placed on the desktop, kept by the host in
// <config home>/ostrelo-widget-host/widgets.json: for each, an id, the
// plug-in and kind, the family, the window position and the configuration
// values. Toolkit-free; thread-compatible.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "widgetkit/configuration.h"
#include "widgetkit/family.h"

namespace ow::widgethost {

struct PlacedWidget {
  std::string id;
  std::string plugin;  // plug-in id
  std::string kind;
  widgetkit::Family family = widgetkit::Family::kSmall;
  int x = 100;
  int y = 100;
  widgetkit::ConfigValues config;
};

// Reads the list; a missing file is an empty list. A garbled file is the
// error "invalid_widgets_file" (the host then starts empty and keeps the file
// aside rather than overwriting it).
Result<std::vector<PlacedWidget>> LoadPlacedWidgets(const std::filesystem::path& file);
// Replaces the file atomically (mode 0600, directory 0700).
Result<void> SavePlacedWidgets(const std::filesystem::path& file,
                               const std::vector<PlacedWidget>& widgets);
// <config home>/ostrelo-widget-host/widgets.json.
std::filesystem::path DefaultWidgetsFile();

}  // namespace ow::widgethost
