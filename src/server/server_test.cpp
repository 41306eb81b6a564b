// The sync server end to end: the real server on 127.0.0.1 with a temporary
// database, driven over HTTP the way the sync client drives it, with change
// engines standing in for client replicas.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/bind.h"
#include "json/digest.h"
#include "objecttree/testing_workspace.h"
#include "server/secrets.h"
#include "server/wire.h"
#include "synccore/engine.h"
#include "synccore/http.h"
#include "synccore/request.h"
#include "tasks/schema.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/server_fixture.h"

namespace ow::server {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::SyncServerFixture;
using synccore::Engine;
using synccore::Operation;
using synccore::Packet;

std::string Id(std::string s) {
  if (s.size() < 16) s.resize(16, '0');
  return s;
}

Operation Op(std::string id, std::string record, std::string field, std::string value) {
  Operation op;
  op.id = Id(std::move(id));
  op.record = Id(std::move(record));
  op.kind = "task";
  op.field = std::move(field);
  op.value = std::move(value);
  return op;
}

Context Ctx() { return Context::Background(); }

// One sign-in of a device: its token and an engine opened from the bundle.
struct Device {
  std::string token;
  synccore::Bundle bundle;
  std::unique_ptr<Engine> engine;
  uint64_t cursor = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  void StartServer(SyncServerFixture::Options options) {
    server_.reset();
    options.clock = options.clock ? options.clock : &clock_;
    auto s = SyncServerFixture::Start(options);
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
    auto ws = server_->CreateWorkspace({"alice", "bob"});
    ASSERT_THAT(ws, IsOk());
    ws_ = ws->workspace;
  }

  synccore::ApiTarget Target(const std::string& token) {
    return synccore::ApiTarget{server_->origin(), token, tasks::kNamespace};
  }

  Result<LoginResponse> Login(const std::string& code) {
    LoginResponse out;
    OW_RETURN_IF_ERROR(
        synccore::request(Ctx(), http_, Target(""), "login", LoginRequest{code}, &out));
    return out;
  }

  Device SignIn(const std::string& user) {
    Device d;
    auto code = server_->IssueCode(ws_, user);
    EXPECT_THAT(code, IsOk());
    auto login = Login(*code);
    EXPECT_THAT(login, IsOk());
    if (!login.ok()) return d;
    d.token = login->token;
    d.bundle = login->bundle;
    auto e = Engine::Open(tasks::MakeConfig(), std::nullopt, d.bundle);
    EXPECT_THAT(e, IsOk());
    if (e.ok()) d.engine = std::move(*e);
    return d;
  }

  Result<SyncResponse> Call(const std::string& token, const SyncRequest& req) {
    SyncResponse out;
    OW_RETURN_IF_ERROR(synccore::request(Ctx(), http_, Target(token), "sync", req, &out));
    return out;
  }

  // Offers `ids` of the device's engine; merges what comes back the way the
  // client does (Missing must be empty here) and advances the cursor.
  Result<SyncResponse> Round(Device& d, const std::vector<std::string>& ids) {
    SyncRequest req;
    OW_ASSIGN_OR_RETURN(req.packet, d.engine->PacketIDs(ids));
    req.cursor = d.cursor;
    OW_ASSIGN_OR_RETURN(SyncResponse res, Call(d.token, req));
    if (!res.need.empty()) return res;
    OW_ASSIGN_OR_RETURN(
        auto missing, d.engine->Missing(res.packet.root_id, res.packet.heads, res.packet.changes));
    if (!missing.empty()) return Error::Plain("answer needs ancestors");
    OW_ASSIGN_OR_RETURN(auto copy, d.engine->Clone());
    OW_RETURN_IF_ERROR(copy->Merge(res.packet));
    d.engine = std::move(copy);
    d.cursor = res.cursor;
    return res;
  }

  // Rounds without offering until the server has no more.
  Result<int> Pull(Device& d) {
    int rounds = 0;
    while (true) {
      OW_ASSIGN_OR_RETURN(SyncResponse res, Round(d, {}));
      ++rounds;
      if (!res.more) return rounds;
    }
  }

  ow::testing::FakeClock clock_;
  std::unique_ptr<SyncServerFixture> server_;
  std::string ws_;
  synccore::CurlClient http_;
};

TEST_F(ServerTest, DiscoveryNamesTheConfiguredOrigin) {
  synccore::HttpRequest req;
  req.url = server_->origin() + "/.well-known/ostrelo-sync";
  auto res = http_.Do(Ctx(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"code\":\"not_found\"}");

  SyncServerFixture::Options options;
  options.sync_origin = "https://sync.example.com";
  StartServer(options);
  req.url = server_->origin() + "/.well-known/ostrelo-sync";
  res = http_.Do(Ctx(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "application/json");
  EXPECT_EQ(res->body, "{\"syncOrigin\":\"https://sync.example.com\"}");
}

TEST_F(ServerTest, LoginHandsOutTheUsersBundleOnce) {
  auto code = server_->IssueCode(ws_, "alice");
  ASSERT_THAT(code, IsOk());
  auto login = Login(*code);
  ASSERT_THAT(login, IsOk());
  EXPECT_EQ(login->token.size(), 64u);
  EXPECT_FALSE(login->native);
  EXPECT_EQ(login->bundle.user, "alice");
  EXPECT_EQ(login->bundle.root.id, ws_);
  // Two keys per user: the devices' and the server's web device.
  EXPECT_EQ(login->bundle.members.size(), 4u);
  EXPECT_THAT(Engine::Open(tasks::MakeConfig(), std::nullopt, login->bundle), IsOk());

  EXPECT_THAT(Login(*code), HasCode("invalid_code"));
  // A later sign-in of the same user gets the same key, as a re-connect needs.
  Device again = SignIn("alice");
  EXPECT_EQ(again.bundle, login->bundle);
  EXPECT_NE(again.token, login->token);
  Device bob = SignIn("bob");
  EXPECT_NE(bob.bundle.key, login->bundle.key);
}

TEST_F(ServerTest, LoginRefusesWrongAndExpiredCodes) {
  auto code = server_->IssueCode(ws_, "alice", 60);
  ASSERT_THAT(code, IsOk());
  EXPECT_THAT(Login("AAAA-BBBB-CCCC"), HasCode("invalid_code"));
  EXPECT_THAT(Login(""), HasCode("invalid_code"));
  EXPECT_THAT(Login("not a code at all"), HasCode("invalid_code"));
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_THAT(Login(*code), HasCode("invalid_code"));

  // The typed form may differ in case and spacing.
  auto fresh = server_->IssueCode(ws_, "alice", 60);
  ASSERT_THAT(fresh, IsOk());
  std::string typed = *fresh;
  for (char& c : typed) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(Login(typed), IsOk());

  synccore::HttpRequest req;
  req.method = "POST";
  req.url = server_->origin() + "/api/v1/login";
  req.body = "{\"code\": 7}";
  auto res = http_.Do(Ctx(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body,
            "{\"code\":\"invalid_request\",\"message\":\"json: cannot decode number into "
            "\\\"code\\\" (string)\"}");
}

TEST_F(ServerTest, TokensAndCodesAreStoredOnlyAsHashes) {
  auto code = server_->IssueCode(ws_, "alice");
  ASSERT_THAT(code, IsOk());
  auto login = Login(*code);
  ASSERT_THAT(login, IsOk());
  std::string token = login->token;
  server_->Stop();  // checkpoints the WAL into the main file
  std::string db = ow::testing::ReadFile(server_->db_path()) +
                   ow::testing::ReadFile(server_->db_path().string() + "-wal");
  ASSERT_FALSE(db.empty());
  EXPECT_EQ(db.find(token), std::string::npos);
  EXPECT_EQ(db.find(NormalizeCode(*code)), std::string::npos);
  EXPECT_NE(db.find(json::Sha256Hex(token)), std::string::npos);
}

TEST_F(ServerTest, CallsNeedALiveTokenAndTheNamespace) {
  Device alice = SignIn("alice");
  SyncRequest empty;
  EXPECT_THAT(Call("", empty), HasCode("sign_in_required"));
  EXPECT_THAT(Call("0123", empty), HasCode("sign_in_required"));
  EXPECT_THAT(Call(alice.token, empty), IsOk());

  SyncResponse out;
  EXPECT_THAT(synccore::request(Ctx(), http_,
                                synccore::ApiTarget{server_->origin(), alice.token, "other.ns"},
                                "sync", empty, &out),
              HasCode("namespace_mismatch"));

  ASSERT_THAT(server_->RevokeToken(alice.token), IsOk());
  EXPECT_THAT(Call(alice.token, empty), HasCode("sign_in_required"));
}

TEST_F(ServerTest, NativeProvisioningIsNotOffered) {
  Device alice = SignIn("alice");
  json::Value out;
  EXPECT_THAT(synccore::request(Ctx(), http_, Target(alice.token), "native", json::Value(), &out),
              HasCode("not_found"));
  EXPECT_THAT(synccore::request(Ctx(), http_, Target(""), "native", json::Value(), &out),
              HasCode("sign_in_required"));
}

TEST_F(ServerTest, OfferedChangesAreAcknowledgedAndReachOtherDevices) {
  Device alice = SignIn("alice");
  Device bob = SignIn("bob");
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a1", "t1", "title", "one")}), IsOk());
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a2", "t2", "title", "two")}), IsOk());
  std::vector<std::string> ids = alice.engine->storage().head_ids;
  auto chain = alice.engine->AncestorIDs(ids);
  ASSERT_THAT(chain, IsOk());
  ASSERT_EQ(chain->size(), 2u);

  auto res = Round(alice, *chain);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->ack, *chain);
  EXPECT_TRUE(res->need.empty());
  EXPECT_TRUE(res->packet.changes.empty());  // nothing the device lacks
  EXPECT_EQ(res->cursor, 2u);
  EXPECT_EQ(res->packet.heads, ids);

  ASSERT_THAT(Pull(bob), IsOk());
  EXPECT_EQ(bob.cursor, 2u);
  auto view = bob.engine->View();
  ASSERT_THAT(view, IsOk());
  ASSERT_EQ(view->records.size(), 2u);
  EXPECT_EQ(view->records[0].Value("title"), "one");
  EXPECT_EQ(view->records[0].fields.at("title")[0].author, "alice");

  // Offering again what the server holds is acknowledged and stores nothing.
  res = Round(alice, *chain);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->ack, *chain);
  EXPECT_EQ(res->cursor, 2u);
}

TEST_F(ServerTest, LongFeedsComeInPagesWithMore) {
  Device alice = SignIn("alice");
  for (int i = 0; i < 450; ++i) {
    std::string n = std::to_string(i) + "-";
    ASSERT_THAT(alice.engine->ApplyBatch({Op("op-" + n, "task-" + n, "title", n)}), IsOk());
  }
  auto all = alice.engine->AncestorIDs(alice.engine->storage().head_ids);
  ASSERT_THAT(all, IsOk());
  for (size_t i = 0; i < all->size(); i += 200) {
    std::vector<std::string> page(all->begin() + i, all->begin() + std::min(all->size(), i + 200));
    auto res = Round(alice, page);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->ack.size(), page.size());
  }

  Device bob = SignIn("bob");
  std::vector<size_t> sizes;
  while (true) {
    auto res = Round(bob, {});
    ASSERT_THAT(res, IsOk());
    sizes.push_back(res->packet.changes.size());
    if (!res->more) break;
    // A page names heads the device holds once it merged the page.
    ASSERT_EQ(res->packet.heads.size(), 1u);
    EXPECT_EQ(res->packet.heads[0], res->packet.changes.back().id);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(bob.cursor, 450u);
  auto digest = bob.engine->Digest();
  ASSERT_THAT(digest, IsOk());
  auto records = server_->Records(ws_);
  ASSERT_THAT(records, IsOk());
  EXPECT_EQ(records->digest, *digest);
  EXPECT_EQ(records->records.size(), 450u);

  // A cursor the server never gave out starts the feed over.
  bob.cursor = 10000;
  auto res = Call(bob.token, SyncRequest{Packet{}, 10000, std::nullopt});
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->packet.changes.size(), 200u);
  EXPECT_EQ(res->cursor, 200u);
}

TEST_F(ServerTest, MissingHistoryIsAskedForWithNeed) {
  Device alice = SignIn("alice");
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a1", "t1", "title", "one")}), IsOk());
  std::string first = alice.engine->storage().head_ids[0];
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a2", "t1", "details", "more")}), IsOk());
  std::string second = alice.engine->storage().head_ids[0];

  auto res = Round(alice, {second});
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->need, std::vector<std::string>{first});
  EXPECT_TRUE(res->ack.empty());
  EXPECT_EQ(server_->Records(ws_)->cursor, 0u);  // nothing stored

  auto chain = alice.engine->AncestorIDs(res->need);
  ASSERT_THAT(chain, IsOk());
  res = Round(alice, *chain);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->ack, std::vector<std::string>{first});
  res = Round(alice, {second});
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->ack, std::vector<std::string>{second});
  EXPECT_EQ(res->cursor, 2u);
}

TEST_F(ServerTest, NeedListsOfTheClientAreAnswered) {
  Device alice = SignIn("alice");
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a1", "t1", "title", "one")}), IsOk());
  std::string id = alice.engine->storage().head_ids[0];
  ASSERT_THAT(Round(alice, {id}), IsOk());

  Device bob = SignIn("bob");
  SyncRequest req;
  req.need = std::vector<std::string>{id};
  auto res = Call(bob.token, req);
  ASSERT_THAT(res, IsOk());
  ASSERT_EQ(res->packet.changes.size(), 1u);
  EXPECT_EQ(res->packet.changes[0].id, id);
  EXPECT_EQ(res->packet.heads, std::vector<std::string>{id});
  EXPECT_THAT(bob.engine->Merge(res->packet), IsOk());

  req.need = std::vector<std::string>{Id("unknown")};
  EXPECT_THAT(Call(bob.token, req), HasCode("invalid_request"));
  req.need = std::vector<std::string>(201, id);
  EXPECT_THAT(Call(bob.token, req), HasCode("invalid_request"));
}

// Each forged packet is refused with the message a client engine gives for
// the same packet, and nothing is stored.
TEST_F(ServerTest, ForgedAndForeignChangesAreRefusedWithTheEnginesMessages) {
  Device alice = SignIn("alice");
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a1", "t1", "title", "one")}), IsOk());
  auto good = alice.engine->PacketIDs(alice.engine->storage().head_ids);
  ASSERT_THAT(good, IsOk());

  // A change of another workspace, signed by its member.
  auto other = objecttree::testing::TestingWorkspace::Create();
  ASSERT_THAT(other, IsOk());
  auto m = other->Material(0);
  auto foreign_engine = Engine::Open(tasks::MakeConfig(), std::nullopt, m.user, m.key_bytes, m.acl,
                                     m.root, m.members);
  ASSERT_THAT(foreign_engine, IsOk());
  ASSERT_THAT((*foreign_engine)->ApplyBatch({Op("f1", "t9", "title", "x")}), IsOk());
  auto foreign = (*foreign_engine)->PacketIDs((*foreign_engine)->storage().head_ids);
  ASSERT_THAT(foreign, IsOk());

  struct Case {
    std::string name;
    Packet packet;
    std::string code;
  };
  std::vector<Case> cases;
  {
    Packet p = *good;
    p.changes[0].raw_change[p.changes[0].raw_change.size() / 2] ^= 0x55;
    p.changes[0].id.clear();
    cases.push_back({"tampered", p, "invalid_packet"});
  }
  {
    Packet p = *foreign;
    p.root_id = ws_;
    cases.push_back({"foreign", p, "invalid_packet"});
  }
  {
    Packet p = *good;
    p.root_id = foreign->root_id;
    cases.push_back({"other root", p, "invalid_packet"});
  }
  {
    Packet p = *good;
    p.heads.push_back(Id("nowhere"));
    cases.push_back({"unknown head", p, "invalid_packet"});
  }
  {
    Packet p = *good;
    p.changes.assign(201, good->changes[0]);
    cases.push_back({"too many", p, "invalid_packet"});
  }
  {
    // Signed by a member, but breaks the task schema (a task needs a title).
    // Forge a batch the local checks would refuse: write it with a
    // schema-free engine of the same identity.
    synccore::Config loose = tasks::MakeConfig();
    loose.validate_records = nullptr;
    auto raw = Engine::Open(loose, std::nullopt, alice.bundle);
    ASSERT_THAT(raw, IsOk());
    ASSERT_THAT(raw.value()->ApplyBatch({Op("a3", "t3", "details", "no title")}), IsOk());
    auto p = raw.value()->PacketIDs(raw.value()->storage().head_ids);
    ASSERT_THAT(p, IsOk());
    cases.push_back({"schema", *p, "invalid_task"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected_copy = alice.engine->Clone();
    ASSERT_THAT(expected_copy, IsOk());
    Result<void> expected = expected_copy.value()->Merge(c.packet);
    ASSERT_FALSE(expected.ok());

    synccore::HttpRequest req;
    req.method = "POST";
    req.url = server_->origin() + "/api/v1/sync";
    req.headers = {{"Authorization", "Bearer " + alice.token}};
    req.body = json::Encode(SyncRequest{c.packet, 0, std::nullopt});
    auto res = http_.Do(Ctx(), req);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 400);
    auto body = json::Decode<ErrorBody>(res->body);
    ASSERT_THAT(body, IsOk());
    EXPECT_EQ(body->code, c.code);
    if (c.code == "invalid_packet") {
      EXPECT_EQ(body->message, expected.error().message());
    }
  }
  EXPECT_EQ(server_->Records(ws_)->cursor, 0u);

  // The refused packets left nothing behind (the schema case reached the
  // server's tree before it was refused): a good packet is still taken.
  auto res = Round(alice, alice.engine->storage().head_ids);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->cursor, 1u);
  auto digest = alice.engine->Digest();
  ASSERT_THAT(digest, IsOk());
  EXPECT_EQ(server_->Records(ws_)->digest, *digest);
}

TEST_F(ServerTest, CheckpointDigestMatchesTheClients) {
  Device alice = SignIn("alice");
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a1", "t1", "title", "one")}), IsOk());
  ASSERT_THAT(Round(alice, alice.engine->storage().head_ids), IsOk());
  ASSERT_THAT(server_->Write(ws_, "bob", {Op("b1", "t2", "title", "from the web")}), IsOk());
  ASSERT_THAT(Pull(alice), IsOk());

  CheckpointResponse cp;
  ASSERT_THAT(synccore::request(Ctx(), http_, Target(alice.token), "checkpoint",
                                CheckpointRequest{"nonce-1234"}, &cp),
              IsOk());
  EXPECT_EQ(cp.nonce, "nonce-1234");
  EXPECT_EQ(cp.ns, tasks::kNamespace);
  EXPECT_EQ(cp.workspace, ws_);
  auto view = alice.engine->View();
  ASSERT_THAT(view, IsOk());
  ASSERT_EQ(view->records.size(), 2u);
  EXPECT_EQ(cp.digest, synccore::RecordsDigest(view->records));

  EXPECT_THAT(synccore::request(Ctx(), http_, Target(alice.token), "checkpoint",
                                CheckpointRequest{""}, &cp),
              HasCode("invalid_request"));
}

TEST_F(ServerTest, AdminWritesAreCheckedLikeLocalBatches) {
  auto w = server_->Write(ws_, "alice", {Op("w1", "t1", "title", "web")});
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(w->cursor, 1u);
  EXPECT_EQ(w->change.size(), 64u);
  // Repeating it writes nothing.
  w = server_->Write(ws_, "alice", {Op("w1", "t1", "title", "web")});
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(w->change, "");
  EXPECT_EQ(w->cursor, 1u);

  EXPECT_THAT(server_->Write(ws_, "alice", {Op("w2", "t2", "details", "no title")}),
              HasCode("invalid_task"));
  Operation bad = Op("w3", "t3", "title", "x");
  bad.id = "short";
  EXPECT_THAT(server_->Write(ws_, "alice", {bad}), HasCode("invalid_operation"));
  EXPECT_THAT(server_->Write(ws_, "alice", {Op("w1", "t1", "title", "other")}),
              HasMessage("invalid_request: HTTP 400: operation ID reused"));
  EXPECT_THAT(server_->Write(ws_, "carol", {Op("w4", "t4", "title", "x")}),
              HasCode("unknown_user"));
  EXPECT_THAT(server_->Write(Id("nope"), "alice", {Op("w4", "t4", "title", "x")}),
              HasCode("unknown_workspace"));

  auto records = server_->Records(ws_);
  ASSERT_THAT(records, IsOk());
  ASSERT_EQ(records->records.size(), 1u);
  EXPECT_EQ(records->records[0].fields.at("title")[0].author, "alice");
}

TEST_F(ServerTest, AdminApiNeedsTheTokenAndStaysOffThePublicListener) {
  synccore::HttpRequest req;
  req.method = "POST";
  req.url = server_->admin_origin() + "/admin/v1/workspaces";
  req.body = "{\"users\":[\"x\"]}";
  auto res = http_.Do(Ctx(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "{\"code\":\"unauthorized\"}");

  req.headers = {{"Authorization", "Bearer " + server_->admin_token() + "x"}};
  res = http_.Do(Ctx(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 401);

  req.url = server_->origin() + "/admin/v1/workspaces";
  req.headers = {{"Authorization", "Bearer " + server_->admin_token()}};
  res = http_.Do(Ctx(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 404);

  // A peer that is not loopback is refused even with the token.
  Request r;
  r.method = "POST";
  r.target = "/admin/v1/workspaces";
  r.headers = {{"Authorization", "Bearer " + server_->admin_token()}};
  r.body = "{\"users\":[\"x\"]}";
  r.loopback_peer = false;
  Reply reply = server_->service().HandleAdmin(r);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "{\"code\":\"forbidden\"}");
  r.loopback_peer = true;
  EXPECT_EQ(server_->service().HandleAdmin(r).status, 200);

  // The admin listener only binds loopback addresses.
  HttpServerOptions o;
  o.admin_listen = "0.0.0.0:0";
  EXPECT_THAT(HttpServer::Start(&server_->service(), o),
              HasMessage("invalid_request: the admin listener must be on a loopback address"));

  EXPECT_THAT(server_->CreateWorkspace({}), HasCode("invalid_request"));
  EXPECT_THAT(server_->CreateWorkspace({"a", "a"}), HasCode("invalid_request"));
  EXPECT_THAT(server_->CreateWorkspace({"tab\there"}), HasCode("invalid_request"));
  EXPECT_THAT(server_->IssueCode(ws_, "carol"), HasCode("unknown_user"));
  EXPECT_THAT(server_->IssueCode(ws_, "alice", 86401), HasCode("invalid_request"));
}

// Reads an update stream on its own thread and records its blocks' events.
class StreamReader {
 public:
  StreamReader(const std::string& origin, const std::string& token) {
    thread_ = std::thread([this, origin, token] {
      synccore::CurlClient http(synccore::HttpOptions{.timeout = std::chrono::milliseconds(0)});
      synccore::HttpRequest req;
      req.url = origin + "/api/v1/events";
      req.headers = {{"Authorization", "Bearer " + token},
                     {"X-Sync-Namespace", tasks::kNamespace},
                     {"Accept", "text/event-stream"}};
      auto res = http.Stream(
          ctx_, req,
          [this](const synccore::HttpResponse& head) {
            std::lock_guard lock(mu_);
            status_ = int(head.status);
            content_type_ = head.Header("Content-Type");
            cv_.notify_all();
            return true;
          },
          [this](std::string_view bytes) {
            std::lock_guard lock(mu_);
            text_.append(bytes);
            cv_.notify_all();
            return true;
          });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    cancel_();
    thread_.join();
  }

  // Waits until the text holds `needle` (or the stream ended or 10 s passed).
  bool WaitFor(const std::string& needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return text_.find(needle) != std::string::npos || ended_;
    }) && text_.find(needle) != std::string::npos;
  }
  bool WaitEnded() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
  }
  int status() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return status_ != 0 || ended_; });
    return status_;
  }
  std::string content_type() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  std::pair<Context, CancelFunc> cc_ = Context::WithCancel(Context::Background());
  Context ctx_ = cc_.first;
  CancelFunc cancel_ = cc_.second;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::string content_type_;
  int status_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

TEST_F(ServerTest, EventStreamAnnouncesChangesAndEndsOnRevocation) {
  SyncServerFixture::Options options;
  options.keep_alive = std::chrono::milliseconds(100);
  StartServer(options);
  Device alice = SignIn("alice");
  Device bob = SignIn("bob");
  StreamReader stream(server_->origin(), alice.token);
  StreamReader other(server_->origin(), bob.token);
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.content_type(), "text/event-stream");
  ASSERT_TRUE(stream.WaitFor(": keep-alive\n\n: keep-alive\n\n"));

  ASSERT_THAT(server_->Write(ws_, "bob", {Op("b1", "t1", "title", "x")}), IsOk());
  EXPECT_TRUE(stream.WaitFor("event: change\ndata: {\"cursor\":1}\n\n"));
  EXPECT_TRUE(other.WaitFor("event: change\n"));

  ASSERT_THAT(server_->RevokeToken(alice.token), IsOk());
  EXPECT_TRUE(stream.WaitFor("event: revoked\n"));
  EXPECT_TRUE(stream.WaitEnded());
  // Bob's stream stays open.
  ASSERT_THAT(server_->Write(ws_, "bob", {Op("b2", "t2", "title", "y")}), IsOk());
  EXPECT_TRUE(other.WaitFor("data: {\"cursor\":2}"));

  StreamReader refused(server_->origin(), alice.token);
  EXPECT_EQ(refused.status(), 401);
  EXPECT_TRUE(refused.WaitEnded());
}

// A raw TCP client: hundreds of these are cheap to keep open.
int OpenEventStream(uint16_t port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServerTest, HundredsOfIdleStreamsLeaveSyncCallsPrompt) {
  // Every test client comes from 127.0.0.1: room for all of them there.
  SyncServerFixture::Options options;
  options.max_connections_per_address = 1024;
  StartServer(options);
  Device alice = SignIn("alice");
  constexpr int kStreams = 300;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    int fd = OpenEventStream(server_->http().port(), alice.token);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 200 && server_->http().open_streams() < size_t(kStreams); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(server_->http().open_streams(), size_t(kStreams));

  for (int i = 0; i < 10; ++i) {
    std::string n = std::to_string(i);
    ASSERT_THAT(alice.engine->ApplyBatch({Op("p" + n, "t" + n, "title", n)}), IsOk());
    auto start = std::chrono::steady_clock::now();
    ASSERT_THAT(Round(alice, alice.engine->storage().head_ids), IsOk());
    // Generous: the point is that the streams do not hold the call up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Every stream heard of the changes.
  char buf[4096];
  ssize_t n = ::read(fds.back(), buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 200 && server_->http().open_streams() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(server_->http().open_streams(), 0u);
}

// A raw connection from `from` (a loopback address) to the server.
int Connect(uint16_t port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Everything the server sends until it closes the connection (or 10 s).
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

std::string PostHead(const std::string& path, size_t length, const std::string& token = "") {
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  return head + "X-Sync-Namespace: " + std::string(tasks::kNamespace) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Bodies are read only for callers that may send them: the answer comes on
// the headers alone, while the announced body was never sent.
TEST_F(ServerTest, BodiesAreRefusedOnTheirHeaders) {
  Device alice = SignIn("alice");
  const uint16_t port = server_->http().port();
  struct Case {
    std::string head;
    std::string answer;
  };
  const size_t kLimit = HttpServerOptions().max_body;
  const Case cases[] = {
      {PostHead("/api/v1/sync", kLimit, ""), "HTTP/1.1 401"},
      {PostHead("/api/v1/sync", kLimit, "wrong-token"), "HTTP/1.1 401"},
      {PostHead("/api/v1/checkpoint", 1 << 20, ""), "HTTP/1.1 401"},
      {PostHead("/api/v1/sync", kLimit + 1, alice.token), "HTTP/1.1 413"},
      {PostHead("/api/v1/sync", kLimit + 1, ""), "HTTP/1.1 413"},
      {PostHead("/api/v1/login", HttpServerOptions().max_open_body + 1), "HTTP/1.1 413"},
      {PostHead("/nowhere", 1 << 20), "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.head));
    std::string answer = ReadToEnd(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.head << "\n" << answer;
    const std::string code = c.answer == "HTTP/1.1 413" ? "payload_too_large" : "sign_in_required";
    EXPECT_NE(answer.find("{\"code\":\"" + code + "\""), std::string::npos) << answer;
  }
  // With a live token the body is read and answered as usual.
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"packet":{"changes":[],"heads":[]},"cursor":0,"need":null})";
  ASSERT_TRUE(SendAll(fd, PostHead("/api/v1/sync", body.size(), alice.token) + body));
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)).rfind("HTTP/1.1 200", 0), 0u);
}

// Many unauthenticated senders of large bodies: each is refused on its
// headers, so the server never holds their bodies.
TEST_F(ServerTest, UnauthenticatedSendersAreRefusedBeforeTheirBodies) {
  SyncServerFixture::Options options;
  options.max_connections_per_address = 1024;
  StartServer(options);
  const size_t kBody = 16 << 20;
  const std::string chunk(1 << 20, 'x');
  std::vector<int> fds;
  for (int i = 0; i < 48; ++i) {
    int fd = Connect(server_->http().port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostHead("/api/v1/sync", kBody)));
    fds.push_back(fd);
  }
  for (int fd : fds) {
    (void)SendAll(fd, chunk);  // may already fail: the server has stopped reading
    std::string answer = ReadToEnd(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 200);
  }
}

// Connections beyond the caps (per peer address, and in all) are answered
// 503 at once; a place that frees up is taken again.
TEST_F(ServerTest, ConnectionsAreCappedPerAddressAndInAll) {
  SyncServerFixture::Options options;
  options.max_connections = 3;
  options.max_connections_per_address = 2;
  StartServer(options);
  const uint16_t port = server_->http().port();
  auto busy = [](int fd) {
    std::string answer = ReadToEnd(fd);
    return answer.rfind("HTTP/1.1 503", 0) == 0 &&
           answer.find("{\"code\":\"server_busy\"}") != std::string::npos;
  };
  auto answered = [](int fd) {
    const std::string req = "GET /.well-known/ostrelo-sync HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!SendAll(fd, req)) return std::string();
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    return n > 0 ? std::string(buf, size_t(n)).substr(0, 12) : std::string();
  };
  int a1 = Connect(port, "127.0.0.1");
  int a2 = Connect(port, "127.0.0.1");
  ASSERT_GE(a1, 0);
  ASSERT_GE(a2, 0);
  EXPECT_EQ(answered(a1), "HTTP/1.1 404");  // both are served
  EXPECT_EQ(answered(a2), "HTTP/1.1 404");
  int a3 = Connect(port, "127.0.0.1");
  EXPECT_TRUE(busy(a3)) << "a third from one address";
  ::close(a3);
  int b1 = Connect(port, "127.0.0.2");
  EXPECT_EQ(answered(b1), "HTTP/1.1 404");
  int b2 = Connect(port, "127.0.0.2");
  EXPECT_TRUE(busy(b2)) << "a fourth in all";
  ::close(b2);
  ::close(a1);
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    int again = Connect(port, "127.0.0.2");
    served = answered(again) == "HTTP/1.1 404";
    ::close(again);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  ::close(a2);
  ::close(b1);
}

TEST_F(ServerTest, ShutdownEndsStreamsAndKeepsWhatWasStored) {
  Device alice = SignIn("alice");
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a1", "t1", "title", "one")}), IsOk());
  ASSERT_THAT(Round(alice, alice.engine->storage().head_ids), IsOk());
  auto before = server_->Records(ws_);
  ASSERT_THAT(before, IsOk());
  {
    StreamReader stream(server_->origin(), alice.token);
    ASSERT_EQ(stream.status(), 200);
    auto start = std::chrono::steady_clock::now();
    server_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(stream.WaitEnded());
  }
  ASSERT_THAT(server_->Restart(), IsOk());
  auto after = server_->Records(ws_);
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->digest, before->digest);
  EXPECT_EQ(after->heads, before->heads);
  // The token outlives the restart, and the feed continues where it was.
  ASSERT_THAT(alice.engine->ApplyBatch({Op("a2", "t2", "title", "two")}), IsOk());
  auto res = Round(alice, alice.engine->storage().head_ids);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->cursor, 2u);
}

// The program itself: ports on standard output, SIGTERM ends it with status 0.
TEST(ServerProgramTest, PrintsPortsAndStopsOnSigterm) {
  ow::testing::TempDir dir;
  ow::testing::WriteFile(dir / "token", "0123456789abcdef0123\n");
  ::chmod((dir / "token").c_str(), 0600);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::string db = (dir / "s.sqlite").string();
    std::string token = (dir / "token").string();
    ::execl(OW_SYNC_SERVER_BINARY, "ostrelo-sync-server", "--listen", "127.0.0.1:0",
            "--admin-listen", "127.0.0.1:0", "--db", db.c_str(), "--admin-token-file",
            token.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[128];
  std::vector<std::string> lines;
  while (lines.size() < 2 && std::fgets(line, sizeof(line), f)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 2u);
  unsigned port = 0, admin = 0;
  EXPECT_EQ(std::sscanf(lines[0].c_str(), "listen %u", &port), 1);
  EXPECT_EQ(std::sscanf(lines[1].c_str(), "admin %u", &admin), 1);

  synccore::CurlClient http;
  synccore::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(admin) + "/admin/v1/workspaces";
  req.headers = {{"Authorization", "Bearer 0123456789abcdef0123"}};
  req.body = "{\"users\":[\"u\"]}";
  auto res = http.Do(Context::Background(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 200);

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(f);
}

TEST(ServerProgramTest, RefusesAnAdminListenerWithoutToken) {
  ow::testing::TempDir dir;
  std::string cmd = std::string("env -u OSTRELO_ADMIN_TOKEN ") + OW_SYNC_SERVER_BINARY + " --db " +
                    (dir / "s.sqlite").string() + " --admin-listen 127.0.0.1:0 2>/dev/null";
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace ow::server
