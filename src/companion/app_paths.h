// Where the companion finds itself and the user's folders.
//
// The app is an application directory holding "Info.json" (identifier,
// version), the executable, the helper under "resources/" and plug-ins under
// "plugins/". The user's folders follow the XDG conventions. Pure lookups;
// any thread.
#pragma once

#include <QString>
#include <optional>

#include "base/result.h"

namespace ow::companion {

// The identity of an application directory, from its "Info.json".
struct BundleInfo {
  std::optional<QString> identifier;  // "identifier"; absent when missing or not text
  std::optional<QString> version;     // "version"; absent when missing or not text
};

// Reads "<app_dir>/Info.json". Fails when the file is missing, larger than
// 1 MiB or not a JSON object.
Result<BundleInfo> ReadBundleInfo(const QString& app_dir);

// The per-user data root: $XDG_DATA_HOME when absolute, else ~/.local/share
// under the home directory of the user database.
QString SupportDirectory();
// The helper's private data directory ("Ostrelo Widgets") and the shared
// widget directory ("OstreloWidget") under SupportDirectory().
QString DataDirectory();
QString WidgetDirectory();

// $HOME (the user database's home when unset or relative).
QString HomeDirectory();
// The XDG download directory (XDG_DOWNLOAD_DIR of user-dirs.dirs), else
// ~/Downloads.
QString DownloadsDirectory();
// The two Applications folders: "/opt" and ~/Applications.
QString SystemApplicationsDirectory();
QString UserApplicationsDirectory();

// An absolute, clean path: "." and ".." resolved textually, no trailing "/".
QString StandardizePath(const QString& path);

// The running app's application directory: the nearest directory at or above
// the executable's that holds Info.json; the executable's directory when none
// does.
QString RunningAppDirectory();

// The app's identifier when Info.json lacks one.
inline constexpr char kDefaultAppIdentifier[] = "studio.zarvik.ostrelo.widgets";

}  // namespace ow::companion
