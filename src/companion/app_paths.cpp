/*
 * Works out where the app's data, downloads and bundle live, and reads the bundle's identity from
 * its Info.json. Environment variables are used only when they hold absolute paths; otherwise the
 * account database or fixed defaults decide. Nearly every result passes through StandardizePath,
 * and nothing is created on disk.
 */
#include "companion/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace ow::companion {

namespace {

// Asks the account database before Qt, so a changed HOME does not move SupportDirectory, while
// HomeDirectory does follow it.
QString DatabaseHome() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    return QString::fromLocal8Bit(pw->pw_dir);
  }
  return QDir::homePath();
}

}  // namespace

Result<BundleInfo> ReadBundleInfo(const QString& app_dir) {
  QFile file(QDir(app_dir).filePath(QStringLiteral("Info.json")));
  if (!file.open(QIODevice::ReadOnly)) return Error::Plain("bundle information is missing");
  // The limit is 1 MiB, checked before readAll loads the file into memory.
  if (file.size() > (1 << 20)) return Error::Plain("bundle information is too large");
  QJsonParseError parse_error;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse_error);
  if (parse_error.error != QJsonParseError::NoError || !doc.isObject()) {
    return Error::Plain("bundle information is not a JSON object");
  }
  const QJsonObject object = doc.object();
  BundleInfo info;
  // A missing or non-string field is no error; it keeps the default from BundleInfo.
  if (const QJsonValue v = object.value(QStringLiteral("identifier")); v.isString()) {
    info.identifier = v.toString();
  }
  if (const QJsonValue v = object.value(QStringLiteral("version")); v.isString()) {
    info.version = v.toString();
  }
  return info;
}

QString SupportDirectory() {
  const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return StandardizePath(xdg);
  return StandardizePath(DatabaseHome() + QStringLiteral("/.local/share"));
}

QString DataDirectory() { return SupportDirectory() + QStringLiteral("/Ostrelo Widgets"); }

QString WidgetDirectory() { return SupportDirectory() + QStringLiteral("/OstreloWidget"); }

QString HomeDirectory() {
  const QString home = qEnvironmentVariable("HOME");
  if (!home.isEmpty() && QDir::isAbsolutePath(home)) return StandardizePath(home);
  return StandardizePath(DatabaseHome());
}

QString DownloadsDirectory() {
  const QString home = HomeDirectory();
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = home + QStringLiteral("/.config");
  QFile dirs(config + QStringLiteral("/user-dirs.dirs"));
  if (dirs.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QTextStream in(&dirs);
    while (!in.atEnd()) {
      const QString line = in.readLine().trimmed();
      if (!line.startsWith(QLatin1String("XDG_DOWNLOAD_DIR="))) continue;
      // 17 is the length of "XDG_DOWNLOAD_DIR=".
      QString value = line.mid(17);
      // The size test keeps a lone quote from counting as both the opening and closing one.
      if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
          value.endsWith(QLatin1Char('"'))) {
        value = value.mid(1, value.size() - 2);
      }
      // With home /home/me, "$HOME/Files" becomes /home/me/Files.
      value.replace(QLatin1String("$HOME"), home);
      // A relative value is skipped and the scan goes on, so the first absolute entry wins.
      if (QDir::isAbsolutePath(value)) return StandardizePath(value);
    }
  }
  return home + QStringLiteral("/Downloads");
}

QString SystemApplicationsDirectory() { return QStringLiteral("/opt"); }

QString UserApplicationsDirectory() { return HomeDirectory() + QStringLiteral("/Applications"); }

// Works on the text alone, without resolving symbolic links: /a/b/../c/ becomes /a/c. Relative
// paths are taken from the current directory.
QString StandardizePath(const QString& path) {
  QString clean =
      QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
  if (clean.size() > 1 && clean.endsWith(QLatin1Char('/'))) clean.chop(1);
  return clean;
}

QString RunningAppDirectory() {
  const QString exe_dir = QCoreApplication::applicationDirPath();
  QDir dir(exe_dir);
  // Looks in the executable's directory, its parent and its grandparent; the nearest Info.json
  // wins, and with none the executable's own directory is returned.
  for (int depth = 0; depth < 3; ++depth) {
    if (dir.exists(QStringLiteral("Info.json"))) return StandardizePath(dir.absolutePath());
    if (!dir.cdUp()) break;
  }
  return StandardizePath(exe_dir);
}

}  // namespace ow::companion
