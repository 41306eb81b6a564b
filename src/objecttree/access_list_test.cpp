/*
 * Exercises the access list from outside: tests build records, feed them to AddRecord or to a
 * shared test workspace, and check permissions, read keys and the exact error. A fresh workspace
 * per test supplies the owner, the members and the record chain. Lists obtained from it after a
 * record was appended replay the longer chain, which is how a change made by the owner is seen
 * through another identity. Invalid records are mostly made by altering a valid one and signing it
 * again, so that the rule under test is the one that refuses it.
 */
#include "objecttree/access_list.h"

#include <gtest/gtest.h>

#include "objecttree.pb.h"
#include "objecttree/errors.h"
#include "objecttree/testing_workspace.h"
#include "testing/matchers.h"

namespace ow::objecttree {
namespace {

using ow::testing::HasMessage;
using ow::testing::IsOk;
using testing::TestingWorkspace;

// Re-signs a record after `edit` changed its payload, as a forger holding
// `key` would.
RawAclRecordWithId Resign(const RawAclRecordWithId& raw, const PrivKey& key,
                          const std::function<void(pb::AclRecord&)>& edit) {
  // The signature covers the serialised inner record, and the id is the hash of the whole
  // envelope. So the order is fixed: edit, serialise, sign, put both into the envelope, then hash.
  // With the id recomputed, the result passes the id check and reaches the later ones. The author
  // field stays as it was unless the edit changes it, so signing with another key gives a record
  // whose author and signature disagree.
  pb::Envelope env;
  EXPECT_TRUE(env.ParseFromArray(raw.payload.data(), static_cast<int>(raw.payload.size())));
  pb::AclRecord rec;
  EXPECT_TRUE(rec.ParseFromString(env.payload()));
  edit(rec);
  std::string payload = rec.SerializeAsString();
  Signature sig = key.Sign({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  env.set_payload(payload);
  env.set_signature(sig.data(), sig.size());
  std::string bytes = env.SerializeAsString();
  RawAclRecordWithId out;
  out.payload.assign(bytes.begin(), bytes.end());
  out.id = ContentId(out.payload);
  return out;
}

class AccessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = TestingWorkspace::Create(testing::WorkspaceOptions{});
    ASSERT_THAT(ws, IsOk());
    ws_ = std::make_unique<TestingWorkspace>(std::move(*ws));
    auto owner = ws_->AclFor(ws_->owner());
    ASSERT_THAT(owner, IsOk());
    owner_acl_ = *owner;
  }
  // The default workspace has the owner and two members, so the tests use 0 and 1; the index is
  // not range checked.
  const PrivKey& member(int i) const { return ws_->member_keys()[static_cast<size_t>(i)]; }

  std::unique_ptr<TestingWorkspace> ws_;
  std::shared_ptr<AclList> owner_acl_;
};

// The chain starts as two records: the root, and one that makes both members writers. Adding
// members does not rotate the key, so the current read key is still named by the root's id even
// though the head is the second record.
TEST_F(AccessListTest, EveryMemberVerifiesAndOpensTheSameReadKey) {
  auto m0 = ws_->AclFor(member(0));
  ASSERT_THAT(m0, IsOk());
  EXPECT_EQ((*m0)->Id(), ws_->acl_records()[0].id);
  EXPECT_EQ((*m0)->Head(), ws_->acl_records()[1].id);
  EXPECT_EQ((*m0)->PermissionOf(ws_->owner().GetPublic()), Permission::kOwner);
  EXPECT_EQ((*m0)->PermissionOf(member(1).GetPublic()), Permission::kWriter);
  EXPECT_EQ((*m0)->PermissionOf(PrivKey::Generate().GetPublic()), Permission::kNone);
  EXPECT_EQ(*(*m0)->Owner(), ws_->owner().GetPublic());
  EXPECT_EQ((*m0)->Members().size(), 3u);
  EXPECT_EQ((*m0)->CurrentReadKeyId(), ws_->acl_records()[0].id);
  ASSERT_THAT((*m0)->CurrentReadKey(), IsOk());
  EXPECT_EQ(*(*m0)->CurrentReadKey(), *owner_acl_->CurrentReadKey());
  EXPECT_THAT((*m0)->ReadKeyById("nope"), HasMessage(errors::kAclUnknownReadKey));
}

// Not being a member is no build error. The list still verifies, and only asking for a key fails.
TEST_F(AccessListTest, OutsiderBuildsAListWithoutReadKeys) {
  auto outsider = ws_->AclFor(PrivKey::Generate());
  ASSERT_THAT(outsider, IsOk());
  EXPECT_THAT((*outsider)->CurrentReadKey(), HasMessage(errors::kAclNoReadKey));
}

TEST_F(AccessListTest, ManagementRules) {
  PubKey fresh = PrivKey::Generate().GetPublic();
  auto m0 = *ws_->AclFor(member(0));
  // Make member 1 an admin so that admin rules can be exercised.
  auto promote =
      owner_acl_->BuildChangePermission(ws_->owner(), member(1).GetPublic(), Permission::kAdmin);
  // The promotion has to be applied before the admin's list is built from these records. That list
  // then knows member 1 as an admin and has the same head as the owner's, so records built on
  // either one link to the other.
  ASSERT_THAT(owner_acl_->AddRecord(*promote), IsOk());
  auto admin_acl =
      *AclList::BuildForIdentity(*AclRecordStore::FromRecords(owner_acl_->Records()), member(1));

  struct Case {
    const char* name;
    Result<RawAclRecordWithId> record;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"writer adds", owner_acl_->BuildAddMembers(member(0), {{fresh, Permission::kWriter}}),
       errors::kAclNotAllowed},
      {"admin adds writer", admin_acl->BuildAddMembers(member(1), {{fresh, Permission::kWriter}}),
       nullptr},
      {"admin grants admin", admin_acl->BuildAddMembers(member(1), {{fresh, Permission::kAdmin}}),
       errors::kAclNotAllowed},
      {"grant owner", owner_acl_->BuildAddMembers(ws_->owner(), {{fresh, Permission::kOwner}}),
       errors::kAclInvalidPermission},
      {"add existing",
       owner_acl_->BuildAddMembers(ws_->owner(), {{member(0).GetPublic(), Permission::kReader}}),
       errors::kAclMemberExists},
      {"change stranger",
       owner_acl_->BuildChangePermission(ws_->owner(), fresh, Permission::kReader),
       errors::kAclMemberNotFound},
      {"change to none",
       owner_acl_->BuildChangePermission(ws_->owner(), member(0).GetPublic(), Permission::kNone),
       errors::kAclInvalidPermission},
      {"admin demotes owner",
       admin_acl->BuildChangePermission(member(1), ws_->owner().GetPublic(), Permission::kWriter),
       errors::kAclNotAllowed},
      {"remove owner", owner_acl_->BuildRemoveMembers(ws_->owner(), {ws_->owner().GetPublic()}),
       errors::kAclNotAllowed},
      {"remove stranger", owner_acl_->BuildRemoveMembers(ws_->owner(), {fresh}),
       errors::kAclMemberNotFound},
      {"writer rotates", m0->BuildRotateReadKey(member(0)), errors::kAclNotAllowed},
  };
  for (auto& c : cases) {
    // Building only signs a record on the current head; a writer's forbidden addition is built
    // without error. The refusal is expected from AddRecord below.
    ASSERT_THAT(c.record, IsOk()) << c.name;
    // Taken anew before each attempt, to show that a refused record leaves the chain where it was.
    std::string head = owner_acl_->Head();
    auto r = owner_acl_->AddRecord(*c.record);
    if (c.message) {
      EXPECT_THAT(r, HasMessage(c.message)) << c.name;
      EXPECT_EQ(owner_acl_->Head(), head) << c.name;
    } else {
      EXPECT_THAT(r, IsOk()) << c.name;
      break;  // later cases were built on the old head
    }
  }
}

TEST_F(AccessListTest, ForgedAndMisplacedRecordsAreRejected) {
  // A valid record that the variants below start from. Each of them is refused, so the head does
  // not move and the original link to it stays correct throughout.
  auto add = *owner_acl_->BuildAddMembers(ws_->owner(),
                                          {{PrivKey::Generate().GetPublic(), Permission::kWriter}});
  // A member forging the owner's record: same author field, own signature.
  auto forged = Resign(add, member(0), [&](pb::AclRecord& rec) {
    auto pub = ws_->owner().GetPublic();
    rec.set_identity(pub.bytes().data(), pub.bytes().size());
  });
  // The id matches the forged bytes, so what fails is member 0's signature checked against the
  // owner's key.
  EXPECT_THAT(owner_acl_->AddRecord(forged), HasMessage(errors::kAclRecordSignature));

  auto wrong_id = add;
  // The hash of the root: a well-formed id, but of other content.
  wrong_id.id = ContentId(ws_->acl_records()[0].payload);
  EXPECT_THAT(owner_acl_->AddRecord(wrong_id), HasMessage(errors::kAclRecordIdMismatch));

  auto garbage = add;
  // Not a parseable protobuf message: the first byte, 1, is a tag with field number 0 (1 >> 3),
  // which the format does not allow.
  garbage.payload = {1, 2, 3};
  garbage.id.clear();
  EXPECT_THAT(owner_acl_->AddRecord(garbage), HasMessage(errors::kMalformedAclRecord));

  // Properly signed by the owner and correctly hashed, so only the link to the previous record is
  // wrong.
  auto off_chain = Resign(add, ws_->owner(), [](pb::AclRecord& rec) { rec.set_prev_id("x"); });
  EXPECT_THAT(owner_acl_->AddRecord(off_chain), HasMessage(errors::kAclBrokenChain));

  // A root names no previous record, so it cannot follow an existing head, even when the owner
  // signs it.
  auto second_root = *BuildAclRoot(ws_->owner());
  EXPECT_THAT(owner_acl_->AddRecord(second_root), HasMessage(errors::kAclBrokenChain));

  // A whole list whose second record was tampered with does not build.
  auto records = ws_->acl_records();
  // Flips one bit in the middle of the envelope. Where it lands decides whether parsing or a later
  // check fails, so the test below asks only for a failure and not for a particular message.
  records[1].payload[records[1].payload.size() / 2] ^= 1;
  records[1].id.clear();
  auto built = AclList::BuildForIdentity(*AclRecordStore::FromRecords(records), ws_->owner());
  EXPECT_FALSE(built.ok());

  EXPECT_THAT(AclRecordStore::FromRecords({}), HasMessage(errors::kAclEmpty));
}

TEST_F(AccessListTest, RemovalRotatesTheKeyAwayFromTheRemovedMember) {
  std::string old_key_id = owner_acl_->CurrentReadKeyId();
  auto remove = owner_acl_->BuildRemoveMembers(ws_->owner(), {member(0).GetPublic()});
  ASSERT_THAT(remove, IsOk());
  // Lists built from here on include the removal, which also introduces the new read key; that is
  // why the key id below equals the removal's id.
  ASSERT_THAT(ws_->AppendAclRecord(*remove), IsOk());

  auto removed = ws_->AclFor(member(0));
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ((*removed)->PermissionOf(member(0).GetPublic()), Permission::kNone);
  // Permissions are kept per record: the member is gone at the head but was still a writer right
  // after record 1.
  EXPECT_EQ((*removed)->PermissionAt(member(0).GetPublic(), ws_->acl_records()[1].id),
            Permission::kWriter);
  EXPECT_EQ((*removed)->CurrentReadKeyId(), remove->id);
  EXPECT_THAT((*removed)->CurrentReadKey(), HasMessage(errors::kAclNoReadKey));
  EXPECT_THAT((*removed)->ReadKeyById(old_key_id), IsOk());  // history stays readable

  auto kept = ws_->AclFor(member(1));
  ASSERT_THAT(kept, IsOk());
  ASSERT_THAT((*kept)->CurrentReadKey(), IsOk());
  EXPECT_NE(*(*kept)->CurrentReadKey(), *(*kept)->ReadKeyById(old_key_id));
  EXPECT_EQ(*(*kept)->ReadKeyById(old_key_id), *(*removed)->ReadKeyById(old_key_id));

  // A removal that does not rotate the key is refused.
  auto fresh_owner = *ws_->AclFor(ws_->owner());
  // The builder puts the rotation last in the contents, so dropping the last entry leaves a bare
  // removal, signed again by the owner.
  auto bare =
      Resign(*fresh_owner->BuildRemoveMembers(ws_->owner(), {member(1).GetPublic()}), ws_->owner(),
             [](pb::AclRecord& rec) { rec.mutable_contents()->RemoveLast(); });
  EXPECT_THAT(fresh_owner->AddRecord(bare), HasMessage(errors::kAclRemovalNeedsRotation));
}

TEST_F(AccessListTest, RotationReachesEveryMemberAndKeepsOlderKeys) {
  std::string first = owner_acl_->CurrentReadKeyId();
  auto rotate = owner_acl_->BuildRotateReadKey(ws_->owner());
  ASSERT_THAT(rotate, IsOk());
  ASSERT_THAT(ws_->AppendAclRecord(*rotate), IsOk());
  // A member added after the rotation reads the keys from before it too.
  auto owner = *ws_->AclFor(ws_->owner());
  const PrivKey late = PrivKey::Generate();
  // The new member is sealed only the current key. It reaches the first one through the rotation
  // record, which carries the previous key encrypted under the new one.
  auto add = owner->BuildAddMembers(ws_->owner(), {{late.GetPublic(), Permission::kReader}});
  ASSERT_THAT(ws_->AppendAclRecord(*add), IsOk());
  for (const PrivKey* k : {&member(0), &member(1), &late}) {
    auto acl = ws_->AclFor(*k);
    ASSERT_THAT(acl, IsOk());
    EXPECT_EQ((*acl)->CurrentReadKeyId(), rotate->id);
    EXPECT_EQ(*(*acl)->CurrentReadKey(), *owner->CurrentReadKey());
    EXPECT_EQ(*(*acl)->ReadKeyById(first), *owner->ReadKeyById(first));
  }
  // A rotation that leaves a member out is refused.
  auto partial =
      Resign(*owner->BuildRotateReadKey(ws_->owner()), ws_->owner(), [](pb::AclRecord& rec) {
        // The rotation is the record's only content here, with one sealed key per member; dropping
        // one leaves a member without the new key.
        rec.mutable_contents(0)->mutable_rotate()->mutable_keys()->RemoveLast();
      });
  EXPECT_THAT(owner->AddRecord(partial), HasMessage(errors::kAclReadKeysMismatch));
}

TEST_F(AccessListTest, MemberWhoseKeyCannotBeOpenedGetsAClearError) {
  PrivKey victim = PrivKey::Generate();
  auto add =
      *owner_acl_->BuildAddMembers(ws_->owner(), {{victim.GetPublic(), Permission::kWriter}});
  // The sealed key was made for someone else.
  auto broken = Resign(add, ws_->owner(), [&](pb::AclRecord& rec) {
    // Seals the real read key to a throwaway public key, so the bytes are a proper sealed box that
    // the victim's private key cannot open.
    auto sealed = *PrivKey::Generate().GetPublic().Seal(owner_acl_->CurrentReadKey()->Bytes());
    rec.mutable_contents(0)->mutable_add()->set_sealed_read_key(sealed.data(), sealed.size());
  });
  ASSERT_THAT(ws_->AppendAclRecord(broken), IsOk());  // the owner cannot tell
  // Unlike an outsider, the victim is a member, so a key that does not open fails the whole build.
  // Other members open their own copies and are unaffected.
  EXPECT_THAT(ws_->AclFor(victim), HasMessage(errors::kAclCannotOpenReadKey));
  EXPECT_THAT(ws_->AclFor(member(0)), IsOk());
}

TEST(AclRecordJSONTest, FormLeavesOutEmptyMembers) {
  RawAclRecordWithId r{{1, 2, 3}, "abc"};
  // Three bytes give four base64 characters without padding: 1, 2, 3 split into the six-bit values
  // 0, 16, 8, 3, which are A, Q, I, D.
  EXPECT_EQ(json::Encode(r), R"({"payload":"AQID","id":"abc"})");
  EXPECT_EQ(json::Encode(RawAclRecordWithId{}), "{}");
  // Member names match regardless of case when decoding.
  auto back = json::Decode<RawAclRecordWithId>(R"({"PAYLOAD":"AQID","id":"abc"})");
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->payload, r.payload);
  EXPECT_EQ(back->id, "abc");
}

}  // namespace
}  // namespace ow::objecttree
