// The transport client against the real sync server on loopback: it stays on
// HTTP (the server provisions no private network), hears about changes made
// elsewhere through the update stream, and confirms its replica.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "appclient/client.h"
#include "synccore/client_test_support.h"
#include "testing/matchers.h"
#include "testing/server_fixture.h"
#include "testing/temp_dir.h"

namespace ow::appclient {
namespace {

using ow::testing::IsOk;
using ow::testing::SyncServerFixture;
using ow::testing::TempDir;
using synccore::testing::NewTitle;
using synccore::testing::TaskConfig;

Context Ctx() { return Context::Background(); }

TEST(AppClientServerTest, StaysOnHttpFollowsChangesAndConfirms) {
  SyncServerFixture::Options so;
  so.keep_alive = std::chrono::milliseconds(200);
  auto server = SyncServerFixture::Start(so);
  ASSERT_THAT(server, IsOk());
  auto ws = (*server)->CreateWorkspace({"alice"});
  ASSERT_THAT(ws, IsOk());
  auto code = (*server)->IssueCode(ws->workspace, "alice");
  ASSERT_THAT(code, IsOk());

  TempDir dir;
  ClientOptions options;
  options.credentials = std::make_shared<platform::MemoryCredentialStore>();
  auto c = Client::New(dir.path(), TaskConfig(), options);
  ASSERT_THAT(c, IsOk());
  Client& client = **c;
  ASSERT_THAT(client.Connect(Ctx(), (*server)->origin(), *code), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir / kActivationFile));

  ASSERT_THAT(client.Apply(Ctx(), {NewTitle("task-local-00001", "Local")}), IsOk());
  ASSERT_THAT(client.Sync(Ctx()), IsOk());
  auto state = client.View();
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->pending, 0);
  EXPECT_TRUE(state->status.confirmed);
  EXPECT_GT(state->status.last_contact_at, 0);

  // A change made elsewhere is announced on the stream.
  while (client.Changes().TryTake()) {
  }
  ASSERT_THAT((*server)->Write(ws->workspace, "alice", {NewTitle("task-web-0000001", "Web")}),
              IsOk());
  auto [wait, cancel] = Context::WithTimeout(Ctx(), std::chrono::seconds(10));
  EXPECT_TRUE(client.Changes().Wait(wait));
  cancel();
  ASSERT_THAT(client.Check(Ctx()), IsOk());
  state = client.View();
  EXPECT_EQ(state->records.size(), 2u);
  EXPECT_TRUE(state->status.confirmed);
  EXPECT_EQ(synccore::RecordsDigest(state->records), (*server)->Records(ws->workspace)->digest);

  // The health file keeps the times across a restart.
  ASSERT_THAT(client.Close(), IsOk());
  auto again = Client::New(dir.path(), TaskConfig(), options);
  ASSERT_THAT(again, IsOk());
  auto reopened = (*again)->View();
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ(reopened->status.last_success_at, state->status.last_success_at);
  EXPECT_FALSE(reopened->status.confirmed);
}

}  // namespace
}  // namespace ow::appclient
