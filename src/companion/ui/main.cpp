// OstreloWidgets: the tray companion. Arguments that are links are handed to
// the running instance when there is one.
#include <QApplication>
#include <QDir>
#include <QSettings>

#include "companion/app_paths.h"
#include "companion/localization.h"
#include "ui/app_delegate.h"
#include "ui/desktop_platform.h"

using namespace ow::companion;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The names are set before any QSettings is built, because the default constructor of defaults
  // below finds its storage through them.
  QApplication::setOrganizationName(QStringLiteral("Ostrelo"));
  QApplication::setApplicationName(QStringLiteral("OstreloWidgets"));
  // Closing the settings window must leave the tray running, so the event loop does not end with
  // the last window.
  QApplication::setQuitOnLastWindowClosed(false);

  QStringList links;
  for (const QString& arg : app.arguments().mid(1)) {
    if (arg.startsWith(QLatin1String("ostrelo-widgets:"))) links << arg;
  }
  SingleInstance instance;
  // A failed Listen() turns this process into a messenger: a start with one link passes on that
  // link, a start with none passes "reopen", and it exits before settings are opened or a delegate
  // is built.
  if (!instance.Listen()) {
    SingleInstance::Forward(links.isEmpty() ? QStringList{QStringLiteral("reopen")} : links);
    return 0;
  }

  QSettings defaults;
  Localization::Instance().Configure(&defaults, SystemPreferredLanguages);

  const QString app_dir = RunningAppDirectory();
  AppConfig config;
  config.app_path = app_dir;
  config.executable = QApplication::applicationFilePath();
  config.helper = app_dir + QStringLiteral("/resources/ostrelo-widget-helper");
  config.tool = app_dir + QStringLiteral("/libexec/ostrelo-widgets-tool");
  config.web_origin = QStringLiteral(OW_WEB_ORIGIN);
  config.update_server = QStringLiteral(OW_UPDATE_SERVER);
  config.update_key = QByteArrayLiteral(OW_UPDATE_PUBLIC_KEY);
  config.update_platform = QStringLiteral(OW_UPDATE_PLATFORM);
  // The config holds a bare pointer. defaults is declared before the delegate, so it is destroyed
  // after it.
  config.defaults = &defaults;
  RegisterSchemeHandler(config.executable);

  AppDelegate delegate(config);
  QObject::connect(&instance, &SingleInstance::received, &app, [&](const QString& message) {
    if (message == QLatin1String("reopen")) {
      delegate.applicationShouldHandleReopen();
    } else if (message == QLatin1String("quit")) {
      QApplication::quit();
    } else {
      delegate.openUrl(message);
    }
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [&] { delegate.applicationWillTerminate(); });
  // Links from this process's own command line wait until launching has succeeded. A false result
  // ends the process with exit code 0 and they are not opened.
  if (!delegate.applicationDidFinishLaunching()) return 0;
  for (const QString& link : links) delegate.openUrl(link);
  return app.exec();
}
