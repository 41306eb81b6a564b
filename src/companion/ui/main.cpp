// OstreloWidgets: the tray companion. Arguments that are links are handed to
// the running instance when there is one.
#include <QApplication>
#include <QDir>
#include <QSettings>
#include <cstdio>

#include "companion/app_paths.h"
#include "companion/localization.h"
#include "ui/app_delegate.h"
#include "ui/desktop_integration.h"
#include "ui/desktop_platform.h"
#include "ui/single_instance.h"

using namespace ow::companion;
using ow::Result;

namespace {

// Links and the one option of a launch. "--take-over": started by the mover
// as the app's new copy; waits for the old copy to quit instead of handing it
// a "reopen".
struct Launch {
  QStringList links;
  bool take_over = false;
};

Launch ParseLaunch(int argc, char** argv) {
  Launch launch;
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == QLatin1String("--take-over")) {
      launch.take_over = true;
    } else if (arg.startsWith(QLatin1String("ostrelo-widgets:"))) {
      launch.links << arg;
    }
  }
  return launch;
}

void PrintError(const QString& message) {
  std::fprintf(stderr, "OstreloWidgets: %s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char** argv) {
  const Launch launch = ParseLaunch(argc, argv);
  // The lock is taken before any window system connection, so that a second
  // launch forwards its links even where no display is reachable.
  SingleInstance instance;
  Result<bool> primary = instance.TryLock(launch.take_over ? 15000 : 0);
  if (!primary.ok()) {
    PrintError(QString::fromStdString(primary.error().message()));
    return 1;
  }
  if (!*primary) {
    QCoreApplication forwarder(argc, argv);
    Result<void> sent = instance.Forward(
        launch.links.isEmpty() ? QStringList{QStringLiteral("reopen")} : launch.links);
    if (!sent.ok()) {
      PrintError(QString::fromStdString(sent.error().message()));
      return 1;
    }
    return 0;
  }

  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Ostrelo"));
  QApplication::setApplicationName(QStringLiteral("OstreloWidgets"));
  QApplication::setQuitOnLastWindowClosed(false);
  if (Result<void> listening = instance.Listen(); !listening.ok()) {
    PrintError(QString::fromStdString(listening.error().message()));
    return 1;
  }
  const QStringList& links = launch.links;

  QSettings defaults;
  Localization::Instance().Configure(&defaults, SystemPreferredLanguages);

  const QString app_dir = RunningAppDirectory();
  AppConfig config;
  config.app_path = app_dir;
  config.executable = QApplication::applicationFilePath();
  config.helper = app_dir + QStringLiteral("/resources/ostrelo-widget-helper");
  config.tool = app_dir + QStringLiteral("/libexec/ostrelo-widgets-tool");
  config.widget_host = app_dir + QStringLiteral("/libexec/ostrelo-widget-host");
  config.web_origin = QStringLiteral(OW_WEB_ORIGIN);
  config.update_server = QStringLiteral(OW_UPDATE_SERVER);
  config.update_key = QByteArrayLiteral(OW_UPDATE_PUBLIC_KEY);
  config.update_platform = QStringLiteral(OW_UPDATE_PLATFORM);
  config.defaults = &defaults;
  DesktopIntegrationOptions integration;
  integration.app_dir = app_dir;
  integration.executable = config.executable;
  integration.tool = config.tool;
  for (const QString& failure : IntegrateWithDesktop(integration)) PrintError(failure);

  AppDelegate delegate(config);
  QObject::connect(&instance, &SingleInstance::received, &app, [&](const QString& message) {
    if (message == QLatin1String("reopen")) {
      delegate.applicationShouldHandleReopen();
    } else {
      delegate.openUrl(message);
    }
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [&] { delegate.applicationWillTerminate(); });
  if (!delegate.applicationDidFinishLaunching()) return 0;
  for (const QString& link : links) delegate.openUrl(link);
  return app.exec();
}
