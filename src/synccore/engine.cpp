#include "synccore/engine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/bind.h"
#include "json/ids.h"
#include "json/writer.h"
#include "synccore/errors.h"

namespace ow::synccore {

namespace ee = engine_errors;
namespace pe = projection_errors;
using objecttree::Change;
using objecttree::RawChangeWithId;

Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> Engine::Open(const Config& config,
                                             std::optional<objecttree::MemoryStorage> storage,
                                             const Bundle& bundle) {
  return Open(config, std::move(storage), bundle.user, bundle.key, bundle.acl, bundle.root,
              bundle.members);
}

Result<std::unique_ptr<Engine>> Engine::Open(const Config& config,
                                             std::optional<objecttree::MemoryStorage> storage,
                                             std::string user, const std::vector<uint8_t>& key,
                                             std::vector<objecttree::RawAclRecordWithId> acl,
                                             objecttree::RawChangeWithId root,
                                             std::map<std::string, std::string> members) {
  OW_RETURN_IF_ERROR(config.Validate());
  if (root.raw_change.empty() || acl.empty()) return Error::Plain(ee::kInvalidBootstrap);

  auto root_info = objecttree::DecodeRoot(root);
  if (!root_info.ok() || root_info->change_type != config.namespace_name) {
    return Error::Coded(kNamespaceMismatch);
  }

  OW_ASSIGN_OR_RETURN(objecttree::PrivKey priv, objecttree::PrivKey::Decode(key));
  auto member = members.find(priv.GetPublic().Account());
  if (user.empty() || member == members.end() || member->second != user) {
    return Error::Coded(kInvalidIdentity);
  }

  std::unique_ptr<Engine> engine(new Engine());
  engine->keys_ = objecttree::AccountKeys::FromKeys(priv, priv);
  OW_ASSIGN_OR_RETURN(objecttree::AclRecordStore store,
                      objecttree::AclRecordStore::FromRecords(acl));
  OW_ASSIGN_OR_RETURN(engine->acl_, objecttree::AclList::BuildForIdentity(store, priv));

  const std::string& root_id = root_info->id;
  if (!storage) {
    storage = objecttree::MemoryStorage::ForRoot(RawChangeWithId{root.raw_change, root_id});
  } else if (storage->root_id != root_id) {
    return Error::Plain(ee::kWrongWorkspace);
  }
  engine->store_ = std::make_shared<objecttree::MemoryStorage>(std::move(*storage));
  OW_ASSIGN_OR_RETURN(engine->tree_, objecttree::ObjectTree::Build(engine->store_, engine->acl_));

  engine->config_ = config;
  engine->root_id_ = root_id;
  engine->bundle_ =
      Bundle{std::move(user), key, std::move(acl), std::move(root), std::move(members)};
  return engine;
}

Result<const View*> Engine::RefreshLocked() {
  return cache_.Update(config_, bundle_.members, *tree_, bundle_.user);
}

Result<std::unique_ptr<Engine>> Engine::CloneAs(std::string user, const std::vector<uint8_t>& key,
                                                std::vector<objecttree::RawAclRecordWithId> acl,
                                                objecttree::RawChangeWithId root,
                                                std::map<std::string, std::string> members) {
  std::lock_guard lock(tree_->mutex());
  if (root.raw_change.empty() || root.id != root_id_ || members != bundle_.members) {
    return Error::Coded(kInvalidIdentity);
  }
  OW_RETURN_IF_ERROR(RefreshLocked());

  objecttree::MemoryStorage copy = *store_;
  OW_ASSIGN_OR_RETURN(std::unique_ptr<Engine> clone,
                      Open(config_, std::move(copy), std::move(user), key, std::move(acl),
                           std::move(root), std::move(members)));
  clone->cache_ = cache_;
  clone->cache_.SetUser(clone->bundle_.user);
  return clone;
}

Result<std::unique_ptr<Engine>> Engine::Clone() {
  return CloneAs(bundle_.user, bundle_.key, bundle_.acl, bundle_.root, bundle_.members);
}

Result<void> Engine::ApplyBatch(const std::vector<Operation>& operations) {
  std::lock_guard lock(tree_->mutex());
  OW_RETURN_IF_ERROR(RefreshLocked());
  OW_ASSIGN_OR_RETURN(std::vector<Operation> accepted,
                      cache_.Prepare(config_, bundle_.user, operations));
  if (accepted.empty()) return Ok();
  std::string payload = json::Encode(accepted);
  if (payload.size() > kMaxPayloadBytes) return Error::Plain(ee::kTransactionTooLarge);

  objecttree::ContentArgs args;
  args.data = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
  args.key = keys_.sign_key;
  args.is_snapshot = false;
  args.encrypt = true;
  args.timestamp = 0;
  args.data_type = config_.namespace_name;
  OW_RETURN_IF_ERROR(tree_->AddContent(args));
  return Ok();
}

Result<void> Engine::Merge(const Packet& packet, const std::optional<objecttree::PubKey>& signer) {
  return Merge(packet.root_id, packet.heads, packet.changes, signer);
}

Result<void> Engine::Merge(std::string_view root_id, const std::vector<std::string>& heads,
                           const std::vector<RawChangeWithId>& changes,
                           const std::optional<objecttree::PubKey>& signer) {
  if (root_id != root_id_ || changes.size() > kMaxPacketChanges || heads.size() > kMaxPacketHeads) {
    return Error::Plain(ee::kInvalidSyncPacket);
  }
  std::unordered_set<std::string> kept_ids;
  std::vector<objecttree::VerifiedChange> kept;
  auto known = [&](const std::string& id) { return kept_ids.contains(id) || store_->Has(id); };
  for (const RawChangeWithId& raw : changes) {
    if (raw.raw_change.empty() || raw.raw_change.size() > kMaxRawChangeBytes) {
      return Error::Plain(ee::kInvalidChange);
    }
    std::string id = raw.id.empty() ? objecttree::ContentId(raw.raw_change) : raw.id;
    if (known(id)) continue;
    OW_ASSIGN_OR_RETURN(Change change, objecttree::DecodeAndVerify(raw, root_id_, *acl_));
    if (change.is_root || change.is_snapshot || change.is_derived ||
        change.data_type != config_.namespace_name) {
      return Error::Plain(ee::kUnsupportedChange);
    }
    if (signer && change.identity != *signer) return Error::Plain(ee::kWrongSigningIdentity);
    if (!bundle_.members.contains(change.Account())) return Error::Plain(ee::kNotAMember);
    kept_ids.insert(change.id);
    std::string change_id = change.id;
    kept.push_back({RawChangeWithId{raw.raw_change, std::move(change_id)}, std::move(change)});
  }
  for (const std::string& head : heads) {
    if (!known(head)) return Error::Plain(ee::kUnknownHead);
  }
  for (const auto& k : kept) {
    for (const std::string& p : k.change.previous_ids) {
      if (!known(p)) return Error::Plain(ee::kMissingParent);
    }
  }
  if (kept.empty()) return Ok();

  {
    std::vector<std::string> ids;
    ids.reserve(kept.size());
    for (const auto& k : kept) ids.push_back(k.raw.id);
    std::lock_guard lock(tree_->mutex());
    OW_RETURN_IF_ERROR(tree_->AddVerifiedChanges(std::move(kept)));
    if (!tree_->HasChanges(ids)) return Error::Plain(ee::kUnattachedChange);
  }
  // The fold runs the records hook on the new view.
  std::lock_guard lock(tree_->mutex());
  OW_RETURN_IF_ERROR(RefreshLocked());
  return Ok();
}

Result<std::vector<std::string>> Engine::Missing(std::string_view root_id,
                                                 const std::vector<std::string>& heads,
                                                 const std::vector<RawChangeWithId>& changes) {
  (void)root_id;
  (void)heads;
  if (changes.size() > kMaxPacketChanges) return Error::Plain(ee::kBatchTooLarge);
  std::unordered_set<std::string> in_packet;
  for (const RawChangeWithId& raw : changes) {
    if (raw.raw_change.empty()) return Error::Plain(ee::kNilChange);
    in_packet.insert(raw.id.empty() ? objecttree::ContentId(raw.raw_change) : raw.id);
  }
  std::vector<std::string> missing;
  std::unordered_set<std::string> listed;
  for (const RawChangeWithId& raw : changes) {
    OW_ASSIGN_OR_RETURN(Change change, objecttree::DecodeAndVerify(raw, root_id_, *acl_));
    for (const std::string& p : change.previous_ids) {
      if (in_packet.contains(p) || store_->Has(p) || listed.contains(p)) continue;
      listed.insert(p);
      missing.push_back(p);
    }
  }
  return missing;
}

Result<Packet> Engine::PacketIDs(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxPacketChanges) return Error::Plain(ee::kBatchTooLarge);
  Packet packet;
  packet.root_id = store_->root_id;
  packet.heads = ids;
  packet.changes.reserve(ids.size());
  for (const std::string& id : ids) {
    auto it = store_->changes.find(id);
    if (it == store_->changes.end()) return Error::Plain(ee::kMissingChange);
    packet.changes.push_back(RawChangeWithId{it->second.raw_change, id});
  }
  return packet;
}

Result<std::vector<std::string>> Engine::AncestorIDs(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> visited{root_id_};
  std::vector<std::pair<uint64_t, std::string>> found;
  std::vector<std::string> stack(ids.rbegin(), ids.rend());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    auto it = store_->changes.find(id);
    if (it == store_->changes.end()) return Error::Plain(ee::kAncestorUnavailable);
    // History is read as written: a signer removed since then stays valid.
    OW_ASSIGN_OR_RETURN(Change change, objecttree::DecodeAndVerify(
                                           RawChangeWithId{it->second.raw_change, id}, root_id_,
                                           *acl_, objecttree::MembershipCheck::kAtAclHead));
    for (auto p = change.previous_ids.rbegin(); p != change.previous_ids.rend(); ++p) {
      stack.push_back(*p);
    }
    found.emplace_back(it->second.add_seq, std::move(id));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [seq, id] : found) out.push_back(std::move(id));
  return out;
}

Result<OperationSet> Engine::Operations() {
  std::lock_guard lock(tree_->mutex());
  struct Entry {
    const Operation* op;
    const std::string* author;
    std::string account;
  };
  std::vector<OperationBatch> batches;
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, size_t> index;
  std::unordered_map<std::string_view, std::string_view> kinds;
  Result<void> walked = tree_->IterateRoot(nullptr, [&](const Change& change) -> Result<bool> {
    if (change.is_root) return true;
    if (change.data_type != config_.namespace_name || change.is_snapshot) {
      return Error::Plain(pe::kUnsupportedChange);
    }
    std::string account = change.Account();
    auto member = bundle_.members.find(account);
    if (member == bundle_.members.end()) return Error::Plain(pe::kUnauthorizedIdentity);
    OperationBatch batch;
    if (change.model.has_value()) {
      const OperationBatch* cached = std::any_cast<OperationBatch>(&change.model);
      if (cached == nullptr || *cached == nullptr) {
        return Error::Plain(pe::kInvalidOperationModel);
      }
      batch = *cached;
    } else {
      OW_ASSIGN_OR_RETURN(std::any model, DecodeOperationBatch(change.data));
      batch = std::any_cast<OperationBatch>(model);
    }
    if (batch->size() > kMaxBatchOperations) return Error::Plain(pe::kBatchTooLarge);
    batches.push_back(batch);
    for (const Operation& op : *batch) {
      OW_RETURN_IF_ERROR(config_.ValidateOperation(op));
      auto [kind, fresh_kind] = kinds.try_emplace(op.record, op.kind);
      if (!fresh_kind && kind->second != op.kind) {
        return Error::Plain(pe::kRecordKindImmutable);
      }
      if (auto known = index.find(op.id); known != index.end()) {
        const Entry& other = entries[known->second];
        if (!SameOperation(*other.op, op) || other.account != account) {
          return Error::Plain(pe::kOperationIDReused);
        }
        continue;
      }
      index.emplace(op.id, entries.size());
      entries.push_back({&op, &member->second, account});
    }
    return true;
  });
  OW_RETURN_IF_ERROR(walked);

  std::vector<const Operation*> all;
  all.reserve(entries.size());
  for (const Entry& e : entries) all.push_back(e.op);
  OW_RETURN_IF_ERROR(internal::CheckReplacements(
      all,
      [&](std::string_view id) -> ptrdiff_t {
        auto it = index.find(id);
        return it == index.end() ? -1 : static_cast<ptrdiff_t>(it->second);
      },
      [](std::string_view) -> const Operation* { return nullptr; }));

  OperationSet out;
  for (const Entry& e : entries) {
    out.operations.emplace(e.op->id, *e.op);
    out.authors.emplace(e.op->id, *e.author);
  }
  return out;
}

Result<View> Engine::View() {
  std::lock_guard lock(tree_->mutex());
  OW_ASSIGN_OR_RETURN(const synccore::View* view, RefreshLocked());
  return ProjectionCache::CopyView(*view);
}

Result<void> Engine::WithView(const std::function<void(const synccore::View&)>& visit) {
  std::lock_guard lock(tree_->mutex());
  OW_ASSIGN_OR_RETURN(const synccore::View* view, RefreshLocked());
  visit(*view);
  return Ok();
}

Result<std::string> Engine::Digest() {
  std::lock_guard lock(tree_->mutex());
  OW_ASSIGN_OR_RETURN(const synccore::View* view, RefreshLocked());
  return RecordsDigest(view->records);
}

namespace {

// Streams text into SHA-256 in pieces, so that a large record list is never
// held as one string.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string FinishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    return json::Hex({digest, size});
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool VersionsSorted(const Record& r) {
  for (const auto& [name, list] : r.fields) {
    for (size_t i = 1; i < list.size(); ++i) {
      if (!(list[i - 1].id < list[i].id)) return false;
    }
  }
  return true;
}

// A string in canonical form. Text that needs no escaping (printable ASCII
// without the quotation mark, the backslash and "<", ">", "&") is copied as it
// is; anything else goes through the canonical writer.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

void AppendString(std::string* out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  bool plain = true;
  for (size_t i = 0; i < n; ++i) plain &= kPlainByte[p[i]];
  if (!plain) {
    json::AppendQuoted(out, s);
    return;
  }
  const size_t at = out->size();
  out->resize(at + n + 2);
  char* d = out->data() + at;
  d[0] = '"';
  std::memcpy(d + 1, s.data(), n);
  d[n + 1] = '"';
}

// The canonical JSON of a record (the same bytes json::Encode writes), without
// the generic binding's overhead: the digest encodes every version of a view.
void AppendRecord(std::string* out, const Record& r) {
  out->append("{\"id\":");
  AppendString(out, r.id);
  out->append(",\"kind\":");
  AppendString(out, r.kind);
  out->append(",\"fields\":{");
  bool first_field = true;
  for (const auto& [name, list] : r.fields) {
    if (!first_field) out->push_back(',');
    first_field = false;
    AppendString(out, name);
    out->append(":[");
    for (size_t i = 0; i < list.size(); ++i) {
      const Version& v = list[i];
      if (i > 0) out->push_back(',');
      out->append("{\"id\":");
      AppendString(out, v.id);
      out->append(",\"value\":");
      AppendString(out, v.value);
      out->append(",\"author\":");
      AppendString(out, v.author);
      if (v.source) {
        out->append(",\"source\":{\"id\":");
        AppendString(out, v.source->id);
        out->append(",\"name\":");
        AppendString(out, v.source->name);
        out->append(",\"platform\":");
        AppendString(out, v.source->platform);
        out->push_back('}');
      }
      out->push_back('}');
    }
    out->push_back(']');
  }
  out->append("}}");
}

}  // namespace

std::string RecordsDigest(const std::vector<Record>& records) {
  std::vector<const Record*> order;
  order.reserve(records.size());
  for (const Record& r : records) order.push_back(&r);
  auto by_id = [](const Record* a, const Record* b) { return a->id < b->id; };
  if (!std::is_sorted(order.begin(), order.end(), by_id)) {
    std::stable_sort(order.begin(), order.end(), by_id);
  }

  constexpr size_t kChunk = 1 << 16;
  Sha256Stream sha;
  std::string buffer;
  buffer.reserve(kChunk + 4096);
  buffer.push_back('[');
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) buffer.push_back(',');
    const Record* r = order[i];
    if (VersionsSorted(*r)) {
      AppendRecord(&buffer, *r);
    } else {
      Record sorted = *r;
      for (auto& [name, list] : sorted.fields) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Version& a, const Version& b) { return a.id < b.id; });
      }
      AppendRecord(&buffer, sorted);
    }
    if (buffer.size() >= kChunk) {
      sha.Update(buffer);
      buffer.clear();
    }
  }
  buffer.push_back(']');
  sha.Update(buffer);
  return sha.FinishHex();
}

}  // namespace ow::synccore
