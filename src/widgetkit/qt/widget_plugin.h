// WidgetPlugin: the interface a widget plug-in library exports to the host
// through QPluginLoader. The plug-in only creates its toolkit-free extension;
// everything else goes through ow::widgetkit::WidgetExtension. Metadata (read
// without loading the library): {"id", "name", "kinds", "resources"}; see
// docs/widgets.md.
#pragma once

#include <QtPlugin>
#include <memory>

#include "widgetkit/extension.h"

namespace ow::widgetkit::qt {

class WidgetPlugin {
 public:
  virtual ~WidgetPlugin() = default;
  // Called on the host's main thread; the extension may then be used from
  // one thread at a time.
  virtual std::unique_ptr<WidgetExtension> CreateExtension(const ExtensionEnvironment& env) = 0;
};

}  // namespace ow::widgetkit::qt

#define OW_WIDGET_PLUGIN_IID "studio.zarvik.ostrelo.WidgetPlugin/1"
Q_DECLARE_INTERFACE(ow::widgetkit::qt::WidgetPlugin, OW_WIDGET_PLUGIN_IID)
