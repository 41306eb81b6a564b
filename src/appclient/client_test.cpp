// The transport client over a scripted sync service on loopback, with a
// private network of the test's own where the upgrade needs one.
#include "appclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "objecttree/testing_workspace.h"
#include "synccore/client_test_support.h"
#include "synccore/errors.h"
#include "testing/fake_clock.h"
#include "testing/http_stub.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::appclient {
namespace {

using objecttree::testing::TestingWorkspace;
using ow::testing::HasCode;
using ow::testing::HasMessage;
using ow::testing::IsOk;
using ow::testing::StubReply;
using ow::testing::StubRequest;
using ow::testing::TempDir;
using synccore::testing::BundleOf;
using synccore::testing::FakeService;
using synccore::testing::NewTitle;
using synccore::testing::TaskConfig;
using ::testing::IsEmpty;
using ::testing::Not;

Context Ctx() { return Context::Background(); }

// Runs `call` on a thread of its own, moving `clock` on whenever something
// sleeps on it, and returns what `call` returned.
Result<void> Driven(ow::testing::FakeClock& clock, const std::function<Result<void>()>& call) {
  std::atomic<bool> done{false};
  Result<void> result = Ok();
  std::thread t([&] {
    result = call();
    done = true;
  });
  while (!done) {
    if (clock.WaitForSleepers(1, std::chrono::milliseconds(20))) clock.Advance(clock.LastSleep());
  }
  t.join();
  return result;
}

// A private network of the test's own: its replica holds fixed records.
class FakeNative : public NativeTransport {
 public:
  // `closed` counts closes where the test can read it after the client has
  // destroyed this transport.
  // The first `*stale` checks of the HTTP replica fail "sync_incomplete", as
  // while the service has not yet passed everything on to the tree nodes.
  FakeNative(std::vector<synccore::Record> records, Result<void> verify, std::atomic<int>* closed,
             std::atomic<int>* stale, std::atomic<int>* verifies)
      : records_(std::move(records)),
        verify_(std::move(verify)),
        closed_(closed),
        stale_(stale),
        verifies_(verifies) {}
  Result<std::vector<synccore::Record>> Records() override {
    std::lock_guard lock(mu_);
    return records_;
  }
  Result<void> Apply(const Context&, const std::vector<synccore::Operation>&) override {
    applies++;
    return Ok();
  }
  Result<void> Reconnect(const Context&) override {
    reconnects++;
    return Ok();
  }
  Result<void> VerifyLegacy(synccore::Engine&) override {
    (*verifies_)++;
    if (stale_->load() > 0) {
      (*stale_)--;
      return Error::Coded(synccore::kSyncIncomplete);
    }
    return verify_;
  }
  Signal& Changes() override { return changes_; }
  Result<void> Close(const Context&) override {
    closes++;
    (*closed_)++;
    changes_.Close();
    return Ok();
  }

  // Atomic because the client may call in from other threads while the test reads the counts. They
  // go away with this object, so after a close only `closed_` can be read.
  std::atomic<int> applies{0}, reconnects{0}, closes{0};

 private:
  std::mutex mu_;
  std::vector<synccore::Record> records_;
  Result<void> verify_;
  std::atomic<int>* closed_;
  std::atomic<int>* stale_;
  std::atomic<int>* verifies_;
  Signal changes_;
};

class FakeNetwork : public NativeNetwork {
 public:
  Result<void> Verify(const Provision& p, std::string_view ns) override {
    if (ns != TaskConfig().namespace_name || p.owner.empty()) return Error::Plain("bad offer");
    return Ok();
  }
  Result<std::unique_ptr<NativeTransport>> Open(const Context&, const std::filesystem::path& dir,
                                                const Provision& p,
                                                NativeOptions options) override {
    std::lock_guard lock(mu_);
    opens++;
    opened_dir = dir;
    opened_network = p.network_id;
    peer_ids.push_back(options.keys.peer_id);
    auto n = std::make_unique<FakeNative>(records, verify, &closes, &stale_verifies, &verifies);
    last = n.get();
    return std::unique_ptr<NativeTransport>(std::move(n));
  }

  std::mutex mu_;
  int opens = 0;
  std::filesystem::path opened_dir;
  std::string opened_network;
  std::vector<std::string> peer_ids;
  std::vector<synccore::Record> records;
  Result<void> verify = Ok();
  // The transport opened last; it is gone once the client closed it.
  FakeNative* last = nullptr;
  std::atomic<int> closes{0};  // of every transport opened
  std::atomic<int> stale_verifies{0};
  std::atomic<int> verifies{0};  // checks of the HTTP replica, all transports
};

class AppClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = TestingWorkspace::Create();
    ASSERT_THAT(ws, IsOk());
    ws_ = std::make_unique<TestingWorkspace>(std::move(*ws));
    creds_ = std::make_shared<platform::MemoryCredentialStore>();
    network_ = std::make_shared<FakeNetwork>();
    // The login reply carries the material of member 0 of `ws_`, which is why tests expect the
    // signed-in workspace to be `ws_->root().id`.
    service_.SetLogin(BundleOf(ws_->Material(0)));
  }

  // gtest's ASSERT macros need a void function, so a failure is recorded with EXPECT and reported
  // as null. Callers must check the pointer before using it.
  std::unique_ptr<Client> Open(bool with_network = true) {
    ClientOptions options;
    options.credentials = creds_;
    if (with_network) options.native = network_;
    auto c = Client::New(dir_.path(), TaskConfig(), options);
    EXPECT_THAT(c, IsOk());
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Keeps the HTTP update watch waiting on the network, so that only the
  // waits under test sleep on a fake clock.
  void SilentUpdateStream() {
    service_.OnOther([](const StubRequest& req) {
      if (req.target.rfind("/api/v1/events", 0) == 0) return StubReply::NeverAnswer();
      return StubReply::Status(404);
    });
  }

  // Open() in `dir` with the client's waits on `clock`.
  std::unique_ptr<Client> OpenWithClock(const std::filesystem::path& dir, platform::Clock* clock) {
    ClientOptions options;
    options.credentials = creds_;
    options.native = network_;
    options.clock = clock;
    auto c = Client::New(dir, TaskConfig(), options);
    EXPECT_THAT(c, IsOk());
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Leaves the result unjudged, for tests in which opening is expected to fail.
  Result<std::unique_ptr<Client>> TryOpen() {
    ClientOptions options;
    options.credentials = creds_;
    options.native = network_;
    return Client::New(dir_.path(), TaskConfig(), options);
  }

  // Takes effect for provisioning requests made after this call, so it has to come before the
  // Connect or Sync that should upgrade.
  void OfferNetwork() {
    service_.OnNative([](const StubRequest&) {
      Provision p;
      p.network_id = "network-1";
      p.owner = "owner-account";
      p.workspace.text = R"({"signed":true})";
      return FakeService::Json(p);
    });
  }

  // The service's checkpoint over `records`.
  void CheckpointOf(std::vector<synccore::Record> records) {
    // `records` is captured by value because the handler runs later, when the argument is gone.
    // The reply repeats the request's own nonce and names the signed-in workspace, so the digest
    // is what decides between a match and a mismatch.
    service_.OnCheckpoint([this, records](const StubRequest& req) {
      auto in = json::Decode<synccore::CheckpointRequest>(req.body);
      return FakeService::Json(synccore::CheckpointResponse{in->nonce, TaskConfig().namespace_name,
                                                            ws_->root().id,
                                                            synccore::RecordsDigest(records)});
    });
  }

  // Counts exact matches of the whole target; each comparison adds 0 or 1.
  size_t Requests(const std::string& target) {
    size_t n = 0;
    for (const auto& r : service_.stub().requests()) n += r.target == target;
    return n;
  }

  std::unique_ptr<TestingWorkspace> ws_;
  std::shared_ptr<platform::MemoryCredentialStore> creds_;
  std::shared_ptr<FakeNetwork> network_;
  FakeService service_;
  TempDir dir_;
};

// Every call builds the same content, so one copy can serve as the replica and another as the
// service's checkpoint, and their digests agree.
synccore::Record NativeRecord() {
  synccore::Record r;
  r.id = "task-native-0001";
  r.kind = "task";
  r.fields["title"] = {synccore::Version{"op-native-000001", "From the network", "member-0", {}}};
  return r;
}

TEST_F(AppClientTest, NewClientInEmptyDirectoryWorksOverHttp) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto state = c->View();
  ASSERT_THAT(state, IsOk());
  EXPECT_FALSE(state->authenticated);
  EXPECT_TRUE(state->status.checked);

  // Signing in starts the update watch and asks for provisioning (404: none).
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
  // The stream is opened by the watcher thread, possibly after Connect has returned, hence the
  // wait for the request count below before the streams are counted.
  EXPECT_TRUE(c->View()->authenticated);
  EXPECT_EQ(Requests("/api/v1/native"), 1u);
  EXPECT_TRUE(service_.stub().WaitForRequests(3, std::chrono::seconds(5)));
  // The watch started by New may still have been on its way when the sign-in
  // landed; Connect cancels it and starts its own, so one or two streams.
  EXPECT_GE(Requests("/api/v1/events"), 1u);
  EXPECT_LE(Requests("/api/v1/events"), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kActivationFile));
  // A network was supplied, but without an offer from the service it is never opened.
  EXPECT_EQ(network_->opens, 0);
}

TEST_F(AppClientTest, PlainCheckOverHttpSyncsAndConfirmsWhenNothingIsPending) {
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
  ASSERT_THAT(c->Apply(Ctx(), {NewTitle("task-a", "A")}), IsOk());
  // The edit is still only local here. The check below synchronises it first, which brings pending
  // to 0 and lets the digests be compared.
  EXPECT_FALSE(c->View()->status.confirmed);
  ASSERT_THAT(c->Check(Ctx()), IsOk());
  auto state = c->View();
  EXPECT_EQ(state->pending, 0);
  EXPECT_TRUE(state->status.confirmed);
  EXPECT_TRUE(state->status.supported);
  EXPECT_GT(state->status.last_success_at, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sync-health.json"));
  // A local edit withdraws the confirmation.
  ASSERT_THAT(c->Apply(Ctx(), {NewTitle("task-b", "B")}), IsOk());
  EXPECT_FALSE(c->View()->status.confirmed);
}

// Status and WithView show the health View shows, through every change of
// the tracker and of the records, without handing out a copy of the records.
TEST_F(AppClientTest, StatusAndLentViewShowWhatViewShows) {
  // Compares the three ways of reading at one step and returns whether View() shows the replica as
  // confirmed, so each call below tests both their agreement and the expected value.
  auto c = Open();
  ASSERT_TRUE(c);
  auto same = [&](const std::string& step) -> bool {
    SCOPED_TRACE(step);
    auto view = c->View();
    auto status = c->Status();
    EXPECT_THAT(view, IsOk());
    EXPECT_THAT(status, IsOk());
    // Stops before an error result is dereferenced. The expectations above have already failed the
    // test, so the false returned here cannot hide it.
    if (!view.ok() || !status.ok()) return false;
    synccore::ClientState lent;
    std::vector<synccore::Record> records;
    // Both arguments are lent for the length of the visit only, and the visitor must not call back
    // into the client. It therefore just copies them, and the comparison follows outside.
    EXPECT_THAT(c->WithView([&](const synccore::ClientState& state,
                                const std::vector<synccore::Record>& r) {
      lent = state;
      records = r;
    }),
                IsOk());
    EXPECT_EQ(records, view->records);
    for (const synccore::ClientState* st : {&*status, &lent}) {
      EXPECT_THAT(st->records, IsEmpty());
      EXPECT_EQ(st->authenticated, view->authenticated);
      EXPECT_EQ(st->pending, view->pending);
      EXPECT_EQ(st->status.confirmed, view->status.confirmed);
      EXPECT_EQ(st->status.checked, view->status.checked);
      EXPECT_EQ(st->status.last_success_at, view->status.last_success_at);
      EXPECT_EQ(st->status.last_attempt_at, view->status.last_attempt_at);
    }
    return view->status.confirmed;
  };
  EXPECT_FALSE(same("signed out"));
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
  EXPECT_FALSE(same("signed in"));
  ASSERT_THAT(c->Apply(Ctx(), {NewTitle("task-a", "A")}), IsOk());
  EXPECT_FALSE(same("edited"));
  ASSERT_THAT(c->Check(Ctx()), IsOk());
  EXPECT_TRUE(same("checked"));
  // Nothing changed since the previous step, so over HTTP this reading can come from the cached
  // status, which must equal the computed one.
  EXPECT_TRUE(same("checked, read again"));
  ASSERT_THAT(c->Apply(Ctx(), {NewTitle("task-b", "B")}), IsOk());
  EXPECT_FALSE(same("edited after the check"));
  // A check whose sync fails confirms nothing.
  service_.OnSync([](const synccore::SyncRequest&) { return StubReply::Status(500, "{}"); });
  // The edit of task-b is still waiting to be sent, and the failed attempt must not bring back the
  // confirmation of the earlier check.
  EXPECT_THAT(c->Check(Ctx()), Not(IsOk()));
  EXPECT_FALSE(same("failed check"));
  // Removes the scripted failure, so the next sync can deliver task-b and confirm again.
  service_.OnSync(nullptr);
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_TRUE(same("synced"));
  ASSERT_THAT(c->Close(), IsOk());
  EXPECT_THAT(c->Status(), HasMessage(kClientClosed));
}

TEST_F(AppClientTest, ProvisioningNotFoundIsAskedOncePerProcessButOnEveryConnect) {
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
  EXPECT_EQ(Requests("/api/v1/native"), 1u);
  // Connect's own request does not count as the sync path's single attempt. Connect makes 1, this
  // sync makes 2, the check and the second sync add none, and the next Connect makes 3.
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  ASSERT_THAT(c->Check(Ctx()), IsOk());
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(Requests("/api/v1/native"), 2u);  // the first sync of the process only
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
  EXPECT_EQ(Requests("/api/v1/native"), 3u);
}

// The first sync of a process tries the upgrade; refused, it still
// synchronises over HTTP and reports the refusal. The next asks no more.
TEST_F(AppClientTest, RefusedUpgradeOnTheSyncPathStillSyncsOverHttp) {
  auto c = Open();
  ASSERT_TRUE(c);
  service_.OnNative(
      [](const StubRequest&) { return StubReply::Status(503, R"({"error":"server_error"})"); });
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code"), HasCode("server_error"));
  ASSERT_THAT(c->Apply(Ctx(), {NewTitle("task-local-00001", "Local")}), IsOk());
  const size_t syncs = service_.sync_count();
  EXPECT_THAT(c->Sync(Ctx()), HasCode("server_error"));
  EXPECT_GT(service_.sync_count(), syncs);
  EXPECT_EQ(c->View()->pending, 0);
  EXPECT_FALSE(c->View()->status.confirmed);  // the check failed
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(Requests("/api/v1/native"), 2u);
  EXPECT_TRUE(c->View()->status.confirmed);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kActivationFile));
}

// The sync path had its one try before the sign-in (a helper's first check):
// Connect's refused upgrade is what the next synchronisation reports, once,
// without asking the service again; Connect tells the sign-in apart.
TEST_F(AppClientTest, RefusedConnectUpgradeIsReportedOnceByTheNextSync) {
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_THAT(c->Sync(Ctx()), HasCode("sign_in_required"));
  service_.OnNative(
      [](const StubRequest&) { return StubReply::Status(503, R"({"error":"server_error"})"); });
  bool signed_in = false;
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code", &signed_in), HasCode("server_error"));
  EXPECT_TRUE(signed_in);
  EXPECT_THAT(c->Sync(Ctx()), HasCode("server_error"));
  EXPECT_TRUE(c->View()->authenticated);
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(Requests("/api/v1/native"), 1u);
  EXPECT_TRUE(c->View()->status.confirmed);

  EXPECT_THAT(c->Connect(Ctx(), "http://127.0.0.1:1", "code", &signed_in), ::testing::Not(IsOk()));
  EXPECT_FALSE(signed_in);
}

TEST_F(AppClientTest, UpgradeLeavesHttpInUseWhenNothingIsOffered) {
  struct Case {
    std::string name;
    StubReply reply;
    std::string code;  // empty: success
  };
  // The first three replies mean that nothing is offered and count as success. The last two are
  // real failures that Connect reports: "[1,2]" is valid JSON, but not the object a provision is
  // decoded from.
  const std::vector<Case> cases = {
      {"not_found", StubReply::Status(404, ""), ""},
      {"coded not_found", StubReply::Status(400, R"({"code":"not_found"})"), ""},
      {"empty network id", StubReply::Status(200, R"({"networkId":"","owner":"x"})"), ""},
      {"other failure", StubReply::Status(500, ""), "server_error"},
      {"garbage", StubReply::Status(200, "[1,2]"), "invalid_response"},
  };
  for (const Case& tc : cases) {
    // A directory of its own per case keeps the database and any activation file of one case from
    // deciding the next.
    TempDir dir;
    ClientOptions options;
    options.credentials = creds_;
    options.native = network_;
    auto c = Client::New(dir.path(), TaskConfig(), options);
    ASSERT_THAT(c, IsOk());
    service_.OnNative([&](const StubRequest&) { return tc.reply; });
    Result<void> got = (*c)->Connect(Ctx(), service_.origin(), "code");
    if (tc.code.empty()) {
      EXPECT_THAT(got, IsOk()) << tc.name;
    } else {
      EXPECT_THAT(got, HasCode(tc.code)) << tc.name;
    }
    EXPECT_TRUE((*c)->View()->authenticated) << tc.name;  // signed in over HTTP either way
    EXPECT_FALSE(std::filesystem::exists(dir / kActivationFile)) << tc.name;
  }
  EXPECT_EQ(network_->opens, 0);
}

TEST_F(AppClientTest, OfferWithoutPrivateNetworkInThisBuildFailsClearly) {
  auto c = Open(/*with_network=*/false);
  ASSERT_TRUE(c);
  OfferNetwork();
  // The sign-in itself has succeeded by the time this error is returned, so the client is
  // authenticated and usable over HTTP.
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code"), HasMessage(kNativeUnavailable));
  EXPECT_TRUE(c->View()->authenticated);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kActivationFile));
  // The sync path tries once per process, then keeps to HTTP.
  EXPECT_THAT(c->Sync(Ctx()), HasMessage(kNativeUnavailable));
  EXPECT_THAT(c->Sync(Ctx()), IsOk());
  // One request from Connect and one from the first sync; the second sync succeeds because it no
  // longer asks.
  EXPECT_EQ(Requests("/api/v1/native"), 2u);
}

TEST_F(AppClientTest, UpgradeOpensThePrivateNetworkAndRecordsIt) {
  // Must be set before Connect, since the transport copies the records when it is opened.
  network_->records = {NativeRecord()};
  auto c = Open();
  ASSERT_TRUE(c);
  OfferNetwork();
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
  EXPECT_EQ(network_->opens, 1);
  EXPECT_EQ(network_->opened_dir, dir_ / "native");
  EXPECT_EQ(network_->opened_network, "network-1");
  auto activation = json::Decode<Activation>(ow::testing::ReadFile(dir_ / kActivationFile));
  ASSERT_THAT(activation, IsOk());
  EXPECT_EQ(activation->legacy_workspace, ws_->root().id);
  // The signed description has to survive the file as the same text, because re-encoding it could
  // change the bytes the signature covers.
  EXPECT_EQ(activation->provision.workspace.text, R"({"signed":true})");

  // The private records, unconfirmed until a check compares them with the
  // service's checkpoint.
  auto state = c->View();
  ASSERT_THAT(state, IsOk());
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].id, "task-native-0001");
  EXPECT_EQ(state->pending, -1);

  CheckpointOf({NativeRecord()});
  // Taken as a baseline, so the comparisons below do not depend on whether the upgrade itself
  // reconnected.
  int reconnects = network_->last->reconnects;
  ASSERT_THAT(c->Check(Ctx()), IsOk());
  EXPECT_EQ(network_->last->reconnects, reconnects);  // a plain check does no transport work
  state = c->View();
  EXPECT_EQ(state->pending, 0);
  EXPECT_TRUE(state->status.confirmed);

  // Writes go to the private transport and withdraw the confirmation.
  ASSERT_THAT(c->Apply(Ctx(), {NewTitle("task-b", "B")}), IsOk());
  EXPECT_EQ(network_->last->applies, 1);
  // The fake's records have not changed, so the -1 comes from the withdrawn confirmation alone.
  EXPECT_EQ(c->View()->pending, -1);
  ASSERT_THAT(c->Sync(Ctx()), IsOk());
  EXPECT_EQ(network_->last->reconnects, reconnects + 1);  // a forced one reconnects

  // A checkpoint that differs leaves the replica unconfirmed.
  CheckpointOf({});
  // The service now claims an empty record set against the replica's one record. A mismatch is an
  // outcome of the check and not an error, so the call still succeeds.
  ASSERT_THAT(c->Check(Ctx()), IsOk());
  EXPECT_FALSE(c->View()->status.confirmed);

  // The private network's changes reach the change queue.
  while (c->Changes().TryTake()) {
  }
  // Raised on the transport and awaited on the client: the signal has to pass through the watcher
  // thread, so the wait is bounded at five seconds instead of being read at once.
  network_->last->Changes().Raise();
  auto [wait_ctx, cancel] = Context::WithTimeout(Ctx(), std::chrono::seconds(5));
  EXPECT_TRUE(c->Changes().Wait(wait_ctx));
  cancel();

  // The next start reopens the private network directly, with a new peer key.
  ASSERT_THAT(c->Close(), IsOk());
  // Close destroyed the first transport, leaving `network_->last` dangling until this open sets it
  // again. No Connect follows: the activation file alone leads to the second open.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(network_->opens, 2);
  EXPECT_NE(network_->peer_ids[0], network_->peer_ids[1]);
  EXPECT_EQ(again->View()->records.size(), 1u);
}

// The service takes a native write from the tree nodes a moment after the
// device made it: a forced check asks its checkpoint again, with a growing
// wait, until it matches or 10 s have passed since the replica's last
// change. A plain check and a check long after the change ask once.
TEST_F(AppClientTest, ForcedCheckAfterANativeWriteWaitsForTheCheckpointToCatchUp) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    bool force;
    milliseconds after_write;  // time between the write and the check
    int stale_answers;         // checkpoints without the write before it arrives
    std::vector<milliseconds> waits;
    bool confirmed;
  };
  std::vector<milliseconds> to_the_window = {milliseconds(100), milliseconds(200),
                                             milliseconds(400), milliseconds(800)};
  for (int i = 0; i < 8; ++i) to_the_window.push_back(milliseconds(1000));
  to_the_window.push_back(milliseconds(500));  // 10 s in all
  const std::vector<Case> cases = {
      {"catches up", true, milliseconds(0), 2, {milliseconds(100), milliseconds(200)}, true},
      {"at once", true, milliseconds(0), 0, {}, true},
      {"never within the window", true, milliseconds(0), 1000, to_the_window, false},
      {"window nearly over", true, milliseconds(9950), 1000, {milliseconds(50)}, false},
      {"change long ago", true, milliseconds(10000), 1000, {}, false},
      {"plain check", false, milliseconds(0), 2, {}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    network_->records = {NativeRecord()};
    ow::testing::FakeClock clock;
    auto c = OpenWithClock(dir_ / tc.name, &clock);
    ASSERT_TRUE(c);
    OfferNetwork();
    ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
    std::atomic<int> answers{0};
    service_.OnCheckpoint([&](const StubRequest& req) {
      auto in = json::Decode<synccore::CheckpointRequest>(req.body);
      std::vector<synccore::Record> held;
      if (answers++ >= tc.stale_answers) held = {NativeRecord()};
      return FakeService::Json(synccore::CheckpointResponse{
          in->nonce, TaskConfig().namespace_name, ws_->root().id, synccore::RecordsDigest(held)});
    });
    ASSERT_THAT(c->Apply(Ctx(), {NewTitle("task-native-0001", "From the network")}), IsOk());
    clock.Advance(tc.after_write);
    const size_t before = clock.sleeps().size();

    std::atomic<bool> done{false};
    Result<void> checked = Ok();
    std::thread check([&] {
      checked = tc.force ? c->Sync(Ctx()) : c->Check(Ctx());
      done = true;
    });
    while (!done) {
      if (clock.WaitForSleepers(1, milliseconds(20))) clock.Advance(clock.LastSleep());
    }
    check.join();
    EXPECT_THAT(checked, IsOk());
    const std::vector<platform::Clock::Duration> slept = clock.sleeps();
    std::vector<platform::Clock::Duration> waits(slept.begin() + before, slept.end());
    EXPECT_EQ(waits, std::vector<platform::Clock::Duration>(tc.waits.begin(), tc.waits.end()));
    EXPECT_EQ(answers, static_cast<int>(tc.waits.size()) + 1);
    EXPECT_EQ(c->View()->status.confirmed, tc.confirmed);
    EXPECT_EQ(c->View()->pending, tc.confirmed ? 0 : -1);
    ASSERT_THAT(c->Close(), IsOk());
  }
}

// The service passes what it took over HTTP on to the tree nodes a moment
// later: the upgrade looks again until the private tree holds it.
TEST_F(AppClientTest, UpgradeWaitsForThePrivateTreeToCatchUp) {
  network_->stale_verifies = 2;
  ow::testing::FakeClock clock;
  auto c = OpenWithClock(dir_.path(), &clock);
  ASSERT_TRUE(c);
  SilentUpdateStream();
  OfferNetwork();
  EXPECT_THAT(Driven(clock, [&] { return c->Connect(Ctx(), service_.origin(), "code"); }), IsOk());
  EXPECT_EQ(network_->verifies, 3);
  EXPECT_EQ(network_->closes, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / kActivationFile));
}

// The private tree lacks what the HTTP replica holds for longer than the
// upgrade waits (10 s): refused.
TEST_F(AppClientTest, FailedLegacyCheckClosesThePrivateTransportAndStaysOnHttp) {
  network_->verify = Error::Coded(synccore::kSyncIncomplete);
  ow::testing::FakeClock clock;
  auto c = OpenWithClock(dir_.path(), &clock);
  ASSERT_TRUE(c);
  SilentUpdateStream();
  OfferNetwork();
  const auto start = clock.Steady();
  EXPECT_THAT(Driven(clock, [&] { return c->Connect(Ctx(), service_.origin(), "code"); }),
              HasCode("sync_incomplete"));
  EXPECT_GE(clock.Steady() - start, kLegacyCatchUp);
  EXPECT_GT(network_->verifies, 1);
  EXPECT_EQ(network_->opens, 1);
  EXPECT_EQ(network_->closes, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kActivationFile));
  EXPECT_EQ(c->View()->pending, 0);  // HTTP state
}

TEST_F(AppClientTest, ActivationFileMustNameTheSignedInWorkspaceAndBeJson) {
  {
    // Signs in to give the directory an identity to compare with. The scope ends the client before
    // the activation file is written and the directory is opened again.
    auto c = Open();
    ASSERT_TRUE(c);
    ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
  }
  Activation other;
  other.provision.network_id = "network-1";
  other.legacy_workspace = "another-workspace";
  ow::testing::WriteFile(dir_ / kActivationFile, json::Encode(other));
  EXPECT_THAT(TryOpen(), HasCode("identity_mismatch"));
  ow::testing::WriteFile(dir_ / kActivationFile, "{not json");
  auto bad = TryOpen();
  ASSERT_FALSE(bad.ok());
  // A null here means that no coded error is in the chain, which tells the decoding failure apart
  // from the identity mismatch above.
  EXPECT_EQ(FirstCoded(bad.error()), nullptr);  // the decoding error itself
  EXPECT_EQ(network_->opens, 0);
  // The failed opens left the database closed behind them.
  std::filesystem::remove(dir_ / kActivationFile);
  // With the activation file gone, the same directory opens again, which shows that the failed
  // attempts did not keep hold of it.
  EXPECT_THAT(TryOpen(), IsOk());
}

TEST_F(AppClientTest, ChangesBetweenTwoReadsCostOneNotification) {
  // Both events arrive in one chunk and the stream then stays open. If it ended, the watcher could
  // connect again and receive the same two events once more, raising a further notification.
  service_.OnOther([](const StubRequest& req) {
    if (req.target != "/api/v1/events") return StubReply::Status(404);
    StubReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunks = {"event: change\n\nevent: change\n\n"};
    r.hold_open = true;
    return r;
  });
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Connect(Ctx(), service_.origin(), "code"), IsOk());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Requests("/api/v1/events") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The request only proves that the stream was opened. The pause lets both events be read before
  // the queue is looked at; one arriving between the two takes below would count as a second
  // notification.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Connect's own signal and the two announced changes: one notification.
  EXPECT_TRUE(c->Changes().TryTake());
  EXPECT_FALSE(c->Changes().TryTake());
  ASSERT_THAT(c->Close(), IsOk());  // ends the held-open stream at once
}

TEST_F(AppClientTest, CloseTwiceEndsDoneAndEveryOperation) {
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Done().Done());
  EXPECT_THAT(c->Close(), IsOk());
  // Done() hands out the client's context even after Close, so a holder can still see that it has
  // ended.
  EXPECT_TRUE(c->Done().Done());
  EXPECT_THAT(c->Close(), IsOk());
  EXPECT_THAT(c->View(), HasMessage("client closed"));
  // Even an empty batch is refused: the closed state is reported although there is nothing to
  // store.
  EXPECT_THAT(c->Apply(Ctx(), {}), HasMessage("client closed"));
  EXPECT_THAT(c->Check(Ctx()), HasMessage("client closed"));
  EXPECT_THAT(c->Sync(Ctx()), HasMessage("client closed"));
  EXPECT_THAT(c->Connect(Ctx(), service_.origin(), "code"), HasMessage("client closed"));
}

// A reader of the change queue leaves as soon as Close begins, even while
// an operation still holds the client (here: a lent view), without a
// second wake-up source.
TEST_F(AppClientTest, CloseWakesAChangeReaderWhileTheClientIsBusy) {
  auto c = Open();
  ASSERT_TRUE(c);
  std::thread closer;
  bool woke = false;
  bool timed_out = false;
  ASSERT_THAT(c->WithView([&](const synccore::ClientState&, const std::vector<synccore::Record>&) {
    closer = std::thread([&] { EXPECT_THAT(c->Close(), IsOk()); });
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    woke = !c->Changes().Wait(ctx);
    timed_out = ctx.Done();
    cancel();
  }),
              IsOk());
  closer.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(c->Done().Done());
}

}  // namespace
}  // namespace ow::appclient
