/*
 * Moves an application started from the downloads folder into an applications folder and starts it
 * there. MoveIfNeeded makes the decisions and fixes the order: copy beside the destination,
 * verify, put in place, trash the older copy, launch, then trash the source and quit. It reaches
 * the system mostly through the functions in MoverPlatform, which DefaultMoverPlatform fills with
 * CopyTree, ReplaceWithCopy and Qt calls. Until the replacement, a failure removes just the
 * temporary copy.
 */
#include "companion/mover.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "companion/app_paths.h"

namespace ow::companion {

// Links are copied as links instead of being followed. No overwrite option is given, so a file
// already present under `to` is an error; MoveIfNeeded therefore clears the target first.
Result<void> CopyTree(const QString& from, const QString& to) {
  std::error_code ec;
  std::filesystem::copy(
      from.toStdString(), to.toStdString(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) return Error::Plain("copy failed", Error::Plain(ec.message()));
  return Ok();
}

// Works in two walks. The first goes through the original and compares types and permissions, then
// size and bytes for regular files. The second counts the entries of the copy, which reveals
// anything the original does not have.
Result<void> VerifyCopy(const QString& original, const QString& copy) {
  namespace fs = std::filesystem;
  const fs::path a = original.toStdString(), b = copy.toStdString();
  auto differs = [](const fs::path& rel, const char* what) {
    return Error::Coded("copy_differs", Error::Plain(rel.string() + ": " + what));
  };
  std::error_code ec;
  std::vector<fs::path> seen;
  for (auto it = fs::recursive_directory_iterator(a, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), a, ec);
    if (ec) break;
    seen.push_back(rel);
    const fs::file_status sa = fs::symlink_status(it->path(), ec);
    const fs::file_status sb = fs::symlink_status(b / rel, ec);
    if (ec || sa.type() != sb.type()) return differs(rel, "missing or of another type");
    if (sa.permissions() != sb.permissions()) return differs(rel, "other permissions");
    if (fs::is_symlink(sa)) {
      if (fs::read_symlink(it->path(), ec) != fs::read_symlink(b / rel, ec)) {
        return differs(rel, "other link target");
      }
      continue;
    }
    if (!fs::is_regular_file(sa)) continue;
    QFile fa(QString::fromStdString(it->path().string()));
    QFile fb(QString::fromStdString((b / rel).string()));
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) {
      return differs(rel, "unreadable");
    }
    // Equal sizes let the loop below watch just `fa` for the end. It reads blocks of 1 << 20
    // bytes, so a file of 2.5 MiB takes three reads and is never held in memory whole.
    if (fa.size() != fb.size()) return differs(rel, "other size");
    while (!fa.atEnd()) {
      if (fa.read(1 << 20) != fb.read(1 << 20)) return differs(rel, "other contents");
    }
  }
  // An error ends the walk early just as the last entry does, so it has to be checked here, or a
  // partly compared tree would pass.
  if (ec) return Error::Coded("copy_differs", Error::Plain(ec.message()));
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(b, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++count;
  }
  if (ec) return Error::Coded("copy_differs", Error::Plain(ec.message()));
  // If the original has 10 entries and the copy 11, the first walk can pass and this count still
  // rejects the copy.
  if (count != seen.size()) return Error::Coded("copy_differs", Error::Plain("extra entries"));
  return Ok();
}

Result<void> ReplaceWithCopy(const QString& from, const QString& to) {
  const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
  // exists() follows links and is false for a dangling one, so isSymLink() is asked too; the name
  // is taken in both cases.
  const bool exists = QFileInfo(to).exists() || QFileInfo(to).isSymLink();
  // RENAME_EXCHANGE needs both names to exist and swaps them in one step, leaving the older copy
  // at `from`. RENAME_NOREPLACE fails if something has appeared at `to` since the check. Both need
  // the two paths on the same file system.
  if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(),
                  exists ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
    return Error::Plain("cannot put the copy in place", Error::Plain(std::strerror(errno)));
  }
  return Ok();
}

MoverPlatform DefaultMoverPlatform(const QString& app_path) {
  MoverPlatform p;
  p.app_path = app_path;
  // No separate original location is reported, so MoveIfNeeded judges by `app_path` and its
  // downloads test applies.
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
  p.replace = ReplaceWithCopy;
  p.register_plugin = [](const QString&) {};
  p.launch = [](const QString& app_dir) -> Result<void> {
    const QString exe = QDir(app_dir).filePath(QStringLiteral("OstreloWidgets"));
    // The copy waits for this instance to quit instead of forwarding to it.
    if (!QProcess::startDetached(exe, {QStringLiteral("--take-over")})) {
      return Error::Plain("cannot launch the app");
    }
    return Ok();
  };
  return p;
}

// Returns true once the copy has been launched and this instance is to quit. False means the
// caller carries on, but not that nothing changed: after a failed launch the new copy stays at the
// destination.
bool MoveIfNeeded(const MoverPlatform& p) {
  const QString current = StandardizePath(p.app_path);
  std::optional<QString> original;
  if (p.original_location) original = p.original_location(current);
  const QString source = original ? StandardizePath(*original) : current;
  const QString downloads =
      p.downloads.isEmpty() ? QStringLiteral("/") : StandardizePath(p.downloads);

  // The added slash keeps the match to whole folder names: with /home/u/Downloads, an app in
  // /home/u/Downloads2 does not match. A known original location skips this test.
  if (!original && !source.startsWith(downloads + QLatin1Char('/'))) return false;
  const QString parent = QFileInfo(source).path();
  const QString system_apps = StandardizePath(p.system_applications);
  const QString user_apps = StandardizePath(p.user_applications);
  if (parent == system_apps || parent == user_apps) return false;

  const QString name = QFileInfo(source).fileName();
  const QString in_system = system_apps + QLatin1Char('/') + name;
  // The system folder is chosen just when it already holds an app of this name and is writable, so
  // that copy gets updated; otherwise the app goes to the user's folder.
  const bool system_ok =
      QFileInfo::exists(in_system) && p.is_writable && p.is_writable(system_apps);
  const QString destination = system_ok ? in_system : user_apps + QLatin1Char('/') + name;

  if (!QDir().mkpath(QFileInfo(destination).path())) return false;
  if (p.terminate_other_instances) p.terminate_other_instances();

  // Build the new copy beside its destination, so that putting it in place is
  // one rename on the same file system; nothing in place is touched before
  // the copy is known to be whole.
  const QString incoming = QFileInfo(destination).path() + QStringLiteral("/.") + name +
                           QStringLiteral(".incoming-") + QString::number(::getpid());
  // The name contains the process id, and ids are reused, so a leftover from an earlier run may be
  // here and would make CopyTree fail.
  QDir(incoming).removeRecursively();
  auto abandon = [&incoming] {
    QDir(incoming).removeRecursively();
    return false;
  };
  if (!p.copy || !p.copy(source, incoming).ok()) return abandon();
  if (!VerifyCopy(source, incoming).ok()) return abandon();
  // Has to be read before the replacement, since afterwards the destination exists either way.
  const bool had_old = QFileInfo(destination).exists() || QFileInfo(destination).isSymLink();
  if (!p.replace || !p.replace(incoming, destination).ok()) return abandon();
  // After the exchange the older copy sits at `incoming`. When it cannot go
  // to the Trash it is exchanged back and the move given up.
  if (had_old && (!p.trash || !p.trash(incoming).ok())) {
    // Once exchanged back, `incoming` holds the new copy and can be deleted. If that exchange
    // fails, it still holds the user's older app, so it is left alone.
    if (p.replace(incoming, destination).ok()) QDir(incoming).removeRecursively();
    return false;
  }

  // Linux keeps no download quarantine mark, so there is nothing to clear.
  const QDir plugins(destination + QStringLiteral("/plugins"));
  if (p.register_plugin) {
    // Registration uses the paths under the destination, in name order, and comes before the
    // launch.
    for (const QFileInfo& item :
         plugins.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
      p.register_plugin(item.absoluteFilePath());
    }
  }
  // The running app is trashed only once its copy runs: after a failed launch
  // the user keeps the app they started.
  if (!p.launch || !p.launch(destination).ok()) return false;
  // The new copy is already running, so a failure here is ignored and just leaves the source where
  // it was.
  if (p.trash) (void)p.trash(source);
  if (p.quit) p.quit();
  return true;
}

}  // namespace ow::companion
