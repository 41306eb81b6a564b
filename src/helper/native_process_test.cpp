// Helpers on the private network, end to end: node processes on loopback,
// the real sync server following them, helper programs over their pipes.
// Every wait is on a condition with a deadline.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "appclient/native.h"
#include "helper/recurrence.h"
#include "json/bind.h"
#include "json/ids.h"
#include "objecttree/account_keys.h"
#include "privateclient/binding.h"
#include "testing/helper_process.h"
#include "testing/matchers.h"
#include "testing/native_workspace.h"
#include "testing/temp_dir.h"

namespace ow::helper {
namespace {

using ::ow::testing::FindTask;
using ::ow::testing::HelperProcess;
using ::ow::testing::IsOk;
using ::ow::testing::NativeWorkspace;
using ::ow::testing::ProvisionProxy;
using ::ow::testing::StubReply;
using ::ow::testing::TempDir;
using ::ow::testing::ValueOf;
namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kRecurring = "task-recurring-000001";
const std::string kPlain = "task-plain-0000000001";

synccore::Operation Op(const std::string& record, const std::string& field,
                       const std::string& value, std::vector<SharedText> replaces = {}) {
  return synccore::Operation{json::NewUUID(),     record,      "task", field, value,
                             std::move(replaces), std::nullopt};
}

std::string ErrorOf(const json::Value& response) {
  const json::Value* e = response.Find("error");
  return e == nullptr ? "" : e->as_string();
}

// What a widget shows of each task, in snapshot order.
std::vector<std::string> Shown(const Snapshot& s) {
  std::vector<std::string> shown;
  if (!s.tasks) return shown;
  for (const Task& t : *s.tasks) {
    shown.push_back(t.id + " " + t.title + " " + t.due_date + (t.completed ? " done" : ""));
  }
  return shown;
}

class NativeHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string problem = ::ow::testing::CredentialStoreProblem();
    if (!problem.empty()) {
      GTEST_SKIP() << "credential store unavailable (" << problem
                   << "): run under ./dev test for a Secret Service";
    }
    ::ow::testing::NativeWorkspaceOptions o;
    o.seed = {Op(kRecurring, "title", "Water the plants"), Op(kRecurring, "dueDate", "2026-12-16"),
              Op(kRecurring, "recurrence",
                 R"({"frequency":"weekly","interval":1,"anchor":"2026-12-16"})"),
              Op(kPlain, "title", "Buy milk")};
    auto ws = NativeWorkspace::Start(OW_SYNC_NODE_BINARY, dir_.path(), o);
    ASSERT_THAT(ws, IsOk());
    ws_ = std::move(*ws);
  }

  std::unique_ptr<HelperProcess> NewHelper(const std::string& name) {
    return std::make_unique<HelperProcess>(OW_HELPER_BINARY, dir_.path(), name);
  }

  // Connects `h` to the server and waits for the upgrade and the first
  // confirmed check.
  void Upgrade(HelperProcess& h) {
    json::Value r = ws_->Connect(h);
    ASSERT_FALSE(r.is_null()) << h.Transcript();
    ASSERT_EQ(ErrorOf(r), "") << json::ToJSON(r);
    ASSERT_TRUE(ws_->WaitUpgraded(h)) << h.Transcript();
    ASSERT_TRUE(h.WaitSnapshot([](const Snapshot& s) { return s.tasks && !s.tasks->empty(); }));
    ASSERT_TRUE(h.WaitConfirmed()) << h.Transcript();
  }

  bool ServerHas(const std::string& id, const std::string& field, const std::string& value) {
    return ws_->WaitServer(
        [&](const std::vector<synccore::Record>& rs) { return ValueOf(rs, id, field) == value; },
        seconds(30));
  }

  TempDir dir_;
  std::unique_ptr<NativeWorkspace> ws_;
};

// A tick on an upgraded helper goes through the tree nodes to the server;
// the status is confirmed again once the server's checkpoint has it, long
// before the periodic check.
TEST_F(NativeHelperTest, TickOnANativeHelperIsConfirmed) {
  auto h = NewHelper("a");
  ASSERT_NO_FATAL_FAILURE(Upgrade(*h));
  h->Tick("cmd-native-tick-00001", kPlain, true);
  ASSERT_TRUE(h->WaitSnapshot([](const Snapshot& s) {
    const Task* t = FindTask(s, kPlain);
    return t && t->completed;
  }));
  EXPECT_TRUE(ServerHas(kPlain, "completed", "true"));
  EXPECT_TRUE(h->WaitConfirmed()) << h->Transcript();
  EXPECT_EQ(h->Stop(), 0);
}

// One helper upgraded, one whose service offers it no private network (it
// stays on HTTP): each one's tick reaches the other, and both widgets show
// the same tasks.
TEST_F(NativeHelperTest, NativeAndHttpOnlyHelpersConverge) {
  auto native = NewHelper("native");
  ASSERT_NO_FATAL_FAILURE(Upgrade(*native));
  ProvisionProxy proxy(ws_->server().origin());
  proxy.SetRewrite([](const ProvisionProxy::Answer&) {
    return StubReply::Status(404, R"({"error":"not_found"})");
  });
  auto http = NewHelper("http");
  json::Value r = ws_->Connect(*http, proxy.origin());
  ASSERT_EQ(ErrorOf(r), "") << json::ToJSON(r);
  ASSERT_TRUE(
      http->WaitSnapshot([](const Snapshot& s) { return s.tasks && s.tasks->size() == 2; }));
  EXPECT_FALSE(http->upgraded());

  native->Tick("cmd-native-00000000001", kPlain, true);
  ASSERT_TRUE(ServerHas(kPlain, "completed", "true"));
  http->Tick("cmd-http-000000000001", kRecurring, true);
  const std::string successor = NameUUID(kRecurring + ":2026-12-23");
  ASSERT_TRUE(ws_->WaitServer([&](const std::vector<synccore::Record>& rs) {
    return ValueOf(rs, successor, "title") == "Water the plants";
  }));
  // Behind the proxy the HTTP helper has no update stream: a sync fetches.
  (void)http->Request("s", R"({"id":"s","method":"sync"})");
  auto both_done = [&](const Snapshot& s) {
    const Task* p = FindTask(s, kPlain);
    const Task* t = FindTask(s, kRecurring);
    return p && p->completed && t && t->completed && FindTask(s, successor) != nullptr;
  };
  ASSERT_TRUE(http->WaitSnapshot(both_done)) << http->Transcript();
  ASSERT_TRUE(native->WaitSnapshot(both_done)) << native->Transcript();
  EXPECT_EQ(Shown(native->ReadSnapshot()), Shown(http->ReadSnapshot()));
  EXPECT_EQ(Shown(native->ReadSnapshot()).size(), 3u);
  EXPECT_TRUE(native->WaitConfirmed()) << native->Transcript();
  EXPECT_EQ(native->Stop(), 0);
  EXPECT_EQ(http->Stop(), 0);
}

// Both native helpers complete the same recurring task: one successor, on
// both widgets and on the server.
TEST_F(NativeHelperTest, RecurringCompletionOnTwoNativeHelpersConvergesOnOneSuccessor) {
  auto a = NewHelper("a");
  auto b = NewHelper("b");
  ASSERT_NO_FATAL_FAILURE(Upgrade(*a));
  ASSERT_NO_FATAL_FAILURE(Upgrade(*b));
  a->Tick("cmd-a-00000000000001", kRecurring, true);
  b->Tick("cmd-b-00000000000001", kRecurring, true);
  const std::string successor = NameUUID(kRecurring + ":2026-12-23");
  auto one_successor = [&](const Snapshot& s) {
    const Task* t = FindTask(s, kRecurring);
    const Task* next = FindTask(s, successor);
    return t && t->completed && next && next->due_date == "2026-12-23" && s.tasks->size() == 3;
  };
  ASSERT_TRUE(a->WaitSnapshot(one_successor)) << a->Transcript();
  ASSERT_TRUE(b->WaitSnapshot(one_successor)) << b->Transcript();
  // Each helper's own successor and the other's are the same record: both
  // writes arrive and still show one task.
  EXPECT_TRUE(ws_->WaitServer([&](const std::vector<synccore::Record>& rs) {
    int tasks = 0;
    for (const auto& r : rs) tasks += r.kind == "task" ? 1 : 0;
    return tasks == 3 && ValueOf(rs, successor, "title") == "Water the plants";
  }));
  EXPECT_TRUE(a->WaitConfirmed()) << a->Transcript();
  EXPECT_TRUE(b->WaitConfirmed()) << b->Transcript();
  EXPECT_EQ(Shown(a->ReadSnapshot()), Shown(b->ReadSnapshot()));
  EXPECT_EQ(a->Stop(), 0);
  EXPECT_EQ(b->Stop(), 0);
}

// An upgrade refused at each step leaves the helper on HTTP and working: a
// tick still reaches the server. The line protocol carries the failure's
// code.
TEST_F(NativeHelperTest, RefusedUpgradeLeavesTheHelperOnHttpAndWorking) {
  // The binding another device account left in the private directory.
  auto pinned = [](const fs::path& sync_dir) {
    privateclient::WorkspaceBinding other;
    other.account = objecttree::AccountKeys::Random().sign_key.GetPublic().Account();
    fs::create_directories(sync_dir / "native");
    std::ofstream(sync_dir / "native" / "connection.json") << json::Encode(other);
  };
  struct Case {
    std::string name;
    ProvisionProxy::Rewrite rewrite;
    std::function<void(const fs::path& sync_dir)> before;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"provisioning refused",
       [](const ProvisionProxy::Answer&) {
         return StubReply::Status(503, R"({"error":"server_error"})");
       },
       nullptr, "server_error"},
      {"configuration without a tree node", ProvisionProxy::WithoutTreeNodes, nullptr,
       "sync_failed"},
      {"tampered signed connection", ProvisionProxy::WithUnsignedMember, nullptr,
       "invalid_identity"},
      {"pinned binding differs", nullptr, pinned, "identity_mismatch"},
      {"no node reachable", ProvisionProxy::WithNoNodeReachable, nullptr, "dial_failed"},
  };
  ProvisionProxy proxy(ws_->server().origin());
  bool completed = false;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    proxy.SetRewrite(tc.rewrite);
    std::string name = tc.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    auto h = NewHelper(name);
    if (tc.before) tc.before(h->sync_dir());
    json::Value r = ws_->Connect(*h, proxy.origin());
    ASSERT_FALSE(r.is_null()) << h->Transcript();
    // Signed in over HTTP is connected; the synchronisation that follows
    // reports the refused upgrade in the status.
    EXPECT_EQ(ErrorOf(r), "") << json::ToJSON(r);
    const json::Value* st = r.Find("status");
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(st->Find("authenticated")->as_bool());
    bool reported = false;
    for (json::Value e = h->Next(); !e.is_null() && !reported; e = h->Next()) {
      const json::Value* status = e.Find("status");
      const json::Value* error = status != nullptr ? status->Find("error") : nullptr;
      reported = error != nullptr && error->as_string() == tc.error;
    }
    EXPECT_TRUE(reported) << h->Transcript();
    EXPECT_FALSE(h->upgraded());
    ASSERT_TRUE(h->WaitSnapshot([](const Snapshot& s) { return s.tasks && s.tasks->size() == 2; }))
        << h->Transcript();

    completed = !completed;
    h->Tick("cmd-" + json::RandomHexID(8), kPlain, completed);
    EXPECT_TRUE(ServerHas(kPlain, "completed", completed ? "true" : "false")) << h->Transcript();
    EXPECT_FALSE(h->upgraded());
    EXPECT_EQ(h->Stop(), 0);
  }
}

// Every tree node SIGKILLed under a running native helper: a tick made while
// they are down and an edit the server made meanwhile both arrive once they
// are back (the helper's recovery redials them); what the nodes had
// acknowledged before survives, as a helper opening afresh shows.
TEST_F(NativeHelperTest, EveryTreeNodeKilledThenRestartedNothingIsLost) {
  auto h = NewHelper("a");
  ASSERT_NO_FATAL_FAILURE(Upgrade(*h));
  h->Tick("cmd-before-kill-00001", kRecurring, true);
  const std::string successor = NameUUID(kRecurring + ":2026-12-23");
  ASSERT_TRUE(ws_->WaitServer([&](const std::vector<synccore::Record>& rs) {
    return ValueOf(rs, successor, "title") == "Water the plants";
  }));

  auto& net = ws_->network();
  for (size_t i = 1; i < net.size(); ++i) net.Kill(i, SIGKILL);
  h->Tick("cmd-while-down-000001", kPlain, true);
  ASSERT_TRUE(h->WaitSnapshot([](const Snapshot& s) {
    const Task* t = FindTask(s, kPlain);
    return t && t->completed;
  }));
  EXPECT_FALSE(fs::exists(h->widgets() / "commands" / "cmd-while-down-000001.json"));
  ASSERT_THAT(ws_->server().Write(ws_->workspace(), "alice",
                                  {Op(kRecurring, "title", "Water the garden",
                                      ws_->ServerVersions(kRecurring, "title"))}),
              IsOk());
  for (size_t i = 1; i < net.size(); ++i) ASSERT_THAT(net.Restart(i), IsOk());

  EXPECT_TRUE(ServerHas(kPlain, "completed", "true"));
  EXPECT_TRUE(h->WaitSnapshot(
      [](const Snapshot& s) {
        const Task* t = FindTask(s, kRecurring);
        return t && t->title == "Water the garden";
      },
      seconds(60)))
      << h->Transcript();
  EXPECT_TRUE(h->WaitConfirmed(seconds(30))) << h->Transcript();

  auto fresh = NewHelper("fresh");
  ASSERT_NO_FATAL_FAILURE(Upgrade(*fresh));
  EXPECT_EQ(Shown(fresh->ReadSnapshot()), Shown(h->ReadSnapshot()));
  EXPECT_EQ(h->Stop(), 0);
  EXPECT_EQ(fresh->Stop(), 0);
}

}  // namespace
}  // namespace ow::helper
