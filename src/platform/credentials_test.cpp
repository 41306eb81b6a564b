/*
 * Puts the in-memory store and the keyring store through the same round trips, then checks how the
 * keyring store fails. A missing, silent or locked keyring needs a different environment, so those
 * tests start this binary again through RunChild() with one CredentialChild test selected. The
 * child exits with 42 when its checks passed and 1 when one failed. A skipped test would end with
 * 0, so comparing with 42 also catches a child that checked nothing. Tests that need a session bus
 * or outside programs skip themselves where these are missing.
 */
#include "platform/credentials.h"

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/random.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace ow::platform {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using ::testing::Eq;
using ::testing::Optional;
using namespace std::chrono_literals;

// The store's contract, for any implementation.
void ExpectRoundTrips(CredentialStore& store, const std::string& prefix) {
  const std::string a = prefix + "/a/sync.sqlite", b = prefix + "/b/sync.sqlite";
  EXPECT_THAT(store.Load(a), IsOk());
  EXPECT_EQ(*store.Load(a), std::nullopt);

  // The explicit length keeps the bytes after the embedded NUL; the constructor without it would
  // stop after "tok".
  const std::string secret("tok\0en\xff\x01{\"key\":\"...\"}", 20);
  ASSERT_THAT(store.Store(a, secret), IsOk());
  EXPECT_THAT(*store.Load(a), Optional(Eq(secret)));
  // Storing a must not make b appear: entries are told apart by their full name.
  EXPECT_EQ(*store.Load(b), std::nullopt);

  ASSERT_THAT(store.Store(a, "replaced"), IsOk());
  ASSERT_THAT(store.Store(b, ""), IsOk());
  EXPECT_THAT(*store.Load(a), Optional(Eq("replaced")));
  EXPECT_THAT(*store.Load(b), Optional(Eq("")));

  EXPECT_THAT(store.Remove(a), IsOk());
  EXPECT_EQ(*store.Load(a), std::nullopt);
  EXPECT_THAT(store.Remove(a), IsOk());  // nothing there is fine
  EXPECT_THAT(*store.Load(b), Optional(Eq("")));
  // Leaves nothing behind, which the size() check in KeepsEntries relies on.
  EXPECT_THAT(store.Remove(b), IsOk());
}

TEST(MemoryCredentialStoreTest, KeepsEntries) {
  MemoryCredentialStore store;
  ExpectRoundTrips(store, "/data");
  EXPECT_EQ(store.size(), 0u);
}

TEST(MemoryCredentialStoreTest, FailsOnDemand) {
  MemoryCredentialStore store;
  ASSERT_THAT(store.Store("n", "s"), IsOk());
  store.FailWith(Error::Coded(kCredentialStoreUnavailable));
  EXPECT_THAT(store.Store("n", "t"), HasCode("credential_store_unavailable"));
  EXPECT_THAT(store.Load("n"), HasCode("credential_store_unavailable"));
  EXPECT_THAT(store.Remove("n"), HasCode("credential_store_unavailable"));
  store.FailWith(std::nullopt);
  // The old value shows that neither the failed Store() nor the failed Remove() touched the entry.
  EXPECT_THAT(*store.Load("n"), Optional(Eq("s")));
}

bool HaveSessionBus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as no bus.
  return bus && *bus;
}

// Each run files its entries under a service of its own, so runs and other
// tests sharing the keyring never see each other's entries.
SecretServiceOptions TestOptions() {
  SecretServiceOptions o;
  o.service = "studio.zarvik.ostrelo.widgets.sync.test-" + RandomHex(SystemRandom(), 8);
  return o;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSessionBus()) GTEST_SKIP() << "no session bus; run under ./dev test";
  }
};

TEST_F(SecretServiceStoreTest, KeepsEntriesInTheKeyring) {
  auto store = SecretServiceStore(TestOptions());
  ExpectRoundTrips(*store, "/home/u/.local/share/Ostrelo Widgets");
}

TEST_F(SecretServiceStoreTest, ServicesAreSeparate) {
  auto one = SecretServiceStore(TestOptions());
  // A second TestOptions() call draws another random service name, so the two stores differ in
  // nothing else.
  auto two = SecretServiceStore(TestOptions());
  ASSERT_THAT(one->Store("/db", "one"), IsOk());
  EXPECT_EQ(*two->Load("/db"), std::nullopt);
  // Succeeds because two has no such entry; the next line checks that the entry of one survived.
  EXPECT_THAT(two->Remove("/db"), IsOk());
  EXPECT_THAT(*one->Load("/db"), Optional(Eq("one")));
  EXPECT_THAT(one->Remove("/db"), IsOk());
}

// Other keyring clients find the item by the documented attributes.
TEST_F(SecretServiceStoreTest, ItemCarriesServiceAndPathAttributes) {
  if (::access("/usr/bin/secret-tool", X_OK) != 0) GTEST_SKIP() << "no secret-tool";
  SecretServiceOptions options = TestOptions();
  auto store = SecretServiceStore(options);
  const std::string path = "/tmp/x y/sync.sqlite";
  ASSERT_THAT(store->Store(path, "visible"), IsOk());
  // The single quotes carry the space in the path through the shell. They suffice because neither
  // value contains a quote.
  std::string cmd = "/usr/bin/secret-tool lookup service '" + options.service + "' path '" + path +
                    "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "visible");
  EXPECT_THAT(store->Remove(path), IsOk());
}

// Runs this test binary again with one test selected and a changed
// environment; returns its exit status, or -1 when it did not exit.
int RunChild(const std::string& test, const std::map<std::string, std::optional<std::string>>& env,
             const std::vector<std::string>& wrapper = {}) {
  // The child's environment is built in a map of its own, so this process's variables stay as they
  // are for later tests.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', since values may hold more: DBUS_SESSION_BUS_ADDRESS=unix:path=/x
    // gives the value unix:path=/x.
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // A value sets or replaces the variable; nullopt removes it.
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_strings is complete, because growing the vector would move the
  // strings and leave them dangling. It must outlive the spawn call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  char self[4096];
  // readlink() writes no terminating NUL, hence the byte held back and the line that sets it.
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return -1;
  self[len] = '\0';
  // The wrapper's words come first, so its program is what gets started, with this binary and the
  // filter as trailing arguments. With no wrapper, argv[0] is the binary itself.
  std::vector<std::string> args = wrapper;
  args.push_back(self);
  args.push_back("--gtest_filter=" + test);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  // Returns an error number rather than setting errno. The p variant searches PATH, which a bare
  // name such as dbus-run-session needs.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so a crash can't pass for 42.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child side of the tests below; does nothing unless started by them.
TEST(CredentialChild, ReportsUnavailable) {
  const char* mode = std::getenv("OW_CREDENTIAL_CHILD");
  if (!mode || std::string(mode) != "unavailable") GTEST_SKIP();
  SecretServiceOptions options;
  options.service = "studio.zarvik.ostrelo.widgets.sync.test";
  // Four operations at 500 ms each take about 2 s if all time out. At the default 10 s they would
  // take 40 s, over the 30 s that ExpectUnavailable() allows.
  options.timeout = 500ms;
  auto store = SecretServiceStore(options);
  EXPECT_THAT(store->Store("/db", "secret"), HasCode("credential_store_unavailable"));
  EXPECT_THAT(store->Load("/db"), HasCode("credential_store_unavailable"));
  EXPECT_THAT(store->Remove("/db"), HasCode("credential_store_unavailable"));
  // Set by SilentBusTimesOut, where the cause must be the time-out; the other callers check the
  // code alone.
  if (const char* want = std::getenv("OW_CREDENTIAL_MESSAGE")) {
    EXPECT_THAT(store->Load("/db"), HasMessage(want));
  }
  // Nothing was skipped: tell the parent this ran for real.
  std::exit(::testing::Test::HasFailure() ? 1 : 42);
}

TEST(CredentialChild, ReportsLockedKeyring) {
  const char* mode = std::getenv("OW_CREDENTIAL_CHILD");
  if (!mode || std::string(mode) != "locked") GTEST_SKIP();
  auto store = SecretServiceStore(TestOptions());
  // Stored while the keyring is still unlocked, so the failures further down come from the lock. A
  // failed ASSERT returns before the exit call at the end, so the child can't report 42.
  ASSERT_THAT(store->Store("/db", "before"), IsOk());

  // Lock the default collection the way a screen locker would.
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(collection, nullptr);
  // The lock call takes a list. g_list_free() releases the links but not the collection, which is
  // unreferenced at the end.
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  ASSERT_EQ(err, nullptr);

  const char* locked = "credential_store_unavailable: keyring is locked";
  EXPECT_THAT(store->Store("/db", "after"), HasMessage(locked));
  EXPECT_THAT(store->Load("/db"), HasMessage(locked));
  EXPECT_THAT(store->Remove("/db"), HasMessage(locked));
  g_object_unref(collection);
  g_object_unref(service);
  std::exit(::testing::Test::HasFailure() ? 1 : 42);
}

class UnreachableStoreTest : public ::testing::Test {
 protected:
  // Runs the child with `env` and checks it finished in bounded time.
  void ExpectUnavailable(std::map<std::string, std::optional<std::string>> env) {
    env["OW_CREDENTIAL_CHILD"] = "unavailable";
    env["DISPLAY"] = std::nullopt;  // no X11 autolaunch of a bus either
    // Without a bus address, D-Bus clients try the socket "bus" in this directory; a fresh one
    // keeps the child from finding the real session bus.
    env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunChild("CredentialChild.ReportsUnavailable", env), 42);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  TempDir runtime_;
};

TEST_F(UnreachableStoreTest, NoSessionBus) {
  ExpectUnavailable({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
}

TEST_F(UnreachableStoreTest, DeadBusSocket) {
  // Nothing listens at this path, so connecting fails at once instead of running into the
  // time-out.
  ExpectUnavailable({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "dead").string()}});
}

// A bus that accepts the connection and never answers must not hang us.
TEST_F(UnreachableStoreTest, SilentBusTimesOut) {
  const std::string path = (runtime_ / "silent").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed addr still ends the copied path with a NUL.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept(), so the client gets
  // through and then waits for a reply. The socket has to stay open until the child has finished.
  ASSERT_EQ(::listen(fd, 16), 0);
  ExpectUnavailable(
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path},
       {"OW_CREDENTIAL_MESSAGE", "credential_store_unavailable: credential store timed out"}});
  ::close(fd);
}

// Locking the shared test keyring would disturb other tests, so this one
// runs in a private session bus with a keyring daemon of its own.
TEST(LockedKeyringTest, IsReportedWithoutPrompting) {
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0 ||
      ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
  }
  TempDir home, runtime;
  // HOME points to a temporary directory and XDG_DATA_HOME is removed, so the daemon's keyring
  // files land there and not in the user's own data directory.
  std::map<std::string, std::optional<std::string>> env = {
      {"OW_CREDENTIAL_CHILD", "locked"},
      {"HOME", home.path().string()},
      {"XDG_RUNTIME_DIR", runtime.path().string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"DISPLAY", std::nullopt},
  };
  // The shell unlocks a keyring with the password from standard input, then replaces itself with
  // the test. The last "sh" becomes $0, so the binary and filter that RunChild() appends are what
  // "$@" expands to.
  const std::vector<std::string> wrapper = {
      "dbus-run-session",
      "--",
      "sh",
      "-c",
      "printf %s test-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$@\"",
      "sh"};
  auto start = std::chrono::steady_clock::now();
  // dbus-run-session passes on the exit status of its program, and exec leaves no shell between
  // them, so the child's 42 arrives here.
  EXPECT_EQ(RunChild("CredentialChild.ReportsLockedKeyring", env, wrapper), 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
}  // namespace ow::platform
