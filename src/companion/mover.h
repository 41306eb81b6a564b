// Mover: when the app was started from the Downloads folder, copies it into an
// Applications folder, registers its plug-ins, starts the copy and quits.
//
// The copy is made in a hidden sibling of the destination, compared with the
// running app file by file, and only then put in place (an atomic exchange
// with an older copy, which is trashed afterwards). Any failure leaves the
// running app and an older installed copy as they were and the launch goes
// on where the app is.
//
// All desktop operations come through `MoverPlatform` (real ones from
// DefaultMoverPlatform()). Main thread only; runs once, first at launch.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "base/result.h"

namespace ow::companion {

struct MoverPlatform {
  // The running application directory.
  QString app_path;
  // The original location of a relocated (read-only, randomised) copy of the
  // app. Linux never relocates apps: the default returns nothing.
  std::function<std::optional<QString>(const QString& path)> original_location;
  // The user's Downloads folder ("/" when unknown) and the two Applications
  // folders.
  QString downloads;
  QString system_applications;
  QString user_applications;
  std::function<bool(const QString& dir)> is_writable;
  // Ends every other running instance of this app.
  std::function<void()> terminate_other_instances;
  std::function<Result<void>(const QString& path)> trash;
  std::function<Result<void>(const QString& from, const QString& to)> copy;
  // Puts the finished copy `from` at `to`: an atomic exchange when `to`
  // exists (the older copy is then at `from`), a rename otherwise.
  std::function<Result<void>(const QString& from, const QString& to)> replace;
  // Registers one plug-in of the installed app with the widget host.
  std::function<void(const QString& plugin)> register_plugin;
  // Starts an application directory as a new instance.
  std::function<Result<void>(const QString& app_dir)> launch;
  // Ends this app (after the copy was started).
  std::function<void()> quit;
};

// Real operations for `app_path`; `terminate_other_instances` and `quit` are
// left for the app to fill in.
MoverPlatform DefaultMoverPlatform(const QString& app_path);

// Returns true when the moved copy has been started and this app is about to
// quit; false when the app stays where it is.
bool MoveIfNeeded(const MoverPlatform& platform);

// Copies a directory tree (symbolic links copied as links, modes kept).
Result<void> CopyTree(const QString& from, const QString& to);

// Whether `copy` holds the same tree as `original`: the same entries, types,
// permission bits, link targets and file contents. Fails with "copy_differs"
// and the first difference.
Result<void> VerifyCopy(const QString& original, const QString& copy);

// The default `replace`: renameat2 with RENAME_EXCHANGE or RENAME_NOREPLACE.
Result<void> ReplaceWithCopy(const QString& from, const QString& to);

}  // namespace ow::companion
