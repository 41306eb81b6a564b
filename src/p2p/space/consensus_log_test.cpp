/*
 * Runs ConsensusLog against a real SQLite file in a temporary directory. A separate in-memory
 * AclList, built from the same root, produces the records to submit; it has to take in an accepted
 * record before it can build the next one on the new head. The tests check which records the log
 * accepts, whom it serves, and that the records survive closing and reopening.
 */
#include "p2p/space/consensus_log.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ow::p2p::space {
namespace {

using objecttree::AclList;
using objecttree::AclRecordStore;
using objecttree::Permission;
using objecttree::PrivKey;

class ConsensusLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *objecttree::BuildAclRoot(owner);
    list = *AclList::BuildForIdentity(*AclRecordStore::FromRecords({root}), owner);
    auto l = ConsensusLog::Open(tmp / "consensus.sqlite");
    ASSERT_TRUE(l.ok());
    log = std::move(*l);
    ASSERT_TRUE(log->CreateLog(space, root).ok());
  }
  ow::testing::TempDir tmp;
  PrivKey owner = PrivKey::Generate();
  PrivKey admin = PrivKey::Generate();
  PrivKey writer = PrivKey::Generate();
  PrivKey outsider = PrivKey::Generate();
  std::string space = std::string(64, 'a');
  objecttree::RawAclRecordWithId root;
  std::shared_ptr<AclList> list;
  std::unique_ptr<ConsensusLog> log;
};

TEST_F(ConsensusLogTest, AcceptsRecordsThatExtendTheHeadByThoseAllowed) {
  auto add = *list->BuildAddMembers(
      owner, {{admin.GetPublic(), Permission::kAdmin}, {writer.GetPublic(), Permission::kWriter}});
  auto head = log->AddRecord(space, add);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(*head, add.id);
  // Keeps the local list level with the log: the three records below are built with add as the
  // head, and admin and writer hold their permissions from it.
  ASSERT_TRUE(list->AddRecord(add).ok());

  // The same head twice: the second no longer extends it.
  auto by_admin = *list->BuildAddMembers(admin, {{outsider.GetPublic(), Permission::kReader}});
  auto by_owner = *list->BuildChangePermission(owner, writer.GetPublic(), Permission::kReader);
  auto by_writer = *list->BuildAddMembers(writer, {{outsider.GetPublic(), Permission::kWriter}});
  struct Case {
    std::string name;
    objecttree::RawAclRecordWithId record;
    std::string message;  // empty: accepted
  } cases[] = {
      {"writer may not manage members", by_writer, "acl record author lacks permission"},
      {"admin extends the head", by_admin, ""},
      {"a fork of the old head", by_owner, "acl record does not follow the head"},
      {"a replay", by_admin, "acl record does not follow the head"},
  };
  // The order of the cases matters: the writer's refused record leaves the head alone, so the
  // admin's still fits, and once that is in, the owner's record points at an old head.
  for (const Case& c : cases) {
    auto r = log->AddRecord(space, c.record);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(*log->Head(space), by_admin.id);
  EXPECT_EQ(log->AddRecord(std::string(64, 'b'), by_admin).error().message(), kLogNotFound);
  EXPECT_EQ(log->CreateLog(space, root).error().message(), kLogExists);
}

TEST_F(ConsensusLogTest, ServesTheLogToMembersOnlyAndKeepsItAcrossReopening) {
  auto add = *list->BuildAddMembers(owner, {{writer.GetPublic(), Permission::kWriter}});
  ASSERT_TRUE(log->AddRecord(space, add).ok());
  EXPECT_EQ(log->Records(space, outsider.GetPublic()).error().message(), kLogNotMember);
  EXPECT_EQ(log->Records(space, writer.GetPublic())->size(), 2u);
  // The record named is itself left out: of the root and add, just add remains.
  auto after_root = log->Records(space, writer.GetPublic(), root.id);
  ASSERT_EQ(after_root->size(), 1u);
  EXPECT_EQ((*after_root)[0].id, add.id);
  EXPECT_EQ(log->Records(space, writer.GetPublic(), "nope").error().message(), kLogUnknownRecord);

  ASSERT_TRUE(log->Close().ok());
  ASSERT_TRUE(log->Close().ok());
  auto again = ConsensusLog::Open(tmp / "consensus.sqlite");
  ASSERT_TRUE(again.ok());
  // The new object starts with an empty cache, so the head and both records have to come from the
  // file.
  EXPECT_EQ(*(*again)->Head(space), add.id);
  EXPECT_EQ((*again)->Records(space, owner.GetPublic())->size(), 2u);
}

}  // namespace
}  // namespace ow::p2p::space
