// Finding and loading widget plug-ins: scans the plug-in directories of
// docs/widgets.md for *.so libraries and *.plugin registration files, reads
// each library's metadata without loading it, and loads the ones asked for.
// Main thread only (QPluginLoader).
#pragma once

#include <QPluginLoader>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "widgetkit/qt/widget_plugin.h"

namespace ow::widgetkit::qt {

struct PluginInfo {
  std::string id;
  std::string name;
  std::vector<std::string> kinds;
  std::filesystem::path library;
  std::filesystem::path resource_dir;
};

// The directories to scan, in order: $OW_WIDGET_PLUGIN_PATH entries, the data
// home's ostrelo-widget-host/plugins, then `extra` (e.g. next to the host).
std::vector<std::filesystem::path> PluginDirectories(
    const std::vector<std::filesystem::path>& extra);

// Plug-ins found in `dirs` whose metadata names our interface; the first of
// each id wins.
std::vector<PluginInfo> DiscoverPlugins(const std::vector<std::filesystem::path>& dirs);

// Loads the library. Error "plugin_load_failed" with Qt's reason.
class LoadedPlugin {
 public:
  static Result<std::unique_ptr<LoadedPlugin>> Load(const PluginInfo& info);
  WidgetPlugin* plugin() const { return plugin_; }
  const PluginInfo& info() const { return info_; }

 private:
  PluginInfo info_;
  std::unique_ptr<QPluginLoader> loader_;
  WidgetPlugin* plugin_ = nullptr;
};

}  // namespace ow::widgetkit::qt
