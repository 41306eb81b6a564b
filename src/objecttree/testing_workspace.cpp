/*
 * Assembles a signed workspace in memory, in dependency order: owner key, access list root, member
 * record, then the root change, which takes the access list's id. The raw records in acl_ are the
 * shared state. AclFor() builds a new list from them for the key it is given, so a record added to
 * such a list has to be pushed to acl_ as well.
 */
#include "objecttree/testing_workspace.h"

namespace ow::objecttree::testing {

Result<TestingWorkspace> TestingWorkspace::Create(const WorkspaceOptions& options) {
  TestingWorkspace ws;
  ws.owner_ = PrivKey::Generate();
  ws.names_[ws.owner_.GetPublic().Account()] = "owner";
  OW_ASSIGN_OR_RETURN(RawAclRecordWithId root_record, BuildAclRoot(ws.owner_));
  ws.acl_.push_back(root_record);
  OW_ASSIGN_OR_RETURN(auto owner_acl, ws.AclFor(ws.owner_));
  if (options.members > 0) {
    std::vector<AclMemberAdd> adds;
    for (int i = 0; i < options.members; ++i) {
      ws.members_.push_back(PrivKey::Generate());
      adds.push_back(AclMemberAdd{ws.members_.back().GetPublic(), Permission::kWriter});
      ws.names_[ws.members_.back().GetPublic().Account()] = "member-" + std::to_string(i);
    }
    // Added to owner_acl first: a record the list refuses ends Create() before acl_ holds it.
    OW_ASSIGN_OR_RETURN(auto record, owner_acl->BuildAddMembers(ws.owner_, adds));
    OW_RETURN_IF_ERROR(owner_acl->AddRecord(record));
    ws.acl_.push_back(record);
  }
  OW_ASSIGN_OR_RETURN(ws.root_, BuildRoot(RootArgs{ws.owner_, owner_acl->Id(), options.change_type,
                                                   options.space_id, 0}));
  return ws;
}

MemberMaterial TestingWorkspace::Material(int index) const {
  MemberMaterial m;
  // A negative index selects the owner; one past the last member makes at() throw
  // std::out_of_range.
  m.key = index < 0 ? owner_ : members_.at(static_cast<size_t>(index));
  m.user = names_.at(m.key.GetPublic().Account());
  m.key_bytes = m.key.Encode();
  m.acl = acl_;
  m.root = root_;
  m.members = names_;
  return m;
}

Result<std::shared_ptr<AclList>> TestingWorkspace::AclFor(const PrivKey& key) const {
  OW_ASSIGN_OR_RETURN(AclRecordStore store, AclRecordStore::FromRecords(acl_));
  return AclList::BuildForIdentity(store, key);
}

Result<void> TestingWorkspace::AppendAclRecord(const RawAclRecordWithId& record) {
  OW_ASSIGN_OR_RETURN(auto owner_acl, AclFor(owner_));
  OW_RETURN_IF_ERROR(owner_acl->AddRecord(record));
  acl_.push_back(record);
  return Ok();
}

}  // namespace ow::objecttree::testing
