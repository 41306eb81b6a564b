// DesktopIntegration: what a first launch from any location does so that the
// desktop knows the app: its desktop entry (a visible launcher with its icon,
// and the handler of "ostrelo-widgets:" links), the link scheme's default
// handler in mimeapps.list, the desktop database, and the widget plug-ins
// registered with the widget host. Runs on every launch and changes only what
// is not already so. Main thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace ow::companion {

inline constexpr char kDesktopId[] = "studio.zarvik.ostrelo.widgets.desktop";
inline constexpr char kSchemeMime[] = "x-scheme-handler/ostrelo-widgets";

struct DesktopIntegrationOptions {
  QString app_dir;     // the running application directory
  QString executable;  // this program
  QString tool;        // ostrelo-widgets-tool (registers plug-ins)
  // $XDG_DATA_HOME and $XDG_CONFIG_HOME (or their defaults); empty: looked up.
  QString data_home;
  QString config_home;
  // The system's desktop entry of a package installation; when it starts
  // this same executable no entry of the user's is written.
  QString system_entry = QStringLiteral("/usr/share/applications/") + kDesktopId;
  // Programs used when found on PATH; empty disables one (tests).
  QString xdg_mime = QStringLiteral("xdg-mime");
  QString update_desktop_database = QStringLiteral("update-desktop-database");
};

// Returns `mimeapps` (the text of a mimeapps.list, possibly empty) with
// `desktop_id` as the default application of `mime` in [Default
// Applications] and listed first for it in [Added Associations]; every other
// line, group and comment is kept as it was.
QString WithDefaultHandler(const QString& mimeapps, const QString& mime, const QString& desktop_id);

// The desktop entry of the app at `executable` (Exec quoted as the desktop
// entry standard says; Icon an absolute path when `icon` is one).
QByteArray DesktopEntry(const QString& executable, const QString& icon);

// Does all of it; returns what failed (one line each), empty when all went
// well. Failures never stop the launch.
QStringList IntegrateWithDesktop(const DesktopIntegrationOptions& options);

}  // namespace ow::companion
