// The interactive widget host: loads the plug-ins, shows each placed widget
// as a frameless desktop window, rebuilds timelines on their reload policy
// and on reload requests (D-Bus or request files), runs clicked intents,
// opens clicked links through an injected opener, and edits a widget's
// configuration with an editor built from the plug-in's schema.
// Main thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "widgethost/placed_widgets.h"
#include "widgetkit/extension.h"
#include "widgetkit/qt/plugin_loader.h"
#include "widgetkit/qt/reload_service.h"
#include "widgetkit/qt/renderer.h"

namespace ow::widgethost {

class WidgetWindow;

class Host : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::filesystem::path widgets_file;
    std::vector<std::filesystem::path> plugin_dirs;
    std::function<void(const QUrl&)> open_url;  // QDesktopServices::openUrl when empty
    bool dark = false;
  };
  explicit Host(Options options, QObject* parent = nullptr);
  ~Host() override;

  // Loads plug-ins and placed widgets and shows them.
  Result<void> Start();
  // Rebuilds every widget of `kind`.
  void ReloadKind(const QString& kind);
  // Handles a click at a point of a widget, in points.
  void Click(const std::string& widget_id, double x, double y);
  void Edit(const std::string& widget_id);
  void Remove(const std::string& widget_id);
  void Moved(const std::string& widget_id, int x, int y);
  void Close();

 private:
  struct Extension {
    std::unique_ptr<widgetkit::qt::LoadedPlugin> plugin;
    std::unique_ptr<widgetkit::UserDefaults> defaults;
    std::unique_ptr<widgetkit::WidgetExtension> extension;
  };
  struct Live {
    PlacedWidget placed;
    std::unique_ptr<WidgetWindow> window;
    std::unique_ptr<QTimer> timer;
    widgetkit::DisplayList display;
  };
  class Reloader;

  Extension* ExtensionFor(const PlacedWidget& w);
  void Refresh(Live& live);
  void Save();

  Options options_;
  std::unique_ptr<Reloader> reloader_;
  widgetkit::qt::QtTextMetrics metrics_;
  widgetkit::SystemLog log_;
  std::map<std::string, Extension> extensions_;  // by plug-in id
  std::vector<widgetkit::qt::PluginInfo> plugins_;
  std::map<std::string, Live> widgets_;  // by widget id
  std::unique_ptr<widgetkit::qt::ReloadService> reload_service_;
  bool closed_ = false;
};

}  // namespace ow::widgethost
