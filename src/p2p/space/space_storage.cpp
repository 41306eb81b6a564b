/*
 * Implements the storage on raw SQLite handles. Create and Open build the object through
 * OpenConnections, then write or check the sentinel and keep the header in memory. After that,
 * changes go through Write, which wraps a callback in one transaction, and queries go through
 * Read, which lends a callback a read connection. The callbacks prepare their SQL with Stmt, so
 * statements are finalised before the transaction ends or the connection's mutex is released.
 * Close takes the same mutexes and nulls the handles, after which Write and Read return the closed
 * error.
 */
#include "p2p/space/space_storage.h"

#include <sys/stat.h>

#include "synccore/sqlite_util.h"

namespace ow::p2p::space {
namespace {

namespace sq = synccore::sqlite;
using objecttree::RawAclRecordWithId;
using objecttree::StoredChange;

// The CHECK on header and sentinel limits each to a single row. acl_records.seq is an alias of
// SQLite's rowid: inserts leave it out and SQLite assigns the next higher number, so ORDER BY seq
// gives the log order. tree_changes has two tree ids: tree_id is the key callers look up by,
// stored_tree_id is the field carried in the change itself.
constexpr char kSchema[] =
    "CREATE TABLE header(id INTEGER PRIMARY KEY CHECK (id = 1), space_id TEXT NOT NULL,"
    " raw BLOB NOT NULL);"
    "CREATE TABLE acl_records(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,"
    " payload BLOB NOT NULL);"
    "CREATE TABLE tree_changes(id TEXT PRIMARY KEY, tree_id TEXT NOT NULL,"
    " add_seq INTEGER NOT NULL, raw BLOB NOT NULL, prev_ids TEXT, snapshot_counter INTEGER,"
    " snapshot_id TEXT, order_id TEXT, stored_tree_id TEXT);"
    "CREATE INDEX tree_changes_by_tree ON tree_changes(tree_id, add_seq);"
    "CREATE TABLE tree_heads(tree_id TEXT PRIMARY KEY, heads TEXT NOT NULL,"
    " snapshot TEXT NOT NULL);"
    "CREATE TABLE kv(key TEXT PRIMARY KEY, raw BLOB NOT NULL, id TEXT NOT NULL,"
    " timestamp INTEGER NOT NULL);"
    "CREATE TABLE sentinel(id INTEGER PRIMARY KEY CHECK (id = 1), commits INTEGER NOT NULL);";

// Ids are lower-case hex (content ids), so a newline never occurs in one.
std::string JoinIds(const std::vector<std::string>& ids) {
  // The newline goes between ids, not after the last: "ab" and "cd" give "ab\ncd", and an empty
  // list gives an empty string.
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back('\n');
    out += ids[i];
  }
  return out;
}

// Inverse of JoinIds. Empty input must be handled first, or the loop would yield one empty id
// instead of none. For "ab\ncd" the first pass finds the newline at 2 and takes "ab"; the second
// starts at 3, finds no newline, takes the rest and stops.
std::vector<std::string> SplitIds(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<void> Exec(sqlite3* db, const char* sql, const char* what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sq::SqlError(db, what);
  return Ok();
}

// A prepared statement finalised on scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // A constructor cannot return a Result, so a failed prepare shows up as a null statement.
    // Callers must test ok() before they bind or step.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  // sqlite3_finalize accepts null, so a failed prepare needs no special case. A statement left
  // unfinalised would make sqlite3_close return SQLITE_BUSY.
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  Error error(const char* what) const { return sq::SqlError(db_, what); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<SpaceStorage>> SpaceStorage::Create(
    const std::filesystem::path& path, const RawSpaceHeaderWithId& header,
    const std::vector<RawAclRecordWithId>& acl) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return Error::Plain(kStorageExists);
  // The constructor is private, so std::make_unique cannot reach it. From here on an early return
  // destroys s, and its destructor closes whatever was opened.
  std::unique_ptr<SpaceStorage> s(new SpaceStorage());
  s->header_ = header;
  OW_RETURN_IF_ERROR(s->OpenConnections(path, true));
  // Declared after s so that it is released first: on an error return the destructor of s runs
  // Close, which locks write_mu_ again, and the mutex is not recursive.
  std::lock_guard lock(s->write_mu_);
  sqlite3* db = s->writer_;
  OW_RETURN_IF_ERROR(Exec(db, "BEGIN IMMEDIATE", "begin"));
  // The steps sit in a lambda so that every failure leaves through one place, with both statements
  // already finalised, before the ROLLBACK or COMMIT below.
  auto body = [&]() -> Result<void> {
    OW_RETURN_IF_ERROR(Exec(db, kSchema, "create schema"));
    Stmt h(db, "INSERT INTO header(id, space_id, raw) VALUES(1, ?, ?)");
    if (!h.ok()) return h.error("prepare");
    sq::BindText(h.get(), 1, header.id);
    sq::BindBlob(h.get(), 2, std::span<const uint8_t>(header.raw));
    if (sqlite3_step(h.get()) != SQLITE_DONE) return h.error("store header");
    Stmt a(db, "INSERT INTO acl_records(id, payload) VALUES(?, ?)");
    if (!a.ok()) return a.error("prepare");
    for (const auto& r : acl) {
      sq::BindText(a.get(), 1, r.id);
      sq::BindBlob(a.get(), 2, std::span<const uint8_t>(r.payload));
      if (sqlite3_step(a.get()) != SQLITE_DONE) return a.error("store acl record");
      // A stepped statement must be reset before it can be bound again for the next record.
      sqlite3_reset(a.get());
    }
    // The counter starts at 1, so creation counts as the first commit and the first successful
    // Write brings it to 2.
    return Exec(db, "INSERT INTO sentinel(id, commits) VALUES(1, 1)", "store sentinel");
  };
  auto r = body();
  if (!r.ok()) {
    // The error is already held in r, so the ROLLBACK cannot replace it, and its own result is
    // ignored.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::move(r).error();
  }
  OW_RETURN_IF_ERROR(Exec(db, "COMMIT", "commit"));
  ::chmod(path.c_str(), 0600);
  return s;
}

Result<std::unique_ptr<SpaceStorage>> SpaceStorage::Open(const std::filesystem::path& path) {
  std::error_code ec;
  // exists returns false both for a missing file and for a failed lookup; only the latter sets ec,
  // which keeps "missing" apart from "cannot be examined".
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return Error::Plain("space storage cannot be examined", Error::Plain(ec.message()));
    return Error::Plain(kStorageMissing);
  }
  std::unique_ptr<SpaceStorage> s(new SpaceStorage());
  OW_RETURN_IF_ERROR(s->OpenConnections(path, false));
  std::lock_guard lock(s->write_mu_);
  sqlite3* db = s->writer_;
  {
    Stmt st(db, "SELECT commits FROM sentinel WHERE id = 1");
    // A failed prepare counts as incomplete too: if creation never committed, the sentinel table
    // itself does not exist.
    if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) return Error::Plain(kStorageIncomplete);
  }
  // Declared after s and the lock, so it is finalised before s can be destroyed on the error path.
  Stmt h(db, "SELECT space_id, raw FROM header WHERE id = 1");
  if (!h.ok() || sqlite3_step(h.get()) != SQLITE_ROW) return Error::Plain(kStorageIncomplete);
  s->header_.id = sq::ColumnText(h.get(), 0);
  s->header_.raw = sq::ColumnBlob(h.get(), 1);
  return s;
}

SpaceStorage::~SpaceStorage() { (void)Close(); }

// Opens the writer first, because the read-only connections cannot create the file. On failure the
// handles opened so far stay in the members for Close to release. SQLITE_OPEN_NOMUTEX turns off
// SQLite's own locking per connection, so a handle may be used only under its mutex here.
Result<void> SpaceStorage::OpenConnections(const std::filesystem::path& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &writer_, flags, nullptr) != SQLITE_OK) {
    return sq::SqlError(writer_, "open");
  }
  // Milliseconds: a statement that meets another connection's lock retries for up to five seconds
  // before it fails with SQLITE_BUSY.
  sqlite3_busy_timeout(writer_, 5000);
  // The journal mode is stored in the file, but synchronous and foreign_keys belong to the
  // connection and must be set on each open.
  OW_RETURN_IF_ERROR(Exec(writer_,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                          " PRAGMA foreign_keys=ON;",
                          "configure"));
  for (Reader& r : readers_) {
    if (sqlite3_open_v2(path.c_str(), &r.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      return sq::SqlError(r.db, "open reader");
    }
    sqlite3_busy_timeout(r.db, 5000);
  }
  return Ok();
}

// The body must use the handle it is given and must not call Write, which would lock write_mu_ a
// second time. An error from the body undoes all it did, and the counter bump with it.
Result<void> SpaceStorage::Write(const std::function<Result<void>(sqlite3*)>& body) {
  std::lock_guard lock(write_mu_);
  if (!writer_) return sq::Closed();
  // IMMEDIATE takes SQLite's write lock at once, so waiting for another writer happens here and
  // not halfway through the body.
  OW_RETURN_IF_ERROR(Exec(writer_, "BEGIN IMMEDIATE", "begin"));
  auto r = body(writer_);
  if (r.ok())
    r = Exec(writer_, "UPDATE sentinel SET commits = commits + 1 WHERE id = 1", "sentinel");
  if (!r.ok()) {
    sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
  }
  return Exec(writer_, "COMMIT", "commit");
}

// The template is defined in this source file, so its instantiations have to be here as well. The
// body runs with the reader's mutex held and must not call Read again. Two Read calls are two
// snapshots: a commit may fall between them.
template <typename T>
Result<T> SpaceStorage::Read(const std::function<Result<T>(sqlite3*)>& body) {
  // Take whichever read connection is free; wait for the first otherwise.
  for (Reader& r : readers_) {
    std::unique_lock lock(r.mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (!r.db) return sq::Closed();
    return body(r.db);
  }
  // Both were busy. This waits for the first connection even if the second becomes free sooner.
  std::lock_guard lock(readers_[0].mu);
  if (!readers_[0].db) return sq::Closed();
  return body(readers_[0].db);
}

Result<uint64_t> SpaceStorage::CommitCount() {
  return Read<uint64_t>([](sqlite3* db) -> Result<uint64_t> {
    Stmt st(db, "SELECT commits FROM sentinel WHERE id = 1");
    if (!st.ok()) return st.error("prepare");
    if (sqlite3_step(st.get()) != SQLITE_ROW) return Error::Plain(kStorageIncomplete);
    return uint64_t(sqlite3_column_int64(st.get(), 0));
  });
}

Result<std::vector<RawAclRecordWithId>> SpaceStorage::AclRecords() {
  return Read<std::vector<RawAclRecordWithId>>(
      [](sqlite3* db) -> Result<std::vector<RawAclRecordWithId>> {
        Stmt st(db, "SELECT id, payload FROM acl_records ORDER BY seq");
        if (!st.ok()) return st.error("prepare");
        std::vector<RawAclRecordWithId> out;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
          // The aggregate takes the payload before the id, the reverse of the column order in the
          // SELECT.
          out.push_back({sq::ColumnBlob(st.get(), 1), sq::ColumnText(st.get(), 0)});
        }
        // The loop ends on anything but a row. Only SQLITE_DONE means the list is complete;
        // otherwise the partial result is dropped for an error.
        if (rc != SQLITE_DONE) return st.error("read acl records");
        return out;
      });
}

// All records are stored or none: an id already in the log breaks the UNIQUE constraint and rolls
// back the whole batch. An empty batch still commits and bumps the counter.
Result<void> SpaceStorage::AppendAclRecords(const std::vector<RawAclRecordWithId>& records) {
  return Write([&](sqlite3* db) -> Result<void> {
    Stmt a(db, "INSERT INTO acl_records(id, payload) VALUES(?, ?)");
    if (!a.ok()) return a.error("prepare");
    for (const auto& r : records) {
      sq::BindText(a.get(), 1, r.id);
      sq::BindBlob(a.get(), 2, std::span<const uint8_t>(r.payload));
      if (sqlite3_step(a.get()) != SQLITE_DONE) return a.error("store acl record");
      sqlite3_reset(a.get());
    }
    return Ok();
  });
}

Result<std::vector<std::string>> SpaceStorage::TreeIds() {
  return Read<std::vector<std::string>>([](sqlite3* db) -> Result<std::vector<std::string>> {
    // Trees are listed from their heads rows, which AddTreeChanges writes in the same transaction
    // as the changes.
    Stmt st(db, "SELECT tree_id FROM tree_heads ORDER BY tree_id");
    if (!st.ok()) return st.error("prepare");
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) out.push_back(sq::ColumnText(st.get(), 0));
    if (rc != SQLITE_DONE) return st.error("read trees");
    return out;
  });
}

Result<std::vector<StoredChange>> SpaceStorage::TreeChanges(std::string_view tree_id) {
  return Read<std::vector<StoredChange>>([&](sqlite3* db) -> Result<std::vector<StoredChange>> {
    Stmt st(db,
            "SELECT id, add_seq, raw, prev_ids, snapshot_counter, snapshot_id, order_id,"
            " stored_tree_id FROM tree_changes WHERE tree_id = ? ORDER BY add_seq");
    if (!st.ok()) return st.error("prepare");
    sq::BindText(st.get(), 1, tree_id);
    std::vector<StoredChange> out;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      StoredChange c;
      c.id = sq::ColumnText(st.get(), 0);
      c.add_seq = uint64_t(sqlite3_column_int64(st.get(), 1));
      c.raw_change = sq::ColumnBlob(st.get(), 2);
      c.change_size = int64_t(c.raw_change.size());
      // NULL means the change has no list of previous ids at all, which is kept apart from an
      // empty list, stored as empty text.
      if (sqlite3_column_type(st.get(), 3) != SQLITE_NULL) {
        c.prev_ids = SplitIds(sq::ColumnText(st.get(), 3));
      }
      c.snapshot_counter = sqlite3_column_int64(st.get(), 4);
      c.snapshot_id = sq::ColumnText(st.get(), 5);
      c.order_id = sq::ColumnText(st.get(), 6);
      c.tree_id = sq::ColumnText(st.get(), 7);
      out.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return st.error("read tree changes");
    return out;
  });
}

Result<std::optional<TreeHeads>> SpaceStorage::GetTreeHeads(std::string_view tree_id) {
  return Read<std::optional<TreeHeads>>([&](sqlite3* db) -> Result<std::optional<TreeHeads>> {
    Stmt st(db, "SELECT heads, snapshot FROM tree_heads WHERE tree_id = ?");
    if (!st.ok()) return st.error("prepare");
    sq::BindText(st.get(), 1, tree_id);
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return std::optional<TreeHeads>();
    if (rc != SQLITE_ROW) return st.error("read tree heads");
    return std::optional<TreeHeads>(
        TreeHeads{SplitIds(sq::ColumnText(st.get(), 0)), sq::ColumnText(st.get(), 1)});
  });
}

Result<void> SpaceStorage::AddTreeChanges(std::string_view tree_id,
                                          const std::vector<StoredChange>& changes,
                                          const TreeHeads& heads) {
  return Write([&](sqlite3* db) -> Result<void> {
    Stmt st(db,
            "INSERT OR REPLACE INTO tree_changes(id, tree_id, add_seq, raw, prev_ids,"
            " snapshot_counter, snapshot_id, order_id, stored_tree_id)"
            " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st.ok()) return st.error("prepare");
    for (const StoredChange& c : changes) {
      sq::BindText(st.get(), 1, c.id);
      sq::BindText(st.get(), 2, tree_id);
      sqlite3_bind_int64(st.get(), 3, int64_t(c.add_seq));
      sq::BindBlob(st.get(), 4, std::span<const uint8_t>(c.raw_change));
      if (c.prev_ids) {
        sq::BindText(st.get(), 5, JoinIds(*c.prev_ids));
      } else {
        // Bindings survive sqlite3_reset, so without an explicit null this row would inherit the
        // previous change's ids.
        sqlite3_bind_null(st.get(), 5);
      }
      sqlite3_bind_int64(st.get(), 6, c.snapshot_counter);
      sq::BindText(st.get(), 7, c.snapshot_id);
      sq::BindText(st.get(), 8, c.order_id);
      sq::BindText(st.get(), 9, c.tree_id);
      if (sqlite3_step(st.get()) != SQLITE_DONE) return st.error("store tree change");
      sqlite3_reset(st.get());
    }
    // Runs even when changes is empty, so a call can move the heads alone.
    Stmt h(db, "INSERT OR REPLACE INTO tree_heads(tree_id, heads, snapshot) VALUES(?, ?, ?)");
    if (!h.ok()) return h.error("prepare");
    sq::BindText(h.get(), 1, tree_id);
    sq::BindText(h.get(), 2, JoinIds(heads.heads));
    sq::BindText(h.get(), 3, heads.snapshot);
    if (sqlite3_step(h.get()) != SQLITE_DONE) return h.error("store tree heads");
    return Ok();
  });
}

Result<std::optional<std::vector<uint8_t>>> SpaceStorage::ReadChange(std::string_view id) {
  return Read<std::optional<std::vector<uint8_t>>>(
      [&](sqlite3* db) -> Result<std::optional<std::vector<uint8_t>>> {
        Stmt st(db, "SELECT raw FROM tree_changes WHERE id = ?");
        if (!st.ok()) return st.error("prepare");
        sq::BindText(st.get(), 1, id);
        int rc = sqlite3_step(st.get());
        // An unknown id is not an error: it gives an Ok result holding an empty optional.
        if (rc == SQLITE_DONE) return std::optional<std::vector<uint8_t>>();
        if (rc != SQLITE_ROW) return st.error("read change");
        return std::optional<std::vector<uint8_t>>(sq::ColumnBlob(st.get(), 0));
      });
}

Result<std::vector<KvRow>> SpaceStorage::KvRows() {
  return Read<std::vector<KvRow>>([](sqlite3* db) -> Result<std::vector<KvRow>> {
    Stmt st(db, "SELECT key, raw, id, timestamp FROM kv ORDER BY key");
    if (!st.ok()) return st.error("prepare");
    std::vector<KvRow> out;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      out.push_back({sq::ColumnText(st.get(), 0), sq::ColumnBlob(st.get(), 1),
                     sq::ColumnText(st.get(), 2), sqlite3_column_int64(st.get(), 3)});
    }
    if (rc != SQLITE_DONE) return st.error("read kv");
    return out;
  });
}

Result<std::optional<KvRow>> SpaceStorage::GetKv(std::string_view key) {
  return Read<std::optional<KvRow>>([&](sqlite3* db) -> Result<std::optional<KvRow>> {
    Stmt st(db, "SELECT key, raw, id, timestamp FROM kv WHERE key = ?");
    if (!st.ok()) return st.error("prepare");
    sq::BindText(st.get(), 1, key);
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return std::optional<KvRow>();
    if (rc != SQLITE_ROW) return st.error("read kv");
    return std::optional<KvRow>(KvRow{sq::ColumnText(st.get(), 0), sq::ColumnBlob(st.get(), 1),
                                      sq::ColumnText(st.get(), 2),
                                      sqlite3_column_int64(st.get(), 3)});
  });
}

// A row replaces the stored one with the same key, whatever the timestamps say. If a key occurs
// twice in the batch, the later row wins.
Result<void> SpaceStorage::PutKv(const std::vector<KvRow>& rows) {
  return Write([&](sqlite3* db) -> Result<void> {
    Stmt st(db, "INSERT OR REPLACE INTO kv(key, raw, id, timestamp) VALUES(?, ?, ?, ?)");
    if (!st.ok()) return st.error("prepare");
    for (const KvRow& r : rows) {
      sq::BindText(st.get(), 1, r.key);
      sq::BindBlob(st.get(), 2, std::span<const uint8_t>(r.raw));
      sq::BindText(st.get(), 3, r.id);
      sqlite3_bind_int64(st.get(), 4, r.timestamp);
      if (sqlite3_step(st.get()) != SQLITE_DONE) return st.error("store kv");
      sqlite3_reset(st.get());
    }
    return Ok();
  });
}

// Waits for a running Write or Read, since it takes each connection's mutex before closing it.
// Only the first call can report an error; later ones return Ok.
Result<void> SpaceStorage::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_) return Ok();
  closed_ = true;
  Result<void> result;
  {
    std::lock_guard lock(write_mu_);
    if (writer_ && sqlite3_close(writer_) != SQLITE_OK) result = sq::SqlError(writer_, "close");
    writer_ = nullptr;
  }
  for (Reader& r : readers_) {
    std::lock_guard lock(r.mu);
    // sqlite3_close does nothing on null, so readers that were never opened pass through as well.
    sqlite3_close(r.db);
    r.db = nullptr;
  }
  return result;
}

}  // namespace ow::p2p::space
