// The sync client against a scripted service on loopback: the protocol's
// rounds, limits and odd answers, the sign-in state and its secrets.
#include "synccore/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/ids.h"
#include "objecttree/raw_change.h"
#include "objecttree/testing_workspace.h"
#include "synccore/client_test_support.h"
#include "synccore/database.h"
#include "synccore/errors.h"
#include "synccore/verified_changes.h"
#include "testing/http_stub.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::synccore {
namespace {

using objecttree::testing::MemberMaterial;
using objecttree::testing::TestingWorkspace;
using ow::testing::HasCode;
using ow::testing::HasMessage;
using ow::testing::IsOk;
using ow::testing::StubReply;
using ow::testing::StubRequest;
using ow::testing::TempDir;
using testing::BundleOf;
using ::testing::ElementsAreArray;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NewTitle;
using ::testing::Not;
using testing::TaskConfig;
using testing::TaskOp;

// Parent context for the calls in this suite; CancelledContextStopsSync derives its cancellable
// child from it.
Context Ctx() { return Context::Background(); }

// Fixture for the whole suite. Clients opened by one test share the directory and the credential
// store, so closing one and calling Open() again stands for a restart. Member 0 signs in by
// default, member 1 writes as the remote device, and member 2 is the one a client can be made not
// to know.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use ws_ without checking
  // it. The login answer is set before a client can connect.
  void SetUp() override {
    objecttree::testing::WorkspaceOptions o;
    o.members = 3;
    auto ws = TestingWorkspace::Create(o);
    ASSERT_THAT(ws, IsOk());
    ws_ = std::make_unique<TestingWorkspace>(std::move(*ws));
    creds_ = std::make_shared<platform::MemoryCredentialStore>();
    service_.SetLogin(BundleOf(ws_->Material(0)));
  }

  // The result type rules out ASSERT here, so a failed open is recorded and comes back as nullptr;
  // callers check it with ASSERT_TRUE. On a fresh directory the client is signed out, and after an
  // earlier Connect it starts signed in from the stored row and secrets.
  std::unique_ptr<HttpSyncClient> Open() {
    ClientOptions options;
    options.credentials = creds_;
    auto c = NewClient(dir_.path(), TaskConfig(), options);
    EXPECT_THAT(c, IsOk());
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Signs in as member 0 unless the test changed the login answer first, as
  // RejectedPacketCommitsNothing does.
  std::unique_ptr<HttpSyncClient> Connected() {
    auto c = Open();
    if (!c) return nullptr;
    EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code-1"), IsOk());
    return c;
  }

  // An engine of another member of the same workspace, standing for the
  // server's other devices.
  std::unique_ptr<Engine> Remote(int member = 1) {
    // The engine has no link to the client or the service. Its changes reach the client when a
    // test's handler puts them into an answer with PacketOf.
    auto e = Engine::Open(TaskConfig(), std::nullopt, BundleOf(ws_->Material(member)));
    EXPECT_THAT(e, IsOk());
    return e.ok() ? std::move(*e) : nullptr;
  }

  // The identity row as stored in the database (client closed first).
  Identity StoredIdentity() {
    // Reads the row through a connection of its own, so a test sees what was committed and not
    // what a client holds in memory.
    auto db = OpenDatabase(dir_ / "sync.sqlite");
    EXPECT_THAT(db, IsOk());
    Identity id;
    EXPECT_THAT((*db)->Get(kIdentityKey, &id), IsOk());
    return id;
  }

  // Looks a record up by its full id. The ids in these tests come out padded with zeros to 16
  // characters, so what NewTitle("task-a", ...) writes is read back as "task-a0000000000". The
  // "<absent>" answer keeps a missing record apart from an empty field.
  std::string Value(HttpSyncClient& c, const std::string& record, const std::string& field) {
    auto state = c.View();
    EXPECT_THAT(state, IsOk());
    for (const Record& r : state->records) {
      if (r.id == record) return r.Value(field).str();
    }
    return "<absent>";
  }

  // Behind a pointer because SetUp creates it, and creation can fail.
  std::unique_ptr<TestingWorkspace> ws_;
  // Shared with the clients through ClientOptions. The secrets therefore outlive a closed client,
  // and a test can remove the entry or make the store fail while a client is open.
  std::shared_ptr<platform::MemoryCredentialStore> creds_;
  FakeService service_;
  // Fixture members outlive the locals of a test body, so clients are gone before the directory
  // and the service are.
  TempDir dir_;
};

// --- sign-in state and secrets ---

TEST_F(ClientTest, ConnectKeepsTokenAndKeyOutOfTheDatabase) {
  auto c = Connected();
  ASSERT_TRUE(c);
  std::string name = c->credential_name();
  // The entry is named after the canonical path of the database, so a temporary directory reached
  // through a symbolic link still gives one name.
  EXPECT_EQ(name, std::filesystem::weakly_canonical(dir_ / "sync.sqlite").string());
  ASSERT_THAT(c->Close(), IsOk());

  Identity row = StoredIdentity();
  EXPECT_EQ(row.origin, service_.origin());
  // The row keeps the origin and the user but has both secrets blanked; they live in the
  // credential store under the name above.
  EXPECT_EQ(row.token, "");
  EXPECT_THAT(row.bundle.key, IsEmpty());
  EXPECT_EQ(row.bundle.user, "member-0");
  auto secret = creds_->Load(name);
  ASSERT_THAT(secret, IsOk());
  ASSERT_TRUE(secret->has_value());
  // Compared as a substring, which leaves the encoding of the entry open.
  EXPECT_THAT(**secret, HasSubstr("token-0123456789"));

  // A new client over the same directory is signed in with the stored secrets.
  auto again = Open();
  ASSERT_TRUE(again);
  auto state = again->View();
  ASSERT_THAT(state, IsOk());
  EXPECT_TRUE(state->authenticated);
  EXPECT_EQ(state->user, "member-0");
  EXPECT_EQ(state->workspace, ws_->root().id);
  EXPECT_EQ(state->origin, service_.origin());
  ASSERT_THAT(again->Sync(Ctx()), IsOk());
  auto sent = service_.stub().requests();
  // The last recorded request is the sync just made, so this shows that the token read back from
  // the store is the one sent.
  EXPECT_EQ(sent.back().Header("Authorization"), "Bearer token-0123456789");
  EXPECT_EQ(sent.back().Header("X-Sync-Namespace"), "studio.zarvik.ostrelo.task.v1");

  // The disconnect forgets the entry once the directory is gone.
  ASSERT_THAT(again->Close(), IsOk());
  std::filesystem::remove_all(dir_.path());
  // The name must come out the same with the directory gone; otherwise ForgetCredentials would
  // look under another name and leave the secret behind.
  EXPECT_EQ(CredentialName(dir_.path()), name);
  ASSERT_THAT(ForgetCredentials(dir_.path(), *creds_), IsOk());
  EXPECT_EQ(creds_->size(), 0u);
  // Forgetting an entry that is already gone counts as success, so a disconnect can be repeated.
  EXPECT_THAT(ForgetCredentials(dir_.path(), *creds_), IsOk());
}

TEST_F(ClientTest, IdentityWithInlineSecretsIsReadAndMovedOnTheNextWrite) {
  {
    auto c = Connected();
    ASSERT_TRUE(c);
    ASSERT_THAT(c->Close(), IsOk());
  }
  // A row that still carries its secrets, and no store entry.
  Identity row = StoredIdentity();
  // A token different from the service's default one, so the header checked below can have come
  // from this row alone.
  row.token = "inline-token-000000";
  row.bundle.key = ws_->Material(0).key_bytes;
  {
    auto db = OpenDatabase(dir_ / "sync.sqlite");
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT((*db)->Put(kIdentityKey, row), IsOk());
  }
  // With the entry removed, the inline values are the one source the next open can take the
  // secrets from.
  ASSERT_THAT(creds_->Remove(std::filesystem::weakly_canonical(dir_ / "sync.sqlite").string()),
              IsOk());
  ASSERT_EQ(creds_->size(), 0u);

  auto c = Open();
  ASSERT_TRUE(c);
  // This round does two things: it sends the inline token, and its commit is the write that moves
  // the secrets into the store and blanks them in the row.
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(service_.stub().requests().back().Header("Authorization"),
            "Bearer inline-token-000000");
  ASSERT_THAT(c->Close(), IsOk());
  Identity moved = StoredIdentity();
  EXPECT_EQ(moved.token, "");
  EXPECT_THAT(moved.bundle.key, IsEmpty());
  EXPECT_EQ(creds_->size(), 1u);
}

TEST_F(ClientTest, OpeningWithoutStoredSecretsFails) {
  {
    // The client is destroyed at the end of this block, so its entry is removed with no client
    // open.
    auto c = Connected();
    ASSERT_TRUE(c);
  }
  // The row still says that member 0 is signed in, but its secrets are gone. The open must fail
  // and not yield a client that cannot sign its requests.
  ASSERT_THAT(creds_->Remove(std::filesystem::weakly_canonical(dir_ / "sync.sqlite").string()),
              IsOk());
  ClientOptions options;
  options.credentials = creds_;
  EXPECT_THAT(NewClient(dir_.path(), TaskConfig(), options), HasCode("sign_in_required"));

  // A keyring that cannot be reached is its own clear error.
  ASSERT_THAT(creds_->Store(std::filesystem::weakly_canonical(dir_ / "sync.sqlite").string(), "x"),
              IsOk());
  creds_->FailWith(Error::Coded(platform::kCredentialStoreUnavailable));
  EXPECT_THAT(NewClient(dir_.path(), TaskConfig(), options),
              HasCode("credential_store_unavailable"));
}

TEST_F(ClientTest, StoreFailureFailsConnectAndLeavesClientSignedOut) {
  auto c = Open();
  ASSERT_TRUE(c);
  // The failure is set after Open, so it is the write during Connect that meets it.
  creds_->FailWith(Error::Coded(platform::kCredentialStoreUnavailable));
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code-1"),
              HasCode("credential_store_unavailable"));
  auto state = c->View();
  ASSERT_THAT(state, IsOk());
  EXPECT_FALSE(state->authenticated);
  EXPECT_THAT(c->Sync(Ctx()), HasCode("sign_in_required"));
  ASSERT_THAT(c->Close(), IsOk());
  auto db = OpenDatabase(dir_ / "sync.sqlite");
  ASSERT_THAT(db, IsOk());
  // No identity row may exist. Had the row been committed without its secrets, the next open would
  // fail with sign_in_required, as in OpeningWithoutStoredSecretsFails.
  EXPECT_TRUE(IsNoRows((*db)->GetText(kIdentityKey).error()));
}

// A credential store that counts its writes.
class CountingStore final : public platform::CredentialStore {
 public:
  explicit CountingStore(std::shared_ptr<platform::MemoryCredentialStore> inner)
      : inner_(std::move(inner)) {}
  Result<void> Store(std::string_view name, std::string_view secret) override {
    // Counted before forwarding, so a write that the inner store refuses counts as well. The total
    // of 3 in the next test depends on this.
    ++stores;
    return inner_->Store(name, secret);
  }
  Result<std::optional<std::string>> Load(std::string_view name) override {
    return inner_->Load(name);
  }
  Result<void> Remove(std::string_view name) override { return inner_->Remove(name); }
  int stores = 0;

 private:
  std::shared_ptr<platform::MemoryCredentialStore> inner_;
};

TEST_F(ClientTest, TheStoreIsWrittenOnlyWhenTheSecretsChange) {
  // Wraps creds_, so FailWith on creds_ still makes the client's writes fail while this store does
  // the counting.
  auto store = std::make_shared<CountingStore>(creds_);
  ClientOptions options;
  options.credentials = store;
  auto opened = NewClient(dir_.path(), TaskConfig(), options);
  ASSERT_THAT(opened, IsOk());
  std::unique_ptr<HttpSyncClient> c = std::move(*opened);
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code-1"), IsOk());
  EXPECT_EQ(store->stores, 1);

  // Rounds keep the token and the key: with the store out of reach they
  // still commit, acknowledgement included.
  ASSERT_THAT(c->Apply({NewTitle("task-a", "A")}), IsOk());
  // From here a write to the store would fail the round. Both syncs passing, with the count still
  // 1, shows that a round leaves the store alone.
  creds_->FailWith(Error::Coded(platform::kCredentialStoreUnavailable));
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(c->View()->pending, 0);
  EXPECT_EQ(store->stores, 1);

  // A new token must reach the store first: while it cannot, the sign-in
  // fails and the old token stays in use.
  service_.SetLogin(BundleOf(ws_->Material(0)), "token-second-000");
  // The service has already issued the second token, but the client must not switch to it: a token
  // held in memory alone would be lost at the next start.
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code-2"),
              HasCode("credential_store_unavailable"));
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(service_.stub().requests().back().Header("Authorization"), "Bearer token-0123456789");
  // Puts the store back in working order.
  creds_->FailWith(std::nullopt);
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code-3"), IsOk());
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(service_.stub().requests().back().Header("Authorization"), "Bearer token-second-000");
  const int after_sign_in = store->stores;
  EXPECT_EQ(after_sign_in, 3);  // the sign-in, the refused one, the new token
  ASSERT_THAT(c->Close(), IsOk());

  // A client that read the secrets back writes none either.
  auto reopened = NewClient(dir_.path(), TaskConfig(), options);
  // Opening loads the secrets, and neither the open, the local batch nor the round changes them,
  // so the count stays where it was.
  ASSERT_THAT(reopened, IsOk());
  ASSERT_THAT((*reopened)->Apply({NewTitle("task-b", "B")}), IsOk());
  ASSERT_THAT((*reopened)->Sync(Ctx()), IsOk());
  EXPECT_EQ(service_.stub().requests().back().Header("Authorization"), "Bearer token-second-000");
  EXPECT_EQ(store->stores, after_sign_in);
}

// --- signed out, closed ---

TEST_F(ClientTest, SignedOutClientGivesZeroStateAndRequiresSignIn) {
  auto c = Open();
  ASSERT_TRUE(c);
  // Reading works while signed out and gives an empty state, whereas the operations below need an
  // identity and refuse.
  auto state = c->View();
  ASSERT_THAT(state, IsOk());
  EXPECT_FALSE(state->authenticated);
  EXPECT_EQ(state->pending, 0);
  EXPECT_THAT(state->records, IsEmpty());

  EXPECT_THAT(c->Sync(Ctx()), HasCode("sign_in_required"));
  EXPECT_THAT(c->Apply({NewTitle("task-a", "A")}), HasCode("sign_in_required"));
  EXPECT_THAT(c->Checkpoint(Ctx()), HasCode("sign_in_required"));
  json::Value v;
  EXPECT_THAT(c->Provision(Ctx(), &v), HasCode("sign_in_required"));
  EXPECT_THAT(c->Snapshot(), HasCode("sign_in_required"));
  EXPECT_THAT(c->WatchUpdates(Ctx(), [] {}), HasCode("sign_in_required"));
  // The refusals come from local state: not one of the calls above reached the service.
  EXPECT_EQ(service_.stub().request_count(), 0u);
}

TEST_F(ClientTest, CloseIsIdempotentAndEndsEveryOtherOperation) {
  auto c = Connected();
  ASSERT_TRUE(c);
  EXPECT_THAT(c->Close(), IsOk());
  EXPECT_THAT(c->Close(), IsOk());
  // After Close the answer is "client closed" and not sign_in_required, even for Connect, so a
  // closed client cannot be brought back by signing in again.
  EXPECT_THAT(c->View(), HasMessage("client closed"));
  EXPECT_THAT(c->Sync(Ctx()), HasMessage("client closed"));
  EXPECT_THAT(c->Apply({NewTitle("task-a", "A")}), HasMessage("client closed"));
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "c"), HasMessage("client closed"));
}

// Committed changes are read back from the file for the packets that push
// them (the engine let go of their bytes); closing leaves one file behind, its
// write-ahead log folded in.
TEST_F(ClientTest, PushesChangesReadBackFromTheFileAndClosesCleanly) {
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Apply({NewTitle("task-a", "A")}), IsOk());
  ASSERT_THAT(c->Apply({NewTitle("task-b", "B")}), IsOk());
  // Acknowledges each change offered, so one round empties the outbox.
  service_.OnSync(
      [&](const SyncRequest& req) { return FakeService::Json(FakeService::AckAll(req)); });
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  const std::vector<SyncRequest> syncs = service_.syncs();
  ASSERT_EQ(syncs.size(), 1u);
  const auto& pushed = syncs[0].packet.changes;
  ASSERT_EQ(pushed.size(), 2u);
  for (const auto& change : pushed) {
    // An id is the content hash of the raw bytes. Recomputing it shows that the bytes read back
    // from the file are those of the change the packet names.
    EXPECT_EQ(objecttree::ContentId(change.raw_change), change.id);
  }
  ASSERT_THAT(c->Close(), IsOk());
  std::error_code ec;
  // SQLite removes the log when the last connection closes cleanly, so a connection left open
  // would show up here.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sync.sqlite-wal", ec));
}

// Closing marks the stored changes as verified here; a mark that does not
// hold (edited, or any other way wrong) only means that the next open checks
// every signature again.
TEST_F(ClientTest, ClosingMarksTheStoredChangesVerifiedAndABrokenMarkCostsNothing) {
  auto c = Connected();
  ASSERT_TRUE(c);
  // These ids already have the full 16 characters, so the lookups below use the same text.
  ASSERT_THAT(c->Apply({NewTitle("task-a0000000000", "A")}), IsOk());
  ASSERT_THAT(c->Apply({NewTitle("task-b0000000000", "B")}), IsOk());
  ASSERT_THAT(c->Close(), IsOk());
  VerifiedMark mark;
  {
    auto db = OpenDatabase(dir_ / "sync.sqlite");
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT((*db)->Get(kVerifiedKey, &mark), IsOk());
    // Each Apply made one change, so the mark covers both.
    EXPECT_EQ(mark.seq, 2u);
    EXPECT_EQ(mark.mac.size(), 64u);
  }
  // The first text is a control. The edited one keeps the shape, the length of the mac and the
  // seq; the unreadable one is valid JSON but a string where an object is expected.
  const std::vector<std::pair<const char*, std::string>> marks = {
      {"as written", json::Encode(mark)},
      {"edited", R"({"mac":")" + std::string(64, '0') + R"(","seq":2})"},
      {"unreadable", R"("not a mark")"},
  };
  for (const auto& [name, text] : marks) {
    SCOPED_TRACE(name);
    {
      // Each pass writes its own text over whatever the previous close stored, and does so while
      // no client is open.
      auto db = OpenDatabase(dir_ / "sync.sqlite");
      ASSERT_THAT(db, IsOk());
      ASSERT_THAT((*db)->PutText(std::string(kVerifiedKey), text), IsOk());
    }
    auto again = Open();
    ASSERT_TRUE(again);
    // A mark must never decide whether the data is available: with each of the three texts the
    // open succeeds and both records are there.
    EXPECT_EQ(Value(*again, "task-a0000000000", "title"), "A");
    EXPECT_EQ(Value(*again, "task-b0000000000", "title"), "B");
    ASSERT_THAT(again->Close(), IsOk());
  }
}

// The mark is renewed as changes come, in the commit that reaches each
// 256th, and each renewal holds for the whole history written so far.
TEST_F(ClientTest, CommitsRenewTheVerifiedMarkForTheWholeHistory) {
  auto c = Connected();
  ASSERT_TRUE(c);
  const std::vector<uint8_t> key = ws_->Material(0).key_bytes;
  // Reads the mark through a second connection, partly while the client is still open, so it sees
  // committed state. Comparing seq alone would accept a mark that does not match the history;
  // VerifiedThrough checks it against the loaded changes with the member's key.
  auto stored_mark = [&](uint64_t want_seq) {
    auto db = OpenDatabase(dir_ / "sync.sqlite");
    ASSERT_THAT(db, IsOk());
    VerifiedMark mark;
    ASSERT_THAT((*db)->Get(kVerifiedKey, &mark), IsOk());
    auto storage = (*db)->Load();
    ASSERT_THAT(storage, IsOk());
    EXPECT_EQ(mark.seq, want_seq);
    EXPECT_EQ(VerifiedThrough(key, *storage, mark), want_seq);
  };
  // 515 is 2 * 256 + 3. One change per Apply means that i == 255 writes the 256th and i == 511 the
  // 512th, and the last three stay beyond the mark until Close.
  for (int i = 0; i < 515; ++i) {
    char id[32];
    // Five characters of prefix and eleven digits make an id of 16 characters.
    std::snprintf(id, sizeof id, "task-%011d", i);
    ASSERT_THAT(c->Apply({NewTitle(id, "T")}), IsOk());
    if (i == 255) stored_mark(256);
  }
  // The history holds 515 changes by now, but the mark moves in steps of 256. Close then brings it
  // up to the end.
  stored_mark(512);
  ASSERT_THAT(c->Close(), IsOk());
  stored_mark(515);
}

TEST_F(ClientTest, InvalidConfigFailsBeforeTouchingTheDirectory) {
  Config bad = TaskConfig();
  // Blanks alone do not count as a name, so a plain check for an empty string would let this
  // through.
  bad.namespace_name = "   ";
  ClientOptions options;
  options.credentials = creds_;
  EXPECT_THAT(NewClient(dir_ / "sub", bad, options), HasCode("invalid_config"));
  // The configuration is checked first; a refused one must not leave a new directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub"));
}

// --- Connect ---

TEST_F(ClientTest, ConnectRefusesOriginsBeforeCallingTheServer) {
  struct Case {
    std::string origin;
    std::string code;
  };
  // Private network addresses get no exception from https, and a local host does not excuse a
  // scheme such as ftp. The https entries carry a path, a query, a fragment or user information,
  // none of which belongs in an origin.
  const std::vector<Case> cases = {
      {"http://10.0.0.1:8080", "https_required"},   {"http://192.168.1.2", "https_required"},
      {"ftp://localhost", "https_required"},        {"https://sync.test/api", "invalid_origin"},
      {"https://sync.test/?x=1", "invalid_origin"}, {"https://sync.test/#f", "invalid_origin"},
      {"https://u:p@sync.test", "invalid_origin"},  {"not a url", "invalid_origin"},
  };
  // One client serves all cases, since a refused Connect leaves it signed out and ready for the
  // next.
  auto c = Open();
  ASSERT_TRUE(c);
  for (const Case& tc : cases) {
    EXPECT_THAT(c->Connect(Ctx(), tc.origin, "code"), HasCode(tc.code)) << tc.origin;
  }
  EXPECT_EQ(service_.stub().request_count(), 0u);
}

TEST_F(ClientTest, ConnectMapsTheServersAnswers) {
  struct Case {
    std::string name;
    StubReply reply;
    std::string code;
  };
  // One byte over the limit and nothing but blanks. Decoding it would give invalid_response, so
  // the expected response_too_large shows that the size is judged first.
  std::string big(kMaxResponseBytes + 1, ' ');
  // A code in the body wins over the status: the 500 with "maintenance" reports just that. An
  // empty code counts as none. Without a code, 401 and 403 become sign_in_required, 404 not_found,
  // 429 rate_limited, and the 302, like the 503, server_error. A 200 must still decode and carry a
  // token.
  const std::vector<Case> cases = {
      {"403 without body", StubReply::Status(403, ""), "sign_in_required"},
      {"401 without code", StubReply::Status(401, "{}"), "sign_in_required"},
      {"500 with a code", StubReply::Status(500, R"({"code":"maintenance"})"), "maintenance"},
      {"302 redirect", StubReply::Status(302, "", ""), "server_error"},
      {"404", StubReply::Status(404, "nothing"), "not_found"},
      {"429", StubReply::Status(429, ""), "rate_limited"},
      {"503 with an empty code", StubReply::Status(503, R"({"code":""})"), "server_error"},
      {"garbage", StubReply::Status(200, "<html>"), "invalid_response"},
      {"no token", FakeService::Json(LoginResponse{"", false, BundleOf(ws_->Material(0))}),
       "invalid_response"},
      {"one byte too many", StubReply::Status(200, big), "response_too_large"},
      {"connection closed", StubReply::CloseAtOnce(), "offline"},
  };
  for (const Case& tc : cases) {
    // A fresh directory for each case. Entries are named by path, so the shared credential store
    // does not tie the cases together.
    TempDir dir;
    ClientOptions options;
    options.credentials = creds_;
    auto c = NewClient(dir.path(), TaskConfig(), options);
    ASSERT_THAT(c, IsOk());
    service_.SetLoginReply(tc.reply);
    EXPECT_THAT((*c)->Connect(Ctx(), service_.origin(), "code"), HasCode(tc.code)) << tc.name;
    EXPECT_FALSE((*c)->View()->authenticated) << tc.name;
  }
}

TEST_F(ClientTest, ResponseOfExactlyTheLimitIsAccepted) {
  std::string body =
      json::Encode(LoginResponse{"token-0123456789", false, BundleOf(ws_->Material(0))});
  // JSON allows blanks after the value, so the padded body still decodes and its size is the one
  // thing under test.
  body.resize(kMaxResponseBytes, ' ');
  service_.SetLoginReply(StubReply::Status(200, body));
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_THAT(c->Connect(Ctx(), service_.origin() + "/", "code"), IsOk());
  EXPECT_EQ(c->View()->origin, service_.origin());  // trailing "/" removed
}

TEST_F(ClientTest, ConnectAgainRefreshesTokenButRefusesAnotherIdentity) {
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Apply({NewTitle("task-a", "A")}), IsOk());

  // The same user, workspace and root with a new token: this is a renewed sign-in, not another
  // identity.
  service_.SetLogin(BundleOf(ws_->Material(0)), "token-second-000");
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code-2"), IsOk());
  EXPECT_EQ(Value(*c, "task-a0000000000", "title"), "A");  // the replica is kept
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(service_.stub().requests().back().Header("Authorization"), "Bearer token-second-000");

  // Another user of the same workspace, and another workspace.
  service_.SetLogin(BundleOf(ws_->Material(1)));
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code-3"), HasCode("identity_mismatch"));
  auto other = TestingWorkspace::Create();
  ASSERT_THAT(other, IsOk());
  service_.SetLogin(BundleOf(other->Material(0)));
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code-4"), HasCode("identity_mismatch"));
  // The user is the right one, but a bundle without its root cannot be matched to the stored
  // workspace and is refused like a foreign one.
  Bundle rootless = BundleOf(ws_->Material(0));
  rootless.root = {};
  service_.SetLogin(rootless);
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code-5"), HasCode("identity_mismatch"));

  // A second origin is refused without a call.
  FakeService second;
  // This service would answer with the matching bundle, so the origin alone is the reason for the
  // refusal.
  second.SetLogin(BundleOf(ws_->Material(0)));
  EXPECT_THAT(c->Connect(Ctx(), second.origin(), "code-6"), HasCode("identity_mismatch"));
  EXPECT_EQ(second.stub().request_count(), 0u);

  // After four refusals the first user and the replica are unchanged.
  auto state = c->View();
  EXPECT_EQ(state->user, "member-0");
  EXPECT_EQ(Value(*c, "task-a0000000000", "title"), "A");
}

// --- sync rounds ---

TEST_F(ClientTest, EmptySyncSendsAnEmptyPacketWithTheStoredCursor) {
  auto c = Connected();
  ASSERT_TRUE(c);
  // The answer sets cursor 7, which the second Sync must send back. The first one starts from 0.
  service_.OnSync([&](const SyncRequest& req) {
    SyncResponse resp = FakeService::AckAll(req);
    resp.cursor = 7;
    return FakeService::Json(resp);
  });
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  auto syncs = service_.syncs();
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].cursor, 0u);
  EXPECT_EQ(syncs[1].cursor, 7u);
  EXPECT_EQ(syncs[0].packet.root_id, ws_->root().id);
  auto sent = service_.stub().requests();
  const std::string& body = sent[sent.size() - 1].body;
  // Checks the text on the wire: empty lists go out as [] and not as null, while null for "need"
  // means that no ancestors are asked for.
  EXPECT_THAT(body, HasSubstr(R"("heads":[],"changes":[])"));
  EXPECT_THAT(body, HasSubstr(R"("need":null)"));
}

TEST_F(ClientTest, PullsRemoteChangesAcrossRoundsUntilNoMore) {
  auto remote = Remote();
  ASSERT_TRUE(remote);
  // One batch for each title, so there are three changes, each built on the one before.
  for (const char* t : {"one", "two", "three"}) {
    ASSERT_THAT(remote->ApplyBatch({NewTitle(std::string("task-") + t, t)}), IsOk());
  }
  std::vector<std::string> ids = testing::ChangeIDs(*remote);
  ASSERT_EQ(ids.size(), 3u);

  auto c = Connected();
  ASSERT_TRUE(c);
  service_.OnSync([&](const SyncRequest& req) {
    SyncResponse resp;
    // The cursor tells the rounds apart. The first answer carries two changes, cursor 2 and more =
    // true, which makes the same Sync call ask again; the second carries the last change and ends
    // it.
    if (req.cursor == 0) {
      resp.packet = testing::PacketOf(*remote, {ids[0], ids[1]}, {ids[1]});
      resp.cursor = 2;
      resp.more = true;
    } else {
      resp.packet = testing::PacketOf(*remote, {ids[2]});
      resp.cursor = 3;
    }
    return FakeService::Json(resp);
  });
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(service_.sync_count(), 2u);
  EXPECT_EQ(Value(*c, "task-three000000", "title"), "three");
  auto digest = remote->Digest();
  ASSERT_THAT(digest, IsOk());
  // Equal digests show that client and remote hold the same records, not merely that the title
  // looked up above arrived.
  EXPECT_EQ(RecordsDigest(c->View()->records), *digest);
  ASSERT_THAT(c->Close(), IsOk());
  EXPECT_EQ(StoredIdentity().cursor, 3u);
}

TEST_F(ClientTest, OfferCountKeepsToTheByteLimit) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    size_t want;
  };
  constexpr size_t KiB = 1024;
  // The limit is 1 MiB, 1048576 bytes, reached but not passed: 524288 + 524288 fits, 524288 +
  // 524289 does not. A first change above the limit is still offered alone, or it could never be
  // sent. 250 changes of 100 bytes are just 25000 bytes, so there the cap of 200 changes decides.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"three of 600 KiB", {600 * KiB, 600 * KiB, 600 * KiB}, 1},
      {"one of 2 MiB", {2048 * KiB}, 1},
      {"2 MiB then small", {2048 * KiB, 10}, 1},
      {"exactly the limit", {524288, 524288, 1}, 2},
      {"one byte over", {524288, 524289}, 1},
      {"small ones", std::vector<size_t>(250, 100), 200},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> ids;
    // The ids are the indexes as text, which lets the size callback find its entry with stoul.
    for (size_t i = 0; i < tc.sizes.size(); ++i) ids.push_back(std::to_string(i));
    size_t got = OfferCount(ids, [&](const std::string& id) { return tc.sizes[std::stoul(id)]; });
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST_F(ClientTest, LargeChangesAreOfferedWithinTheByteLimitPerRound) {
  auto c = Connected();
  ASSERT_TRUE(c);
  // Six changes of about 190 KB each: five fit into 1 MiB, the sixth waits.
  for (int i = 0; i < 6; ++i) {
    std::vector<Operation> ops;
    for (int j = 0; j < 2; ++j) {
      // Each change holds two records with 95000 hex digits of details each, about 190 KB. Five
      // make 950 KB, below the 1048576 bytes; a sixth would pass them.
      std::string record = "big-" + std::to_string(i) + "-" + std::to_string(j);
      ops.push_back(NewTitle(record, "big"));
      ops.push_back(TaskOp(json::NewUUID(), record, "details", json::RandomHexID(47500)));
    }
    ASSERT_THAT(c->Apply(ops), IsOk());
  }
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  auto syncs = service_.syncs();
  // One Sync call makes both rounds, going on while the outbox still holds a change to offer.
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].packet.changes.size(), 5u);
  EXPECT_EQ(syncs[1].packet.changes.size(), 1u);
  EXPECT_EQ(c->View()->pending, 0);
}

// Status and WithView answer what View answers, without the records or with
// them lent; the generation moves exactly when the records may have moved.
TEST_F(ClientTest, StatusAndLentViewMatchViewAndTrackTheRecords) {
  auto c = Open();
  ASSERT_TRUE(c);
  // What one read of each kind sees.
  struct Seen {
    ClientState status, lent, digested;
    std::vector<Record> records;
    std::string digest;
    uint64_t status_generation = 0, lent_generation = 0, digest_generation = 0;
  };
  // Takes the same state by Status, WithView, Digest and View with no write in between, so their
  // fields and generations must agree.
  auto read = [&]() {
    Seen s;
    auto status = c->Status(&s.status_generation);
    EXPECT_THAT(status, IsOk());
    if (status.ok()) s.status = *status;
    EXPECT_THAT(c->WithView([&](const ClientState& state, const std::vector<Record>& records,
                                uint64_t generation) {
      s.lent = state;
      // Copied because the list is lent for the length of the callback, and the comparison with
      // View comes after it.
      s.records = records;
      s.lent_generation = generation;
    }),
                IsOk());
    auto digested = c->Digest(&s.digest, &s.digest_generation);
    EXPECT_THAT(digested, IsOk());
    if (digested.ok()) s.digested = *digested;
    auto view = c->View();
    EXPECT_THAT(view, IsOk());
    EXPECT_EQ(s.records, view->records);
    EXPECT_EQ(s.digest, RecordsDigest(view->records));
    for (const ClientState* st : {&s.status, &s.lent, &s.digested}) {
      // The records come separately, through the callback or as a digest; the state handed out by
      // these three calls leaves its own list empty.
      EXPECT_THAT(st->records, IsEmpty());
      EXPECT_EQ(st->authenticated, view->authenticated);
      EXPECT_EQ(st->user, view->user);
      EXPECT_EQ(st->workspace, view->workspace);
      EXPECT_EQ(st->origin, view->origin);
      EXPECT_EQ(st->pending, view->pending);
    }
    EXPECT_EQ(s.status_generation, s.lent_generation);
    EXPECT_EQ(s.status_generation, s.digest_generation);
    return s;
  };

  Seen signed_out = read();
  EXPECT_FALSE(signed_out.status.authenticated);
  EXPECT_THAT(signed_out.records, IsEmpty());

  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code-1"), IsOk());
  Seen connected = read();
  EXPECT_TRUE(connected.status.authenticated);
  // Signing in moves the generation although there are still no records.
  EXPECT_NE(connected.status_generation, signed_out.status_generation);
  EXPECT_EQ(read().status_generation, connected.status_generation);  // reads change nothing

  ASSERT_THAT(c->Apply({NewTitle("task-local", "Local")}), IsOk());
  Seen applied = read();
  EXPECT_EQ(applied.status.pending, 1);
  EXPECT_EQ(applied.records.size(), 1u);
  EXPECT_NE(applied.status_generation, connected.status_generation);

  // A round that merges a remote change moves it too.
  auto remote = Remote();
  ASSERT_TRUE(remote);
  ASSERT_THAT(remote->ApplyBatch({NewTitle("task-remote", "Remote")}), IsOk());
  std::vector<std::string> ids = testing::ChangeIDs(*remote);
  service_.OnSync([&](const SyncRequest& req) {
    SyncResponse resp = FakeService::AckAll(req);
    // The remote change is sent in answer to cursor 0 and not again; every later answer just
    // acknowledges.
    if (req.cursor == 0) resp.packet = testing::PacketOf(*remote, ids);
    resp.cursor = 1;
    return FakeService::Json(resp);
  });
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  Seen synced = read();
  EXPECT_EQ(synced.status.pending, 0);
  EXPECT_EQ(synced.records.size(), 2u);
  EXPECT_NE(synced.status_generation, applied.status_generation);

  // The merged record changes the digest too, not just the generation.
  EXPECT_NE(synced.digest, applied.digest);

  ASSERT_THAT(c->Close(), IsOk());
  EXPECT_THAT(c->Status(), HasMessage("client closed"));
  std::string digest;
  EXPECT_THAT(c->Digest(&digest), HasMessage("client closed"));
  EXPECT_THAT(c->WithView([](const ClientState&, const std::vector<Record>&, uint64_t) {}),
              HasMessage("client closed"));
}

TEST_F(ClientTest, AckOfAnUnofferedChangeFailsAndCommitsNothing) {
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Apply({NewTitle("task-a", "A")}), IsOk());
  service_.OnSync([&](const SyncRequest& req) {
    // The answer acknowledges the real change and one that was never offered. It is refused as a
    // whole, so the valid acknowledgement does not take effect and the change stays pending.
    SyncResponse resp = FakeService::AckAll(req);
    resp.ack.push_back(std::string(64, 'f'));
    resp.cursor = 9;
    return FakeService::Json(resp);
  });
  EXPECT_THAT(c->Sync(Ctx()), HasCode("invalid_ack"));
  EXPECT_EQ(c->View()->pending, 1);
  // Back to the service's default answer, which acknowledges what it is sent.
  service_.OnSync(nullptr);
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(service_.syncs().back().cursor, 0u);  // the bad round's cursor was not kept
  EXPECT_EQ(c->View()->pending, 0);
}

TEST_F(ClientTest, NeedStoresAncestorsAsRecoveryListAndWorksThemOff) {
  auto c = Connected();
  ASSERT_TRUE(c);
  // 250 batches make a chain of 250 changes, more than the 200 that one packet may offer.
  for (int i = 0; i < 250; ++i) {
    ASSERT_THAT(c->Apply({NewTitle("task-" + std::to_string(i), "t")}), IsOk());
  }
  auto snapshot = c->Snapshot();
  ASSERT_THAT(snapshot, IsOk());
  std::vector<std::string> all = testing::ChangeIDs(**snapshot);
  ASSERT_EQ(all.size(), 250u);

  std::atomic<int> calls{0};
  service_.OnSync([&](const SyncRequest& req) {
    // The first answer asks for the newest change, which stands for the whole chain below it. The
    // second fails, which cuts the recovery short after the list was stored.
    int n = calls++;
    if (n == 0) {
      SyncResponse resp;
      resp.need = {all.back()};
      resp.cursor = 55;
      resp.ack = {all[0]};  // ignored alongside a need
      return FakeService::Json(resp);
    }
    if (n == 1) return StubReply::Status(500, "");
    return FakeService::Json(FakeService::AckAll(req));
  });
  EXPECT_THAT(c->Sync(Ctx()), HasCode("server_error"));
  ASSERT_THAT(c->Close(), IsOk());

  // The recovery list survived the failure and the restart.
  Identity row = StoredIdentity();
  // Cursor 55 came in the answer that asked for ancestors and was not taken over.
  EXPECT_EQ(row.cursor, 0u);
  // All 250 ids are listed, oldest first, including the one whose acknowledgement was ignored.
  EXPECT_THAT(row.recovery, ElementsAreArray(all));

  auto again = Open();
  ASSERT_TRUE(again);
  ASSERT_THAT(again->Sync(Ctx()), IsOk());
  auto syncs = service_.syncs();
  // Four requests in all: the outbox, the recovery attempt that failed, then after the restart 200
  // and the remaining 50 changes.
  ASSERT_EQ(syncs.size(), 4u);
  EXPECT_EQ(syncs[0].packet.changes.size(), 200u);  // the outbox
  EXPECT_EQ(syncs[1].cursor, 0u);
  EXPECT_EQ(syncs[2].packet.changes.size(), 200u);  // the recovery list, oldest first
  EXPECT_EQ(syncs[2].packet.changes.front().id, all.front());
  EXPECT_EQ(syncs[2].cursor, 0u);
  EXPECT_EQ(syncs[3].packet.changes.size(), 50u);
  EXPECT_EQ(syncs[3].packet.changes.back().id, all.back());
  EXPECT_EQ(again->View()->pending, 0);
  ASSERT_THAT(again->Close(), IsOk());
  // The list shrinks as its changes are acknowledged; had it stayed in the row, later syncs would
  // push the same changes again.
  EXPECT_THAT(StoredIdentity().recovery, IsEmpty());
}

TEST_F(ClientTest, NeedOfUnknownChangesFails) {
  auto c = Connected();
  ASSERT_TRUE(c);
  service_.OnSync([&](const SyncRequest&) {
    SyncResponse resp;
    // A well-formed id that names no change the client holds.
    resp.need = {std::string(64, 'a')};
    return FakeService::Json(resp);
  });
  EXPECT_THAT(c->Sync(Ctx()), HasMessage(engine_errors::kAncestorUnavailable));
  // Asking for the root alone lists nothing.
  service_.OnSync([&](const SyncRequest&) {
    SyncResponse resp;
    resp.need = {ws_->root().id};
    return FakeService::Json(resp);
  });
  EXPECT_THAT(c->Sync(Ctx()), HasCode("invalid_ancestor"));
}

TEST_F(ClientTest, FetchesMissingAncestorsBeforeMerging) {
  auto remote = Remote();
  ASSERT_TRUE(remote);
  ASSERT_THAT(remote->ApplyBatch({NewTitle("task-one", "one")}), IsOk());
  ASSERT_THAT(remote->ApplyBatch({NewTitle("task-two", "two")}), IsOk());
  ASSERT_THAT(remote->ApplyBatch({NewTitle("task-three", "three")}), IsOk());
  std::vector<std::string> ids = testing::ChangeIDs(*remote);

  auto c = Connected();
  ASSERT_TRUE(c);
  service_.OnSync([&](const SyncRequest& req) {
    SyncResponse resp;
    // A request with a need gets exactly the changes it names. A plain one gets the newest change
    // alone, whose two ancestors the client lacks.
    if (req.need) {
      resp.packet = testing::PacketOf(*remote, *req.need);
    } else {
      resp.packet = testing::PacketOf(*remote, {ids[2]});
      resp.cursor = 3;
    }
    return FakeService::Json(resp);
  });
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  auto syncs = service_.syncs();
  ASSERT_EQ(syncs.size(), 3u);
  ASSERT_TRUE(syncs[1].need.has_value());
  // The client learns of one missing parent at a time: ids[2] names ids[1], and ids[1] in turn
  // names ids[0]. Nothing is merged until the chain is complete.
  EXPECT_THAT(*syncs[1].need, ElementsAreArray({ids[1]}));
  EXPECT_THAT(syncs[1].packet.changes, IsEmpty());
  EXPECT_THAT(*syncs[2].need, ElementsAreArray({ids[0]}));
  EXPECT_EQ(Value(*c, "task-one00000000", "title"), "one");
  EXPECT_EQ(Value(*c, "task-three000000", "title"), "three");
}

TEST_F(ClientTest, AncestorChainDeeperThanTheLimitFailsHistoryLimit) {
  auto remote = Remote();
  ASSERT_TRUE(remote);
  // Long enough that the chain still has a missing parent when the limit is reached.
  const int n = kMaxAncestorDepth + 3;
  for (int i = 0; i < n; ++i) {
    ASSERT_THAT(remote->ApplyBatch({NewTitle("task-" + std::to_string(i), "t")}), IsOk());
  }
  std::vector<std::string> ids = testing::ChangeIDs(*remote);
  auto c = Connected();
  ASSERT_TRUE(c);
  service_.OnSync([&](const SyncRequest& req) {
    SyncResponse resp;
    // One change per answer, so each answer uncovers exactly one more missing parent.
    resp.packet = testing::PacketOf(*remote, req.need ? *req.need : std::vector{ids.back()});
    return FakeService::Json(resp);
  });
  EXPECT_THAT(c->Sync(Ctx()), HasCode("history_limit"));
  EXPECT_THAT(c->View()->records, IsEmpty());
  // The first pull and then kMaxAncestorDepth + 1 fetches. Getting the whole chain of
  // kMaxAncestorDepth + 3 changes would have taken one request more.
  EXPECT_EQ(service_.sync_count(), size_t(kMaxAncestorDepth) + 2);
}

TEST_F(ClientTest, RejectedPacketCommitsNothing) {
  // The client's workspace lacks member 2, whose changes it must refuse.
  Bundle mine = BundleOf(ws_->Material(0));
  // Removed before the login, so the client's copy of the member list lacks an account that the
  // other engine signs with.
  mine.members.erase(ws_->member_keys()[2].GetPublic().Account());
  service_.SetLogin(mine);
  auto outsider = Remote(2);
  ASSERT_TRUE(outsider);
  ASSERT_THAT(outsider->ApplyBatch({NewTitle("task-x", "x")}), IsOk());
  std::vector<std::string> ids = testing::ChangeIDs(*outsider);

  auto c = Connected();
  ASSERT_TRUE(c);
  service_.OnSync([&](const SyncRequest&) {
    SyncResponse resp;
    resp.packet = testing::PacketOf(*outsider, ids);
    resp.cursor = 4;
    return FakeService::Json(resp);
  });
  EXPECT_THAT(c->Sync(Ctx()), HasMessage(engine_errors::kNotAMember));
  EXPECT_THAT(c->View()->records, IsEmpty());
  ASSERT_THAT(c->Close(), IsOk());
  // Cursor 4 was not kept. Had it been, the next round would ask for what follows it, past the
  // refused packet.
  EXPECT_EQ(StoredIdentity().cursor, 0u);
}

TEST_F(ClientTest, PacketFailingTheRecordRulesLeavesNothingBehind) {
  // A remote writer without the record check creates a task without title;
  // the merge adds it before the view check refuses it.
  Config loose = TaskConfig();
  loose.validate_records = nullptr;
  auto remote = Engine::Open(loose, std::nullopt, BundleOf(ws_->Material(1)));
  ASSERT_THAT(remote, IsOk());
  // Sets "completed" on a record that never got a title. The remote accepts it because its record
  // check is switched off.
  ASSERT_THAT((*remote)->ApplyBatch({TaskOp(json::NewUUID(), "task-bad", "completed", "true")}),
              IsOk());
  std::vector<std::string> ids = testing::ChangeIDs(**remote);

  auto c = Connected();
  ASSERT_TRUE(c);
  // A local change waiting to be pushed shows that undoing the merge takes away the remote change
  // and nothing else.
  ASSERT_THAT(c->Apply({NewTitle("task-mine", "mine")}), IsOk());
  service_.OnSync([&](const SyncRequest&) {
    SyncResponse resp;
    resp.packet = testing::PacketOf(**remote, ids);
    resp.cursor = 4;
    return FakeService::Json(resp);
  });
  EXPECT_THAT(c->Sync(Ctx()), HasCode("invalid_task"));
  auto state = c->View();
  ASSERT_THAT(state, IsOk());
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].Value("title"), "mine");
  EXPECT_EQ(state->pending, 1);
  // The replica in memory matches the file: a later round does not carry the
  // refused change along.
  service_.OnSync(nullptr);
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(c->View()->records.size(), 1u);
  ASSERT_THAT(c->Close(), IsOk());
  // The default answer moves the cursor from 0 to 1, so the 4 of the refused round has left no
  // trace.
  EXPECT_EQ(StoredIdentity().cursor, 1u);
}

// Makes every write to `table` fail through a second connection to the file.
void FailWrites(const std::filesystem::path& db_path, const std::string& table, bool on) {
  auto db = OpenDatabase(db_path);
  ASSERT_THAT(db, IsOk());
  // A trigger belongs to the database file, so it acts on the client's own connection as well.
  // RAISE(ABORT) fails the insert with an error, and turning it off drops the trigger by the same
  // name.
  std::string sql = on ? "CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
                             " BEGIN SELECT RAISE(ABORT, 'injected'); END;"
                       : "DROP TRIGGER fail_" + table + ";";
  ASSERT_THAT((*db)->ExecForTesting(sql), IsOk());
}

TEST_F(ClientTest, FailedCommitOfALocalBatchLeavesTheReplicaAsItWas) {
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Apply({NewTitle("task-a", "A")}), IsOk());
  // The batch has to put its change into the outbox, so failing that table fails the commit.
  FailWrites(dir_ / "sync.sqlite", "outbox", true);
  EXPECT_THAT(c->Apply({NewTitle("task-b", "B")}), Not(IsOk()));
  auto state = c->View();
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->records.size(), 1u);
  // The pending change is "A". The refused batch is gone from the records and from the outbox
  // count alike.
  EXPECT_EQ(state->pending, 1);
  FailWrites(dir_ / "sync.sqlite", "outbox", false);
  ASSERT_THAT(c->Apply({NewTitle("task-c", "C")}), IsOk());
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  auto syncs = service_.syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].packet.changes.size(), 2u);  // A and C, never B
  EXPECT_EQ(c->View()->records.size(), 2u);
}

TEST_F(ClientTest, FailedCommitOfARoundLeavesTheReplicaAsItWas) {
  auto remote = Remote();
  ASSERT_TRUE(remote);
  ASSERT_THAT(remote->ApplyBatch({NewTitle("task-r", "remote")}), IsOk());
  std::vector<std::string> ids = testing::ChangeIDs(*remote);
  auto c = Connected();
  ASSERT_TRUE(c);
  service_.OnSync([&](const SyncRequest&) {
    SyncResponse resp;
    resp.packet = testing::PacketOf(*remote, ids);
    resp.cursor = 1;
    return FakeService::Json(resp);
  });
  FailWrites(dir_ / "sync.sqlite", "changes", true);
  EXPECT_THAT(c->Sync(Ctx()), Not(IsOk()));
  EXPECT_THAT(c->View()->records, IsEmpty());
  FailWrites(dir_ / "sync.sqlite", "changes", false);
  // The service sends the same packet again. The replica must not take the change for already
  // known after the failed commit, or it would never reach the file.
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(Value(*c, "task-r0000000000", "title"), "remote");
}

TEST_F(ClientTest, ServerThatAlwaysHasMoreStopsAfterTheRoundLimit) {
  auto c = Connected();
  ASSERT_TRUE(c);
  service_.OnSync([&](const SyncRequest& req) {
    SyncResponse resp = FakeService::AckAll(req);
    // Each answer promises more, so without a limit the call would never end.
    resp.more = true;
    return FakeService::Json(resp);
  });
  EXPECT_THAT(c->Sync(Ctx()), HasCode("sync_incomplete"));
  EXPECT_EQ(service_.sync_count(), size_t(kMaxSyncRounds));
  ASSERT_THAT(c->Close(), IsOk());
  // Each answer moves the cursor on by one, so the stored value equals the number of rounds
  // committed, although the call itself reported an error.
  EXPECT_EQ(StoredIdentity().cursor, uint64_t(kMaxSyncRounds));  // every round was kept
}

TEST_F(ClientTest, ApplyDuringTheSyncCallIsKept) {
  auto c = Connected();
  ASSERT_TRUE(c);
  // in_call tells the test that the request has arrived; release lets the service answer it.
  // Between the two the client's Sync is known to be waiting for its answer.
  std::promise<void> in_call;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  service_.OnSync([&](const SyncRequest& req) {
    // Only the first request stops here. A second set_value on the same promise would throw.
    if (calls++ == 0) {
      in_call.set_value();
      released.wait();
    }
    return FakeService::Json(FakeService::AckAll(req));
  });
  std::thread syncer([&] { EXPECT_THAT(c->Sync(Ctx()), IsOk()); });
  in_call.get_future().wait();
  // mu_ is free while the call is in flight.
  EXPECT_THAT(c->Apply({NewTitle("task-late", "late")}), IsOk());
  EXPECT_EQ(c->View()->pending, 1);
  release.set_value();
  syncer.join();

  EXPECT_EQ(Value(*c, "task-late0000000", "title"), "late");
  EXPECT_EQ(c->View()->pending, 0);
  auto syncs = service_.syncs();
  // The first packet was built before the batch and is empty. The same Sync call then finds the
  // new change in the outbox and pushes it in a second round.
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_THAT(syncs[0].packet.changes, IsEmpty());
  EXPECT_EQ(syncs[1].packet.changes.size(), 1u);
}

TEST_F(ClientTest, CancelledContextStopsSync) {
  auto c = Connected();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = Context::WithCancel(Ctx());
  // Cancelled before the call, so Sync must notice it before its first request.
  cancel();
  EXPECT_THAT(c->Sync(ctx), HasMessage(kContextCanceled));
  EXPECT_EQ(service_.sync_count(), 0u);
}

// --- checkpoint, provisioning, updates ---

TEST_F(ClientTest, CheckpointChecksTheAnswer) {
  auto c = Connected();
  ASSERT_TRUE(c);
  std::string ns = TaskConfig().namespace_name;
  // The client has no records, so the digest of an empty list is a well-formed answer.
  std::string good_digest = RecordsDigest({});
  struct Case {
    std::string name;
    std::function<StubReply(const CheckpointRequest&)> answer;
    std::string code;  // empty: success
    bool supported;
  };
  // Builds the correct answer and lets the edit spoil one field, so each case fails for a single
  // reason. The returned lambda copies what it needs because edit ends with this call.
  auto with = [&](auto edit) {
    return [=, this](const CheckpointRequest& req) {
      CheckpointResponse resp{req.nonce, ns, ws_->root().id, good_digest};
      edit(resp);
      return FakeService::Json(resp);
    };
  };
  // A 404 is no error here but means that the service has no checkpoints: the call succeeds with
  // supported false. A coded failure keeps its own code, and the other spoiled answers give
  // invalid_response.
  const std::vector<Case> cases = {
      {"good", with([](CheckpointResponse&) {}), "", true},
      {"404", [](const CheckpointRequest&) { return StubReply::Status(404, ""); }, "", false},
      {"other nonce", with([](CheckpointResponse& r) { r.nonce += "x"; }), "invalid_response",
       false},
      {"other namespace", with([](CheckpointResponse& r) { r.ns = "other"; }), "invalid_response",
       false},
      {"other workspace", with([](CheckpointResponse& r) { r.workspace = "w"; }),
       "invalid_response", false},
      {"short digest", with([](CheckpointResponse& r) { r.digest.pop_back(); }), "invalid_response",
       false},
      {"digest not hex", with([](CheckpointResponse& r) { r.digest[10] = 'z'; }),
       "invalid_response", false},
      {"coded failure",
       [](const CheckpointRequest&) { return StubReply::Status(500, R"({"code":"busy"})"); },
       "busy", false},
  };
  for (const Case& tc : cases) {
    // Replaced in each pass, since it refers to the case of that pass.
    service_.OnCheckpoint([&](const StubRequest& req) {
      auto decoded = json::Decode<CheckpointRequest>(req.body);
      EXPECT_THAT(decoded, IsOk());
      // The nonce has a fixed length, and the answer must repeat it. This is what ties the answer
      // to this request.
      EXPECT_EQ(decoded->nonce.size(), 48u);
      return tc.answer(*decoded);
    });
    auto got = c->Checkpoint(Ctx());
    if (tc.code.empty()) {
      ASSERT_THAT(got, IsOk()) << tc.name;
      EXPECT_EQ(got->supported, tc.supported) << tc.name;
      if (tc.supported) {
        EXPECT_EQ(got->response.digest, good_digest);
      }
    } else {
      EXPECT_THAT(got, HasCode(tc.code)) << tc.name;
    }
  }
  // The hex failure carries the decoding error as cause.
  service_.OnCheckpoint([&](const StubRequest& req) {
    auto decoded = json::Decode<CheckpointRequest>(req.body);
    // The digest has the right length of 64, so a length check lets it through and the hex
    // decoding is what fails.
    return FakeService::Json(
        CheckpointResponse{decoded->nonce, ns, ws_->root().id, std::string(64, 'g')});
  });
  auto got = c->Checkpoint(Ctx());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().cause(), nullptr);
}

// Receives the decoded answer of Provision. Its JSON binding has to be specialized outside this
// namespace, which is why both namespaces close after it and open again below.
struct Offer {
  std::string network_id;
};

}  // namespace
}  // namespace ow::synccore

// Must stand before the first use of Offer in a JSON call. The name is reachable through
// ow::synccore although the type sits in an unnamed namespace inside it.
template <>
struct ow::json::Binding<ow::synccore::Offer> {
  static constexpr auto fields =
      std::make_tuple(Member("networkId", &ow::synccore::Offer::network_id));
};

namespace ow::synccore {
namespace {

TEST_F(ClientTest, ProvisionPostsAnEmptyObjectAndDecodesTheAnswer) {
  auto c = Connected();
  ASSERT_TRUE(c);
  Offer none;
  // Without a handler set, the service answers this route with a 404, which Provision reports as
  // an error, unlike Checkpoint.
  EXPECT_THAT(c->Provision(Ctx(), &none), HasCode("not_found"));
  service_.OnNative([](const StubRequest& req) {
    EXPECT_EQ(req.body, "{}");
    EXPECT_EQ(req.Header("Authorization"), "Bearer token-0123456789");
    // Provision passes over the member "other", which Offer has no field for.
    return StubReply::Status(200, R"({"networkId":"net-1","other":1})");
  });
  Offer offer;
  ASSERT_THAT(c->Provision(Ctx(), &offer), IsOk());
  EXPECT_EQ(offer.network_id, "net-1");
}

TEST_F(ClientTest, WatchUpdatesFollowsTheStreamWithTheStoredToken) {
  auto c = Connected();
  ASSERT_TRUE(c);
  // Replaces the handler of the whole stub, sign-in route included, so it has to come after
  // Connected().
  service_.stub().SetHandler([](const StubRequest& req) {
    if (req.target != "/api/v1/events") return StubReply::Status(404);
    StubReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    // Two events in separate chunks. The second has no blank after the colon and no data line, and
    // it must still be recognized.
    r.chunks = {"event: change\ndata: 1\n\n", "event:revoked\n\n"};
    return r;
  });
  int calls = 0;
  EXPECT_THAT(c->WatchUpdates(Ctx(), [&] { ++calls; }), IsOk());
  // One call for each event, the "revoked" one included.
  EXPECT_EQ(calls, 2);
  auto sent = service_.stub().requests();
  EXPECT_EQ(sent.back().method, "GET");
  EXPECT_EQ(sent.back().Header("Authorization"), "Bearer token-0123456789");
  EXPECT_EQ(sent.back().Header("X-Sync-Namespace"), "studio.zarvik.ostrelo.task.v1");
}

}  // namespace
}  // namespace ow::synccore
