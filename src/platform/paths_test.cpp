/*
 * Checks the path rules against made-up environments, so results do not depend on who runs the
 * tests. FakeEnv supplies the variables and the database home, and tables of cases list the inputs
 * beside the expected paths, with nullptr where no path may come out. The download directory is
 * tested with real files in temporary directories, because DownloadDir reads one. Only the last
 * test uses the process environment and the system's user database.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <map>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::platform {
namespace {

namespace fs = std::filesystem;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;

// Both lambdas hold their own copies, so the UserEnv stays usable after the arguments are gone.
UserEnv FakeEnv(std::map<std::string, std::string> vars, std::optional<std::string> db_home) {
  UserEnv env;
  env.get = [vars](std::string_view name) -> std::optional<std::string> {
    // This map compares std::string keys only, so the view has to be converted for the lookup.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.database_home = [db_home] { return db_home; };
  return env;
}

// One environment and the three directories expected from it. A nullptr in any of the three means
// that this lookup must fail with the unknown-home error.
struct DirCase {
  const char* name;
  std::map<std::string, std::string> vars;
  std::optional<std::string> db_home;
  const char* widget_dir;  // nullptr: error
  const char* helper_dir;
  const char* config_home;
};

TEST(PathsTest, FollowsTheBaseDirectoryRules) {
  // Most rows move all three results together. In "data home without any home" they part:
  // XDG_DATA_HOME alone is enough for the widget and helper directories, while the config home
  // needs a home and fails.
  const DirCase cases[] = {
      {"home only",
       {{"HOME", "/h"}},
       "/db",
       "/h/.local/share/OstreloWidget",
       "/h/.local/share/Ostrelo Widgets",
       "/h/.config"},
      {"xdg vars",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}},
       "/db",
       "/d/OstreloWidget",
       "/d/Ostrelo Widgets",
       "/c"},
      {"relative xdg vars are ignored",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "c"}},
       std::nullopt,
       "/h/.local/share/OstreloWidget",
       "/h/.local/share/Ostrelo Widgets",
       "/h/.config"},
      {"empty xdg vars are ignored",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}},
       std::nullopt,
       "/h/.local/share/OstreloWidget",
       "/h/.local/share/Ostrelo Widgets",
       "/h/.config"},
      {"no HOME: user database",
       {},
       "/db",
       "/db/.local/share/OstreloWidget",
       "/db/.local/share/Ostrelo Widgets",
       "/db/.config"},
      {"relative HOME: user database",
       {{"HOME", "h"}},
       "/db",
       "/db/.local/share/OstreloWidget",
       "/db/.local/share/Ostrelo Widgets",
       "/db/.config"},
      {"data home without any home",
       {{"XDG_DATA_HOME", "/d"}},
       std::nullopt,
       "/d/OstreloWidget",
       "/d/Ostrelo Widgets",
       nullptr},
      {"no home at all", {}, std::nullopt, nullptr, nullptr, nullptr},
      {"relative database home", {}, "db", nullptr, nullptr, nullptr},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.name);
    UserEnv env = FakeEnv(c.vars, c.db_home);
    // A failed ASSERT returns from the lambda only, so the other two lookups are still checked. It
    // also keeps a failed result from being dereferenced on the next line.
    auto check = [](const Result<fs::path>& got, const char* want) {
      if (want) {
        ASSERT_THAT(got, IsOk());
        EXPECT_EQ(got->string(), want);
      } else {
        EXPECT_THAT(got, HasMessage("home directory is unknown"));
      }
    };
    check(WidgetDir(env), c.widget_dir);
    check(HelperDataDir(env), c.helper_dir);
    check(ConfigHome(env), c.config_home);
  }
}

TEST(PathsTest, RuntimeDirHasNoFallback) {
  // The fake database has a home in all three calls, which shows that it is not used in place of
  // the variable.
  EXPECT_EQ(RuntimeDir(FakeEnv({{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/db"))->string(),
            "/run/user/1000");
  EXPECT_THAT(RuntimeDir(FakeEnv({}, "/db")), HasMessage("runtime directory is unknown"));
  EXPECT_THAT(RuntimeDir(FakeEnv({{"XDG_RUNTIME_DIR", "run"}}, "/db")),
              HasMessage("runtime directory is unknown"));
}

TEST(PathsTest, ParsesUserDirs) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // nullptr: not found
  };
  // The rows are C++ literals, so the escapes row reads $HOME/My \"Dl\" in the file, and the
  // parser turns each backslash pair into a plain quote. "home itself" expects /h with no trailing
  // slash. The rows with nullptr each break one rule, such as a value without quotes or a key that
  // goes on after the name asked for.
  const Case cases[] = {
      {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "/h/Dl"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"", "/data/dl"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/h"},
      {"home without slash", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/h"},
      {"spaces and escapes", "  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Dl\\\"\"\n", "/h/My \"Dl\""},
      {"among others",
       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\"\n", "/h/T"},
      {"last one wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/h/b"},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/a\"\n", nullptr},
      {"longer key", "XDG_DOWNLOAD_DIRS=\"$HOME/a\"\n", nullptr},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/a\n", nullptr},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/a\n", nullptr},
      {"relative", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", nullptr},
      {"other variable", "XDG_DOWNLOAD_DIR=\"$XDG_X/a\"\n", nullptr},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fs::path> got = ParseUserDirs(c.text, "XDG_DOWNLOAD_DIR", "/h");
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), c.want);
    } else {
      // The streamed text is evaluated only if the expectation fails, so an empty optional is not
      // dereferenced.
      EXPECT_FALSE(got.has_value()) << got->string();
    }
  }
}

TEST(PathsTest, DownloadDirReadsTheUserDirsFile) {
  TempDir home;
  UserEnv env = FakeEnv({{"HOME", home.path().string()}}, std::nullopt);
  // No user-dirs.dirs has been written yet, so this call takes the fallback.
  EXPECT_EQ(*DownloadDir(env), home / "Downloads");

  fs::create_directory(home / ".config");
  // The accented name shows that bytes outside ASCII pass through the parser unchanged.
  WriteFile(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(*DownloadDir(env), home / "Téléchargements");

  // XDG_CONFIG_HOME decides where the file is looked for.
  TempDir config;
  WriteFile(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  // The file under the home's .config is still there and names another directory, so getting
  // /srv/dl proves which of the two was read.
  UserEnv with_config =
      FakeEnv({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.path().string()}}, {});
  EXPECT_EQ(DownloadDir(with_config)->string(), "/srv/dl");

  // With no variables and no database home, the call fails before it looks for a file.
  EXPECT_THAT(DownloadDir(FakeEnv({}, std::nullopt)), HasMessage("home directory is unknown"));
}

TEST(PathsTest, ProcessEnvReadsTheRealEnvironment) {
  UserEnv env = ProcessEnv();
  const char* home = std::getenv("HOME");
  // Where HOME is unset or relative, HomeDir would go to the user database, so the comparison is
  // skipped.
  if (home && home[0] == '/') {
    EXPECT_EQ(HomeDir(env)->string(), home);
  }
  // The user database always knows the user running the tests.
  std::optional<std::string> db = env.database_home();
  // Must stop the test when empty, because the next line reads the value.
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)[0], '/');
}

}  // namespace
}  // namespace ow::platform
