// Database: the local sync database "sync.sqlite" of the HTTP sync path.
//
// One SQLite file (WAL journal, synchronous=FULL, busy time-out 5000 ms, one
// connection) holding every stored change of the workspace's tree, the tree
// storage's fields, the projected records, the outbox of local changes the
// server has not acknowledged, and small canonical JSON values under keys
// ("identity", "tree"). Commit() writes the whole difference between the
// database and an engine in one transaction, so the file always matches one
// engine state; a failed commit leaves it as it was.
//
// Tables (see docs/sync-http.md):
//   meta(key TEXT PRIMARY KEY, value BLOB NOT NULL)           key -> canonical JSON
//   changes(id TEXT PRIMARY KEY, seq INTEGER UNIQUE NOT NULL, value BLOB NOT NULL)
//   records(id TEXT PRIMARY KEY, seq INTEGER NOT NULL, value BLOB NOT NULL)
//   outbox(id TEXT PRIMARY KEY)
//
// Errors: SQLite failures are plain errors "sqlite: <what failed>" with
// SQLite's message as cause; JSON errors pass through. A missing meta key is
// the plain error "sql: no rows in result set" (test with IsNoRows).
//
// Thread-safe. The connection lock (mu_) serialises every use of the
// connection by callers and by the checkpoint thread, which copies the log
// back into the database file beside them. Lock order: mu_, then an engine's
// tree lock (Commit reads decoded changes under both), and mu_, then
// checkpoint_mu_ (SQLite calls the log hook inside a commit). The checkpoint
// thread holds checkpoint_mu_ only to wait and releases it before it takes
// mu_; Close() stops that thread before it takes mu_. The HTTP client
// serialises its own use anyway. Close() is idempotent; the destructor calls
// it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "json/bind.h"
#include "objecttree/memory_storage.h"

namespace ow::synccore {

class Engine;

inline constexpr char kDatabaseFile[] = "sync.sqlite";
inline constexpr char kNoRows[] = "sql: no rows in result set";
// Most outbox identifiers Pending() returns.
inline constexpr int kPendingLimit = 200;

// True when `e` is the "no such meta key" error of Database::Get.
bool IsNoRows(const Error& e);

// Meta values for Commit: key -> canonical JSON text (json::Encode(value)).
using MetaValues = std::map<std::string, std::string>;

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The value under `key` as canonical JSON text; kNoRows when missing.
  Result<std::string> GetText(std::string_view key);
  // Decodes the value under `key` into *destination (lenient rules).
  template <typename T>
  Result<void> Get(std::string_view key, T* destination) {
    OW_ASSIGN_OR_RETURN(std::string text, GetText(key));
    return json::DecodeInto(text, destination);
  }
  // Stores canonical JSON text under `key`, replacing any value.
  Result<void> PutText(std::string_view key, std::string_view json_text);
  template <typename T>
  Result<void> Put(std::string_view key, const T& value) {
    return PutText(key, json::Encode(value));
  }

  // The tree storage with all its changes. A missing "tree" is kNoRows.
  Result<objecttree::MemoryStorage> Load();

  // Writes what `engine` holds beyond the database in one transaction: its
  // new stored changes (and the root), the records they touched (all records
  // on the first commit), `meta` plus "tree", the new changes into the
  // outbox when `outbox` is set, and removes `acknowledged` from the outbox.
  // REQUIRES: no other thread uses `engine` meanwhile.
  Result<void> Commit(Engine& engine, const MetaValues& meta, bool outbox,
                      const std::vector<std::string>& acknowledged);

  // A reader of the stored changes' bytes for storages that released them
  // (MemoryStorage::Release): it reads over a read-only connection of its
  // own, takes none of this database's locks (so it may be called under the
  // tree lock, which Commit takes inside its own) and sees committed changes
  // only. It stays usable after Close(). Fails "sqlite: ..." when the file
  // cannot be opened.
  Result<std::shared_ptr<const objecttree::RawChangeSource>> ChangeSource();

  // Up to kPendingLimit outbox identifiers, oldest change first; outbox rows
  // without a stored change are left out.
  Result<std::vector<std::string>> Pending();
  // The number of outbox rows; 0 when the query fails.
  int64_t PendingCount();

  // Closes the connection; later calls return the first call's result and
  // every other operation fails "sqlite: database is closed".
  Result<void> Close();

  // When the write-ahead log is copied back into the database file: once a
  // commit leaves it at `pages` pages or more and no commit has followed for
  // `quiet`, or at once when it reaches `max_pages`.
  struct CheckpointPolicy {
    int pages = 1000;  // SQLite's own automatic threshold
    std::chrono::milliseconds quiet{200};
    int max_pages = 16384;  // 64 MiB of 4 KiB pages
  };
  void SetCheckpointPolicy(const CheckpointPolicy& policy);

  // For tests and tools: runs `sql` on the connection (no result rows).
  Result<void> ExecForTesting(std::string_view sql);

 private:
  friend Result<std::unique_ptr<Database>> OpenDatabase(const std::filesystem::path& path);
  explicit Database(sqlite3* db) : db_(db) {}

  // REQUIRES: mu_ is held.
  Result<sqlite3_stmt*> Prepare(const char* sql);
  Result<void> CloseLocked();

  // Copying the write-ahead log back into the database file runs on a
  // thread of its own instead of inside a commit (a first sign-in's commit of
  // 30 MB spent a quarter of its time there), and only once the writes have
  // paused: a sync of several rounds commits every few tens of milliseconds,
  // and a copy between two of them holds the connection the next commit
  // needs and copies pages the next round writes again. A log that grows past
  // `max_pages` is copied without waiting. The commit is durable once the log
  // is synced; the copy only keeps the log from growing.
  // SQLite's log hook: counts the commit and, once the log is long, asks the
  // checkpoint thread (starting it if need be) for a copy.
  static int OnLogWritten(void* self, sqlite3* db, const char* name, int pages);
  void CheckpointLoop();
  void StopCheckpoints();

  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  CheckpointPolicy checkpoint_policy_;  // GUARDED_BY(checkpoint_mu_)
  bool checkpoint_wanted_ = false;      // GUARDED_BY(checkpoint_mu_)
  bool checkpoint_stop_ = false;        // GUARDED_BY(checkpoint_mu_)
  uint64_t log_commits_ = 0;            // GUARDED_BY(checkpoint_mu_)
  int log_pages_ = 0;                   // GUARDED_BY(checkpoint_mu_); after the last commit
  std::thread checkpointer_;            // GUARDED_BY(checkpoint_mu_); started on the first request

  std::mutex mu_;
  sqlite3* db_;                                 // GUARDED_BY(mu_); null once closed
  std::map<const char*, sqlite3_stmt*> stmts_;  // GUARDED_BY(mu_); prepared once
  bool closed_ = false;                         // GUARDED_BY(mu_)
  std::optional<Result<void>> close_result_;    // GUARDED_BY(mu_)
};

// Opens (creating when missing) the database at `path`: the parent directory
// is created 0700, the file 0600, and the set-up script runs.
Result<std::unique_ptr<Database>> OpenDatabase(const std::filesystem::path& path);

}  // namespace ow::synccore
