/*
 * Builds, checks and merges signed key-value entries so that replicas given the same entries keep
 * the same value for each key. Set signs an entry and passes it to Apply, the path that entries
 * received in raw form also take; Apply decodes, checks the author's permission, picks winners and
 * writes them in one batch. Get decodes the stored row again. Elements and Entries serve
 * reconciliation: the first gives hashes to compare, the second the raw bytes to hand over.
 */
#include "p2p/space/kv_store.h"

#include <openssl/sha.h>

#include <map>

#include "space.pb.h"

namespace ow::p2p::space {
namespace {

constexpr char kContext[] = "ostrelo.space.kv.v1";

std::vector<uint8_t> Signed(const std::string& entry) {
  // sizeof counts the terminating NUL, so the prefix is 20 bytes: 19 characters and a zero that
  // marks where the context ends. Changing it invalidates the signatures of stored entries.
  std::string msg(kContext, sizeof kContext);
  msg += entry;
  return std::vector<uint8_t>(msg.begin(), msg.end());
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<KvEntry> BuildKvEntry(const std::string& space_id, std::string key,
                             std::vector<uint8_t> value, int64_t timestamp,
                             const objecttree::PrivKey& author) {
  if (key.empty() || key.size() > kMaxKvKey || value.size() > kMaxKvValue) {
    return Error::Plain(kMalformedKvEntry);
  }
  pb::KvEntry e;
  e.set_space_id(space_id);
  e.set_key(key);
  e.set_value(value.data(), value.size());
  e.set_timestamp(timestamp);
  const objecttree::PubKey pub = author.GetPublic();
  e.set_author(pub.bytes().data(), pub.bytes().size());
  pb::KvSignedEntry s;
  s.set_entry(e.SerializeAsString());
  // The signature covers the serialized bytes carried in s, not the fields. The decoder verifies
  // those same bytes and never serializes the entry again, as protobuf does not promise one
  // encoding.
  auto sig = author.Sign(Signed(s.entry()));
  s.set_signature(sig.data(), sig.size());
  std::string raw = s.SerializeAsString();
  KvEntry out;
  out.space_id = space_id;
  out.key = std::move(key);
  out.value = std::move(value);
  out.timestamp = timestamp;
  out.author = pub;
  out.raw.assign(raw.begin(), raw.end());
  out.id = objecttree::ContentId(out.raw);
  return out;
}

Result<KvEntry> DecodeKvEntry(std::span<const uint8_t> raw, const std::string& space_id) {
  pb::KvSignedEntry s;
  pb::KvEntry e;
  if (raw.size() > kMaxKvValue + 4096 || !s.ParseFromArray(raw.data(), int(raw.size())) ||
      !e.ParseFromString(s.entry()) || e.key().empty() || e.key().size() > kMaxKvKey) {
    return Error::Plain(kMalformedKvEntry);
  }
  auto author = objecttree::PubKey::FromBytes(Bytes(e.author()));
  if (!author.ok()) return Error::Plain(kMalformedKvEntry);
  // The space is compared only after the signature holds, so kKvOtherSpace means a properly signed
  // entry of another space.
  if (!author->Verify(Signed(s.entry()), Bytes(s.signature()))) return Error::Plain(kKvSignature);
  if (e.space_id() != space_id) return Error::Plain(kKvOtherSpace);
  KvEntry out;
  out.space_id = e.space_id();
  out.key = e.key();
  out.value.assign(e.value().begin(), e.value().end());
  out.timestamp = e.timestamp();
  out.author = *author;
  out.raw.assign(raw.begin(), raw.end());
  out.id = objecttree::ContentId(out.raw);
  return out;
}

bool KvWins(const KvEntry& a, const KvEntry& b) {
  if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
  // Strict, so an entry does not win over itself and applying a stored entry again changes
  // nothing.
  return a.id > b.id;
}

KvStore::KvStore(std::string space_id, std::shared_ptr<SpaceStorage> storage,
                 std::shared_ptr<objecttree::AclList> acl)
    : space_id_(std::move(space_id)), storage_(std::move(storage)), acl_(std::move(acl)) {}

Result<bool> KvStore::Set(std::string key, std::vector<uint8_t> value, int64_t timestamp,
                          const objecttree::PrivKey& author) {
  OW_ASSIGN_OR_RETURN(KvEntry e,
                      BuildKvEntry(space_id_, std::move(key), std::move(value), timestamp, author));
  OW_ASSIGN_OR_RETURN(size_t won, Apply({e.raw}));
  // One raw entry went in, so the count is 0 or 1; false means that the stored entry wins, which
  // is not an error.
  return won == 1;
}

Result<std::optional<KvEntry>> KvStore::Get(const std::string& key) {
  OW_ASSIGN_OR_RETURN(auto row, storage_->GetKv(key));
  if (!row) return std::optional<KvEntry>();
  OW_ASSIGN_OR_RETURN(KvEntry e, DecodeKvEntry(row->raw, space_id_));
  return std::optional<KvEntry>(std::move(e));
}

Result<size_t> KvStore::Apply(const std::vector<std::vector<uint8_t>>& raws) {
  std::map<std::string, KvEntry> best;
  for (const auto& raw : raws) {
    OW_ASSIGN_OR_RETURN(KvEntry e, DecodeKvEntry(raw, space_id_));
    if (!objecttree::CanWrite(acl_->PermissionOf(e.author))) return Error::Plain(kKvCannotWrite);
    auto it = best.find(e.key);
    if (it == best.end()) {
      // The pair builds its key first, so e.key is copied before e is moved from.
      best.emplace(e.key, std::move(e));
    } else if (KvWins(e, it->second)) {
      it->second = std::move(e);
    }
  }
  // Held from reading the stored entry to writing the new one; otherwise two calls could compare
  // with the same old row and the loser overwrite the winner. The callback runs under it too and
  // must not call Set or Apply.
  std::lock_guard lock(apply_mu_);
  std::vector<KvRow> rows;
  for (auto& [key, e] : best) {
    OW_ASSIGN_OR_RETURN(auto stored, Get(key));
    if (stored && !KvWins(e, *stored)) continue;
    rows.push_back({key, e.raw, e.id, e.timestamp});
  }
  if (!rows.empty()) {
    OW_RETURN_IF_ERROR(storage_->PutKv(rows));
    if (on_changed_) on_changed_();
  }
  // Counts keys, not inputs: entries at 100 and 200 for one key, with 150 stored, give 1.
  return rows.size();
}

Result<std::vector<Element>> KvStore::Elements() {
  OW_ASSIGN_OR_RETURN(auto rows, storage_->KvRows());
  std::vector<Element> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.key, HashOfIds({r.id})});
  return out;
}

Result<std::vector<std::vector<uint8_t>>> KvStore::Entries(const std::vector<std::string>& keys) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& k : keys) {
    OW_ASSIGN_OR_RETURN(auto row, storage_->GetKv(k));
    // Keys without a row are skipped, so results do not line up with `keys` by position.
    if (row) out.push_back(std::move(row->raw));
  }
  return out;
}

}  // namespace ow::p2p::space
