// The sync client against the real sync server on loopback: convergence of
// two replicas, a server killed in the middle of a sync, and the secrets in a
// real Secret Service keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/encoding.h"
#include "json/ids.h"
#include "platform/credentials.h"
#include "server/wire.h"
#include "synccore/client.h"
#include "synccore/client_test_support.h"
#include "synccore/errors.h"
#include "testing/matchers.h"
#include "testing/server_fixture.h"
#include "testing/temp_dir.h"

namespace ow::synccore {
namespace {

using ow::testing::HasCode;
using ow::testing::IsOk;
using ow::testing::SyncServerFixture;
using ow::testing::TempDir;
using testing::NewTitle;
using testing::TaskConfig;
using testing::TaskOp;

Context Ctx() { return Context::Background(); }

// Scans in order and returns a pointer into `records`, so the vector must outlive the result and
// stay unchanged while it is used. An unknown id gives nullptr, which callers check before they
// dereference.
const Record* Find(const std::vector<Record>& records, const std::string& id) {
  for (const Record& r : records) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Opens a client over `dir` and signs it in with `code`. Null means that opening failed; a failed
// Connect is recorded as a test failure, but the client is still returned, so a non-null result
// alone does not prove a sign-in.
std::unique_ptr<HttpSyncClient> Join(const std::filesystem::path& dir,
                                     std::shared_ptr<platform::CredentialStore> creds,
                                     const std::string& origin, const std::string& code) {
  ClientOptions options;
  options.credentials = std::move(creds);
  auto c = NewClient(dir, TaskConfig(), options);
  EXPECT_THAT(c, IsOk());
  if (!c.ok()) return nullptr;
  EXPECT_THAT((*c)->Connect(Ctx(), origin, code), IsOk());
  return std::move(*c);
}

// Each test gets its own server, one workspace with two users, and one credential store shared by
// all its replicas. Sharing works because entries are named after the database path, so replicas
// in different directories do not overwrite each other.
class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = SyncServerFixture::Start();
    ASSERT_THAT(server, IsOk());
    server_ = std::move(*server);
    auto ws = server_->CreateWorkspace({"alice", "bob"});
    ASSERT_THAT(ws, IsOk());
    workspace_ = ws->workspace;
    creds_ = std::make_shared<platform::MemoryCredentialStore>();
  }

  // Issues a new code for each call, since a code is spent on its first use.
  std::unique_ptr<HttpSyncClient> Join(const std::filesystem::path& dir, const std::string& user) {
    auto code = server_->IssueCode(workspace_, user);
    EXPECT_THAT(code, IsOk());
    if (!code.ok()) return nullptr;
    // The qualification is needed: inside the class, the plain name finds this member and hides
    // the namespace function with the four parameters.
    return synccore::Join(dir, creds_, server_->origin(), *code);
  }

  std::unique_ptr<SyncServerFixture> server_;
  std::string workspace_;
  // Kept under its concrete type, so that tests can reach size() and FailWith().
  std::shared_ptr<platform::MemoryCredentialStore> creds_;
};

TEST_F(ClientServerTest, TwoReplicasConvergeWithConcurrentEditsKeptSideBySide) {
  TempDir dir_a, dir_b;
  auto a = Join(dir_a.path(), "alice");
  auto b = Join(dir_b.path(), "bob");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(creds_->size(), 2u);  // one entry per sync database

  const std::string shared = "task-shared-0001";
  // A fixed operation id, because both later renames must name this edit as the one they build on.
  const std::string first = "op-first-0000000";
  ASSERT_THAT(a->Apply({TaskOp(first, shared, "title", "Buy milk")}), IsOk());
  ASSERT_THAT(b->Apply({NewTitle("task-bob-0000001", "Walk the dog")}), IsOk());
  // Three syncs are the least that spread both changes: a pushes its task, b fetches it and pushes
  // its own, and a's second run fetches b's.
  ASSERT_THAT(a->Sync(Ctx()), IsOk());
  ASSERT_THAT(b->Sync(Ctx()), IsOk());
  ASSERT_THAT(a->Sync(Ctx()), IsOk());

  // Both rename the shared task without having seen each other's edit.
  const std::string op_b = "op-b-concurrent0";
  // The ids are chosen so that the winner does not follow the sync order: a syncs its "op-c" edit
  // first, yet b's "op-b" edit sorts lower and must win on both replicas.
  const std::string op_c = "op-c-concurrent0";
  ASSERT_THAT(a->Apply({TaskOp(op_c, shared, "title", "Buy oat milk", {{first}})}), IsOk());
  ASSERT_THAT(b->Apply({TaskOp(op_b, shared, "title", "Buy soy milk", {{first}})}), IsOk());
  // The web app edits another task meanwhile.
  ASSERT_THAT(server_->Write(workspace_, "alice", {NewTitle("task-web-0000001", "From the web")}),
              IsOk());
  // The same a, b, a order again: b cannot see a's rename before a has pushed it, and a cannot see
  // b's before its second run.
  ASSERT_THAT(a->Sync(Ctx()), IsOk());
  ASSERT_THAT(b->Sync(Ctx()), IsOk());
  ASSERT_THAT(a->Sync(Ctx()), IsOk());

  auto view_a = a->View();
  auto view_b = b->View();
  ASSERT_THAT(view_a, IsOk());
  ASSERT_THAT(view_b, IsOk());
  EXPECT_EQ(view_a->pending, 0);
  EXPECT_EQ(view_b->pending, 0);
  EXPECT_EQ(view_a->records, view_b->records);
  // The shared task, bob's task and the one from the web; the two renames add no record.
  EXPECT_EQ(view_a->records.size(), 3u);
  const Record* r = Find(view_a->records, shared);
  ASSERT_NE(r, nullptr);
  // Two values, not three: both renames named `first`, so its "Buy milk" is gone, while neither
  // rename knew of the other and both stay.
  ASSERT_EQ(r->fields.at("title").size(), 2u);
  EXPECT_EQ(r->fields.at("title")[0].id, op_b);
  EXPECT_EQ(r->fields.at("title")[0].author, "bob");
  EXPECT_EQ(r->fields.at("title")[1].id, op_c);
  EXPECT_EQ(r->Value("title"), "Buy soy milk");  // the smaller identifier wins everywhere

  auto server_records = server_->Records(workspace_);
  ASSERT_THAT(server_records, IsOk());
  // One digest is compared with three other sources: the server's record list, b's records and the
  // checkpoint answer. Agreement with the checkpoint also shows that the server computes it over
  // the same state the replica holds.
  std::string digest = RecordsDigest(view_a->records);
  EXPECT_EQ(server_records->digest, digest);
  EXPECT_EQ(RecordsDigest(view_b->records), digest);
  auto checkpoint = a->Checkpoint(Ctx());
  ASSERT_THAT(checkpoint, IsOk());
  EXPECT_TRUE(checkpoint->supported);
  EXPECT_EQ(checkpoint->response.digest, digest);
  EXPECT_EQ(checkpoint->response.workspace, view_a->workspace);
  EXPECT_EQ(server_records->workspace, view_a->workspace);
}

TEST_F(ClientServerTest, ReplicaReopensFromItsDirectoryAndKeepsSyncing) {
  TempDir dir;
  {
    auto a = Join(dir.path(), "alice");
    ASSERT_TRUE(a);
    // Applied but not synced, so at this point the change exists only in this directory's outbox.
    ASSERT_THAT(a->Apply({NewTitle("task-before-0001", "Before")}), IsOk());
    ASSERT_THAT(a->Close(), IsOk());
  }
  ASSERT_THAT(server_->Write(workspace_, "bob", {NewTitle("task-server-0001", "Server")}), IsOk());
  ClientOptions options;
  options.credentials = creds_;
  // There is no Connect here: the sign-in state comes from the database and the secrets from
  // `creds_`. With an empty store, opening would fail "sign_in_required".
  auto again = NewClient(dir.path(), TaskConfig(), options);
  ASSERT_THAT(again, IsOk());
  // The outbox survived closing and reopening; the Sync below has to push this change as well as
  // fetch bob's.
  EXPECT_EQ((*again)->View()->pending, 1);
  ASSERT_THAT((*again)->Sync(Ctx()), IsOk());
  auto state = (*again)->View();
  EXPECT_EQ(state->pending, 0);
  EXPECT_EQ(state->records.size(), 2u);
  EXPECT_EQ(RecordsDigest(state->records), server_->Records(workspace_)->digest);
}

TEST_F(ClientServerTest, RevokedTokenRequiresSignInAgain) {
  TempDir dir;
  auto a = Join(dir.path(), "alice");
  ASSERT_TRUE(a);
  ASSERT_THAT(server_->RevokeUser(workspace_, "alice"), IsOk());
  EXPECT_THAT(a->Sync(Ctx()), HasCode("sign_in_required"));
  auto code = server_->IssueCode(workspace_, "alice");
  ASSERT_THAT(code, IsOk());
  // The same user at the same origin and workspace may sign in again, which replaces the revoked
  // token and keeps the replica's data.
  ASSERT_THAT(a->Connect(Ctx(), server_->origin(), *code), IsOk());
  EXPECT_THAT(a->Sync(Ctx()), IsOk());
  // A code for another user of the same workspace is not this replica's.
  auto bob = server_->IssueCode(workspace_, "bob");
  ASSERT_THAT(bob, IsOk());
  EXPECT_THAT(a->Connect(Ctx(), server_->origin(), *bob), HasCode("identity_mismatch"));
}

// The server's store restored from an older copy: the replicas' cursors point
// past what it holds, and a new change of the server's takes the position of
// one it lost. Both replicas start its feed over, offer what they hold, and
// end where the server ends.
TEST_F(ClientServerTest, ReplicasRecoverAfterTheServerStoreIsRestored) {
  TempDir dir_a, dir_b, backups;
  auto a = Join(dir_a.path(), "alice");
  auto b = Join(dir_b.path(), "bob");
  ASSERT_TRUE(a && b);
  ASSERT_THAT(a->Apply({NewTitle("task-before-0001", "Before")}), IsOk());
  ASSERT_THAT(a->Sync(Ctx()), IsOk());
  ASSERT_THAT(b->Sync(Ctx()), IsOk());
  // The copy holds only "task-before-0001". Whatever is synced after this point is known to the
  // replicas but not to the restored server.
  ASSERT_THAT(server_->Backup(backups / "server.sqlite"), IsOk());

  ASSERT_THAT(a->Apply({NewTitle("task-lost-000001", "Lost in the restore")}), IsOk());
  ASSERT_THAT(a->Sync(Ctx()), IsOk());
  ASSERT_THAT(b->Sync(Ctx()), IsOk());
  // Makes sure b holds the second change too before the server loses it.
  ASSERT_EQ(b->View()->records.size(), 2u);

  ASSERT_THAT(server_->Restore(backups / "server.sqlite"), IsOk());
  // Shows that the restore really dropped the second change; otherwise the recovery below would
  // prove nothing.
  ASSERT_EQ(server_->Records(workspace_)->records.size(), 1u);
  ASSERT_THAT(server_->Write(workspace_, "alice", {NewTitle("task-web-0000001", "After")}), IsOk());
  for (HttpSyncClient* c : {a.get(), b.get(), a.get()}) ASSERT_THAT(c->Sync(Ctx()), IsOk());

  auto server_records = server_->Records(workspace_);
  ASSERT_THAT(server_records, IsOk());
  // "Before" from the backup, "After" written since, and the lost task, which only the replicas
  // could have given back.
  EXPECT_EQ(server_records->records.size(), 3u);
  EXPECT_NE(Find(server_records->records, "task-lost-000001"), nullptr);
  for (HttpSyncClient* c : {a.get(), b.get()}) {
    auto view = c->View();
    ASSERT_THAT(view, IsOk());
    EXPECT_EQ(view->pending, 0);
    EXPECT_EQ(view->records.size(), 3u);
    EXPECT_EQ(RecordsDigest(view->records), server_records->digest);
  }
}

// The server spends a code on its first use: a store that cannot keep the
// token must be noticed before the code is sent.
TEST_F(ClientServerTest, UnavailableStoreLeavesTheCodeUnspent) {
  TempDir dir;
  ClientOptions options;
  options.credentials = creds_;
  auto c = NewClient(dir.path(), TaskConfig(), options);
  ASSERT_THAT(c, IsOk());
  auto code = server_->IssueCode(workspace_, "alice");
  ASSERT_THAT(code, IsOk());
  // From here the store refuses, until FailWith(std::nullopt) below lifts the error.
  creds_->FailWith(Error::Coded(platform::kCredentialStoreUnavailable));
  EXPECT_THAT((*c)->Connect(Ctx(), server_->origin(), *code),
              HasCode("credential_store_unavailable"));
  EXPECT_FALSE((*c)->View()->authenticated);
  creds_->FailWith(std::nullopt);
  // Succeeds with the very code of the failed attempt, which is the proof that it had not reached
  // the server: a spent code would be refused.
  ASSERT_THAT((*c)->Connect(Ctx(), server_->origin(), *code), IsOk());
  EXPECT_TRUE((*c)->View()->authenticated);
}

// --- the server as a separate process, killed in the middle of a sync ---

class ServerProcess {
 public:
  explicit ServerProcess(std::filesystem::path dir) : dir_(std::move(dir)) {
    // Written once per object, so a server started again reads the same token and opens the same
    // database file.
    ow::testing::WriteFile(dir_ / "admin-token", token_);
    std::filesystem::permissions(dir_ / "admin-token", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
  }
  // Also runs when a failed ASSERT leaves the test early, so no server process is left behind.
  ~ServerProcess() { Kill(); }

  // Starts the server on `port` (0: any) and reads the ports it announces.
  bool Start(unsigned port = 0) {
    // Carries the child's standard output back to the test, which learns from it the ports the
    // system picked.
    int out[2];
    if (::pipe(out) != 0) return false;
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::string db = (dir_ / "server.sqlite").string();
    std::string token = (dir_ / "admin-token").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), 2);
      ::execl(OW_SYNC_SERVER_BINARY, "ostrelo-sync-server", "--listen", listen.c_str(),
              "--admin-listen", "127.0.0.1:0", "--db", db.c_str(), "--admin-token-file",
              token.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so a child that exits without announcing anything gives
    // end of file, and Start returns false instead of blocking. The stream owns the descriptor,
    // and fclose releases it.
    FILE* f = ::fdopen(out[0], "r");
    char line[128];
    // Expects two lines in this order, such as "listen 40001" and then "admin 40002"; the first
    // that is missing or malformed ends the check.
    bool ok = std::fgets(line, sizeof(line), f) && std::sscanf(line, "listen %u", &port_) == 1 &&
              std::fgets(line, sizeof(line), f) && std::sscanf(line, "admin %u", &admin_) == 1;
    std::fclose(f);
    return ok;
  }

  void Kill() {
    // Makes a second call harmless. It also keeps 0 and -1 away from kill(), which takes them as a
    // whole group of processes rather than one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child and makes sure it is gone before Start reuses its port and database.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned port() const { return port_; }

  template <typename Out, typename In>
  Result<Out> Admin(const std::string& name, const In& body) {
    // Transport errors are passed on as they are; any status but 200 becomes a plain error
    // carrying the answer's body.
    CurlClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(admin_) + "/admin/v1/" + name;
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    req.body = json::Encode(body);
    OW_ASSIGN_OR_RETURN(HttpResponse res, http.Do(Ctx(), req));
    if (res.status != 200) return Error::Plain("admin call failed: " + res.body);
    return json::Decode<Out>(res.body);
  }

 private:
  std::filesystem::path dir_;
  std::string token_ = json::RandomHexID(16);
  pid_t pid_ = -1;
  unsigned port_ = 0;
  unsigned admin_ = 0;
};

TEST(ClientServerProcessTest, ServerKilledDuringSyncLosesNothing) {
  TempDir server_dir, dir_a, dir_b;
  ServerProcess server(server_dir.path());
  ASSERT_TRUE(server.Start());
  auto ws = server.Admin<server::CreateWorkspaceResponse>(
      "workspaces", server::CreateWorkspaceRequest{{"alice"}});
  ASSERT_THAT(ws, IsOk());
  auto code = [&] {
    return server.Admin<server::IssueCodeResponse>(
        "codes", server::IssueCodeRequest{ws->workspace, "alice", 0});
  };
  auto creds = std::make_shared<platform::MemoryCredentialStore>();
  auto code_a = code();
  ASSERT_THAT(code_a, IsOk());
  auto a = Join(dir_a.path(), creds, server.origin(), code_a->code);
  ASSERT_TRUE(a);

  // Enough local changes for several rounds of 200.
  constexpr int kChanges = 1000;
  for (int i = 0; i < kChanges; ++i) {
    // Eleven digits after "task-" give ids of 16 characters, such as "task-00000000007" for i = 7.
    char record[32];
    std::snprintf(record, sizeof(record), "task-%011d", i);
    ASSERT_THAT(a->Apply({NewTitle(record, "t" + std::to_string(i))}), IsOk());
  }
  ASSERT_EQ(a->View()->pending, kChanges);

  Result<void> interrupted = Ok();
  // `interrupted` is written by this thread and read only after join(), so it needs no lock.
  std::thread syncer([&] { interrupted = a->Sync(Ctx()); });
  // Kill the server once the first round is committed and the next is on
  // its way.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // View can run during the Sync because the round releases the client's state lock while its
  // request is in flight. The count falls only when a round is committed, for example from 1000 to
  // 800 after a full first round. The deadline keeps a stuck sync from looping forever.
  while (a->View()->pending == kChanges && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.Kill();
  syncer.join();
  EXPECT_THAT(interrupted, HasCode("offline"));
  int64_t left = a->View()->pending;
  // Zero left would mean that the sync finished before the kill, and all 1000 that no round was
  // committed; either way the test would not have interrupted anything midway.
  EXPECT_GT(left, 0);
  EXPECT_LT(left, kChanges);

  // The port must be the old one, because it is part of the origin the replica stored at sign-in.
  // The admin port may change; Start reads it anew.
  ASSERT_TRUE(server.Start(server.port()));
  ASSERT_THAT(a->Sync(Ctx()), IsOk());
  auto state = a->View();
  EXPECT_EQ(state->pending, 0);
  EXPECT_EQ(state->records.size(), size_t(kChanges));
  auto records =
      server.Admin<server::RecordsResponse>("records", server::RecordsRequest{ws->workspace});
  ASSERT_THAT(records, IsOk());
  EXPECT_EQ(records->records.size(), size_t(kChanges));
  EXPECT_EQ(records->digest, RecordsDigest(state->records));

  // A fresh replica gets everything.
  auto code_b = code();
  ASSERT_THAT(code_b, IsOk());
  auto b = Join(dir_b.path(), creds, server.origin(), code_b->code);
  ASSERT_TRUE(b);
  ASSERT_THAT(b->Sync(Ctx()), IsOk());
  EXPECT_EQ(RecordsDigest(b->View()->records), records->digest);
}

// --- secrets in the real keyring ---

bool Contains(const std::string& haystack, const std::string& needle) {
  // An empty needle would be found in every string, so it counts as not contained. The caller
  // therefore has to check that its secrets are not empty, or the search would pass without
  // testing anything.
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

TEST_F(ClientServerTest, SecretsLiveInTheKeyringAndNowhereInTheSyncDirectory) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus: run under ./dev test for a Secret Service";
  }
  platform::SecretServiceOptions options;
  // The random suffix keeps this run's entries apart from those of other runs in the same keyring.
  options.service = "studio.zarvik.ostrelo.widgets.sync.test-" + json::RandomHexID(8);
  std::shared_ptr<platform::CredentialStore> keyring = platform::SecretServiceStore(options);

  TempDir dir;
  auto code = server_->IssueCode(workspace_, "alice");
  ASSERT_THAT(code, IsOk());
  auto a = synccore::Join(dir.path(), keyring, server_->origin(), *code);
  ASSERT_TRUE(a);
  ASSERT_THAT(a->Apply({NewTitle("task-secret-0001", "Secret plans")}), IsOk());
  ASSERT_THAT(a->Sync(Ctx()), IsOk());
  std::string entry = a->credential_name();
  ASSERT_THAT(a->Close(), IsOk());

  auto stored = keyring->Load(entry);
  ASSERT_THAT(stored, IsOk());
  // Load separates a failing store from a missing entry: the result can be ok and still hold no
  // value, hence the double dereference below.
  ASSERT_TRUE(stored->has_value());
  auto secrets = json::Value::Parse(**stored);
  ASSERT_THAT(secrets, IsOk());
  std::string token = secrets->Find("token")->as_string();
  auto key = json::Unbase64(secrets->Find("key")->as_string());
  ASSERT_THAT(key, IsOk());
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(key->empty());
  std::string key_raw(key->begin(), key->end());
  // The key is searched for as raw bytes, base64 and hex, since a leak could take any of these
  // forms.
  std::vector<std::string> needles = {token, key_raw, json::Base64(*key), json::Hex(*key)};

  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string content = ow::testing::ReadFile(e.path());
    for (const std::string& needle : needles) {
      EXPECT_FALSE(Contains(content, needle)) << e.path() << " holds a secret";
    }
  }
  // Without at least one file the loop above would pass without having looked at anything.
  EXPECT_GE(files, 1);

  // A new client over the directory signs in from the keyring.
  ClientOptions reopen;
  reopen.credentials = keyring;
  auto again = NewClient(dir.path(), TaskConfig(), reopen);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE((*again)->View()->authenticated);
  // Goes further than the flag above: the server has to accept the token read back from the
  // keyring.
  ASSERT_THAT((*again)->Sync(Ctx()), IsOk());
  ASSERT_THAT((*again)->Close(), IsOk());
  // The keyring outlives the temporary directory, so the entry has to be removed explicitly.
  EXPECT_THAT(keyring->Remove(entry), IsOk());
}

}  // namespace
}  // namespace ow::synccore
