// ConsensusLog: the consensus role's ordered access-list logs, one per
// space, in one SQLite file (WAL, synchronous=FULL).
//
// A record is accepted only when it extends the log's head and its author may
// write it, by the access-list rules of objecttree (AclList::AddRecord: the
// previous id is the head, the signature is the author's, the author is the
// owner or an admin, and so on). Accepted records are on disk before
// AddRecord returns. The log is served to members of the space (reader
// permission or more at the head) and to its tree nodes (RecordsForNode).
//
// Thread-safe (one lock over the logs and the database). Close is idempotent.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/keys.h"

namespace ow::p2p::space {

inline constexpr char kLogExists[] = "consensus log exists";
inline constexpr char kLogNotFound[] = "consensus log not found";
inline constexpr char kLogNotMember[] = "account is not a member of the space";
inline constexpr char kLogUnknownRecord[] = "unknown acl record";

class ConsensusLog {
 public:
  static Result<std::unique_ptr<ConsensusLog>> Open(const std::filesystem::path& path);
  ~ConsensusLog();
  ConsensusLog(const ConsensusLog&) = delete;
  ConsensusLog& operator=(const ConsensusLog&) = delete;

  // Starts the log of `space_id` with the access list's root record.
  Result<void> CreateLog(const std::string& space_id, const objecttree::RawAclRecordWithId& root);
  // Appends `record`; returns the new head.
  Result<std::string> AddRecord(const std::string& space_id,
                                const objecttree::RawAclRecordWithId& record);
  // The records after `after_id` (all of them when empty), for `requester`.
  Result<std::vector<objecttree::RawAclRecordWithId>> Records(const std::string& space_id,
                                                              const objecttree::PubKey& requester,
                                                              std::string_view after_id = "");
  // The same without a member check: for the space's responsible tree
  // nodes, which hold the space without being members.
  Result<std::vector<objecttree::RawAclRecordWithId>> RecordsForNode(
      const std::string& space_id, std::string_view after_id = "");
  Result<std::string> Head(const std::string& space_id);
  Result<void> Close();

 private:
  ConsensusLog() = default;
  // REQUIRES: mu_ is held.
  Result<std::shared_ptr<objecttree::AclList>> List(const std::string& space_id);
  Result<void> Store(const std::string& space_id, size_t seq,
                     const objecttree::RawAclRecordWithId& record);

  std::mutex mu_;
  sqlite3* db_ = nullptr;                                              // GUARDED_BY(mu_)
  std::map<std::string, std::shared_ptr<objecttree::AclList>> lists_;  // GUARDED_BY(mu_)
  objecttree::PrivKey verifier_ = objecttree::PrivKey::Generate();     // reads no keys
};

}  // namespace ow::p2p::space
