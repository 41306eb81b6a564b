// Store: the sync server's SQLite database.
//
// One file (WAL journal, synchronous=FULL, busy time-out 5000 ms, one
// connection, owner-only mode 0600) holding the workspaces with their access
// lists, users, member maps and keys, the stored changes of every workspace's
// tree (the change feed), bearer tokens and sign-in codes. Tokens and codes
// are kept only as SHA-256 hashes. docs/sync-server.md describes the tables.
//
// Every write is one transaction: a failure leaves the file as it was.
// SQLite failures are plain errors "sqlite: <what failed>" with SQLite's
// message as cause.
//
// Thread-safe: one internal lock serialises all use of the connection.
// Close() is idempotent and the destructor calls it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/memory_storage.h"
#include "objecttree/raw_change.h"

namespace ow::server {

// One user of a workspace and the two keys the server made for it.
struct UserRow {
  std::string name;
  // Handed to every device that signs in as this user (the bundle's "key").
  std::vector<uint8_t> key;
  // Kept by the server: signs what the admin API writes as this user's web
  // device.
  std::vector<uint8_t> web_key;
};

// Everything the server keeps about one workspace except its changes.
struct WorkspaceRow {
  std::string id;  // the root change's id
  std::string ns;  // the root's change type
  objecttree::RawChangeWithId root;
  std::vector<uint8_t> owner_key;  // the access list owner's private key
  std::vector<objecttree::RawAclRecordWithId> acl;
  std::map<std::string, std::string> members;  // account text -> user name
  std::vector<UserRow> users;                  // by name
  std::vector<std::string> heads;              // the tree's heads when loaded
  int64_t created_at = 0;                      // Unix milliseconds
  // The owner-signed header of the workspace's space (the root names its
  // id); empty for a workspace made without a private network.
  std::vector<uint8_t> space_header;
  // When the space was first provisioned on the network (Unix ms); 0: never.
  int64_t provisioned_at = 0;
};

// Who a valid token belongs to.
struct TokenOwner {
  std::string workspace;
  std::string user;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when missing) the database at `path`; the parent
  // directory is created 0700 and the file 0600.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);

  // The store's feed identity: 32 random hexadecimal digits made when the
  // file was created (kept by every copy of it). Clients carry it with their
  // cursor, so that a cursor into another store's feed is never taken for a
  // position in this one.
  const std::string& feed_id() const { return feed_id_; }

  // Adds a new workspace (no changes yet).
  Result<void> CreateWorkspace(const WorkspaceRow& row);
  // Fails "unknown workspace" when there is none with this id.
  Result<WorkspaceRow> LoadWorkspace(std::string_view id);
  // Records the first provisioning of workspace `id` (later calls keep it).
  Result<void> MarkProvisioned(std::string_view id, int64_t now);
  Result<std::vector<std::string>> WorkspaceIds();
  // Every stored change of the workspace (the root included), with the
  // stored heads and sequence, ready for the engine. Only `row`'s id and root
  // are used.
  Result<objecttree::MemoryStorage> LoadTree(const WorkspaceRow& row);
  // Appends changes (each with its add sequence, which is its feed position)
  // and replaces the heads, in one transaction.
  Result<void> AppendChanges(std::string_view workspace,
                             const std::vector<objecttree::StoredChange>& changes,
                             const std::vector<std::string>& heads);

  // Stores a sign-in code's hash, valid until `expires_at` (Unix ms).
  Result<void> PutCode(std::string_view code_hash, std::string_view workspace,
                       std::string_view user, int64_t now, int64_t expires_at);
  // Marks the code used and stores a new token's hash for its user, in one
  // transaction. Fails with code "invalid_code" when the code is unknown,
  // used or expired at `now`.
  Result<TokenOwner> RedeemCode(std::string_view code_hash, std::string_view token_hash,
                                int64_t now);
  // The owner of a token that exists and is not revoked; nullopt otherwise.
  Result<std::optional<TokenOwner>> LookupToken(std::string_view token_hash);
  // Revokes one token; returns the hashes actually revoked (empty when the
  // token is unknown or was revoked before).
  Result<std::vector<std::string>> RevokeToken(std::string_view token_hash, int64_t now);
  // Revokes every live token of a user of a workspace.
  Result<std::vector<std::string>> RevokeUser(std::string_view workspace, std::string_view user,
                                              int64_t now);

  // Closes the connection; later calls return the first call's result and
  // every other operation fails "sqlite: database is closed".
  Result<void> Close();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  // Reads the feed id, making it first when the file has none.
  Result<void> LoadFeedId();
  // Brings a file of an older version to the current one.
  Result<void> Upgrade();
  // REQUIRES: mu_ is held.
  Result<sqlite3_stmt*> Prepare(const char* sql);
  Result<void> CloseLocked();
  Result<std::vector<std::string>> RevokeWhere(const char* select_sql,
                                               const std::vector<std::string>& args, int64_t now);

  std::mutex mu_;
  sqlite3* db_;                                 // GUARDED_BY(mu_); null once closed
  std::map<const char*, sqlite3_stmt*> stmts_;  // GUARDED_BY(mu_)
  std::optional<Result<void>> close_result_;    // GUARDED_BY(mu_)
  std::string feed_id_;                         // set by Open, then immutable
};

}  // namespace ow::server
