// The desktop pieces of the companion on Linux: link opening and handler
// lookup, widget timeline reloads through the widget host, wake from sleep,
// the login item. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "companion/router.h"

namespace ow::companion {

// xdg-open (else gio open), xdg-mime, Info.json lookups.
RouterPlatform DesktopRouterPlatform();

// Reloads every timeline of the widget kind through the widget host over
// D-Bus; when the host does not answer, rewrites
// "<runtime dir>/ostrelo-widget-host/reload/<kind>" for a host that watches
// it. (`widget_directory` is not used by the fallback.)
void ReloadAllTimelines(const QString& widget_directory);

// Emits woke() after the computer resumed from sleep (logind's
// PrepareForSleep(false) on the system bus). Listens on `bus`, which tests
// set to a session bus where they play logind.
class SleepWatcher : public QObject {
  Q_OBJECT
 public:
  explicit SleepWatcher(QDBusConnection bus = QDBusConnection::systemBus(),
                        QObject* parent = nullptr);
 signals:
  void woke();
 private slots:
  void prepareForSleep(bool sleeping);
};

// The XDG autostart entry standing in for the login item.
bool LoginItemEnabled();
bool SetLoginItem(bool enabled, const QString& executable);

}  // namespace ow::companion
