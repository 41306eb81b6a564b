// HostBus: the running host's placement service on the session bus, beside
// the reload service under the same name (studio.zarvik.ostrelo.WidgetHost):
// object /studio/zarvik/ostrelo/WidgetHost/Widgets, interface
// studio.zarvik.ostrelo.WidgetHost1.Widgets. `ostrelo-widget-host add` and
// the companion's gallery place widgets through it while a host runs.
// Main thread only.
#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <functional>

#include "base/result.h"

namespace ow::widgethost {

inline constexpr char kHostService[] = "studio.zarvik.ostrelo.WidgetHost";
inline constexpr char kWidgetsPath[] = "/studio/zarvik/ostrelo/WidgetHost/Widgets";
inline constexpr char kWidgetsInterface[] = "studio.zarvik.ostrelo.WidgetHost1.Widgets";

class HostBus : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "studio.zarvik.ostrelo.WidgetHost1.Widgets")
 public:
  // `add` places a widget of `family` ("small", "medium", "large") with the
  // configuration JSON and returns its id.
  using Add =
      std::function<Result<std::string>(const std::string& family, const std::string& config_json)>;
  explicit HostBus(Add add, QObject* parent = nullptr);
  ~HostBus() override;
  bool onBus() const { return on_bus_; }

 public slots:
  QString AddWidget(const QString& family, const QString& config_json);

 private:
  Add add_;
  bool on_bus_ = false;
};

// Asks a running host to place a widget; nullopt when no host answers (the
// caller then writes the widget list itself), an error when the host refused.
std::optional<Result<std::string>> AddThroughRunningHost(const std::string& family,
                                                         const std::string& config_json);

}  // namespace ow::widgethost
