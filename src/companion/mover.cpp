/*
 * Moves the app out of the Downloads folder. `MoveIfNeeded` first works out where the app really
 * lives and whether it should move, then picks a destination, clears it, copies, registers
 * plug-ins, trashes the source, launches the copy and quits. The steps that change the desktop go
 * mostly through the callbacks in `MoverPlatform`, and a failed required step ends the move with
 * false.
 */
#include "companion/mover.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <filesystem>

#include "companion/app_paths.h"

namespace ow::companion {

Result<void> CopyTree(const QString& from, const QString& to) {
  std::error_code ec;
  // Without an overwrite option an existing target file is an error, so the destination must be
  // cleared first. Passing `ec` reports file system errors there instead of throwing.
  std::filesystem::copy(
      from.toStdString(), to.toStdString(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) return Error::Plain("copy failed", Error::Plain(ec.message()));
  return Ok();
}

MoverPlatform DefaultMoverPlatform(const QString& app_path) {
  MoverPlatform p;
  p.app_path = app_path;
  p.original_location = [](const QString&) { return std::optional<QString>(); };
  p.downloads = DownloadsDirectory();
  p.system_applications = SystemApplicationsDirectory();
  p.user_applications = UserApplicationsDirectory();
  p.is_writable = [](const QString& dir) {
    return ::access(QFile::encodeName(dir).constData(), W_OK) == 0;
  };
  p.trash = [](const QString& path) -> Result<void> {
    QString unused;
    if (!QFile::moveToTrash(path, &unused)) return Error::Plain("cannot move to the trash");
    return Ok();
  };
  p.copy = CopyTree;
  p.register_plugin = [](const QString&) {};
  p.launch = [](const QString& app_dir) -> Result<void> {
    const QString exe = QDir(app_dir).filePath(QStringLiteral("OstreloWidgets"));
    // A detached process keeps running after this app quits. Success means only that it was
    // started.
    if (!QProcess::startDetached(exe, {})) return Error::Plain("cannot launch the app");
    return Ok();
  };
  return p;
}

bool MoveIfNeeded(const MoverPlatform& p) {
  // The Downloads test below compares text, so a path like Downloads/x/../../Applications has to
  // be reduced first.
  const QString current = StandardizePath(p.app_path);
  std::optional<QString> original;
  if (p.original_location) original = p.original_location(current);
  const QString source = original ? StandardizePath(*original) : current;
  const QString downloads =
      p.downloads.isEmpty() ? QStringLiteral("/") : StandardizePath(p.downloads);

  // The added slash keeps a sibling such as "DownloadsX" from matching. A known original location
  // skips this test.
  if (!original && !source.startsWith(downloads + QLatin1Char('/'))) return false;
  const QString parent = QFileInfo(source).path();
  const QString system_apps = StandardizePath(p.system_applications);
  const QString user_apps = StandardizePath(p.user_applications);
  if (parent == system_apps || parent == user_apps) return false;

  const QString name = QFileInfo(source).fileName();
  const QString in_system = system_apps + QLatin1Char('/') + name;
  // The system folder is chosen only to replace a copy already there, and only if it is writable.
  // Otherwise the user's folder is used.
  const bool system_ok =
      QFileInfo::exists(in_system) && p.is_writable && p.is_writable(system_apps);
  const QString destination = system_ok ? in_system : user_apps + QLatin1Char('/') + name;

  if (!QDir().mkpath(QFileInfo(destination).path())) return false;
  if (p.terminate_other_instances) p.terminate_other_instances();
  // `exists()` follows links and is false for a dangling one, which would still occupy the name.
  if (QFileInfo(destination).exists() || QFileInfo(destination).isSymLink()) {
    if (!p.trash || !p.trash(destination).ok()) return false;
  }
  if (!p.copy || !p.copy(source, destination).ok()) return false;

  // Linux keeps no download quarantine mark, so there is nothing to clear.
  const QDir plugins(destination + QStringLiteral("/plugins"));
  if (p.register_plugin) {
    // A missing plug-ins folder gives an empty list, so nothing is registered.
    for (const QFileInfo& item :
         plugins.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
      p.register_plugin(item.absoluteFilePath());
    }
  }
  // The result is ignored on purpose: the copy is already in place, so a source that stays behind
  // does not stop the move.
  if (p.trash) (void)p.trash(source);
  // Quit only once the copy runs: quitting after a failed launch would leave
  // the user with no app running at all.
  if (!p.launch || !p.launch(destination).ok()) return false;
  if (p.quit) p.quit();
  return true;
}

}  // namespace ow::companion
