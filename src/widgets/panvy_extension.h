// PanvyExtension: the tasks widget as a WidgetExtension for the host: its
// declaration, timelines (entry, pages and display list), intents and the tag
// query. Stateless between calls; see WidgetExtension for threading.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "widgetkit/extension.h"

namespace ow::widgets {

struct PanvyOptions {
  // Shared widget directory lookup; WidgetDirectory() when empty.
  std::function<std::optional<std::filesystem::path>()> widget_dir;
  std::string time_zone;  // process default (TZ) when empty
};

std::unique_ptr<widgetkit::WidgetExtension> MakePanvyExtension(widgetkit::ExtensionEnvironment env,
                                                               PanvyOptions options = {});

}  // namespace ow::widgets
