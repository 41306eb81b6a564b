/*
 * Stores each space's access-list records as rows ordered by seq and keeps the list built from
 * them in lists_. Reads and writes take mu_ and go through List, which returns the cached list or
 * rebuilds it from the rows, and which also reports a closed database. A write first builds the
 * extended list, which checks the new record, then inserts the row and then updates the cache, so
 * a failure on the way leaves the cache as it was.
 */
#include "p2p/space/consensus_log.h"

#include <sys/stat.h>

#include "synccore/sqlite_util.h"

namespace ow::p2p::space {
namespace {

namespace sq = synccore::sqlite;
using objecttree::AclList;
using objecttree::AclRecordStore;
using objecttree::RawAclRecordWithId;

Result<void> Exec(sqlite3* db, const char* sql, const char* what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sq::SqlError(db, what);
  return Ok();
}

// Finalises a prepared statement on scope exit.
struct Finalize {
  sqlite3_stmt* st;
  ~Finalize() { sqlite3_finalize(st); }
};

}  // namespace

Result<std::unique_ptr<ConsensusLog>> ConsensusLog::Open(const std::filesystem::path& path) {
  // The log object owns the handle from here on, so each early return below closes it through the
  // destructor.
  std::unique_ptr<ConsensusLog> log(new ConsensusLog());
  // SQLite's own connection lock is off, so mu_ has to serialize the use of db_.
  if (sqlite3_open_v2(path.c_str(), &log->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return sq::SqlError(log->db_, "open");
  }
  ::chmod(path.c_str(), 0600);
  sqlite3_busy_timeout(log->db_, 5000);
  OW_RETURN_IF_ERROR(Exec(log->db_,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                          "CREATE TABLE IF NOT EXISTS records(space_id TEXT NOT NULL,"
                          " seq INTEGER NOT NULL, id TEXT NOT NULL, payload BLOB NOT NULL,"
                          " PRIMARY KEY(space_id, seq), UNIQUE(space_id, id));",
                          "create schema"));
  return log;
}

ConsensusLog::~ConsensusLog() { (void)Close(); }

Result<void> ConsensusLog::Close() {
  std::lock_guard lock(mu_);
  // SQLite refuses to close while a statement is unfinalised; db_ and the cache then stay, and
  // Close can be called again. Once db_ is null, a second Close does nothing harmful and List
  // fails.
  if (db_ && sqlite3_close(db_) != SQLITE_OK) return sq::SqlError(db_, "close");
  db_ = nullptr;
  lists_.clear();
  return Ok();
}

Result<std::shared_ptr<AclList>> ConsensusLog::List(const std::string& space_id) {
  if (!db_) return sq::Closed();
  auto it = lists_.find(space_id);
  if (it != lists_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT id, payload FROM records WHERE space_id = ? ORDER BY seq", -1,
                         &st, nullptr) != SQLITE_OK) {
    return sq::SqlError(db_, "prepare");
  }
  Finalize done{st};
  sq::BindText(st, 1, space_id);
  std::vector<RawAclRecordWithId> records;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // The query yields the id first but the struct takes the payload first, hence column 1 before
    // column 0.
    records.push_back({sq::ColumnBlob(st, 1), sq::ColumnText(st, 0)});
  }
  if (rc != SQLITE_DONE) return sq::SqlError(db_, "read log");
  // A log has at least its root row, so no rows means it was not created.
  if (records.empty()) return Error::Plain(kLogNotFound);
  OW_ASSIGN_OR_RETURN(auto store, AclRecordStore::FromRecords(std::move(records)));
  OW_ASSIGN_OR_RETURN(auto list, AclList::BuildForIdentity(store, verifier_));
  lists_.emplace(space_id, list);
  return list;
}

Result<void> ConsensusLog::Store(const std::string& space_id, size_t seq,
                                 const RawAclRecordWithId& record) {
  sqlite3_stmt* st = nullptr;
  // The primary key refuses a second record at a taken seq, and the unique id refuses a record
  // stored twice in one space.
  if (sqlite3_prepare_v2(db_, "INSERT INTO records(space_id, seq, id, payload) VALUES(?, ?, ?, ?)",
                         -1, &st, nullptr) != SQLITE_OK) {
    return sq::SqlError(db_, "prepare");
  }
  Finalize done{st};
  sq::BindText(st, 1, space_id);
  sqlite3_bind_int64(st, 2, int64_t(seq));
  sq::BindText(st, 3, record.id);
  sq::BindBlob(st, 4, std::span<const uint8_t>(record.payload));
  if (sqlite3_step(st) != SQLITE_DONE) return sq::SqlError(db_, "store record");
  return Ok();
}

Result<void> ConsensusLog::CreateLog(const std::string& space_id, const RawAclRecordWithId& root) {
  std::lock_guard lock(mu_);
  auto existing = List(space_id);
  if (existing.ok()) return Error::Plain(kLogExists);
  // Not found is the one outcome that lets creation go on; a closed database or a failed read goes
  // back to the caller rather than being taken for a free name.
  if (existing.error().message() != kLogNotFound) return std::move(existing).error();
  OW_ASSIGN_OR_RETURN(auto store, AclRecordStore::FromRecords({root}));
  OW_ASSIGN_OR_RETURN(auto list, AclList::BuildForIdentity(store, verifier_));
  OW_RETURN_IF_ERROR(Store(space_id, 0, root));
  lists_.emplace(space_id, std::move(list));
  return Ok();
}

Result<std::string> ConsensusLog::AddRecord(const std::string& space_id,
                                            const RawAclRecordWithId& record) {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(auto list, List(space_id));
  // Verify on a copy, store, then apply: the log in memory never runs ahead
  // of the one on disk.
  auto records = list->Records();
  // The root is at 0, so the record count is the next free seq: a log of the root and two records
  // stores the new one at 3.
  const size_t seq = records.size();
  records.push_back(record);
  OW_ASSIGN_OR_RETURN(auto store, AclRecordStore::FromRecords(std::move(records)));
  OW_ASSIGN_OR_RETURN(auto next, AclList::BuildForIdentity(store, verifier_));
  OW_RETURN_IF_ERROR(Store(space_id, seq, record));
  lists_[space_id] = next;
  return next->Head();
}

namespace {

Result<std::vector<RawAclRecordWithId>> After(std::vector<RawAclRecordWithId> records,
                                              std::string_view after_id) {
  // For records r0, r1, r2: an empty id gives all three, r1 gives r2, and r2, the head, gives an
  // empty result rather than an error.
  if (after_id.empty()) return records;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].id == after_id) {
      return std::vector<RawAclRecordWithId>(records.begin() + long(i) + 1, records.end());
    }
  }
  return Error::Plain(kLogUnknownRecord);
}

}  // namespace

Result<std::vector<RawAclRecordWithId>> ConsensusLog::Records(const std::string& space_id,
                                                              const objecttree::PubKey& requester,
                                                              std::string_view after_id) {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(auto list, List(space_id));
  // Permission is judged at the current head, so an account that cannot read now gets none of the
  // older records either.
  if (!objecttree::CanRead(list->PermissionOf(requester))) return Error::Plain(kLogNotMember);
  return After(list->Records(), after_id);
}

Result<std::vector<RawAclRecordWithId>> ConsensusLog::RecordsForNode(const std::string& space_id,
                                                                     std::string_view after_id) {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(auto list, List(space_id));
  return After(list->Records(), after_id);
}

Result<std::string> ConsensusLog::Head(const std::string& space_id) {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(auto list, List(space_id));
  return list->Head();
}

}  // namespace ow::p2p::space
