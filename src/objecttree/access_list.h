// The access list of a workspace: who may do what, and the read keys.
//
// An access list is a chain of records. Each record is signed by its author and
// names the id of the record before it; the first record (the root) names none
// and makes its author the owner. Later records add members, change their
// permission, remove them and rotate the read key. A read key is identified by
// the id of the record that introduced it (the root, or a rotating record); it
// is sealed to every member, and each new read key also carries the previous
// one encrypted under it, so whoever holds the current key can open all older
// ones. Removing a member always rotates the key in the same record.
//
// Rules checked for every record: the id is the content hash of the raw record,
// the signature is the author's, the previous id is the current head, the author
// is the owner or an admin; only the owner grants or revokes admin; nobody
// grants owner, or changes or removes the owner; a rotation seals the new key to
// exactly the members that remain.
//
// AclList is internally synchronised: every method may be called from any
// thread; records are added under an exclusive lock and read under a shared one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/bind.h"
#include "objecttree/keys.h"
#include "objecttree/read_key.h"

namespace ow::objecttree {

// Ordered: each permission includes the ones below it.
enum class Permission : int { kNone = 0, kReader = 1, kWriter = 2, kAdmin = 3, kOwner = 4 };

// "none", "reader", "writer", "admin", "owner".
const char* PermissionName(Permission p);
inline bool CanRead(Permission p) { return p >= Permission::kReader; }
inline bool CanWrite(Permission p) { return p >= Permission::kWriter; }
inline bool CanManage(Permission p) { return p >= Permission::kAdmin; }

// One raw access record: the serialised signed envelope and its id (lower-case
// hex SHA-256 of `payload`). JSON: {"payload": base64, "id": text}, each left
// out when empty.
struct RawAclRecordWithId {
  std::vector<uint8_t> payload;
  std::string id;
};

}  // namespace ow::objecttree

template <>
struct ow::json::Binding<ow::objecttree::RawAclRecordWithId> {
  using T = ow::objecttree::RawAclRecordWithId;
  static constexpr auto fields =
      std::make_tuple(Member("payload", &T::payload, kOmitEmpty), Member("id", &T::id, kOmitEmpty));
};

namespace ow::objecttree {

// The id a raw record (or raw change) has: lower-case hex SHA-256 of its bytes.
std::string ContentId(std::span<const uint8_t> raw);

// An in-memory store of raw records, the root first.
class AclRecordStore {
 public:
  // Fails "empty access list" without records. Ids are checked when the list is built.
  static Result<AclRecordStore> FromRecords(std::vector<RawAclRecordWithId> records);

  const std::string& Id() const { return records_.front().id; }
  const std::vector<RawAclRecordWithId>& records() const { return records_; }

 private:
  std::vector<RawAclRecordWithId> records_;
};

struct AclMember {
  PubKey key;
  Permission permission = Permission::kNone;
};

// A member to add and the permission it gets (reader, writer or admin).
struct AclMemberAdd {
  PubKey key;
  Permission permission = Permission::kWriter;
};

class AclList {
 public:
  // Verifies every record of `store` (see the rules above) and opens the read
  // keys for `local`. A member whose sealed key cannot be opened fails "cannot
  // decrypt read key"; someone who is not a member gets a list without read
  // keys (ReadKeyById then fails "read key unavailable").
  static Result<std::shared_ptr<AclList>> BuildForIdentity(const AclRecordStore& store,
                                                           const PrivKey& local);

  // The root record's id: identifies the access list.
  std::string Id() const;
  // The last record's id.
  std::string Head() const;
  // Whether `record_id` is one of the list's records.
  bool HasRecord(std::string_view record_id) const;
  std::vector<RawAclRecordWithId> Records() const;
  PubKey LocalIdentity() const;

  // The owner's key; fails "owner not found" (only for a list without owner).
  Result<PubKey> Owner() const;
  // kNone for accounts that are not members.
  Permission PermissionOf(const PubKey& key) const;
  // The permission `key` had right after record `record_id`; kNone when the
  // record is unknown.
  Permission PermissionAt(const PubKey& key, std::string_view record_id) const;
  // Current members (permission above none), ordered by key.
  std::vector<AclMember> Members() const;

  // The id of the current read key (the record that introduced it).
  std::string CurrentReadKeyId() const;
  // Fails "unknown read key" for an id that names no key, "read key
  // unavailable" when the local identity could not open it.
  Result<ReadKey> ReadKeyById(std::string_view id) const;
  Result<ReadKey> CurrentReadKey() const;

  // Verifies one record made elsewhere against the current head and appends it.
  // On failure the list is unchanged.
  Result<void> AddRecord(const RawAclRecordWithId& record);

  // Record builders: each returns a new record signed by `author` on the
  // current head, without applying it (pass it to AddRecord). They need the
  // current read key, so the local identity must be able to read.
  Result<RawAclRecordWithId> BuildAddMembers(const PrivKey& author,
                                             const std::vector<AclMemberAdd>& members,
                                             int64_t timestamp = 0) const;
  Result<RawAclRecordWithId> BuildChangePermission(const PrivKey& author, const PubKey& member,
                                                   Permission permission,
                                                   int64_t timestamp = 0) const;
  // Removes the members and rotates the read key to the remaining ones.
  Result<RawAclRecordWithId> BuildRemoveMembers(const PrivKey& author,
                                                const std::vector<PubKey>& members,
                                                int64_t timestamp = 0) const;
  Result<RawAclRecordWithId> BuildRotateReadKey(const PrivKey& author, int64_t timestamp = 0) const;

  struct State;  // defined in access_list.cpp

  AclList();
  ~AclList();

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<State> state_;  // GUARDED_BY(mu_)
};

// The first record of a new access list: `owner` becomes the owner and a fresh
// read key is sealed to it. `timestamp` 0 means now (Unix milliseconds).
Result<RawAclRecordWithId> BuildAclRoot(const PrivKey& owner, int64_t timestamp = 0);

}  // namespace ow::objecttree
