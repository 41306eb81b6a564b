// The transport client against the real sync server and a local network of
// node processes, with the provisioning answer changed on its way where a
// step of the upgrade must refuse it: each refusal comes with its exact
// error, writes no activation file and leaves HTTP in use and working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appclient/client.h"
#include "appclient/private_network.h"
#include "objecttree/account_keys.h"
#include "privateclient/binding.h"
#include "synccore/client_test_support.h"
#include "testing/matchers.h"
#include "testing/native_workspace.h"
#include "testing/temp_dir.h"

namespace ow::appclient {
namespace {

using ow::testing::HasCode;
using ow::testing::HasMessage;
using ow::testing::IsOk;
using ow::testing::NativeWorkspace;
using ow::testing::ProvisionProxy;
using ow::testing::StubReply;
using ow::testing::TempDir;
using synccore::testing::NewTitle;
using synccore::testing::TaskConfig;
namespace fs = std::filesystem;

Context Ctx() { return Context::Background(); }

TEST(AppClientNetworkTest, EachRefusedStepOfTheUpgradeLeavesHttpInUse) {
  TempDir dir;
  auto ws = NativeWorkspace::Start(OW_SYNC_NODE_BINARY, dir.path(), {});
  ASSERT_THAT(ws, IsOk());
  NativeWorkspace& w = **ws;
  ProvisionProxy proxy(w.server().origin());

  struct Case {
    std::string name;
    ProvisionProxy::Rewrite rewrite;
    bool pin_other = false;  // another device account's binding is in "native"
    std::string message;     // the whole error; empty: its first code is `code`
    std::string code = "";
    bool block_activation = false;  // a directory stands where the activation file goes
  };
  const std::vector<Case> cases = {
      {"provisioning refused",
       [](const ProvisionProxy::Answer&) {
         return StubReply::Status(503, R"({"error":"server_error"})");
       },
       false, "server_error"},
      {"configuration not yaml",
       [](const ProvisionProxy::Answer& real) {
         return ProvisionProxy::WithConfig(real,
                                           [](std::string) { return std::string("nodes: [\n"); });
       },
       false,
       "invalid private network configuration: yaml-cpp: error at line 2, column 1: end of "
       "sequence flow not found"},
      {"configuration without a tree node", ProvisionProxy::WithoutTreeNodes, false,
       "private network is missing a tree peer"},
      {"configuration of another network",
       [](const ProvisionProxy::Answer& real) {
         auto p = json::Decode<Provision>(real.body);
         if (!p.ok()) return StubReply::Status(500);
         p->network_id = objecttree::NetworkIdFromKey(objecttree::PrivKey::Generate().GetPublic());
         return StubReply::Status(200, json::Encode(*p));
       },
       false, "identity_mismatch"},
      {"tampered signed connection", ProvisionProxy::WithUnsignedMember, false, "invalid_identity"},
      {"pinned binding differs", nullptr, true, "identity_mismatch"},
      {"activation file cannot be written", nullptr, false, "rename failed: Is a directory", "",
       true},
      {"no node reachable", ProvisionProxy::WithNoNodeReachable,
       // Each responsible node's "cannot reach peer <id>: ..." joined.
       false, "", "dial_failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    proxy.SetRewrite(tc.rewrite);
    std::string name = tc.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    const fs::path sync_dir = dir / name;
    std::string pinned;
    if (tc.pin_other) {
      privateclient::WorkspaceBinding other;
      other.account = objecttree::AccountKeys::Random().sign_key.GetPublic().Account();
      pinned = json::Encode(other);
      fs::create_directories(sync_dir / kNativeDirectory);
      std::ofstream(sync_dir / kNativeDirectory / privateclient::kBindingFile) << pinned;
    }
    ClientOptions options;
    options.credentials = std::make_shared<platform::MemoryCredentialStore>();
    options.native = std::make_shared<PrivateNetwork>();
    auto c = Client::New(sync_dir, TaskConfig(), options);
    ASSERT_THAT(c, IsOk());
    Client& client = **c;
    if (tc.block_activation) {
      fs::create_directories(sync_dir / kActivationFile / "in-the-way");
    }
    auto code = w.server().IssueCode(w.workspace(), "alice");
    ASSERT_THAT(code, IsOk());
    auto refused = [&](const Result<void>& r) {
      if (!tc.message.empty()) {
        EXPECT_THAT(r, HasMessage(tc.message));
      } else {
        EXPECT_THAT(r, HasCode(tc.code));
      }
    };
    refused(client.Connect(Ctx(), proxy.origin(), *code));
    EXPECT_EQ(fs::exists(sync_dir / kActivationFile), tc.block_activation);
    if (tc.pin_other) {
      std::ifstream in(sync_dir / kNativeDirectory / privateclient::kBindingFile);
      std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(kept, pinned);  // the pinned binding stays
    }

    // Signed in over HTTP, which keeps working. The first synchronisation
    // of the process tries the upgrade once more and reports its refusal,
    // but synchronises over HTTP all the same; the next one asks no more.
    ASSERT_THAT(client.Apply(Ctx(), {NewTitle("task-" + name, tc.name)}), IsOk());
    refused(client.Sync(Ctx()));
    EXPECT_EQ(w.ServerValue("task-" + name, "title"), tc.name);
    ASSERT_THAT(client.Sync(Ctx()), IsOk());
    auto state = client.View();
    ASSERT_THAT(state, IsOk());
    EXPECT_TRUE(state->authenticated);
    EXPECT_EQ(state->pending, 0);
    EXPECT_TRUE(state->status.confirmed);
    EXPECT_EQ(w.ServerValue("task-" + name, "title"), tc.name);
    ASSERT_THAT(client.Close(), IsOk());
  }
}

// The first sync of a process upgrades after pushing a local change over
// HTTP; the server passes that change on to the tree nodes a moment later,
// and the upgrade waits for it instead of refusing ("sync_incomplete"). The
// private state is already on disk (an earlier attempt failed to write the
// activation file), so the private client opens at once.
TEST(AppClientNetworkTest, UpgradeRightAfterALocalChangeWaitsForTheTreeNodes) {
  TempDir dir;
  auto ws = NativeWorkspace::Start(OW_SYNC_NODE_BINARY, dir.path(), {});
  ASSERT_THAT(ws, IsOk());
  NativeWorkspace& w = **ws;
  ClientOptions options;
  options.credentials = std::make_shared<platform::MemoryCredentialStore>();
  options.native = std::make_shared<PrivateNetwork>();
  const fs::path sync_dir = dir / "sync";
  auto c = Client::New(sync_dir, TaskConfig(), options);
  ASSERT_THAT(c, IsOk());
  Client& client = **c;
  fs::create_directories(sync_dir / kActivationFile / "in-the-way");
  auto code = w.server().IssueCode(w.workspace(), "alice");
  ASSERT_THAT(code, IsOk());
  ASSERT_THAT(client.Connect(Ctx(), w.server().origin(), *code),
              HasMessage("rename failed: Is a directory"));
  fs::remove_all(sync_dir / kActivationFile);

  ASSERT_THAT(client.Apply(Ctx(), {NewTitle("task-local-00001", "Local")}), IsOk());
  ASSERT_THAT(client.Sync(Ctx()), IsOk());
  EXPECT_TRUE(fs::exists(sync_dir / kActivationFile));
  auto state = client.View();
  ASSERT_THAT(state, IsOk());
  ASSERT_EQ(state->records.size(), 1u);  // now from the private replica
  EXPECT_EQ(state->records[0].id, "task-local-00001");
  ASSERT_THAT(client.Close(), IsOk());
}

}  // namespace
}  // namespace ow::appclient
