/*
 * Keeps workspaces, their change history, access tokens and sign-in codes in one SQLite database
 * behind a single connection. Opening runs in a fixed order: prepare the file, connect, create the
 * tables, upgrade the schema, then load the feed id; a failure at any step closes the connection
 * and returns the error. After that, each public database call takes mu_, gets its cached
 * statement from Prepare, binds and steps it. Writes that need several statements, and the
 * revocations, go through InTransaction, so they land whole or not at all. Closing finalises the
 * statements first, and later calls get the Closed error.
 */
#include "server/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/bind.h"
#include "platform/files.h"
#include "platform/random.h"
#include "synccore/sqlite_util.h"

namespace ow::server {
namespace {

// Runs on each open, not just for a new file: foreign_keys, busy_timeout and synchronous are
// settings of the connection and would otherwise fall back to their defaults. IF NOT EXISTS leaves
// an existing table as it is, so a new column added here does not reach older files; that needs a
// step in Upgrade. The tokens and codes tables carry no REFERENCES clause, so SQLite does not
// check their workspace names.
constexpr char kScript[] =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=FULL;\n"
    "PRAGMA busy_timeout=5000;\n"
    "PRAGMA foreign_keys=ON;\n"
    "CREATE TABLE IF NOT EXISTS workspaces(id TEXT PRIMARY KEY, namespace TEXT NOT NULL,"
    " root BLOB NOT NULL, owner_key BLOB NOT NULL, heads TEXT NOT NULL,"
    " created_at INTEGER NOT NULL, space_header BLOB, provisioned_at INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS acl(workspace TEXT NOT NULL REFERENCES workspaces(id),"
    " pos INTEGER NOT NULL, id TEXT NOT NULL, payload BLOB NOT NULL,"
    " PRIMARY KEY(workspace, pos));\n"
    "CREATE TABLE IF NOT EXISTS users(workspace TEXT NOT NULL REFERENCES workspaces(id),"
    " name TEXT NOT NULL, key BLOB NOT NULL, web_key BLOB NOT NULL,"
    " PRIMARY KEY(workspace, name));\n"
    "CREATE TABLE IF NOT EXISTS members(workspace TEXT NOT NULL REFERENCES workspaces(id),"
    " account TEXT NOT NULL, user TEXT NOT NULL, PRIMARY KEY(workspace, account));\n"
    "CREATE TABLE IF NOT EXISTS changes(workspace TEXT NOT NULL REFERENCES workspaces(id),"
    " seq INTEGER NOT NULL, id TEXT NOT NULL, raw BLOB NOT NULL, stored TEXT NOT NULL,"
    " PRIMARY KEY(workspace, seq), UNIQUE(workspace, id));\n"
    "CREATE TABLE IF NOT EXISTS tokens(hash TEXT PRIMARY KEY, workspace TEXT NOT NULL,"
    " user TEXT NOT NULL, created_at INTEGER NOT NULL, revoked_at INTEGER);\n"
    "CREATE INDEX IF NOT EXISTS tokens_user ON tokens(workspace, user);\n"
    "CREATE TABLE IF NOT EXISTS codes(hash TEXT PRIMARY KEY, workspace TEXT NOT NULL,"
    " user TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,"
    " used_at INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS store_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);\n";

// A file of version 1 has no space headers; its workspaces keep none.
constexpr char kUpgradeTo2[] =
    "BEGIN IMMEDIATE;\n"
    "ALTER TABLE workspaces ADD COLUMN space_header BLOB;\n"
    "ALTER TABLE workspaces ADD COLUMN provisioned_at INTEGER;\n"
    "PRAGMA user_version=2;\n"
    "COMMIT;";

using synccore::sqlite::BindBlob;
using synccore::sqlite::BindText;
using synccore::sqlite::Closed;
using synccore::sqlite::ColumnBlob;
using synccore::sqlite::ColumnText;
using synccore::sqlite::SqlError;
using synccore::sqlite::Use;

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back on failure.
template <typename F>
Result<void> InTransaction(sqlite3* db, F&& body) {
  // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write,
  // where a body that had already read could fail with a busy error halfway through.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlError(db, "begin failed");
  }
  // The body must not begin a transaction of its own, since SQLite does not nest BEGIN. Returning
  // Ok commits, even when the body changed nothing.
  Result<void> r = body();
  if (r.ok()) {
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return Ok();
    // The error is taken before the ROLLBACK below, because that call replaces the connection's
    // last error. A failed COMMIT can leave the transaction open, so it takes the rollback path
    // too.
    r = SqlError(db, "commit failed");
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return r;
}

// For statements that yield no rows: a returned row counts as a failure here just as an SQLite
// error does. Statements with RETURNING therefore step by themselves.
Result<void> StepDone(sqlite3* db, sqlite3_stmt* s, const char* what) {
  if (sqlite3_step(s) != SQLITE_DONE) return SqlError(db, what);
  return Ok();
}

}  // namespace

// The returned Store owns the connection. The directory step is skipped for a bare file name,
// whose parent path is empty.
Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) OW_RETURN_IF_ERROR(platform::MakeDirs(platform::PosixFiles(), dir, 0700));
  // Created owner-only before SQLite sees it: the file holds the workspaces'
  // private keys, and SQLite gives its WAL files the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Plain("sqlite: open failed", Error::Plain(std::strerror(errno)));
  ::close(fd);
  // The mode given to open() applies only when the file is created, so a file that already existed
  // with wider permissions is narrowed here.
  OW_RETURN_IF_ERROR(platform::PosixFiles().SetMode(path, 0600));

  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails. It holds the error text, so the
  // error is built first and the handle closed after.
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, "open failed");
    sqlite3_close_v2(db);
    return e;
  }
  // From here the Store owns db, so the failure paths below close it through Close and not
  // directly.
  std::unique_ptr<Store> out(new Store(db));
  char* msg = nullptr;
  if (sqlite3_exec(db, kScript, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message belongs to SQLite: it is copied into the error before sqlite3_free releases it,
    // and may be null.
    Error e = Error::Plain("sqlite: set-up failed", Error::Plain(msg ? msg : "unknown error"));
    sqlite3_free(msg);
    (void)out->Close();
    return e;
  }
  if (Result<void> up = out->Upgrade(); !up.ok()) {
    (void)out->Close();
    return std::move(up).error();
  }
  if (Result<void> feed = out->LoadFeedId(); !feed.ok()) {
    (void)out->Close();
    return std::move(feed).error();
  }
  return out;
}

// Brings the file to version 2, going by the columns as well as the version number. A new file
// reads version 0 but already has space_header from kScript, so it only gets the number 2. A
// version 1 file kept its old workspaces table, has no such column, and runs kUpgradeTo2. A
// version 2 file has its number written again, which changes nothing. A version 3 file is refused.
Result<void> Store::Upgrade() {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * version, Prepare("PRAGMA user_version"));
  int64_t v = 0;
  {
    Use u(version);
    if (sqlite3_step(version) != SQLITE_ROW) return SqlError(db_, "read version failed");
    v = sqlite3_column_int64(version, 0);
  }
  // kUpgradeTo2 adds both columns in one transaction, so finding space_header is enough to know
  // that provisioned_at exists too.
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * columns,
                      Prepare("SELECT count(*) FROM pragma_table_info('workspaces') "
                              "WHERE name='space_header'"));
  bool has_column = false;
  {
    Use u(columns);
    if (sqlite3_step(columns) != SQLITE_ROW) return SqlError(db_, "read columns failed");
    has_column = sqlite3_column_int64(columns, 0) > 0;
  }
  if (v > 2) return Error::Plain("sqlite: database is of a newer version");
  const char* script = has_column ? "PRAGMA user_version=2;" : kUpgradeTo2;
  char* msg = nullptr;
  if (sqlite3_exec(db_, script, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::Plain("sqlite: upgrade failed", Error::Plain(msg ? msg : "unknown error"));
    sqlite3_free(msg);
    // kUpgradeTo2 opens its own transaction, and a failure partway leaves it open. Without this
    // the connection would stay inside it. When no transaction is open the ROLLBACK merely fails,
    // and its result is ignored.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  return Ok();
}

// Offers a fresh id on each open, but OR IGNORE drops it when the 'feed' row already exists. The
// value is then read back from the table, so feed_id_ holds the stored id and not the one just
// generated.
Result<void> Store::LoadFeedId() {
  std::lock_guard lock(mu_);
  // Made once, with the file: a copy of the file (a backup) keeps it.
  std::string fresh = platform::RandomHex(platform::SystemRandom(), 16);
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * ins,
                      Prepare("INSERT OR IGNORE INTO store_meta(key, value) VALUES('feed', ?)"));
  Use u1(ins);
  BindText(ins, 1, fresh);
  OW_RETURN_IF_ERROR(StepDone(db_, ins, "store feed id failed"));
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * sel, Prepare("SELECT value FROM store_meta WHERE key='feed'"));
  Use u2(sel);
  if (sqlite3_step(sel) != SQLITE_ROW) return SqlError(db_, "read feed id failed");
  feed_id_ = ColumnText(sel, 0);
  return Ok();
}

Store::~Store() { (void)Close(); }

// Requires mu_ held: it reads db_ and changes stmts_ without locking. The statement stays owned by
// the cache, so callers must not finalise it, and two uses of the same SQL share one statement and
// cannot overlap. On a closed store it returns the Closed error, which is why methods that start
// with Prepare make no check of their own.
Result<sqlite3_stmt*> Store::Prepare(const char* sql) {
  if (!db_) return Closed();
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare failed");
  }
  stmts_.emplace(sql, s);
  return s;
}

Result<void> Store::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

// Requires mu_ held. The first result is remembered and returned by later calls, so the destructor
// may run after an explicit Close.
Result<void> Store::CloseLocked() {
  if (close_result_) return *close_result_;
  // Must come before sqlite3_close, which refuses with a busy error while prepared statements
  // remain.
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  Result<void> r = Ok();
  if (sqlite3_close(db_) != SQLITE_OK) r = SqlError(db_, "close failed");
  db_ = nullptr;
  close_result_ = r;
  return r;
}

// Stores the workspace with its access list, users and members in one transaction; an id that
// already exists fails the first insert and nothing is written. Only the raw bytes of the root are
// stored, and LoadWorkspace gives the root the workspace's id again, so row.root must carry the
// same id as row.id.
Result<void> Store::CreateWorkspace(const WorkspaceRow& row) {
  std::lock_guard lock(mu_);
  // InTransaction uses the handle before any Prepare could notice that the store is closed, so the
  // check has to be made here.
  if (!db_) return Closed();
  return InTransaction(db_, [&]() -> Result<void> {
    // This row goes in first because acl, users and members refer to it and foreign keys are
    // enforced at each insert. provisioned_at is left out of the column list and so starts as
    // NULL, which MarkProvisioned relies on.
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * ws,
                        Prepare("INSERT INTO workspaces(id, namespace, root, owner_key, heads, "
                                "created_at, space_header) VALUES(?,?,?,?,?,?,?)"));
    {
      Use u(ws);
      BindText(ws, 1, row.id);
      BindText(ws, 2, row.ns);
      BindBlob(ws, 3, row.root.raw_change);
      BindBlob(ws, 4, row.owner_key);
      BindText(ws, 5, json::Encode(row.heads));
      sqlite3_bind_int64(ws, 6, row.created_at);
      if (row.space_header.empty()) {
        sqlite3_bind_null(ws, 7);
      } else {
        BindBlob(ws, 7, row.space_header);
      }
      OW_RETURN_IF_ERROR(StepDone(db_, ws, "insert workspace failed"));
    }
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * acl, Prepare("INSERT INTO acl VALUES(?,?,?,?)"));
    for (size_t i = 0; i < row.acl.size(); ++i) {
      Use u(acl);
      BindText(acl, 1, row.id);
      // The position in the vector becomes pos, and LoadWorkspace sorts by it, so the access
      // records come back in the order given here.
      sqlite3_bind_int64(acl, 2, int64_t(i));
      BindText(acl, 3, row.acl[i].id);
      BindBlob(acl, 4, row.acl[i].payload);
      OW_RETURN_IF_ERROR(StepDone(db_, acl, "insert access record failed"));
    }
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * user, Prepare("INSERT INTO users VALUES(?,?,?,?)"));
    for (const UserRow& u_row : row.users) {
      Use u(user);
      BindText(user, 1, row.id);
      BindText(user, 2, u_row.name);
      BindBlob(user, 3, u_row.key);
      BindBlob(user, 4, u_row.web_key);
      OW_RETURN_IF_ERROR(StepDone(db_, user, "insert user failed"));
    }
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * member, Prepare("INSERT INTO members VALUES(?,?,?)"));
    for (const auto& [account, name] : row.members) {
      Use u(member);
      BindText(member, 1, row.id);
      BindText(member, 2, account);
      BindText(member, 3, name);
      OW_RETURN_IF_ERROR(StepDone(db_, member, "insert member failed"));
    }
    return Ok();
  });
}

// Keeps the first time: once provisioned_at is set, the IS NULL condition matches no row, and a
// later call succeeds without changing it.
Result<void> Store::MarkProvisioned(std::string_view id, int64_t now) {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * s,
                      Prepare("UPDATE workspaces SET provisioned_at=? WHERE id=? AND "
                              "provisioned_at IS NULL"));
  Use u(s);
  sqlite3_bind_int64(s, 1, now);
  BindText(s, 2, id);
  return StepDone(db_, s, "mark provisioned failed");
}

// Reads four tables under one hold of mu_, so no write through this Store can fall between them.
// The tree's changes are not included; LoadTree reads those.
Result<WorkspaceRow> Store::LoadWorkspace(std::string_view id) {
  std::lock_guard lock(mu_);
  WorkspaceRow row;
  {
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * s,
                        Prepare("SELECT id, namespace, root, owner_key, heads, created_at, "
                                "space_header, provisioned_at FROM workspaces WHERE id=?"));
    Use u(s);
    BindText(s, 1, id);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return Error::Plain("unknown workspace");
    if (rc != SQLITE_ROW) return SqlError(db_, "read workspace failed");
    row.id = ColumnText(s, 0);
    row.ns = ColumnText(s, 1);
    row.root = objecttree::RawChangeWithId{ColumnBlob(s, 2), row.id};
    row.owner_key = ColumnBlob(s, 3);
    OW_RETURN_IF_ERROR(json::DecodeInto(ColumnText(s, 4), &row.heads));
    row.created_at = sqlite3_column_int64(s, 5);
    row.space_header = ColumnBlob(s, 6);
    // SQLite reads a NULL integer as 0, so 0 means not yet provisioned.
    row.provisioned_at = sqlite3_column_int64(s, 7);
  }
  {
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * s,
                        Prepare("SELECT id, payload FROM acl WHERE workspace=? ORDER BY pos"));
    Use u(s);
    BindText(s, 1, id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // The query gives id then payload, while the record takes the payload first, hence the
      // swapped column numbers.
      row.acl.push_back(objecttree::RawAclRecordWithId{ColumnBlob(s, 1), ColumnText(s, 0)});
    }
    if (rc != SQLITE_DONE) return SqlError(db_, "read access list failed");
  }
  {
    OW_ASSIGN_OR_RETURN(
        sqlite3_stmt * s,
        Prepare("SELECT name, key, web_key FROM users WHERE workspace=? ORDER BY name"));
    Use u(s);
    BindText(s, 1, id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      row.users.push_back(UserRow{ColumnText(s, 0), ColumnBlob(s, 1), ColumnBlob(s, 2)});
    }
    if (rc != SQLITE_DONE) return SqlError(db_, "read users failed");
  }
  {
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * s,
                        Prepare("SELECT account, user FROM members WHERE workspace=?"));
    Use u(s);
    BindText(s, 1, id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row.members[ColumnText(s, 0)] = ColumnText(s, 1);
    if (rc != SQLITE_DONE) return SqlError(db_, "read members failed");
  }
  return row;
}

Result<std::vector<std::string>> Store::WorkspaceIds() {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare("SELECT id FROM workspaces ORDER BY created_at"));
  Use u(s);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(ColumnText(s, 0));
  if (rc != SQLITE_DONE) return SqlError(db_, "list workspaces failed");
  return out;
}

// Rebuilds the tree's storage from the root and the stored changes. Only the id and root of `row`
// are used: the heads are read again under the same lock as the changes, since row.heads may be
// older than an AppendChanges made after the row was loaded.
Result<objecttree::MemoryStorage> Store::LoadTree(const WorkspaceRow& row) {
  objecttree::MemoryStorage storage = objecttree::MemoryStorage::ForRoot(row.root);
  std::lock_guard lock(mu_);
  {
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare("SELECT heads FROM workspaces WHERE id=?"));
    Use u(s);
    BindText(s, 1, row.id);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return Error::Plain("unknown workspace");
    if (rc != SQLITE_ROW) return SqlError(db_, "read workspace failed");
    std::vector<std::string> heads;
    OW_RETURN_IF_ERROR(json::DecodeInto(ColumnText(s, 0), &heads));
    // With an empty stored list, the heads that ForRoot set up stay in place.
    if (!heads.empty()) storage.head_ids = std::move(heads);
  }
  OW_ASSIGN_OR_RETURN(
      sqlite3_stmt * s,
      Prepare("SELECT seq, raw, stored FROM changes WHERE workspace=? ORDER BY seq"));
  Use u(s);
  BindText(s, 1, row.id);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    OW_ASSIGN_OR_RETURN(objecttree::StoredChange c,
                        json::Decode<objecttree::StoredChange>(ColumnText(s, 2)));
    // AppendChanges strips the raw bytes from the JSON, so they are put back from their own
    // column; the sequence number is likewise taken from seq.
    c.raw_change = ColumnBlob(s, 1);
    c.add_seq = uint64_t(sqlite3_column_int64(s, 0));
    // Rows arrive in rising seq, so the last one leaves the highest number: rows 1, 2 and 3 end
    // with storage.seq at 3.
    storage.seq = c.add_seq;
    std::string id = c.id;
    storage.changes[id] = std::move(c);
  }
  if (rc != SQLITE_DONE) return SqlError(db_, "read changes failed");
  return storage;
}

// Adds the changes and replaces the heads in one transaction, so the stored heads never name
// changes whose insert failed. The caller assigns each add_seq. A sequence number or change id
// already stored for the workspace breaks a uniqueness rule and rolls back the whole batch,
// including the changes before it.
Result<void> Store::AppendChanges(std::string_view workspace,
                                  const std::vector<objecttree::StoredChange>& changes,
                                  const std::vector<std::string>& heads) {
  std::lock_guard lock(mu_);
  if (!db_) return Closed();
  return InTransaction(db_, [&]() -> Result<void> {
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * ins, Prepare("INSERT INTO changes VALUES(?,?,?,?,?)"));
    for (const objecttree::StoredChange& c : changes) {
      objecttree::StoredChange meta = c;
      meta.raw_change.clear();  // kept once, in its own column
      Use u(ins);
      BindText(ins, 1, workspace);
      sqlite3_bind_int64(ins, 2, int64_t(c.add_seq));
      BindText(ins, 3, c.id);
      BindBlob(ins, 4, c.raw_change);
      BindText(ins, 5, json::Encode(meta));
      OW_RETURN_IF_ERROR(StepDone(db_, ins, "insert change failed"));
    }
    // `heads` replaces the stored list entirely, so the caller passes the full set and not just
    // the new ones.
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * up, Prepare("UPDATE workspaces SET heads=? WHERE id=?"));
    Use u(up);
    BindText(up, 1, json::Encode(heads));
    BindText(up, 2, workspace);
    return StepDone(db_, up, "update heads failed");
  });
}

Result<void> Store::PutCode(std::string_view code_hash, std::string_view workspace,
                            std::string_view user, int64_t now, int64_t expires_at) {
  std::lock_guard lock(mu_);
  // The values go by column position, so a change to the codes table's columns must be matched
  // here. The final NULL is used_at, marking the code as unused.
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare("INSERT INTO codes VALUES(?,?,?,?,?,NULL)"));
  Use u(s);
  BindText(s, 1, code_hash);
  BindText(s, 2, workspace);
  BindText(s, 3, user);
  sqlite3_bind_int64(s, 4, now);
  sqlite3_bind_int64(s, 5, expires_at);
  return StepDone(db_, s, "insert code failed");
}

// Trades a code for a token in one transaction: if the token insert fails, the rollback also
// clears used_at and the code can be tried again. An unknown, used or expired code gives the same
// "invalid_code".
Result<TokenOwner> Store::RedeemCode(std::string_view code_hash, std::string_view token_hash,
                                     int64_t now) {
  std::lock_guard lock(mu_);
  if (!db_) return Closed();
  TokenOwner owner;
  bool valid = false;
  OW_RETURN_IF_ERROR(InTransaction(db_, [&]() -> Result<void> {
    // Checking and marking happen in one statement, so of two calls with the same code only one
    // gets a row. The expiry is exclusive: with expires_at 1600, a call at 1599 succeeds and one
    // at 1600 does not.
    OW_ASSIGN_OR_RETURN(
        sqlite3_stmt * s,
        Prepare("UPDATE codes SET used_at=?1 WHERE hash=?2 AND used_at IS NULL AND expires_at>?1 "
                "RETURNING workspace, user"));
    {
      Use u(s);
      sqlite3_bind_int64(s, 1, now);
      BindText(s, 2, code_hash);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        owner.workspace = ColumnText(s, 0);
        owner.user = ColumnText(s, 1);
        valid = true;
        // The hash is the primary key, so there is at most one row; this second step runs the
        // statement to its end before the transaction commits.
        rc = sqlite3_step(s);
      }
      if (rc != SQLITE_DONE) return SqlError(db_, "redeem code failed");
    }
    // No match is not a database failure, so the body returns Ok and the caller's error is
    // produced after the transaction, from `valid`.
    if (!valid) return Ok();
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * t, Prepare("INSERT INTO tokens VALUES(?,?,?,?,NULL)"));
    Use u(t);
    BindText(t, 1, token_hash);
    BindText(t, 2, owner.workspace);
    BindText(t, 3, owner.user);
    sqlite3_bind_int64(t, 4, now);
    return StepDone(db_, t, "insert token failed");
  }));
  if (!valid) return Error::Coded("invalid_code");
  return owner;
}

// An unknown or revoked token is a successful result without a value; an error means that the read
// itself failed.
Result<std::optional<TokenOwner>> Store::LookupToken(std::string_view token_hash) {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(
      sqlite3_stmt * s,
      Prepare("SELECT workspace, user FROM tokens WHERE hash=? AND revoked_at IS NULL"));
  Use u(s);
  BindText(s, 1, token_hash);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<TokenOwner>();
  if (rc != SQLITE_ROW) return SqlError(db_, "read token failed");
  return std::optional<TokenOwner>(TokenOwner{ColumnText(s, 0), ColumnText(s, 1)});
}

// Shared by the two revocations below. The SQL must take the time as ?1, the arguments from ?2 on
// in order, and return the token hash as its first column. The result lists only the tokens
// revoked by this call, so repeating it gives an empty list and not an error.
Result<std::vector<std::string>> Store::RevokeWhere(const char* sql,
                                                    const std::vector<std::string>& args,
                                                    int64_t now) {
  std::lock_guard lock(mu_);
  if (!db_) return Closed();
  std::vector<std::string> revoked;
  OW_RETURN_IF_ERROR(InTransaction(db_, [&]() -> Result<void> {
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare(sql));
    Use u(s);
    sqlite3_bind_int64(s, 1, now);
    // SQLite counts parameters from 1 and the first is `now`, so args[0] binds to ?2 and args[1]
    // to ?3.
    for (size_t i = 0; i < args.size(); ++i) BindText(s, int(i) + 2, args[i]);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) revoked.push_back(ColumnText(s, 0));
    if (rc != SQLITE_DONE) return SqlError(db_, "revoke failed");
    return Ok();
  }));
  return revoked;
}

Result<std::vector<std::string>> Store::RevokeToken(std::string_view token_hash, int64_t now) {
  return RevokeWhere(
      "UPDATE tokens SET revoked_at=?1 WHERE hash=?2 AND revoked_at IS NULL RETURNING hash",
      {std::string(token_hash)}, now);
}

// Covers the tokens that exist now; sign-in codes already issued to the user are left as they are.
Result<std::vector<std::string>> Store::RevokeUser(std::string_view workspace,
                                                   std::string_view user, int64_t now) {
  return RevokeWhere(
      "UPDATE tokens SET revoked_at=?1 WHERE workspace=?2 AND user=?3 AND revoked_at IS NULL "
      "RETURNING hash",
      {std::string(workspace), std::string(user)}, now);
}

}  // namespace ow::server
