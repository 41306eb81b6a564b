// SpaceStorage: one space on disk, in one SQLite file "space.sqlite". The
// same storage serves devices and tree nodes.
//
// Tables: header (the raw signed header), acl_records (raw access records in
// log order), tree_changes (raw bytes by id with the tree id and what a tree
// storage keeps beside them), tree_heads (heads and common snapshot per
// tree), kv (key-value entries), sentinel. The file runs in WAL mode with
// synchronous=FULL: every commit is on disk when it returns. Every write
// transaction also bumps the single sentinel row, and creation writes it in
// the same transaction as the header: a file without the row is a creation
// that never committed, and Open refuses it ("space storage incomplete").
//
// Connections: one writer (serialised by a mutex) and two read-only
// connections for readers that need not wait for the writer (WAL lets them
// read the last commit while a write is under way).
//
// Thread-safe. Close is idempotent; the destructor calls it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/tree_storage.h"
#include "p2p/space/header.h"

namespace ow::p2p::space {

inline constexpr char kStorageMissing[] = "space storage missing";
inline constexpr char kStorageExists[] = "space storage exists";
inline constexpr char kStorageIncomplete[] = "space storage incomplete";

struct TreeHeads {
  std::vector<std::string> heads;
  std::string snapshot;
};

struct KvRow {
  std::string key;
  std::vector<uint8_t> raw;  // the signed entry
  std::string id;            // its content id
  int64_t timestamp = 0;
};

class SpaceStorage {
 public:
  // Creates `path` with the header and the first access records in one
  // transaction. Fails kStorageExists when the file exists.
  static Result<std::unique_ptr<SpaceStorage>> Create(
      const std::filesystem::path& path, const RawSpaceHeaderWithId& header,
      const std::vector<objecttree::RawAclRecordWithId>& acl);
  // Fails kStorageMissing without a file, kStorageIncomplete without the
  // sentinel row.
  static Result<std::unique_ptr<SpaceStorage>> Open(const std::filesystem::path& path);
  ~SpaceStorage();
  SpaceStorage(const SpaceStorage&) = delete;
  SpaceStorage& operator=(const SpaceStorage&) = delete;

  const RawSpaceHeaderWithId& Header() const { return header_; }
  const std::string& Id() const { return header_.id; }
  // Commits so far (the sentinel's counter).
  Result<uint64_t> CommitCount();

  Result<std::vector<objecttree::RawAclRecordWithId>> AclRecords();
  Result<void> AppendAclRecords(const std::vector<objecttree::RawAclRecordWithId>& records);

  Result<std::vector<std::string>> TreeIds();
  // Every stored change of the tree, ascending by add sequence.
  Result<std::vector<objecttree::StoredChange>> TreeChanges(std::string_view tree_id);
  Result<std::optional<TreeHeads>> GetTreeHeads(std::string_view tree_id);
  // Stores the changes (replacing ones with the same id) and the tree's new
  // heads in one transaction.
  Result<void> AddTreeChanges(std::string_view tree_id,
                              const std::vector<objecttree::StoredChange>& changes,
                              const TreeHeads& heads);
  // The raw bytes of one change, read on a read connection.
  Result<std::optional<std::vector<uint8_t>>> ReadChange(std::string_view id);

  Result<std::vector<KvRow>> KvRows();
  Result<std::optional<KvRow>> GetKv(std::string_view key);
  Result<void> PutKv(const std::vector<KvRow>& rows);

  Result<void> Close();

 private:
  SpaceStorage() = default;
  Result<void> OpenConnections(const std::filesystem::path& path, bool create);
  // Runs `body` in one write transaction that also bumps the sentinel.
  Result<void> Write(const std::function<Result<void>(sqlite3*)>& body);
  // Runs `body` on a free read connection.
  template <typename T>
  Result<T> Read(const std::function<Result<T>(sqlite3*)>& body);

  RawSpaceHeaderWithId header_;
  std::mutex write_mu_;
  sqlite3* writer_ = nullptr;  // GUARDED_BY(write_mu_)
  struct Reader {
    std::mutex mu;
    sqlite3* db = nullptr;
  };
  Reader readers_[2];
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace ow::p2p::space
