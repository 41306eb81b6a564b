/*
 * Makes the app known to the user's desktop: its menu entry, the handler for its link scheme, the
 * desktop database and its widget plug-ins. IntegrateWithDesktop runs these steps in order; a step
 * that fails adds a message to the returned list and the later ones still run. The first step
 * decides through entries_changed whether the database needs a refresh. DesktopEntry and
 * WithDefaultHandler only build text, which is compared with the file on disk, so a repeated run
 * rewrites nothing that is already right.
 */
#include "ui/desktop_integration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include "companion/app_paths.h"

namespace ow::companion {

namespace {

// Both the icon's file name in the app's resources and, when that file is missing, the name looked
// up in the icon theme.
constexpr char kIconName[] = "studio.zarvik.ostrelo.widgets";

// Desktop entries quote arguments with double quotes and escape \ " ` $.
QString DesktopQuote(const QString& arg) {
  QString out = arg;
  // The backslash has to come first; done later it would double the backslashes added for the
  // other characters. For example a$b becomes "a\$b".
  out.replace('\\', "\\\\").replace('"', "\\\"").replace('`', "\\`").replace('$', "\\$");
  return '"' + out + '"';
}

// A missing or unreadable file gives the same empty result as an empty one.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// True means that the file now holds the data, written or not. The flag is set only after a real
// write and never cleared, so the caller has to start it at false.
bool WriteIfChanged(const QString& path, const QByteArray& data, bool* changed = nullptr) {
  if (QFileInfo::exists(path) && ReadAll(path) == data) return true;
  QDir().mkpath(QFileInfo(path).path());
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(data);
  // QSaveFile writes to a temporary file and replaces the target on commit. An error in write()
  // makes commit() fail, so it is caught here and the old file survives.
  if (!f.commit()) return false;
  if (changed) *changed = true;
  return true;
}

// Runs a short program with a bounded wait; true when it exited with 0.
bool Run(const QString& program, const QStringList& args) {
  // Blocks the caller for at most about 16 seconds: 5 to start, 10 to finish and 1 after the kill.
  QProcess p;
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  p.start(program, args);
  if (!p.waitForStarted(5000)) return false;
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  // The exit code means nothing after a crash, so the exit status is checked as well.
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Empty both for an unset program and for one that is not installed; callers take either as "tool
// not available".
QString Found(const QString& program) {
  return program.isEmpty() ? QString() : QStandardPaths::findExecutable(program);
}

// The desktop entry's Exec program (its first, possibly quoted, word).
QString ExecProgram(const QByteArray& entry) {
  for (const QByteArray& raw : entry.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (!line.startsWith(QLatin1String("Exec="))) continue;
    QString rest = line.mid(5);
    // The line Exec="/opt/a b/app" %u gives /opt/a b/app. A quote that is never closed gives an
    // empty string.
    if (rest.startsWith('"')) {
      const int end = rest.indexOf('"', 1);
      return end > 0 ? rest.mid(1, end - 1) : QString();
    }
    return rest.section(' ', 0, 0);
  }
  return {};
}

}  // namespace

// Changes only this type's lines and keeps all others in place. Empty input gives both groups with
// one entry each, separated by a blank line.
QString WithDefaultHandler(const QString& mimeapps, const QString& mime,
                           const QString& desktop_id) {
  QStringList lines = mimeapps.split('\n');
  // A final newline leaves an empty last piece. Since one newline is added back at the end,
  // keeping it would make the file grow by a line on each run and never compare as unchanged.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();

  // Sets `mime` in `group` to `value` (a function of the old value).
  auto set = [&](const QString& group, const std::function<QString(const QString&)>& value) {
    int start = -1;
    for (int i = 0; i < lines.size(); ++i) {
      if (lines[i].trimmed() == '[' + group + ']') {
        start = i;
        break;
      }
    }
    if (start < 0) {
      if (!lines.isEmpty() && !lines.last().trimmed().isEmpty()) lines << QString();
      lines << '[' + group + ']' << mime + '=' + value(QString());
      return;
    }
    // One past the group's last line: the next header or the end of the file.
    int end = start + 1;
    while (end < lines.size() && !lines[end].trimmed().startsWith('[')) ++end;
    for (int i = start + 1; i < end; ++i) {
      const int eq = lines[i].indexOf('=');
      if (eq < 0 || lines[i].left(eq).trimmed() != mime) continue;
      lines[i] = mime + '=' + value(lines[i].mid(eq + 1).trimmed());
      return;
    }
    // Insert after the group's last non-empty line.
    int at = end;
    while (at > start + 1 && lines[at - 1].trimmed().isEmpty()) --at;
    // With the header at 0, an entry at 1, a blank at 2 and the next header at 3, this inserts at
    // 2 and the blank line still separates the groups.
    lines.insert(at, mime + '=' + value(QString()));
  };
  set(QStringLiteral("Default Applications"), [&](const QString&) { return desktop_id + ';'; });
  set(QStringLiteral("Added Associations"), [&](const QString& old) {
    // This app goes first and the other handlers keep their order; an older mention of it is
    // dropped, so repeated runs add no duplicates.
    QStringList ids{desktop_id};
    for (const QString& id : old.split(';', Qt::SkipEmptyParts)) {
      if (id.trimmed() != desktop_id) ids << id.trimmed();
    }
    return ids.join(';') + ';';
  });
  return lines.join('\n') + '\n';
}

QByteArray DesktopEntry(const QString& executable, const QString& icon) {
  // IntegrateWithDesktop recognises an entry of ours by the Name line, so the two must change
  // together. The French comment is split after \xa2 because the "c" that follows is a hex digit
  // and would be read as part of the escape.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ostrelo Widgets\n"
         "Comment=Your Ostrelo tasks on the desktop\n"
         "Comment[fr]=Vos t\xc3\xa2"
         "ches Ostrelo sur le bureau\n"
         "Exec=" +
         DesktopQuote(executable).toUtf8() +
         " %u\n"
         "Icon=" +
         icon.toUtf8() +
         "\n"
         "Terminal=false\n"
         "Categories=Office;ProjectManagement;\n"
         "MimeType=" +
         QByteArray(kSchemeMime) +
         ";\n"
         "StartupNotify=false\n";
}

QStringList IntegrateWithDesktop(const DesktopIntegrationOptions& o) {
  QStringList failures;
  const QString data_home = o.data_home.isEmpty() ? SupportDirectory() : o.data_home;
  QString config_home = o.config_home;
  if (config_home.isEmpty()) {
    config_home = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Covers an unset variable too, since an empty path is not absolute; the XDG rules say to
    // ignore relative ones.
    if (!QDir::isAbsolutePath(config_home)) config_home = HomeDirectory() + "/.config";
  }
  const QString id = QString::fromLatin1(kDesktopId);
  const QString applications = data_home + QStringLiteral("/applications");
  const QString user_entry = applications + '/' + id;

  // 1. The desktop entry, unless a package installed the same one.
  bool entries_changed = false;
  // Canonical paths resolve symbolic links, so a packaged entry that names a link to this
  // executable still matches.
  const bool packaged = QFileInfo::exists(o.system_entry) &&
                        QFileInfo(ExecProgram(ReadAll(o.system_entry))).canonicalFilePath() ==
                            QFileInfo(o.executable).canonicalFilePath();
  if (packaged) {
    // An entry of ours from an earlier copy would hide the package's.
    if (QFileInfo::exists(user_entry) && ReadAll(user_entry).contains("Name=Ostrelo Widgets") &&
        QFile::remove(user_entry)) {
      // The database may still list the removed entry, so a removal needs the refresh as much as a
      // write does.
      entries_changed = true;
    }
  } else {
    const QString icon_file = o.app_dir + QStringLiteral("/resources/") + kIconName + ".png";
    const QString icon = QFileInfo::exists(icon_file) ? icon_file : QString::fromLatin1(kIconName);
    if (!WriteIfChanged(user_entry, DesktopEntry(o.executable, icon), &entries_changed)) {
      failures << QStringLiteral("cannot write ") + user_entry;
    }
  }

  // 2. The scheme's default handler: xdg-mime knows the desktop's own
  // conventions; without it mimeapps.list is written as the freedesktop
  // MIME applications standard describes.
  if (const QString xdg_mime = Found(o.xdg_mime); !xdg_mime.isEmpty()) {
    // An xdg-mime that is found but fails is only reported; mimeapps.list is written just when
    // there is none.
    if (!Run(xdg_mime, {QStringLiteral("default"), id, QString::fromLatin1(kSchemeMime)})) {
      failures << QStringLiteral("xdg-mime could not set the link handler");
    }
  } else {
    const QString list = config_home + QStringLiteral("/mimeapps.list");
    const QString old = QString::fromUtf8(ReadAll(list));
    if (!WriteIfChanged(list, WithDefaultHandler(old, kSchemeMime, id).toUtf8())) {
      failures << QStringLiteral("cannot write ") + list;
    }
  }

  // 3. The desktop database, when the tool exists.
  if (entries_changed) {
    // A missing tool is skipped without a failure.
    if (const QString udd = Found(o.update_desktop_database); !udd.isEmpty()) {
      if (!Run(udd, {applications})) failures << QStringLiteral("update-desktop-database failed");
    }
  }

  // 4. The widget plug-ins, so that the widget host finds them wherever the
  // app was started from.
  const QDir plugins(o.app_dir + QStringLiteral("/plugins"));
  // A missing plug-in folder gives an empty list. Each entry gets its own run of the tool, and one
  // that fails does not stop the rest.
  for (const QFileInfo& item :
       plugins.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
    if (!Run(o.tool, {QStringLiteral("register-plugin"), item.absoluteFilePath()})) {
      failures << QStringLiteral("cannot register the plug-in ") + item.fileName();
    }
  }
  return failures;
}

}  // namespace ow::companion
