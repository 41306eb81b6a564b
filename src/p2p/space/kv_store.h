// The space's key-value store: small signed entries, last writer wins.
//
// An entry names the space, a key, a value, a timestamp (Unix milliseconds)
// and its author; its raw form is KvSignedEntry {entry, signature}, the
// signature by the author over a fixed context and the entry bytes; its id is
// the content id of the raw form. Of two entries for one key the later
// timestamp wins, then the greater id. Only writers of the space's access
// list may write. Entries are stored in the space's kv table.
//
// The store's diff ("store diff") is head sync's reconciliation over the
// elements (key, SHA-256 of the entry id); "store elements" are the raw
// entries of a list of keys.
//
// Thread-safe (the storage is; Apply is serialised).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/access_list.h"
#include "objecttree/keys.h"
#include "p2p/space/head_sync.h"
#include "p2p/space/space_storage.h"

namespace ow::p2p::space {

struct KvEntry {
  std::string space_id;
  std::string key;
  std::vector<uint8_t> value;
  int64_t timestamp = 0;
  objecttree::PubKey author;
  std::vector<uint8_t> raw;
  std::string id;
};

inline constexpr char kMalformedKvEntry[] = "malformed key-value entry";
inline constexpr char kKvSignature[] = "invalid key-value entry signature";
inline constexpr char kKvOtherSpace[] = "key-value entry belongs to another space";
inline constexpr char kKvCannotWrite[] = "key-value entry author cannot write";
inline constexpr size_t kMaxKvKey = 256;
inline constexpr size_t kMaxKvValue = 64 << 10;

Result<KvEntry> BuildKvEntry(const std::string& space_id, std::string key,
                             std::vector<uint8_t> value, int64_t timestamp,
                             const objecttree::PrivKey& author);
// Decodes and checks signature and space (not permission).
Result<KvEntry> DecodeKvEntry(std::span<const uint8_t> raw, const std::string& space_id);
// Whether `a` wins over `b` (same key).
bool KvWins(const KvEntry& a, const KvEntry& b);

class KvStore {
 public:
  KvStore(std::string space_id, std::shared_ptr<SpaceStorage> storage,
          std::shared_ptr<objecttree::AclList> acl);
  // Called after entries were stored (set before the store is shared).
  void OnChanged(std::function<void()> fn) { on_changed_ = std::move(fn); }

  // Builds an entry by `author` and applies it; returns whether it won.
  Result<bool> Set(std::string key, std::vector<uint8_t> value, int64_t timestamp,
                   const objecttree::PrivKey& author);
  Result<std::optional<KvEntry>> Get(const std::string& key);
  // Checks every entry (a bad one fails the call and nothing is stored), then
  // stores those that win; returns how many did.
  Result<size_t> Apply(const std::vector<std::vector<uint8_t>>& raws);
  Result<std::vector<Element>> Elements();
  // The raw entries of `keys` that are stored.
  Result<std::vector<std::vector<uint8_t>>> Entries(const std::vector<std::string>& keys);

 private:
  std::string space_id_;
  std::shared_ptr<SpaceStorage> storage_;
  std::shared_ptr<objecttree::AclList> acl_;
  std::mutex apply_mu_;
  std::function<void()> on_changed_;
};

}  // namespace ow::p2p::space
