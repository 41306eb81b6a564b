// Mover: when the app was started from the Downloads folder, copies it into an
// Applications folder, registers its plug-ins, starts the copy and quits.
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

}  // namespace ow::companion
