// The PanvyWidgets plug-in: hands the host the tasks widget extension.
#include <QObject>

#include "widgetkit/qt/widget_plugin.h"
#include "widgets/panvy_extension.h"

namespace ow::widgets {

class PanvyPlugin : public QObject, public widgetkit::qt::WidgetPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID OW_WIDGET_PLUGIN_IID FILE "panvy_widgets.json")
  Q_INTERFACES(ow::widgetkit::qt::WidgetPlugin)

 public:
  std::unique_ptr<widgetkit::WidgetExtension> CreateExtension(
      const widgetkit::ExtensionEnvironment& env) override {
    return MakePanvyExtension(env);
  }
};

}  // namespace ow::widgets

#include "panvy_plugin.moc"
