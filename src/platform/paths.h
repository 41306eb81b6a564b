// User paths: where this user's files live, following the XDG base-directory
// rules (the Linux stand-in for the Application Support, Downloads and
// login-item locations).
//
//   home             $HOME when set and absolute, else the user database
//                    entry of the real user id (getpwuid_r)
//   data home        $XDG_DATA_HOME when set and absolute, else
//                    <home>/.local/share
//   widget dir       <data home>/OstreloWidget     (shared with the widgets)
//   helper data dir  <data home>/Ostrelo Widgets   (the helper's own files)
//   config home      $XDG_CONFIG_HOME when set and absolute, else <home>/.config
//   runtime dir      $XDG_RUNTIME_DIR when set and absolute; otherwise an error
//   download dir     XDG_DOWNLOAD_DIR of <config home>/user-dirs.dirs, else
//                    <home>/Downloads
// Relative values of the variables are ignored, as the XDG rules require.
// Nothing is created here. A missing home is the error "home directory is
// unknown"; a missing runtime directory "runtime directory is unknown".
//
// The environment is injected (UserEnv) so tests need not touch the process
// environment. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace ow::platform {

struct UserEnv {
  // An environment variable; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> get;
  // The home directory recorded in the user database; nullopt when there is
  // no entry or no home in it.
  std::function<std::optional<std::string>()> database_home;
};

// The process environment and the system user database.
UserEnv ProcessEnv();

inline constexpr char kWidgetDirName[] = "OstreloWidget";
inline constexpr char kHelperDataDirName[] = "Ostrelo Widgets";

Result<std::filesystem::path> HomeDir(const UserEnv& env = ProcessEnv());
Result<std::filesystem::path> DataHome(const UserEnv& env = ProcessEnv());
Result<std::filesystem::path> WidgetDir(const UserEnv& env = ProcessEnv());
Result<std::filesystem::path> HelperDataDir(const UserEnv& env = ProcessEnv());
Result<std::filesystem::path> ConfigHome(const UserEnv& env = ProcessEnv());
Result<std::filesystem::path> RuntimeDir(const UserEnv& env = ProcessEnv());
// An unreadable or malformed user-dirs.dirs falls back to <home>/Downloads.
Result<std::filesystem::path> DownloadDir(const UserEnv& env = ProcessEnv(),
                                          Files& files = PosixFiles());

// The value of `key` in the text of a user-dirs.dirs file ("$HOME/Downloads"
// with $HOME replaced by `home`, or an absolute path); nullopt when the key
// is missing or its value has neither form.
std::optional<std::filesystem::path> ParseUserDirs(std::string_view text, std::string_view key,
                                                   const std::filesystem::path& home);

}  // namespace ow::platform
