/*
 * Works out the user's directories from a UserEnv, without checking that they exist. The lookups
 * build on each other: WidgetDir and HelperDataDir extend DataHome, which, like ConfigHome, tries
 * its own variable first and asks HomeDir only when that is unusable. An unknown home is therefore
 * an error only for lookups that get as far as needing it. DownloadDir also reads a file through
 * the injected Files and leaves its text to ParseUserDirs.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ow::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> UserDatabaseHome() {
  // sysconf returns -1 when there is no fixed limit; the buffer then starts at 16384 bytes.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small for the entry. It doubles from 16384 up to 1048576
    // bytes, and an entry that still does not fit counts as no home.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    // pw_dir points into `buf`, so the text must be copied before returning.
    return std::string(found->pw_dir);
  }
}

// The variable's value when it is an absolute path.
std::optional<fs::path> AbsoluteVar(const UserEnv& env, std::string_view name) {
  // Calling an empty std::function throws, so a missing getter is treated as an unset variable.
  std::optional<std::string> v = env.get ? env.get(name) : std::nullopt;
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

}  // namespace

UserEnv ProcessEnv() {
  UserEnv env;
  env.get = [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null byte, which getenv requires, hence the temporary
    // string.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.database_home = UserDatabaseHome;
  return env;
}

Result<fs::path> HomeDir(const UserEnv& env) {
  if (std::optional<fs::path> home = AbsoluteVar(env, "HOME")) return *home;
  std::optional<std::string> db = env.database_home ? env.database_home() : std::nullopt;
  if (db && !db->empty() && (*db)[0] == '/') return fs::path(*db);
  return Error::Plain("home directory is unknown");
}

Result<fs::path> DataHome(const UserEnv& env) {
  if (std::optional<fs::path> dir = AbsoluteVar(env, "XDG_DATA_HOME")) return *dir;
  OW_ASSIGN_OR_RETURN(fs::path home, HomeDir(env));
  return home / ".local" / "share";
}

Result<fs::path> WidgetDir(const UserEnv& env) {
  OW_ASSIGN_OR_RETURN(fs::path base, DataHome(env));
  return base / kWidgetDirName;
}

Result<fs::path> HelperDataDir(const UserEnv& env) {
  OW_ASSIGN_OR_RETURN(fs::path base, DataHome(env));
  return base / kHelperDataDirName;
}

Result<fs::path> ConfigHome(const UserEnv& env) {
  if (std::optional<fs::path> dir = AbsoluteVar(env, "XDG_CONFIG_HOME")) return *dir;
  OW_ASSIGN_OR_RETURN(fs::path home, HomeDir(env));
  return home / ".config";
}

Result<fs::path> RuntimeDir(const UserEnv& env) {
  if (std::optional<fs::path> dir = AbsoluteVar(env, "XDG_RUNTIME_DIR")) return *dir;
  return Error::Plain("runtime directory is unknown");
}

Result<fs::path> DownloadDir(const UserEnv& env, Files& files) {
  // Home is resolved first, so an unknown home is an error here even if the file would name an
  // absolute path.
  OW_ASSIGN_OR_RETURN(fs::path home, HomeDir(env));
  OW_ASSIGN_OR_RETURN(fs::path config, ConfigHome(env));
  Result<std::string> text = files.ReadFile(config / "user-dirs.dirs");
  if (text.ok()) {
    if (std::optional<fs::path> dir = ParseUserDirs(*text, "XDG_DOWNLOAD_DIR", home)) return *dir;
  }
  return home / "Downloads";
}

std::optional<fs::path> ParseUserDirs(std::string_view text, std::string_view key,
                                      const fs::path& home) {
  std::optional<fs::path> result;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0 and repeat that line
    // forever, so the text is emptied instead.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == '#') continue;
    line.remove_prefix(start);
    // Only a prefix test: XDG_DOWNLOAD_DIRS passes it for XDG_DOWNLOAD_DIR, but leaves "S=" and
    // fails the check for '=' below.
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    // substr throws when the position is past the end, so "nothing but blanks" is mapped to the
    // line's size and gives an empty line.
    line = line.substr(line.find_first_not_of(" \t") == std::string_view::npos
                           ? line.size()
                           : line.find_first_not_of(" \t"));
    if (line.empty() || line[0] != '=') continue;
    line.remove_prefix(1);
    line = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    if (line.size() < 2 || line[0] != '"') continue;

    // A double-quoted shell word; backslash escapes the next character.
    std::string value;
    bool closed = false;
    for (size_t i = 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    // A line with no closing quote is skipped whole, and a result from an earlier line stands.
    if (!closed) continue;
    // A later line for the same key wins, as when the shell reads the file.
    if (value == "$HOME") {
      result = home;
    } else if (value.rfind("$HOME/", 0) == 0) {
      std::string rest = value.substr(6);
      // With home /h, "$HOME/Dl" gives /h/Dl. An empty rest returns home itself, since joining an
      // empty path would give "/h/".
      result = rest.empty() ? home : home / rest;
    } else if (!value.empty() && value[0] == '/') {
      result = fs::path(value);
    }
  }
  return result;
}

}  // namespace ow::platform
