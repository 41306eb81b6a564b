/*
 * Checks Store against a real SQLite file in a temporary directory. The fixture opens a new
 * database and adds one workspace with the user alice; the tests build on that state, some after
 * closing and reopening the file. Times are plain numbers passed in, so expiry and revocation need
 * no clock. Readable strings such as "token-1" go where hashes belong, because Store compares and
 * returns what it is given and does no hashing itself.
 */
#include "server/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::server {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

class StoreTest : public ::testing::Test {
 protected:
  // The "db" directory does not exist yet, so Open has to make it along with the file. A failed
  // assertion here makes GoogleTest skip the test body, so the tests use store_ without checking
  // it.
  void SetUp() override {
    auto s = Store::Open(dir_ / "db" / "server.sqlite");
    ASSERT_THAT(s, IsOk());
    store_ = std::move(*s);
    row_.id = "root-id";
    row_.ns = "ns";
    row_.root = objecttree::RawChangeWithId{{1, 2, 3}, "root-id"};
    row_.owner_key = {9, 9};
    row_.acl = {{{4, 5}, "acl-1"}, {{6}, "acl-2"}};
    // Two accounts lead to one user, the shape NewWorkspace produces: one account for the devices'
    // key and one for the web key.
    row_.members = {{"acct-a", "alice"}, {"acct-b", "alice"}};
    row_.users = {UserRow{"alice", {7}, {8}}};
    row_.heads = {"root-id"};
    row_.created_at = 1000;
    ASSERT_THAT(store_->CreateWorkspace(row_), IsOk());
  }

  // Declared before store_ and therefore destroyed after it: the connection closes before the
  // directory goes away.
  ow::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  WorkspaceRow row_;
};

// The feed id is made once per file: a reopened store and a copy of the file
// keep it, a new file gets another.
TEST_F(StoreTest, FeedIdIsMadeOnceAndKeptByCopies) {
  const std::string id = store_->feed_id();
  EXPECT_EQ(id.size(), 32u);
  // In WAL mode recent writes may still sit in a side file. Closing the last connection folds them
  // into the main file, so copying that one file takes everything.
  ASSERT_THAT(store_->Close(), IsOk());
  std::filesystem::copy_file(dir_ / "db" / "server.sqlite", dir_ / "copy.sqlite");
  auto reopened = Store::Open(dir_ / "db" / "server.sqlite");
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ((*reopened)->feed_id(), id);
  auto copy = Store::Open(dir_ / "copy.sqlite");
  ASSERT_THAT(copy, IsOk());
  EXPECT_EQ((*copy)->feed_id(), id);
  auto other = Store::Open(dir_ / "other.sqlite");
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ((*other)->feed_id().size(), 32u);
  EXPECT_NE((*other)->feed_id(), id);
}

// A space header round trips; a file of the first version (no space headers)
// is upgraded on open and its workspaces load without one.
TEST_F(StoreTest, SpaceHeadersAndTheUpgradeOfAFirstVersionFile) {
  WorkspaceRow spaced = row_;
  spaced.id = spaced.root.id = "spaced-id";
  spaced.space_header = {1, 2, 3, 4};
  ASSERT_THAT(store_->CreateWorkspace(spaced), IsOk());
  auto loaded = store_->LoadWorkspace("spaced-id");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->space_header, spaced.space_header);
  EXPECT_EQ(loaded->provisioned_at, 0);
  // The first provisioning is kept.
  ASSERT_THAT(store_->MarkProvisioned("spaced-id", 5000), IsOk());
  // The second call succeeds but changes nothing: 5000 stays and 6000 is dropped.
  ASSERT_THAT(store_->MarkProvisioned("spaced-id", 6000), IsOk());
  EXPECT_EQ(store_->LoadWorkspace("spaced-id")->provisioned_at, 5000);
  ASSERT_THAT(store_->Close(), IsOk());

  const auto path = dir_ / "db" / "server.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Turns the current file back into one of version 1: both later columns go and user_version says
  // 1, which makes the next Open upgrade it. The spaced workspace is deleted from all four tables
  // so that its id is free to be inserted again below.
  ASSERT_EQ(sqlite3_exec(db,
                         "DELETE FROM acl WHERE workspace='spaced-id';"
                         "DELETE FROM users WHERE workspace='spaced-id';"
                         "DELETE FROM members WHERE workspace='spaced-id';"
                         "DELETE FROM workspaces WHERE id='spaced-id';"
                         "ALTER TABLE workspaces DROP COLUMN space_header;"
                         "ALTER TABLE workspaces DROP COLUMN provisioned_at;"
                         "PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The raw connection must be gone before Store opens the file, or it could hold up the schema
  // change.
  sqlite3_close(db);

  auto upgraded = Store::Open(path);
  ASSERT_THAT(upgraded, IsOk());
  auto old = (*upgraded)->LoadWorkspace("root-id");
  ASSERT_THAT(old, IsOk());
  EXPECT_TRUE(old->space_header.empty());
  // Writing a header again shows that the upgrade really added the column, not just that reading
  // copes without it.
  ASSERT_THAT((*upgraded)->CreateWorkspace(spaced), IsOk());
  EXPECT_EQ((*upgraded)->LoadWorkspace("spaced-id")->space_header, spaced.space_header);
}

TEST_F(StoreTest, DatabaseIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "db" / "server.sqlite").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, WorkspaceRoundTrips) {
  auto row = store_->LoadWorkspace("root-id");
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->ns, "ns");
  EXPECT_EQ(row->root.raw_change, row_.root.raw_change);
  EXPECT_EQ(row->owner_key, row_.owner_key);
  ASSERT_EQ(row->acl.size(), 2u);
  // Looks at the second record because the order matters: access list records must come back as
  // they were stored.
  EXPECT_EQ(row->acl[1].id, "acl-2");
  EXPECT_EQ(row->members, row_.members);
  ASSERT_EQ(row->users.size(), 1u);
  EXPECT_EQ(row->users[0].web_key, std::vector<uint8_t>{8});
  EXPECT_THAT(store_->LoadWorkspace("nope"), HasMessage("unknown workspace"));
  EXPECT_THAT(store_->CreateWorkspace(row_), HasMessage("sqlite: insert workspace failed: UNIQUE "
                                                        "constraint failed: workspaces.id"));
}

TEST_F(StoreTest, ChangesComeBackInFeedOrderWithHeads) {
  std::vector<objecttree::StoredChange> changes(2);
  changes[0].id = "c1";
  changes[0].raw_change = {1};
  changes[0].prev_ids = std::vector<std::string>{"root-id"};
  // Feed positions start at 1; the root is not appended here and keeps 0.
  changes[0].add_seq = 1;
  changes[0].order_id = "b";
  changes[1].id = "c2";
  changes[1].raw_change = {2, 2};
  changes[1].prev_ids = std::vector<std::string>{"c1"};
  changes[1].add_seq = 2;
  changes[1].order_id = "c";
  ASSERT_THAT(store_->AppendChanges("root-id", changes, {"c2"}), IsOk());
  // The same feed position twice is refused and leaves the store unchanged.
  EXPECT_THAT(store_->AppendChanges("root-id", {changes[1]}, {"x"}),
              HasMessage("sqlite: insert change failed: UNIQUE constraint failed: "
                         "changes.workspace, changes.id"));
  auto row = store_->LoadWorkspace("root-id");
  ASSERT_THAT(row, IsOk());
  auto tree = store_->LoadTree(*row);
  ASSERT_THAT(tree, IsOk());
  EXPECT_EQ(tree->seq, 2u);
  // Still "c2" and not "x": the refused append rolled back its heads together with its change.
  EXPECT_EQ(tree->head_ids, std::vector<std::string>{"c2"});
  ASSERT_EQ(tree->changes.size(), 3u);  // with the root
  EXPECT_EQ(tree->changes.at("c2").raw_change, (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(tree->changes.at("c2").prev_ids, std::vector<std::string>{"c1"});
  EXPECT_EQ(tree->changes.at("c1").add_seq, 1u);
}

TEST_F(StoreTest, CodesAreOneTimeAndExpire) {
  ASSERT_THAT(store_->PutCode("code-1", "root-id", "alice", 0, 10000), IsOk());
  ASSERT_THAT(store_->PutCode("code-2", "root-id", "alice", 0, 10000), IsOk());
  auto owner = store_->RedeemCode("code-1", "token-1", 5000);
  ASSERT_THAT(owner, IsOk());
  EXPECT_EQ(owner->workspace, "root-id");
  EXPECT_EQ(owner->user, "alice");
  // Refused for being used, not for its age: 5001 is well before the expiry at 10000.
  EXPECT_THAT(store_->RedeemCode("code-1", "token-2", 5001), HasCode("invalid_code"));
  // The expiry is exclusive. This code was never used, yet at exactly 10000 it is already too
  // late.
  EXPECT_THAT(store_->RedeemCode("code-2", "token-3", 10000), HasCode("invalid_code"));
  EXPECT_THAT(store_->RedeemCode("unknown", "token-4", 1), HasCode("invalid_code"));
  // Only the successful redemption made a token.
  EXPECT_TRUE(store_->LookupToken("token-1")->has_value());
  // Two layers: the Result says the query worked, the optional inside it says whether a live token
  // was found.
  EXPECT_FALSE(store_->LookupToken("token-2")->has_value());
  EXPECT_FALSE(store_->LookupToken("token-3")->has_value());
}

TEST_F(StoreTest, RevocationEndsTokens) {
  // Each code can be redeemed once, so three codes are needed for three live tokens of one user.
  for (std::string c : {"c1", "c2", "c3"}) {
    ASSERT_THAT(store_->PutCode(c, "root-id", "alice", 0, 100), IsOk());
    ASSERT_THAT(store_->RedeemCode(c, "t-" + c, 1), IsOk());
  }
  auto one = store_->RevokeToken("t-c1", 2);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(*one, std::vector<std::string>{"t-c1"});
  EXPECT_TRUE(store_->RevokeToken("t-c1", 3)->empty());  // already revoked
  auto rest = store_->RevokeUser("root-id", "alice", 4);
  ASSERT_THAT(rest, IsOk());
  // Only t-c2 and t-c3 are counted, since t-c1 was revoked above and is no longer live.
  EXPECT_EQ(rest->size(), 2u);
  for (std::string t : {"t-c1", "t-c2", "t-c3"}) {
    EXPECT_FALSE(store_->LookupToken(t)->has_value()) << t;
  }
}

TEST_F(StoreTest, CloseIsIdempotentAndLaterCallsFail) {
  EXPECT_THAT(store_->Close(), IsOk());
  // The second call returns the stored result of the first instead of failing on a closed
  // connection.
  EXPECT_THAT(store_->Close(), IsOk());
  EXPECT_THAT(store_->LookupToken("x"), HasMessage("sqlite: database is closed"));
}

}  // namespace
}  // namespace ow::server
