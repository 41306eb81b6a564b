/*
 * Connects the companion to the Linux desktop through helper programs, D-Bus and files in the XDG
 * directories. DesktopRouterPlatform fills a table of callbacks for the router, ReloadAllTimelines
 * asks the widget host for a redraw, SleepWatcher turns a logind signal into a Qt one, and the
 * login item is simply the presence of an autostart file. Several of these calls block the calling
 * thread while they wait for another process.
 */
#include "ui/desktop_platform.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include "companion/app_paths.h"

namespace ow::companion {

namespace {

constexpr char kAppId[] = "studio.zarvik.ostrelo.widgets";
// Both the argument of the D-Bus call and the name of the reload file, so it must equal the kind
// the host knows.
constexpr char kWidgetKind[] = "studio.zarvik.ostrelo.preview.tasks";

// Desktop entries quote arguments with double quotes and escape \ " ` $.
QString DesktopQuote(const QString& arg) {
  QString out = arg;
  // The backslash has to be replaced first, since the later steps add backslashes of their own.
  // "$x" becomes "\$x"; with the backslash replaced last it would end as "\\$x".
  out.replace('\\', "\\\\").replace('"', "\\\"").replace('`', "\\`").replace('$', "\\$");
  return '"' + out + '"';
}

QString ConfigHome() {
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG base directory rules ask, and ~/.config is used.
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
  return HomeDirectory() + QStringLiteral("/.config");
}

QString AutostartPath() {
  return ConfigHome() + QStringLiteral("/autostart/") + kAppId + QStringLiteral(".desktop");
}

bool WriteAtomically(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).path());
  // QSaveFile writes a temporary file and renames it on commit, so a reader sees the old content
  // or the complete new one. A failed write makes commit() return false, which is why write() is
  // not checked separately.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(data);
  return f.commit();
}

Result<void> OpenWithSystem(const QUrl& url) {
  const QString text = url.toString(QUrl::FullyEncoded);
  // Arguments go to the program as one argv entry: no shell is involved.
  if (!QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) {
    // This reports only that xdg-open started. gio is tried when xdg-open is absent or cannot
    // start, not when it fails later.
    if (QProcess::startDetached(QStringLiteral("xdg-open"), {text})) return Ok();
  }
  if (!QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty()) {
    // execute() waits for gio to end, so here the exit code decides.
    if (QProcess::execute(QStringLiteral("gio"), {QStringLiteral("open"), text}) == 0) return Ok();
  }
  return Error::Plain("no program opens links");
}

}  // namespace

RouterPlatform DesktopRouterPlatform() {
  RouterPlatform p;
  p.system_applications = SystemApplicationsDirectory();
  p.user_applications = UserApplicationsDirectory();
  p.app_locations = [](const QString&) { return QStringList(); };
  p.app_identifier = [](const QString& dir) -> std::optional<QString> {
    Result<BundleInfo> info = ReadBundleInfo(dir);
    if (!info.ok()) return std::nullopt;
    return info->identifier;
  };
  p.launch_app = [](const QString& dir) -> Result<void> {
    Result<BundleInfo> info = ReadBundleInfo(dir);
    // The executable carries the directory's name without its last suffix: "/opt/Tasks.app" gives
    // "/opt/Tasks.app/Tasks".
    QString exe = QDir(dir).filePath(QFileInfo(dir).completeBaseName());
    if (!QFileInfo(exe).isExecutable()) return Error::Plain("no executable");
    if (!QProcess::startDetached(exe, {})) return Error::Plain("launch failed");
    return Ok();
  };
  p.has_handler = [](const QString& scheme) {
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty()) return false;
    QProcess q;
    q.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                         QStringLiteral("x-scheme-handler/") + scheme});
    // False also when the program could not start. In either case the answer is "no handler",
    // after five seconds at most.
    if (!q.waitForFinished(5000)) return false;
    // xdg-mime prints the desktop id of the default handler, or nothing when there is none.
    return !q.readAllStandardOutput().trimmed().isEmpty();
  };
  p.open_url = OpenWithSystem;
  return p;
}

void ReloadAllTimelines(const QString& widget_directory) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("studio.zarvik.ostrelo.WidgetHost"),
      QStringLiteral("/studio/zarvik/ostrelo/WidgetHost"),
      QStringLiteral("studio.zarvik.ostrelo.WidgetHost1"), QStringLiteral("ReloadAllTimelines"));
  call << QString::fromLatin1(kWidgetKind);
  // Waits up to two seconds. An error reply, including the one for a missing service or a timeout,
  // leads to the file below.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  if (reply.type() == QDBusMessage::ReplyMessage) return;
  // The host watches <runtime dir>/ostrelo-widget-host/reload/ and takes each
  // new or changed file there as a reload request for the kind it names.
  Q_UNUSED(widget_directory);
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // Only absolute paths count. The order is runtime directory, data directory, ~/.local/share, and
  // the host must arrive at the same one to see the file.
  if (!runtime.startsWith(QLatin1Char('/'))) {
    runtime = qEnvironmentVariable("XDG_DATA_HOME");
    if (!runtime.startsWith(QLatin1Char('/'))) {
      runtime = QDir::homePath() + QStringLiteral("/.local/share");
    }
  }
  const QString dir = runtime + QStringLiteral("/ostrelo-widget-host/reload");
  QDir().mkpath(dir);
  // The time in milliseconds makes the content differ between requests, so a repeated one still
  // counts as a changed file.
  WriteAtomically(dir + QLatin1Char('/') + QString::fromLatin1(kWidgetKind),
                  QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
}

SleepWatcher::SleepWatcher(QDBusConnection bus, QObject* parent) : QObject(parent) {
  // The slot is matched by its signature at run time, so renaming it or changing its bool
  // parameter breaks the connection without a compile error.
  bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
              QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
              this, SLOT(prepareForSleep(bool)));
}

void SleepWatcher::prepareForSleep(bool sleeping) {
  // logind sends true before the computer sleeps and false after it resumed.
  if (!sleeping) emit woke();
}

bool LoginItemEnabled() { return QFile::exists(AutostartPath()); }

bool SetLoginItem(bool enabled, const QString& executable) {
  // Turning off an item that is already off succeeds.
  if (!enabled) return !QFile::exists(AutostartPath()) || QFile::remove(AutostartPath());
  // No %u here, as a start at login carries no link. NoDisplay keeps this entry from showing as a
  // second launcher in menus.
  const QByteArray entry = "[Desktop Entry]\nType=Application\nName=Ostrelo Widgets\nExec=" +
                           DesktopQuote(executable).toUtf8() +
                           "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  return WriteAtomically(AutostartPath(), entry);
}

}  // namespace ow::companion
