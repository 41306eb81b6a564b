// The helper program as the companion runs it: a child process driven over
// its pipes, against the real sync server on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "helper/child_process.h"
#include "helper/protocol.h"
#include "helper/recurrence.h"
#include "helper/snapshot.h"
#include "json/ids.h"
#include "json/value.h"
#include "platform/credentials.h"
#include "testing/local_network.h"
#include "testing/matchers.h"
#include "testing/server_fixture.h"
#include "testing/temp_dir.h"

namespace ow::helper {
namespace {

using ::ow::testing::IsOk;
using ::ow::testing::ReadFile;
using ::ow::testing::SyncServerFixture;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Also the seed of the successor's identifier, which the tests compute as NameUUID of this id, a
// colon and the next due date.
const std::string kRecurring = "task-recurring-000001";
const std::string kPlain = "task-plain-0000000001";

// One write to one field. Each call draws a fresh operation id; `replaces` lists the ids of the
// values this one supersedes and stays empty for a first write.
synccore::Operation Op(const std::string& record, const std::string& field,
                       const std::string& value, std::vector<SharedText> replaces = {},
                       const std::string& kind = "task") {
  return synccore::Operation{json::NewUUID(),     record,      kind, field, value,
                             std::move(replaces), std::nullopt};
}

// A running helper with its own directories.
class HelperProcess {
 public:
  HelperProcess(const fs::path& root, const std::string& name, std::vector<std::string> env = {})
      : data_(root / name / "data"),
        widgets_(root / name / "widgets"),
        log_(root / (name + ".log")),
        env_(std::move(env)) {}
  void Start() {
    auto child = ChildProcess::Start(
        {OW_HELPER_BINARY, "--data-dir", data_.string(), "-widget-dir=" + widgets_.string()}, env_,
        log_.string());
    ASSERT_THAT(child, IsOk());
    child_ = std::move(child).value();
  }
  // The next line as JSON; a null value after the time-out.
  json::Value Next(milliseconds timeout = milliseconds(15000)) {
    std::optional<std::string> line = child_->ReadLine(timeout);
    if (!line) return json::Value();
    lines_.push_back(*line);
    Result<json::Value> v = json::Value::Parse(*line);
    EXPECT_THAT(v, IsOk()) << *line;
    return v.ok() ? *v : json::Value();
  }
  // Skips lines until one with this event (or response id) arrives.
  json::Value NextWhere(const std::string& key, const std::string& value,
                        milliseconds timeout = milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      json::Value v = Next(
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (v.is_null()) break;
      const json::Value* m = v.Find(key);
      if (m != nullptr && m->as_string() == value) return v;
    }
    std::string seen;
    for (const std::string& l : lines_) seen += "\n  " + l;
    ADD_FAILURE() << "no line with " << key << "=" << value << "; lines so far:" << seen;
    return json::Value();
  }
  json::Value Request(const std::string& id, const std::string& body) {
    EXPECT_THAT(child_->Write(body + "\n"), IsOk());
    return NextWhere("id", id);
  }
  Snapshot ReadSnapshot() {
    Result<Snapshot> s = DecodeSnapshot(ReadFile(widgets_ / "snapshot.json"));
    return s.ok() ? *s : Snapshot{};
  }
  // Waits until the snapshot satisfies `pred`.
  bool WaitSnapshot(const std::function<bool(const Snapshot&)>& pred,
                    milliseconds timeout = milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(ReadSnapshot())) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  void Tick(const std::string& id, const std::string& task, bool completed) {
    fs::create_directories(widgets_ / "commands");
    std::string text = R"({"version":1,"id":")" + id + R"(","action":"complete","taskId":")" +
                       task + R"(","completed":)" + (completed ? "true" : "false") +
                       R"(,"title":""})";
    WriteFile(widgets_ / "commands" / ".tmp-write", text);
    fs::rename(widgets_ / "commands" / ".tmp-write", widgets_ / "commands" / (id + ".json"));
  }
  int Stop() {
    child_->CloseInput();
    std::optional<int> status = child_->Wait(seconds(30));
    return status.value_or(-1);
  }
  ChildProcess& child() { return *child_; }
  const fs::path& widgets() const { return widgets_; }
  const fs::path& data() const { return data_; }

 private:
  fs::path data_, widgets_, log_;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> child_;
  std::vector<std::string> lines_;
};

// Why a signed-in helper cannot work here, or empty when it can: the helper
// keeps its secrets in the Secret Service, which only a session bus with an
// unlocked keyring provides (./dev test starts one).
std::string CredentialStoreProblem() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return "no session bus";
  // A bus may start a keyring that stays locked: only a write shows whether
  // the helper could keep its secrets.
  platform::SecretServiceOptions options;
  // The probe has a service name of its own and a random entry name, so it neither touches real
  // secrets nor collides with a probe in another test process.
  options.service = "studio.zarvik.ostrelo.widgets.sync.probe";
  options.timeout = milliseconds(5000);
  std::unique_ptr<platform::CredentialStore> store = platform::SecretServiceStore(options);
  const std::string name = "probe-" + json::RandomHexID(8);
  if (Result<void> stored = store->Store(name, "probe"); !stored.ok()) {
    return stored.error().message();
  }
  (void)store->Remove(name);
  return "";
}

// A session bus of the test's own with a Secret Service that the test stops
// and starts again: gnome-keyring-daemon in the foreground, its keyring in a
// private home, unlocked with a fixed password. The bus activates nothing,
// so while the daemon is stopped there is no Secret Service at all.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    WriteFile(dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><keep_umask/><listen>unix:dir=" +
                  (dir_ / "run").string() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
  }
  // Why the bus could not be started, or "".
  std::string StartBus() {
    auto bus = ChildProcess::Start({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                    "--config-file=" + (dir_ / "bus.conf").string()});
    if (!bus.ok()) return bus.error().message();
    bus_ = std::move(bus).value();
    std::optional<std::string> address = bus_->ReadLine(seconds(10));
    if (!address || address->empty()) return "dbus-daemon printed no address";
    address_ = *address;
    return "";
  }
  // Starts the daemon and waits until a write to the keyring succeeds.
  bool StartKeyring() {
    auto daemon = ChildProcess::Start(
        {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        Env());
    if (!daemon.ok()) return false;
    keyring_ = std::move(daemon).value();
    (void)keyring_->Write("ci-pw");
    keyring_->CloseInput();
    for (int i = 0; i < 50; ++i) {
      if (Probe()) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }
  void StopKeyring() {
    if (!keyring_) return;
    keyring_->Kill(SIGTERM);
    (void)keyring_->Wait(seconds(10));
    keyring_.reset();
  }
  // The environment that puts a program on this bus, with this home.
  std::vector<std::string> Env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + (dir_ / "home").string(),
            "XDG_DATA_HOME=" + (dir_ / "home" / "data").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
  }

 private:
  // A store and removal through a child on this bus: the test process keeps
  // its own session bus untouched.
  bool Probe() {
    auto probe =
        ChildProcess::Start({"/usr/bin/sh", "-c",
                             "printf x | secret-tool store --label=probe service probe.ow && "
                             "secret-tool clear service probe.ow"},
                            Env());
    if (!probe.ok()) return false;
    (*probe)->CloseInput();
    return (*probe)->Wait(seconds(5)).value_or(-1) == 0;
  }

  fs::path dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
};

// The "error" member of a response, or "" without one.
std::string ErrorOf(const json::Value& response) {
  const json::Value* e = response.Find("error");
  return e == nullptr ? "" : e->as_string();
}

// Returns null for an unknown id as well as for a snapshot without a task list. The pointer leads
// into `s`: with a temporary, as in Find(h.ReadSnapshot(), id)->title, it is valid only until the
// end of that expression.
const Task* Find(const Snapshot& s, const std::string& id) {
  if (!s.tasks) return nullptr;
  for (const Task& t : *s.tasks)
    if (t.id == id) return &t;
  return nullptr;
}

class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test but the one on request lines signs in.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The exemption goes by name: renaming that test without changing this string makes it depend
    // on the credential store.
    if (test != "BadLinesAndOversizedLines") {
      // Static, so the probe, which may take up to its five-second time-out, runs once per
      // process.
      static const std::string problem = CredentialStoreProblem();
      if (!problem.empty()) {
        GTEST_SKIP() << "credential store unavailable (" << problem
                     << "): run under ./dev test for a Secret Service";
      }
    }
    auto server = SyncServerFixture::Start();
    ASSERT_THAT(server, IsOk());
    server_ = std::move(server).value();
    auto ws = server_->CreateWorkspace({"alice"});
    ASSERT_THAT(ws, IsOk());
    workspace_ = ws->workspace;
    // Four operations make two records, the two tasks Connect waits for. The weekly rule anchored
    // at 2026-12-16 puts the next occurrence at 2026-12-23.
    auto w = server_->Write(
        workspace_, "alice",
        {Op(kRecurring, "title", "Water the plants"), Op(kRecurring, "dueDate", "2026-12-16"),
         Op(kRecurring, "recurrence",
            R"({"frequency":"weekly","interval":1,"anchor":"2026-12-16"})"),
         Op(kPlain, "title", "Buy milk")});
    ASSERT_THAT(w, IsOk());
  }

  // Starts `h` and connects it with a fresh code.
  void Connect(HelperProcess& h) {
    h.Start();
    // The forced sync at start fails: nothing is connected yet.
    json::Value first = h.NextWhere("event", "status");
    EXPECT_EQ(first.Find("status")->Find("error")->as_string(), "sign_in_required");
    auto code = server_->IssueCode(workspace_, "alice");
    ASSERT_THAT(code, IsOk());
    json::Value r = h.Request("c", R"({"id":"c","method":"connect","origin":" )" +
                                       server_->origin() + R"( ","code":")" + *code + R"("})");
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r.Find("error"), nullptr) << json::ToJSON(r);
    EXPECT_TRUE(r.Find("status")->Find("authenticated")->as_bool());
    EXPECT_TRUE(h.WaitSnapshot([](const Snapshot& s) { return s.tasks && s.tasks->size() == 2; }));
  }

  TempDir dir_;
  std::unique_ptr<SyncServerFixture> server_;
  std::string workspace_;
};

TEST_F(HelperProcessTest, ConnectsAndReportsChangedBeforeStatus) {
  HelperProcess h(dir_.path(), "a");
  h.Start();
  EXPECT_EQ(h.NextWhere("event", "status").Find("status")->Find("error")->as_string(),
            "sign_in_required");
  auto code = server_->IssueCode(workspace_, "alice");
  ASSERT_THAT(code, IsOk());
  ASSERT_THAT(h.child().Write(R"({"id":"c","method":"connect","origin":")" + server_->origin() +
                              R"(","code":")" + *code + "\"}\n"),
              IsOk());
  // The refresh after connecting writes the (still empty) workspace, then
  // answers; the forced sync brings the tasks ("changed") and ends ("status").
  json::Value changed = h.Next();
  EXPECT_EQ(changed.Find("event")->as_string(), "changed");
  json::Value answer = h.Next();
  EXPECT_EQ(answer.Find("id")->as_string(), "c");
  EXPECT_TRUE(answer.Find("status")->Find("busy")->as_bool());
  json::Value changed2 = h.Next();
  EXPECT_EQ(changed2.Find("event")->as_string(), "changed");
  EXPECT_EQ(changed2.Find("status")->Find("tasks")->as_int(), 2);
  json::Value status = h.Next();
  EXPECT_EQ(status.Find("event")->as_string(), "status");
  EXPECT_FALSE(status.Find("status")->Find("busy")->as_bool());
  EXPECT_EQ(status.Find("status")->Find("error"), nullptr);
  Snapshot s = h.ReadSnapshot();
  EXPECT_EQ(s.revision, 2);
  EXPECT_EQ(s.tasks->size(), 2u);
  EXPECT_EQ(status.Find("status")->Find("workspace")->as_string(), workspace_);

  // Locale: a new revision in the file, no event.
  json::Value r = h.Request("l", R"({"id":"l","method":"locale","locale":"fr"})");
  EXPECT_EQ(r.Find("error"), nullptr);
  EXPECT_EQ(h.ReadSnapshot().revision, 3);
  EXPECT_EQ(h.ReadSnapshot().locale, "fr");
  EXPECT_EQ(
      h.Request("l2", R"({"id":"l2","method":"locale","locale":"FR"})").Find("error")->as_string(),
      "invalid_locale");

  // Disconnect: the file goes, the workspace is forgotten.
  r = h.Request("d", R"({"id":"d","method":"disconnect"})");
  EXPECT_EQ(r.Find("error"), nullptr) << json::ToJSON(r);
  EXPECT_FALSE(r.Find("status")->Find("authenticated")->as_bool());
  EXPECT_FALSE(fs::exists(h.widgets() / "snapshot.json"));
  EXPECT_TRUE(fs::exists(h.data() / "source-id"));
  EXPECT_EQ(h.Stop(), 0);
}

TEST_F(HelperProcessTest, TickAndUntickReachTheServer) {
  HelperProcess h(dir_.path(), "a");
  Connect(h);
  const std::string successor = NameUUID(kRecurring + ":2026-12-23");
  h.Tick("cmd-tick-000000000001", kRecurring, true);
  ASSERT_TRUE(h.WaitSnapshot([&](const Snapshot& s) {
    const Task* t = Find(s, kRecurring);
    return t && t->completed && Find(s, successor) != nullptr;
  }));
  EXPECT_EQ(Find(h.ReadSnapshot(), successor)->due_date, "2026-12-23");
  EXPECT_FALSE(fs::exists(h.widgets() / "commands" / "cmd-tick-000000000001.json"));
  EXPECT_NE(ReadFile(h.data() / "applied.json").find("cmd-tick-000000000001"), std::string::npos);
  // The follow-up check pushes the change to the server.
  auto server_has = [&](const std::function<bool(const std::vector<synccore::Record>&)>& pred) {
    for (int i = 0; i < 200; ++i) {
      auto r = server_->Records(workspace_);
      if (r.ok() && pred(r->records)) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  };
  auto value = [](const std::vector<synccore::Record>& rs, const std::string& id,
                  const std::string& field) {
    for (const auto& r : rs)
      if (r.id == id) return r.Value(field).str();
    return std::string("<none>");
  };
  EXPECT_TRUE(
      server_has([&](const auto& rs) { return value(rs, successor, "title") != "<none>"; }));

  h.Tick("cmd-untick-0000000001", kRecurring, false);
  ASSERT_TRUE(h.WaitSnapshot([&](const Snapshot& s) {
    const Task* t = Find(s, kRecurring);
    return t && !t->completed && Find(s, successor) == nullptr;
  }));
  EXPECT_TRUE(server_has([&](const auto& rs) {
    return value(rs, successor, "retracted") == "true" && value(rs, successor, "deleted") == "true";
  }));

  // Hostile files are set aside and the helper keeps serving.
  fs::create_directories(h.widgets() / "commands");
  WriteFile(h.widgets() / "commands" / "z.json", R"({"version":1,"id":5})");
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(fs::exists(h.widgets() / "commands" / "z.json.rejected"));
  EXPECT_FALSE(h.Request("s", R"({"id":"s","method":"status"})").is_null());
  EXPECT_EQ(h.Stop(), 0);
}

TEST_F(HelperProcessTest, TwoHelpersConvergeOnOneSuccessor) {
  HelperProcess a(dir_.path(), "a");
  HelperProcess b(dir_.path(), "b");
  Connect(a);
  Connect(b);
  a.Tick("cmd-a-00000000000001", kRecurring, true);
  b.Tick("cmd-b-00000000000001", kRecurring, true);
  const std::string successor = NameUUID(kRecurring + ":2026-12-23");
  for (HelperProcess* h : {&a, &b}) {
    ASSERT_TRUE(h->WaitSnapshot([&](const Snapshot& s) { return Find(s, successor) != nullptr; }));
  }
  // Let both push, then pull each other's writes.
  for (int round = 0; round < 2; ++round) {
    for (HelperProcess* h : {&a, &b}) {
      std::string id = "s" + std::to_string(round);
      h->Request(id, R"({"id":")" + id + R"(","method":"sync"})");
      h->NextWhere("event", "status");
    }
  }
  auto records = server_->Records(workspace_);
  ASSERT_THAT(records, IsOk());
  int tasks = 0;
  for (const auto& r : records->records) tasks += r.kind == "task" ? 1 : 0;
  EXPECT_EQ(tasks, 3);  // two originals and one successor
  for (HelperProcess* h : {&a, &b}) {
    Snapshot s = h->ReadSnapshot();
    EXPECT_EQ(s.tasks->size(), 3u);
    ASSERT_NE(Find(s, successor), nullptr);
    EXPECT_EQ(Find(s, successor)->title, "Water the plants");
  }
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

TEST_F(HelperProcessTest, ServerEditsArriveThroughTheEventStream) {
  HelperProcess h(dir_.path(), "a");
  Connect(h);
  h.NextWhere("event", "status");  // the forced sync after connecting has ended
  auto records = server_->Records(workspace_);
  ASSERT_THAT(records, IsOk());
  std::vector<SharedText> replaces;
  for (const auto& r : records->records) {
    if (r.id != kPlain) continue;
    for (const auto& v : r.fields.at("title")) replaces.push_back(v.id);
  }
  ASSERT_THAT(server_->Write(workspace_, "alice", {Op(kPlain, "title", "Buy oat milk", replaces)}),
              IsOk());
  json::Value changed = h.NextWhere("event", "changed");
  EXPECT_EQ(Find(h.ReadSnapshot(), kPlain)->title, "Buy oat milk");
  EXPECT_EQ(h.Stop(), 0);
}

// The server stays up throughout: a revoked sign-in makes the sync fail.
TEST_F(HelperProcessTest, StateSurvivesRestartAndFailedSyncIsReported) {
  HelperProcess h(dir_.path(), "a");
  Connect(h);
  h.NextWhere("event", "status");
  Snapshot before = h.ReadSnapshot();
  EXPECT_EQ(h.Stop(), 0);

  HelperProcess again(dir_.path(), "a");
  again.Start();
  json::Value s = again.NextWhere("event", "status");
  const json::Value* st = s.Find("status");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Find("error"), nullptr) << json::ToJSON(s);
  EXPECT_TRUE(st->Find("authenticated")->as_bool());
  EXPECT_EQ(st->Find("tasks")->as_int(), 2);
  EXPECT_EQ(again.ReadSnapshot().revision, before.revision);  // nothing changed, nothing written

  ASSERT_THAT(server_->RevokeUser(workspace_, "alice"), IsOk());
  again.Request("s", R"({"id":"s","method":"sync"})");
  // A check started by the revocation's event may end first; the failed
  // sync's status follows.
  std::string error;
  for (int i = 0; i < 3 && error.empty(); ++i) {
    json::Value status = again.NextWhere("event", "status");
    const json::Value* sst = status.Find("status");
    if (sst != nullptr && sst->Find("error") != nullptr) error = sst->Find("error")->as_string();
  }
  EXPECT_EQ(error, "sign_in_required");
  EXPECT_EQ(again.ReadSnapshot().revision, before.revision);  // the widgets keep their tasks
  EXPECT_EQ(again.Stop(), 0);
}

// The server's store restored from an older copy while two helpers were
// connected: a tick it had stored is gone, and a web edit takes that change's
// place in the feed. After a sync each helper shows the web edit, the server
// holds the tick again, and both report confirmed with the server's digest.
TEST_F(HelperProcessTest, HelpersRecoverAfterTheServerStoreIsRestored) {
  HelperProcess a(dir_.path(), "a");
  HelperProcess b(dir_.path(), "b");
  Connect(a);
  Connect(b);
  a.NextWhere("event", "status");
  b.NextWhere("event", "status");
  TempDir backups;
  ASSERT_THAT(server_->Backup(backups / "server.sqlite"), IsOk());

  a.Tick("cmd-before-restore-01", kPlain, true);
  auto server_plain_done = [&] {
    auto r = server_->Records(workspace_);
    if (!r.ok()) return false;
    for (const auto& rec : r->records)
      if (rec.id == kPlain) return rec.Value("completed").str() == "true";
    return false;
  };
  for (int i = 0; i < 200 && !server_plain_done(); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(server_plain_done());
  b.Request("s0", R"({"id":"s0","method":"sync"})");
  ASSERT_TRUE(b.WaitSnapshot([](const Snapshot& s) {
    const Task* t = Find(s, kPlain);
    return t && t->completed;
  }));

  ASSERT_THAT(server_->Restore(backups / "server.sqlite"), IsOk());
  ASSERT_FALSE(server_plain_done());
  auto records = server_->Records(workspace_);
  ASSERT_THAT(records, IsOk());
  std::vector<SharedText> replaces;
  for (const auto& r : records->records) {
    if (r.id != kRecurring) continue;
    for (const auto& v : r.fields.at("title")) replaces.push_back(v.id);
  }
  ASSERT_THAT(
      server_->Write(workspace_, "alice", {Op(kRecurring, "title", "Water the garden", replaces)}),
      IsOk());

  for (HelperProcess* h : {&a, &b, &a}) {
    std::string id = "r" + std::to_string(reinterpret_cast<uintptr_t>(h) % 1000);
    h->Request(id, R"({"id":")" + id + R"(","method":"sync"})");
    json::Value status = h->NextWhere("event", "status");
    EXPECT_EQ(status.Find("status")->Find("error"), nullptr) << json::ToJSON(status);
  }
  EXPECT_TRUE(server_plain_done());
  for (HelperProcess* h : {&a, &b}) {
    EXPECT_TRUE(h->WaitSnapshot([](const Snapshot& s) {
      const Task* t = Find(s, kRecurring);
      const Task* p = Find(s, kPlain);
      return t && t->title == "Water the garden" && p && p->completed;
    }));
    json::Value r = h->Request("st", R"({"id":"st","method":"status"})");
    EXPECT_TRUE(r.Find("status")->Find("confirmed")->as_bool()) << json::ToJSON(r);
  }
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

// The keyring stopped while signed in: "disconnect" fails and keeps the
// workspace, "connect" fails before the sign-in code is spent. Once the
// keyring is back the same code signs in and "disconnect" works.
TEST_F(HelperProcessTest, StoppedKeyringKeepsTheWorkspaceAndTheCode) {
  PrivateKeyring keyring(dir_.path() / "keyring");
  const std::string bus = keyring.StartBus();
  if (!bus.empty()) GTEST_SKIP() << "no private session bus: " << bus;
  ASSERT_TRUE(keyring.StartKeyring());
  HelperProcess h(dir_.path(), "a", keyring.Env());
  Connect(h);
  h.NextWhere("event", "status");
  keyring.StopKeyring();

  json::Value r = h.Request("d1", R"({"id":"d1","method":"disconnect"})");
  EXPECT_EQ(ErrorOf(r), "disconnect_failed");
  EXPECT_TRUE(fs::exists(h.widgets() / "snapshot.json"));
  EXPECT_TRUE(fs::exists(h.data() / "sync-v1" / "sync.sqlite"));

  auto code = server_->IssueCode(workspace_, "alice");
  ASSERT_THAT(code, IsOk());
  const std::string connect = R"({"id":"c2","method":"connect","origin":")" + server_->origin() +
                              R"(","code":")" + *code + R"("})";
  r = h.Request("c2", connect);
  EXPECT_EQ(ErrorOf(r), "credential_store_unavailable") << json::ToJSON(r);

  ASSERT_TRUE(keyring.StartKeyring());
  r = h.Request("c2", connect);
  EXPECT_EQ(ErrorOf(r), "") << json::ToJSON(r);
  EXPECT_TRUE(r.Find("status")->Find("authenticated")->as_bool());
  h.NextWhere("event", "status");
  r = h.Request("d2", R"({"id":"d2","method":"disconnect"})");
  EXPECT_EQ(ErrorOf(r), "") << json::ToJSON(r);
  EXPECT_FALSE(r.Find("status")->Find("authenticated")->as_bool());
  EXPECT_FALSE(fs::exists(h.widgets() / "snapshot.json"));
  // The new client's database knows no workspace.
  for (const char* f : {"sync.sqlite", "sync.sqlite-wal"}) {
    const fs::path p = h.data() / "sync-v1" / f;
    if (fs::exists(p)) {
      EXPECT_EQ(ReadFile(p).find(workspace_), std::string::npos) << f;
    }
  }
  EXPECT_EQ(h.Stop(), 0);
}

// Never signed in and no keyring: "disconnect" succeeds, "connect" fails
// without spending the code, which works once the keyring runs.
TEST_F(HelperProcessTest, WithoutKeyringTheCodeIsNotSpent) {
  PrivateKeyring keyring(dir_.path() / "keyring");
  const std::string bus = keyring.StartBus();
  if (!bus.empty()) GTEST_SKIP() << "no private session bus: " << bus;
  HelperProcess h(dir_.path(), "a", keyring.Env());
  h.Start();
  h.NextWhere("event", "status");
  json::Value r = h.Request("d", R"({"id":"d","method":"disconnect"})");
  EXPECT_EQ(ErrorOf(r), "") << json::ToJSON(r);
  auto code = server_->IssueCode(workspace_, "alice");
  ASSERT_THAT(code, IsOk());
  const std::string connect = R"({"id":"c","method":"connect","origin":")" + server_->origin() +
                              R"(","code":")" + *code + R"("})";
  r = h.Request("c", connect);
  EXPECT_EQ(ErrorOf(r), "credential_store_unavailable") << json::ToJSON(r);
  ASSERT_TRUE(keyring.StartKeyring());
  r = h.Request("c", connect);
  EXPECT_EQ(ErrorOf(r), "") << json::ToJSON(r);
  EXPECT_TRUE(h.WaitSnapshot([](const Snapshot& s) { return s.tasks && s.tasks->size() == 2; }));
  EXPECT_EQ(h.Stop(), 0);
}

// Against a server on a local network of node processes the helper's
// connect provisions the workspace and upgrades for good: the activation
// file is written, the checkpoint is confirmed, a tick reaches the server
// through the tree nodes, and after a restart a server edit reaches the
// snapshot through them.
TEST_F(HelperProcessTest, ConnectUpgradesToThePrivateNetworkAndARestartReopensIt) {
  auto net = testing::LocalNetwork::Start(OW_SYNC_NODE_BINARY, dir_.path() / "network");
  ASSERT_THAT(net, IsOk());
  SyncServerFixture::Options o;
  o.network_config = net->config();
  o.peer_key = dir_.path() / "server-peer.key";
  auto server = SyncServerFixture::Start(o);
  ASSERT_THAT(server, IsOk());
  server_ = std::move(*server);
  auto ws = server_->CreateWorkspace({"alice"});
  ASSERT_THAT(ws, IsOk());
  workspace_ = ws->workspace;
  ASSERT_THAT(server_->Write(workspace_, "alice", {Op(kPlain, "title", "Buy milk")}), IsOk());

  HelperProcess h(dir_.path(), "a");
  h.Start();
  (void)h.NextWhere("event", "status");
  auto code = server_->IssueCode(workspace_, "alice");
  ASSERT_THAT(code, IsOk());
  json::Value r = h.Request("c", R"({"id":"c","method":"connect","origin":")" + server_->origin() +
                                     R"(","code":")" + *code + R"("})");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r.Find("error"), nullptr) << json::ToJSON(r);
  EXPECT_TRUE(h.WaitSnapshot([](const Snapshot& s) { return s.tasks && s.tasks->size() == 1; }));
  const fs::path activation = h.data() / "sync-v1" / "native-active.json";
  for (int i = 0; i < 300 && !fs::exists(activation); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(activation));
  EXPECT_TRUE(fs::exists(h.data() / "sync-v1" / "native" / "connection.json"));
  auto confirmed = [&] {
    for (int i = 0; i < 100; ++i) {
      json::Value st = h.Request("s" + std::to_string(i),
                                 R"({"id":"s)" + std::to_string(i) + R"(","method":"status"})");
      if (st.Find("status")->Find("confirmed")->as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(confirmed());

  // A tick goes through the private tree and reaches the server's view from
  // the tree nodes.
  h.Tick("cmd-native-tick-00001", kPlain, true);
  bool server_has_it = false;
  for (int i = 0; i < 200 && !server_has_it; ++i) {
    auto records = server_->Records(workspace_);
    if (records.ok()) {
      for (const auto& rec : records->records) {
        if (rec.id == kPlain && rec.Value("completed").str() == "true") server_has_it = true;
      }
    }
    if (!server_has_it) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(server_has_it);
  EXPECT_EQ(h.Stop(), 0);

  // The restart reopens the private network; an edit made on the server
  // reaches the widget snapshot, which an upgraded helper projects from its
  // private replica: through the tree nodes, where the server uploads it.
  h.Start();
  ASSERT_THAT(server_->Write(workspace_, "alice", {Op(kRecurring, "title", "Water the plants")}),
              IsOk());
  EXPECT_TRUE(h.WaitSnapshot([](const Snapshot& s) { return s.tasks && s.tasks->size() == 2; }));
  EXPECT_TRUE(fs::exists(activation));
  EXPECT_EQ(h.Stop(), 0);
}

TEST_F(HelperProcessTest, BadLinesAndOversizedLines) {
  HelperProcess h(dir_.path(), "a");
  h.Start();
  h.NextWhere("event", "status");
  for (const char* line : {"", "{", "garbage", "[1,2]"}) {
    ASSERT_THAT(h.child().Write(std::string(line) + "\n"), IsOk());
    json::Value v = h.Next();
    EXPECT_EQ(json::ToJSON(v), R"({"error":"invalid_request"})") << line;
  }
  std::string max = R"({"id":"big","method":"status","pad":")";
  max += std::string(kMaxLineBytes - max.size() - 2, 'x') + "\"}";
  ASSERT_EQ(max.size(), kMaxLineBytes);
  ASSERT_THAT(h.child().Write(max + "\n"), IsOk());
  EXPECT_EQ(h.NextWhere("id", "big").Find("id")->as_string(), "big");
  ASSERT_THAT(h.child().Write(std::string(kMaxLineBytes + 1, 'x') + "\n"), IsOk());
  EXPECT_EQ(h.child().Wait(seconds(30)).value_or(-1), 1);
}

// Needs no server or credential store, as each run ends before anything is connected. A bad
// command line exits with 2, a request for help with 0 and a failed start with 1.
TEST(HelperCommandLineTest, UsageAndStartupFailures) {
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), OW_HELPER_BINARY);
    auto child = ChildProcess::Start(args);
    EXPECT_THAT(child, IsOk());
    (*child)->CloseInput();
    return (*child)->Wait(seconds(30)).value_or(-1);
  };
  EXPECT_EQ(run({"--bogus"}), 2);
  EXPECT_EQ(run({"-data-dir"}), 2);
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_EQ(run({"--data-dir", "/tmp/x"}), 1);  // no widget directory
}

}  // namespace
}  // namespace ow::helper
