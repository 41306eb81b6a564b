// A settings backend with a fixed helper and updater state, for the window's
// tests and screenshots.
#pragma once

#include <QMap>
#include <QString>

#include "ui/settings_window.h"

namespace ow::companion {

struct FakeBackendState {
  bool received = true;
  HelperStatus status;
  UpdaterState update;
  QStringList requests;
  std::optional<Helper::Done> waiting;  // the last request, not yet answered
};

inline SettingsBackend FakeBackend(FakeBackendState* s, QSettings* defaults) {
  SettingsBackend b;
  b.received_status = [s] { return s->received; };
  b.status = [s] { return s->status; };
  b.request = [s](const QString& method, const QMap<QString, QString>& params, Helper::Done done) {
    QString line = method;
    for (auto it = params.begin(); it != params.end(); ++it) line += " " + it.key() + "=" + *it;
    s->requests << line;
    s->waiting = std::move(done);
  };
  b.update_state = [s] { return s->update; };
  b.version = [] { return QStringLiteral("1.4.2"); };
  b.login_enabled = [] { return false; };
  b.set_login = [](bool) { return false; };
  b.confirm_disconnect = [] { return true; };
  b.defaults = defaults;
  b.web_origin = QStringLiteral("https://app.ostrelo.com");
  return b;
}

}  // namespace ow::companion
