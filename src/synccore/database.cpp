#include "synccore/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <cstring>

#include "base/prefetch.h"
#include "platform/files.h"
#include "synccore/combined_wal_vfs.h"
#include "synccore/engine.h"
#include "synccore/projection_cache.h"
#include "synccore/record_writer.h"
#include "synccore/sqlite_util.h"

namespace ow::synccore {
namespace {

// Run once per open, as one text.
constexpr char kScript[] =
    "PRAGMA journal_mode=WAL;\n"
    " PRAGMA synchronous=FULL;\n"
    " PRAGMA busy_timeout=5000;\n"
    " CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);\n"
    " CREATE TABLE IF NOT EXISTS changes(id TEXT PRIMARY KEY, seq INTEGER UNIQUE NOT NULL, "
    "value BLOB NOT NULL);\n"
    " CREATE TABLE IF NOT EXISTS records(id TEXT PRIMARY KEY, seq INTEGER NOT NULL, value BLOB "
    "NOT NULL);\n"
    " CREATE INDEX IF NOT EXISTS records_seq ON records(seq);\n"
    " CREATE TABLE IF NOT EXISTS outbox(id TEXT PRIMARY KEY);\n"
    " PRAGMA user_version=1;";

constexpr char kGetMeta[] = "SELECT value FROM meta WHERE key=?";
constexpr char kPutMeta[] =
    "INSERT INTO meta VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr char kLoadChanges[] = "SELECT value FROM changes ORDER BY seq";
// Kept prepared like the rest: parsing them again cost a few percent of a
// single edit's commit.
constexpr char kBegin[] = "BEGIN IMMEDIATE";
constexpr char kCommit[] = "COMMIT";
constexpr char kMaxSeq[] = "SELECT COALESCE(MAX(seq),0) FROM changes";
constexpr char kInsertChange[] = "INSERT OR IGNORE INTO changes VALUES(?,?,?)";
constexpr char kInsertOutbox[] = "INSERT OR IGNORE INTO outbox VALUES(?)";
constexpr char kUpsertRecord[] =
    "INSERT INTO records VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
    "seq=excluded.seq,value=excluded.value WHERE records.value!=excluded.value";
constexpr char kDeleteOutbox[] = "DELETE FROM outbox WHERE id=?";
// The outbox drives the join (CROSS JOIN keeps SQLite from reordering it):
// left to itself, SQLite walks every stored change in seq order and probes
// the outbox for each, reading the change rows of the whole history on every
// sync round. The rows and their order are the same either way.
constexpr char kPending[] =
    "SELECT o.id FROM outbox o CROSS JOIN changes c ON c.id=o.id ORDER BY c.seq LIMIT ?";
constexpr char kPendingCount[] = "SELECT COUNT(*) FROM outbox";

constexpr char kGetChange[] = "SELECT value FROM changes WHERE id=?";

using sqlite::BindBlob;
using sqlite::BindText;
using sqlite::Closed;
using sqlite::ColumnBytes;
using sqlite::ColumnView;
using sqlite::SqlError;
using sqlite::Use;

// Reads stored changes over its own read-only connection; one lock of its
// own serialises the connection.
class StoredChangeReader final : public objecttree::RawChangeSource {
 public:
  explicit StoredChangeReader(sqlite3* db) : db_(db) {}
  ~StoredChangeReader() override {
    sqlite3_finalize(get_);
    sqlite3_close_v2(db_);
  }
  StoredChangeReader(const StoredChangeReader&) = delete;
  StoredChangeReader& operator=(const StoredChangeReader&) = delete;

  Result<std::vector<uint8_t>> Read(std::string_view id) const override {
    std::lock_guard lock(mu_);
    if (get_ == nullptr && sqlite3_prepare_v2(db_, kGetChange, -1, &get_, nullptr) != SQLITE_OK) {
      return SqlError(db_, "prepare failed");
    }
    Use use(get_);
    BindText(get_, 1, id);
    const int rc = sqlite3_step(get_);
    if (rc == SQLITE_DONE) return Error::Plain(kNoRows);
    if (rc != SQLITE_ROW) return SqlError(db_, "query failed");
    OW_ASSIGN_OR_RETURN(objecttree::StoredChange change,
                        json::Decode<objecttree::StoredChange>(ColumnView(get_, 0)));
    if (change.id != id) return Error::Plain("sqlite: stored change under another id");
    return std::move(change.raw_change);
  }

 private:
  mutable std::mutex mu_;
  sqlite3* db_;                          // GUARDED_BY(mu_)
  mutable sqlite3_stmt* get_ = nullptr;  // GUARDED_BY(mu_); prepared on first use
};

// The records of `records` (sorted by id) whose ids are in `ids` (sorted,
// unique), in order. Each id is looked for from where the one before it was,
// in steps that double: a commit's ids often name a large share of the view.
std::vector<const Record*> FindRecords(const std::vector<Record>& records,
                                       const std::vector<std::string_view>& ids) {
  std::vector<const Record*> found;
  found.reserve(ids.size());
  auto before = [](const Record& r, std::string_view x) { return r.id < x; };
  size_t at = 0;
  for (std::string_view id : ids) {
    size_t lo = at;
    size_t hi = at;
    for (size_t step = 1; hi < records.size() && records[hi].id < id; step *= 2) {
      lo = hi + 1;
      hi = at + step;
    }
    hi = std::min(hi, records.size());
    at = static_cast<size_t>(std::lower_bound(records.begin() + static_cast<ptrdiff_t>(lo),
                                              records.begin() + static_cast<ptrdiff_t>(hi), id,
                                              before) -
                             records.begin());
    if (at == records.size()) break;
    if (records[at].id == id) found.push_back(&records[at]);
  }
  return found;
}

}  // namespace

bool IsNoRows(const Error& e) { return e.code().empty() && e.message() == kNoRows; }

Result<std::unique_ptr<Database>> OpenDatabase(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) OW_RETURN_IF_ERROR(platform::MakeDirs(platform::PosixFiles(), dir, 0700));
  // Created owner-only before SQLite sees it, so the file (and the WAL files
  // SQLite makes with the same mode) is never readable by others.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::Plain("sqlite: open failed", Error::Plain(std::strerror(errno)));
  }
  ::close(fd);

  sqlite3* db = nullptr;
  // Every commit syncs (synchronous=FULL), so the log's frames may gather
  // into large writes until then.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           CombinedWalVfs());
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, "open failed");
    sqlite3_close_v2(db);
    return e;
  }
  std::unique_ptr<Database> out(new Database(db));
  char* msg = nullptr;
  if (sqlite3_exec(db, kScript, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::Plain("sqlite: set-up failed", Error::Plain(msg ? msg : "unknown error"));
    sqlite3_free(msg);
    (void)out->Close();
    return e;
  }
  if (Result<void> mode = platform::PosixFiles().SetMode(path, 0600); !mode.ok()) {
    (void)out->Close();
    return std::move(mode).error();
  }
  // Replaces SQLite's automatic checkpoint, which would run inside the commit.
  sqlite3_wal_hook(db, &Database::OnLogWritten, out.get());
  return out;
}

Database::~Database() { (void)Close(); }

int Database::OnLogWritten(void* self, sqlite3*, const char*, int pages) {
  auto* db = static_cast<Database*>(self);
  {
    std::lock_guard lock(db->checkpoint_mu_);
    ++db->log_commits_;
    db->log_pages_ = pages;
    if (pages < db->checkpoint_policy_.pages || db->checkpoint_stop_) return SQLITE_OK;
    // A thread already waiting for the quiet period counts the commits
    // itself: it is woken only for a new request or a log past its bound,
    // not by every commit of a busy stretch.
    bool wake = !db->checkpoint_wanted_ || pages >= db->checkpoint_policy_.max_pages;
    db->checkpoint_wanted_ = true;
    if (!db->checkpointer_.joinable()) {
      db->checkpointer_ = std::thread([db] { db->CheckpointLoop(); });
    }
    if (!wake) return SQLITE_OK;
  }
  db->checkpoint_cv_.notify_one();
  return SQLITE_OK;
}

void Database::SetCheckpointPolicy(const CheckpointPolicy& policy) {
  {
    std::lock_guard lock(checkpoint_mu_);
    checkpoint_policy_ = policy;
  }
  checkpoint_cv_.notify_all();
}

void Database::CheckpointLoop() {
  std::unique_lock lock(checkpoint_mu_);
  for (;;) {
    checkpoint_cv_.wait(lock, [&] { return checkpoint_wanted_ || checkpoint_stop_; });
    // Waits until a whole quiet period passes without a commit, unless the
    // log is already too long.
    for (;;) {
      if (checkpoint_stop_) return;
      if (log_pages_ >= checkpoint_policy_.max_pages) break;
      uint64_t seen = log_commits_;
      bool woken = checkpoint_cv_.wait_for(lock, checkpoint_policy_.quiet, [&] {
        return checkpoint_stop_ || log_pages_ >= checkpoint_policy_.max_pages;
      });
      if (!woken && log_commits_ == seen) break;
    }
    checkpoint_wanted_ = false;
    lock.unlock();
    {
      // Passive: copies what no reader still needs and waits for nobody; a
      // later request finishes what this one could not.
      std::lock_guard db_lock(mu_);
      if (!closed_) {
        (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
    }
    lock.lock();
  }
}

void Database::StopCheckpoints() {
  std::thread running;
  {
    std::lock_guard lock(checkpoint_mu_);
    checkpoint_stop_ = true;
    running = std::move(checkpointer_);
  }
  checkpoint_cv_.notify_all();
  if (running.joinable()) running.join();
}

Result<sqlite3_stmt*> Database::Prepare(const char* sql) {
  if (closed_) return Closed();
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare failed");
  }
  stmts_.emplace(sql, s);
  return s;
}

Result<std::string> Database::GetText(std::string_view key) {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare(kGetMeta));
  Use use(s);
  BindText(s, 1, key);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return Error::Plain(kNoRows);
  if (rc != SQLITE_ROW) return SqlError(db_, "query failed");
  return ColumnBytes(s, 0);
}

Result<void> Database::PutText(std::string_view key, std::string_view json_text) {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare(kPutMeta));
  Use use(s);
  BindText(s, 1, key);
  BindBlob(s, 2, json_text);
  if (sqlite3_step(s) != SQLITE_DONE) return SqlError(db_, "write failed");
  return Ok();
}

Result<objecttree::MemoryStorage> Database::Load() {
  objecttree::MemoryStorage storage;
  OW_RETURN_IF_ERROR(Get("tree", &storage));
  storage.changes.clear();
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare(kLoadChanges));
  Use use(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    OW_ASSIGN_OR_RETURN(objecttree::StoredChange change,
                        json::Decode<objecttree::StoredChange>(ColumnView(s, 0)));
    std::string id = change.id;
    storage.changes.insert_or_assign(std::move(id), std::move(change));
  }
  if (rc != SQLITE_DONE) return SqlError(db_, "query failed");
  return storage;
}

Result<void> Database::Commit(Engine& engine, const MetaValues& meta, bool outbox,
                              const std::vector<std::string>& acknowledged) {
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  // Checks the engine's view before anything is written.
  OW_RETURN_IF_ERROR(engine.WithView([](const View&) {}));

  {
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * begin, Prepare(kBegin));
    Use use(begin);
    if (sqlite3_step(begin) != SQLITE_DONE) return SqlError(db_, "begin failed");
  }
  Result<void> done = [&]() -> Result<void> {
    int64_t high = 0;
    {
      OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare(kMaxSeq));
      Use use(s);
      if (sqlite3_step(s) != SQLITE_ROW) return SqlError(db_, "query failed");
      high = sqlite3_column_int64(s, 0);
    }

    bool all_records = high == 0;
    // The ids of the records the new changes touch, as views into their
    // decoded operations, which `batches` keeps alive; sorted and made unique
    // once every change is seen.
    std::vector<OperationBatch> batches;
    std::vector<std::string_view> touched;
    const objecttree::MemoryStorage& storage = engine.storage();
    // The root is written on every commit (ignored once stored), then the
    // changes added since the last commit, found through the storage's
    // index by add sequence rather than a walk over every stored change.
    std::vector<const objecttree::StoredChange*> written;
    if (auto root = storage.changes.find(storage.root_id); root != storage.changes.end()) {
      written.push_back(&root->second);
    }
    for (const objecttree::StoredChange* change : storage.ChangesAfter(uint64_t(high))) {
      if (change->id != storage.root_id) written.push_back(change);
    }
    for (const objecttree::StoredChange* change : written) {
      const std::string& id = change->id;
      bool root = id == storage.root_id;
      bool fresh = change->add_seq > uint64_t(high);
      if (!root && !all_records) {
        std::lock_guard tree_lock(engine.tree().mutex());
        const objecttree::Change* decoded = engine.tree().FindChange(id);
        if (decoded == nullptr) return engine.tree().GetChange(id).error();  // "missing change"
        OperationBatch batch;
        if (const OperationBatch* cached = std::any_cast<OperationBatch>(&decoded->model)) {
          batch = *cached;
        } else if (!decoded->model.has_value()) {
          Result<std::any> model = DecodeOperationBatch(decoded->data);
          if (model.ok()) {
            if (const OperationBatch* b = std::any_cast<OperationBatch>(&*model)) batch = *b;
          }
        }
        if (batch) {
          // A change's operations on one record mostly come together.
          for (const Operation& op : *batch) {
            if (touched.empty() || touched.back() != op.record.view()) {
              touched.push_back(op.record.view());
            }
          }
          batches.push_back(std::move(batch));
        } else {
          all_records = true;
        }
      }
      OW_ASSIGN_OR_RETURN(sqlite3_stmt * ins, Prepare(kInsertChange));
      Use use(ins);
      BindText(ins, 1, id);
      sqlite3_bind_int64(ins, 2, int64_t(change->add_seq));
      BindBlob(ins, 3, json::Encode(*change));
      if (sqlite3_step(ins) != SQLITE_DONE) return SqlError(db_, "write failed");
      if (outbox && fresh) {
        OW_ASSIGN_OR_RETURN(sqlite3_stmt * out, Prepare(kInsertOutbox));
        Use use_out(out);
        BindText(out, 1, id);
        if (sqlite3_step(out) != SQLITE_DONE) return SqlError(db_, "write failed");
      }
    }

    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    if (all_records || !touched.empty()) {
      OW_ASSIGN_OR_RETURN(sqlite3_stmt * up, Prepare(kUpsertRecord));
      Result<void> result = Ok();
      OW_RETURN_IF_ERROR(engine.WithView([&](const View& view) {
        std::string json;
        auto write = [&](const Record& record) {
          json.clear();
          // The canonical JSON json::Encode would write, by the digest's writer.
          internal::AppendRecordJSON(&json, record);
          Use use(up);
          BindText(up, 1, record.id);
          sqlite3_bind_int64(up, 2, int64_t(storage.seq));
          BindBlob(up, 3, json);
          if (sqlite3_step(up) != SQLITE_DONE) {
            result = SqlError(db_, "write failed");
            return false;
          }
          return true;
        };
        if (all_records) {
          for (const Record& record : view.records) {
            if (!write(record)) return;
          }
          return;
        }
        const std::vector<const Record*> targets = FindRecords(view.records, touched);
        // The records lie apart in the view and their texts wherever their
        // operations were decoded: ask for them a few records ahead.
        auto target = [&](size_t k) { return k < targets.size() ? targets[k] : nullptr; };
        for (size_t i = 0; i < targets.size(); ++i) {
          if (i + 6 < targets.size()) PrefetchLine(targets[i + 6]);
          internal::PrefetchRecordsAhead(target, i);
          if (!write(*targets[i])) return;
        }
      }));
      OW_RETURN_IF_ERROR(result);
    }

    MetaValues values = meta;
    values["tree"] = storage.ToJSON(false);
    for (const auto& [key, json] : values) {
      OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare(kPutMeta));
      Use use(s);
      BindText(s, 1, key);
      BindBlob(s, 2, json);
      if (sqlite3_step(s) != SQLITE_DONE) return SqlError(db_, "write failed");
    }

    for (const std::string& id : acknowledged) {
      OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare(kDeleteOutbox));
      Use use(s);
      BindText(s, 1, id);
      if (sqlite3_step(s) != SQLITE_DONE) return SqlError(db_, "write failed");
    }
    OW_ASSIGN_OR_RETURN(sqlite3_stmt * commit, Prepare(kCommit));
    Use use(commit);
    if (sqlite3_step(commit) != SQLITE_DONE) return SqlError(db_, "commit failed");
    return Ok();
  }();
  if (!done.ok() && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return done;
}

Result<std::shared_ptr<const objecttree::RawChangeSource>> Database::ChangeSource() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    const char* name = sqlite3_db_filename(db_, "main");
    if (name == nullptr || *name == '\0') return Error::Plain("sqlite: database has no file");
    path = name;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Error e = SqlError(db, "open failed");
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  return std::make_shared<const StoredChangeReader>(db);
}

Result<std::vector<std::string>> Database::Pending() {
  std::lock_guard lock(mu_);
  OW_ASSIGN_OR_RETURN(sqlite3_stmt * s, Prepare(kPending));
  Use use(s);
  sqlite3_bind_int(s, 1, kPendingLimit);
  std::vector<std::string> ids;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) ids.push_back(ColumnBytes(s, 0));
  if (rc != SQLITE_DONE) return SqlError(db_, "query failed");
  return ids;
}

int64_t Database::PendingCount() {
  std::lock_guard lock(mu_);
  Result<sqlite3_stmt*> s = Prepare(kPendingCount);
  if (!s.ok()) return 0;
  Use use(*s);
  if (sqlite3_step(*s) != SQLITE_ROW) return 0;
  return sqlite3_column_int64(*s, 0);
}

Result<void> Database::ExecForTesting(std::string_view sql) {
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlError(db_, "exec failed");
  }
  return Ok();
}

Result<void> Database::Close() {
  // The checkpoint thread takes mu_: it is stopped before mu_ is.
  StopCheckpoints();
  std::lock_guard lock(mu_);
  return CloseLocked();
}

Result<void> Database::CloseLocked() {
  if (close_result_) return *close_result_;
  closed_ = true;
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  Result<void> result = Ok();
  if (sqlite3_close(db_) != SQLITE_OK) {
    result = SqlError(db_, "close failed");
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  close_result_ = result;
  return result;
}

}  // namespace ow::synccore
