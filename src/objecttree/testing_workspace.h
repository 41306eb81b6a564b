// TestingWorkspace: a workspace made the way the service makes one, for tests
// and for the reference server.
//
// Owner keys; an access list whose root is the owner's, then one record adding
// N members with writer permission (the read key sealed to each); a root change
// of the given change type signed by the owner. Member i's user name is
// "member-<i>" and the owner's "owner". Deterministic keys are not used: every
// call makes fresh keys. Not thread-safe; build it once and share read-only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/keys.h"
#include "objecttree/raw_change.h"

namespace ow::objecttree::testing {

inline constexpr char kTaskNamespace[] = "studio.zarvik.ostrelo.task.v1";

// What a member needs to open the workspace (the parts of a sign-in bundle).
struct MemberMaterial {
  std::string user;                            // user name in the members map
  PrivKey key;                                 // the member's signing key
  std::vector<uint8_t> key_bytes;              // key.Encode(): the bundle's "key"
  std::vector<RawAclRecordWithId> acl;         // raw records, root first
  RawChangeWithId root;                        // the root change with its id
  std::map<std::string, std::string> members;  // account text -> user name
};

struct WorkspaceOptions {
  int members = 2;                           // writers besides the owner
  std::string change_type = kTaskNamespace;  // the root's change type
  std::string space_id;                      // optional space id in the root
};

class TestingWorkspace {
 public:
  static Result<TestingWorkspace> Create(const WorkspaceOptions& options = {});

  const PrivKey& owner() const { return owner_; }
  const std::vector<PrivKey>& member_keys() const { return members_; }
  const std::vector<RawAclRecordWithId>& acl_records() const { return acl_; }
  const RawChangeWithId& root() const { return root_; }
  // account text -> user name, the owner included.
  const std::map<std::string, std::string>& members() const { return names_; }

  // Material for the owner (index -1) or member `index` (0-based).
  MemberMaterial Material(int index) const;
  // The access list built for `key` with full verification.
  Result<std::shared_ptr<AclList>> AclFor(const PrivKey& key) const;

  // Appends a record to the workspace's access list (after checking it on the
  // owner's list), e.g. one made with the owner's list builders.
  Result<void> AppendAclRecord(const RawAclRecordWithId& record);

 private:
  PrivKey owner_;
  std::vector<PrivKey> members_;
  std::vector<RawAclRecordWithId> acl_;
  RawChangeWithId root_;
  std::map<std::string, std::string> names_;
};

}  // namespace ow::objecttree::testing
