// Fakes for the front end's tests and screenshots: a settings backend with a
// fixed helper and updater state, and desktop operations that record what
// the app asked of the desktop.
#pragma once

#include <QApplication>
#include <QMap>
#include <QString>
#include <string>

#include "ui/app_delegate.h"
#include "ui/settings_window.h"

namespace ow::companion {

struct FakeBackendState {
  bool received = true;
  HelperStatus status;
  UpdaterState update;
  QStringList requests;
  std::optional<HelperSupervisor::Done> waiting;  // the last request, not yet answered
};

inline SettingsBackend FakeBackend(FakeBackendState* s, QSettings* defaults) {
  SettingsBackend b;
  b.received_status = [s] { return s->received; };
  b.status = [s] { return s->status; };
  b.request = [s](const QString& method, const QMap<QString, QString>& params,
                  HelperSupervisor::Done done) {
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

// Creates the widget application once for the whole test binary; offscreen
// unless QT_QPA_PLATFORM names a platform.
inline void EnsureWidgetsApp(const char* name) {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static std::string program = name;
  static char* argv[] = {program.data(), nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  new QApplication(argc, argv);
}

// Desktop operations that only record: no app is installed, no program
// handles "web+ostrelo" links, links are "opened" into `opened`.
struct FakeDesktop {
  QStringList opened;    // links handed to the system, fully encoded
  QStringList launched;  // application directories started
  int reloads = 0;       // widget timeline reloads
  int quits = 0;
  int confirmations = 0;  // disconnect confirmations asked (always accepted)

  AppPlatform Platform() {
    AppPlatform p;
    RouterPlatform r;
    r.app_locations = [](const QString&) { return QStringList(); };
    r.app_identifier = [](const QString&) { return std::optional<QString>(); };
    r.launch_app = [this](const QString& dir) -> Result<void> {
      launched << dir;
      return Ok();
    };
    r.has_handler = [](const QString&) { return false; };
    r.open_url = [this](const QUrl& url) -> Result<void> {
      opened << url.toString(QUrl::FullyEncoded);
      return Ok();
    };
    r.system_applications = QStringLiteral("/nonexistent/opt");
    r.user_applications = QStringLiteral("/nonexistent/Applications");
    p.router = r;
    p.reload_widgets = [this] { ++reloads; };
    p.quit = [this] { ++quits; };
    p.confirm_disconnect = [this] {
      ++confirmations;
      return true;
    };
    return p;
  }
};

}  // namespace ow::companion
