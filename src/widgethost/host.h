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
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "widgethost/host_bus.h"
#include "widgethost/placed_widgets.h"
#include "widgetkit/extension.h"
#include "widgetkit/qt/color_scheme.h"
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
    // Forces light or dark; unset follows the desktop's setting (ColorScheme).
    std::optional<bool> dark;
  };
  explicit Host(Options options, QObject* parent = nullptr);
  ~Host() override;

  // Loads plug-ins and placed widgets and shows them; with none placed,
  // shows a window saying how to add one.
  Result<void> Start();
  // Places a new widget (family "small", "medium" or "large", configuration
  // JSON), shows it and saves the list; returns its id. Errors:
  // "invalid_arguments".
  Result<std::string> Add(const std::string& family, const std::string& config_json);
  bool dark() const { return dark_; }
  // The window of a placed widget (tests).
  QWidget* windowOf(const std::string& widget_id) const;
  // The hint shown while nothing is placed; null once a widget is.
  QWidget* emptyHint() const { return hint_.get(); }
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
  void Place(const PlacedWidget& placed);
  void SetDark(bool dark);
  void UpdateHint();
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
  std::unique_ptr<widgetkit::qt::ColorScheme> scheme_;
  std::unique_ptr<HostBus> bus_;
  std::unique_ptr<QWidget> hint_;
  bool dark_ = false;
  bool closed_ = false;
};

}  // namespace ow::widgethost
