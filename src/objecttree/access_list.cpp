/*
 * Replays a chain of signed access records into current members, permission history and read keys,
 * and builds signed records that extend the chain. BuildForIdentity feeds the stored records in
 * order to ApplyRecord and then lets OpenKeys decrypt what the local identity can reach; AddRecord
 * does the same for one record on a copy of the state. The Build methods only read the list: their
 * result takes effect once it is passed to AddRecord. Readers share the mutex and AddRecord holds
 * it exclusively.
 */
#include "objecttree/access_list.h"

#include <sodium.h>

#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include "objecttree.pb.h"
#include "objecttree/codec.h"
#include "objecttree/errors.h"

namespace ow::objecttree {

const char* PermissionName(Permission p) {
  switch (p) {
    case Permission::kNone:
      return "none";
    case Permission::kReader:
      return "reader";
    case Permission::kWriter:
      return "writer";
    case Permission::kAdmin:
      return "admin";
    case Permission::kOwner:
      return "owner";
  }
  // Reached when the enum holds a number outside its named values, which a cast from an integer
  // can produce.
  return "none";
}

// Checks only that there is a root to start from; signatures and links are verified later, in
// ApplyRecord. Id() and Head() rely on the list not being empty.
Result<AclRecordStore> AclRecordStore::FromRecords(std::vector<RawAclRecordWithId> records) {
  if (records.empty()) return Error::Plain(errors::kAclEmpty);
  AclRecordStore store;
  store.records_ = std::move(records);
  return store;
}

// Everything derived from the records, as one copyable value, so that AddRecord can try a record
// on a copy. Records, index entries and key ids are only ever added, which keeps stored positions
// valid.
struct AclList::State {
  PrivKey local;
  PubKey local_pub;
  std::vector<RawAclRecordWithId> records;
  std::unordered_map<std::string, size_t> index;  // record id -> position
  std::map<PubKey, Permission> members;           // current, none excluded
  // Per account: (record position, permission from then on).
  std::map<PubKey, std::vector<std::pair<size_t, Permission>>> history;
  // A read key has the id of the record that introduced it, either the root or a record with a
  // rotation.
  std::vector<std::string> key_ids;  // read key ids, oldest first
  // Per key id (except the first): the previous key encrypted under it.
  std::map<std::string, Sealed> previous;
  // Per key id: the key sealed to the local identity, where the list has one.
  std::map<std::string, std::vector<uint8_t>> sealed_for_local;
  // Filled by OpenKeys. An id in key_ids without an entry here is a key the local identity cannot
  // reach.
  std::map<std::string, ReadKey> keys;  // opened keys
};

namespace {

using State = AclList::State;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Works on the raw integer, so a number from a record is checked before it is cast to the enum.
// Owner is refused because only the root confers it, and none because removal has its own content
// type.
bool Grantable(int32_t p) {
  return p == static_cast<int32_t>(Permission::kReader) ||
         p == static_cast<int32_t>(Permission::kWriter) ||
         p == static_cast<int32_t>(Permission::kAdmin);
}

Permission PermOf(const std::map<PubKey, Permission>& members, const PubKey& k) {
  auto it = members.find(k);
  return it == members.end() ? Permission::kNone : it->second;
}

RawAclRecordWithId SignRecord(const PrivKey& author, const pb::AclRecord& record) {
  std::string payload = record.SerializeAsString();
  // Signs the serialized bytes that then travel in the envelope, so a verifier never has to
  // serialize the record again and get the same bytes. This must come before the payload is moved
  // away.
  Signature sig = author.Sign(internal::AsBytes(payload));
  pb::Envelope env;
  env.set_payload(std::move(payload));
  env.set_signature(sig.data(), sig.size());
  std::string raw = env.SerializeAsString();
  RawAclRecordWithId out;
  out.payload.assign(raw.begin(), raw.end());
  // The id covers the whole envelope, signature included.
  out.id = ContentId(out.payload);
  return out;
}

// Verifies `raw` as the next record of `state` and applies it. On failure
// `state` is unchanged.
Result<void> ApplyRecord(State& state, const RawAclRecordWithId& raw) {
  pb::Envelope env;
  if (!env.ParseFromArray(raw.payload.data(), static_cast<int>(raw.payload.size()))) {
    return Error::Plain(errors::kMalformedAclRecord);
  }
  pb::AclRecord rec;
  if (!rec.ParseFromString(env.payload())) return Error::Plain(errors::kMalformedAclRecord);
  auto author = PubKey::FromBytes(internal::AsBytes(rec.identity()));
  if (!author.ok()) return Error::Plain(errors::kMalformedAclRecord);
  // The id is computed from the bytes; one supplied by the caller is merely compared, and an empty
  // one is accepted and filled in when the record is stored.
  std::string id = ContentId(raw.payload);
  if (!raw.id.empty() && raw.id != id) return Error::Plain(errors::kAclRecordIdMismatch);
  if (!author->Verify(internal::AsBytes(env.payload()), internal::AsBytes(env.signature()))) {
    return Error::Plain(errors::kAclRecordSignature);
  }
  if (state.index.count(id)) return Error::Plain(errors::kAclBrokenChain);
  // The position this record will take, used for both its index entry and its history entries.
  const size_t pos = state.records.size();

  if (state.records.empty()) {
    // The root: its author is the owner and receives the first read key.
    if (!rec.prev_id().empty() || rec.contents_size() != 1 || !rec.contents(0).has_root() ||
        rec.contents(0).root().sealed_read_key().empty()) {
      return Error::Plain(errors::kAclInvalidRoot);
    }
    state.members[*author] = Permission::kOwner;
    state.history[*author].push_back({pos, Permission::kOwner});
    // The root's id also becomes the id of the first read key.
    state.key_ids.push_back(id);
    // The root seals the key to the owner alone. Any other local identity gets its first copy from
    // a later add or rotation.
    if (*author == state.local_pub) {
      state.sealed_for_local[id] =
          std::vector<uint8_t>(rec.contents(0).root().sealed_read_key().begin(),
                               rec.contents(0).root().sealed_read_key().end());
    }
    state.records.push_back(RawAclRecordWithId{raw.payload, id});
    state.index[id] = pos;
    return Ok();
  }

  // Each record must name the current last one, so the list stays a single line without branches.
  if (rec.prev_id() != state.records.back().id) return Error::Plain(errors::kAclBrokenChain);
  // Taken from the state before this record, so nothing inside the record can raise its own
  // author's rights.
  const Permission author_perm = PermOf(state.members, *author);
  if (!CanManage(author_perm) || rec.contents_size() == 0) {
    return Error::Plain(errors::kAclNotAllowed);
  }
  const bool by_owner = author_perm == Permission::kOwner;
  // Saved now because a rotation below appends a newer id, while a key sealed in an add belongs to
  // this one.
  const std::string current_key = state.key_ids.back();

  // Contents are applied in order to a working copy, and each sees the effect of those before it.
  // `changed` keeps just the final result per account: adding a reader and making it a writer in
  // one record leaves a single history entry, writer.
  std::map<PubKey, Permission> members = state.members;
  std::map<PubKey, Permission> changed;
  std::optional<std::vector<uint8_t>> local_sealed_current;
  const pb::AclReadKeyChange* rotate = nullptr;
  bool removed = false;

  for (const auto& content : rec.contents()) {
    switch (content.value_case()) {
      case pb::AclContent::kRoot:
        return Error::Plain(errors::kAclInvalidRoot);
      case pb::AclContent::kAdd: {
        const auto& add = content.add();
        auto key = PubKey::FromBytes(internal::AsBytes(add.identity()));
        if (!key.ok()) return Error::Plain(errors::kMalformedAclRecord);
        if (!Grantable(add.permission())) return Error::Plain(errors::kAclInvalidPermission);
        auto perm = static_cast<Permission>(add.permission());
        if (perm == Permission::kAdmin && !by_owner) return Error::Plain(errors::kAclNotAllowed);
        // Looks at the working copy, so adding the same account twice in one record fails, while
        // removing it and then adding it again passes this check.
        if (PermOf(members, *key) != Permission::kNone)
          return Error::Plain(errors::kAclMemberExists);
        if (add.sealed_read_key().empty()) return Error::Plain(errors::kAclReadKeysMismatch);
        members[*key] = perm;
        changed[*key] = perm;
        if (*key == state.local_pub) {
          local_sealed_current.emplace(add.sealed_read_key().begin(), add.sealed_read_key().end());
        }
        break;
      }
      case pb::AclContent::kChange: {
        const auto& ch = content.change();
        auto key = PubKey::FromBytes(internal::AsBytes(ch.identity()));
        if (!key.ok()) return Error::Plain(errors::kMalformedAclRecord);
        if (!Grantable(ch.permission())) return Error::Plain(errors::kAclInvalidPermission);
        Permission old = PermOf(members, *key);
        if (old == Permission::kNone) return Error::Plain(errors::kAclMemberNotFound);
        auto perm = static_cast<Permission>(ch.permission());
        // The owner's permission is fixed, even for the owner.
        if (old == Permission::kOwner) return Error::Plain(errors::kAclNotAllowed);
        // Admin rights are the owner's to give or take: an admin may turn a writer into a reader,
        // but may not promote anyone to admin or demote another admin.
        if ((old == Permission::kAdmin || perm == Permission::kAdmin) && !by_owner) {
          return Error::Plain(errors::kAclNotAllowed);
        }
        members[*key] = perm;
        changed[*key] = perm;
        break;
      }
      case pb::AclContent::kRemove: {
        auto key = PubKey::FromBytes(internal::AsBytes(content.remove().identity()));
        if (!key.ok()) return Error::Plain(errors::kMalformedAclRecord);
        Permission old = PermOf(members, *key);
        if (old == Permission::kNone) return Error::Plain(errors::kAclMemberNotFound);
        if (old == Permission::kOwner) return Error::Plain(errors::kAclNotAllowed);
        if (old == Permission::kAdmin && !by_owner) return Error::Plain(errors::kAclNotAllowed);
        members.erase(*key);
        // History needs an explicit none to mark where access ended; the member map simply drops
        // the account.
        changed[*key] = Permission::kNone;
        removed = true;
        break;
      }
      case pb::AclContent::kRotate:
        // A second rotation would need a second key id, but the record has only one id to give.
        if (rotate) return Error::Plain(errors::kMalformedAclRecord);
        rotate = &content.rotate();
        break;
      default:
        return Error::Plain(errors::kMalformedAclRecord);
    }
  }
  // A removed account has held the current key, so the remaining members must move to a new one.
  if (removed && !rotate) return Error::Plain(errors::kAclRemovalNeedsRotation);

  std::optional<std::vector<uint8_t>> local_sealed_new;
  if (rotate) {
    // The new key goes to exactly the members that remain.
    std::set<PubKey> sealed_to;
    for (const auto& k : rotate->keys()) {
      auto key = PubKey::FromBytes(internal::AsBytes(k.identity()));
      // A failed insert means that an account is listed twice.
      if (!key.ok() || k.sealed().empty() || !sealed_to.insert(*key).second) {
        return Error::Plain(errors::kAclReadKeysMismatch);
      }
      if (*key == state.local_pub) local_sealed_new.emplace(k.sealed().begin(), k.sealed().end());
    }
    // Compared with the members left after all contents, wherever the rotation stands in the
    // record. Accounts added by the same record therefore need a copy of the new key too, and
    // removed ones must not get one.
    std::set<PubKey> remaining;
    for (const auto& [k, p] : members) remaining.insert(k);
    if (sealed_to != remaining) return Error::Plain(errors::kAclReadKeysMismatch);
    if (rotate->prev_key_nonce().size() != ReadKey::kNonceSize || rotate->prev_key().empty()) {
      return Error::Plain(errors::kMalformedAclRecord);
    }
  }

  // Verified: apply.
  state.members = std::move(members);
  for (const auto& [k, p] : changed) state.history[k].push_back({pos, p});
  // Filed under the key that was current before this record, even if the record also rotates.
  if (local_sealed_current) state.sealed_for_local[current_key] = std::move(*local_sealed_current);
  if (rotate) {
    state.key_ids.push_back(id);
    Sealed prev;
    prev.nonce.assign(rotate->prev_key_nonce().begin(), rotate->prev_key_nonce().end());
    prev.ciphertext.assign(rotate->prev_key().begin(), rotate->prev_key().end());
    // Links the new key to the one before it; OpenKeys follows these links backwards.
    state.previous[id] = std::move(prev);
    if (local_sealed_new) state.sealed_for_local[id] = std::move(*local_sealed_new);
  }
  state.records.push_back(RawAclRecordWithId{raw.payload, id});
  state.index[id] = pos;
  return Ok();
}

// Opens every read key the local identity can reach: its own sealed copies,
// and through them the chain of older keys.
Result<void> OpenKeys(State& state) {
  // Collected separately and stored at the end, so an error leaves the earlier set of keys in
  // place.
  std::map<std::string, ReadKey> keys;
  // Goes from newest to oldest, since a newer key unlocks the one before it. With three keys and a
  // sealed copy of the last alone, g = 2 opens the third and decrypts the second, and g = 1 then
  // decrypts the first.
  for (size_t g = state.key_ids.size(); g-- > 0;) {
    const std::string& id = state.key_ids[g];
    if (!keys.count(id)) {
      auto sealed = state.sealed_for_local.find(id);
      // Not an error by itself: a removed account has no copy of later keys but can still open
      // older ones.
      if (sealed == state.sealed_for_local.end()) continue;
      auto opened = state.local.Unseal(sealed->second);
      if (!opened.ok()) return Error::Plain(errors::kAclCannotOpenReadKey);
      auto key = ReadKey::FromBytes(*opened);
      if (!key.ok()) return Error::Plain(errors::kAclCannotOpenReadKey);
      keys.emplace(id, *key);
    }
    if (g > 0 && !keys.count(state.key_ids[g - 1])) {
      // The entry exists for every key but the first, because ApplyRecord stores it with each
      // rotation.
      const Sealed& prev = state.previous.at(id);
      auto opened = keys.at(id).Decrypt(prev.nonce, prev.ciphertext);
      if (!opened.ok()) return Error::Plain(errors::kAclCannotOpenReadKey);
      auto key = ReadKey::FromBytes(*opened);
      if (!key.ok()) return Error::Plain(errors::kAclCannotOpenReadKey);
      keys.emplace(state.key_ids[g - 1], *key);
    }
  }
  // A current member must be able to read the current key.
  if (PermOf(state.members, state.local_pub) != Permission::kNone &&
      !keys.count(state.key_ids.back())) {
    return Error::Plain(errors::kAclCannotOpenReadKey);
  }
  state.keys = std::move(keys);
  return Ok();
}

}  // namespace

AclList::AclList() : state_(std::make_unique<State>()) {}
// Defined here, where State is a complete type.
AclList::~AclList() = default;

Result<std::shared_ptr<AclList>> AclList::BuildForIdentity(const AclRecordStore& store,
                                                           const PrivKey& local) {
  if (!local.valid()) return Error::Plain(errors::kInvalidPrivateKey);
  auto list = std::make_shared<AclList>();
  State& st = *list->state_;
  st.local = local;
  st.local_pub = local.GetPublic();
  // No lock is needed yet, as no other thread can know the new list. Keys are opened once, after
  // the last record, because older keys are reached from newer ones.
  for (const auto& rec : store.records()) OW_RETURN_IF_ERROR(ApplyRecord(st, rec));
  OW_RETURN_IF_ERROR(OpenKeys(st));
  return list;
}

std::string AclList::Id() const {
  std::shared_lock lock(mu_);
  return state_->records.front().id;
}

std::string AclList::Head() const {
  std::shared_lock lock(mu_);
  return state_->records.back().id;
}

bool AclList::HasRecord(std::string_view record_id) const {
  std::shared_lock lock(mu_);
  return state_->index.count(std::string(record_id)) > 0;
}

// Returns a copy, so the caller can use it after the lock is released.
std::vector<RawAclRecordWithId> AclList::Records() const {
  std::shared_lock lock(mu_);
  return state_->records;
}

PubKey AclList::LocalIdentity() const {
  std::shared_lock lock(mu_);
  return state_->local_pub;
}

Result<PubKey> AclList::Owner() const {
  std::shared_lock lock(mu_);
  // The root sets exactly one owner, and ApplyRecord refuses to change, remove or add one.
  for (const auto& [k, p] : state_->members) {
    if (p == Permission::kOwner) return k;
  }
  return Error::Plain(errors::kAclOwnerNotFound);
}

Permission AclList::PermissionOf(const PubKey& key) const {
  std::shared_lock lock(mu_);
  return PermOf(state_->members, key);
}

// Walks the account's history up to the position of the given record, whose own changes count.
// With reader from position 1, writer from 4 and none from 6, position 5 gives writer and position
// 0 gives none. An unknown record or account also gives none.
Permission AclList::PermissionAt(const PubKey& key, std::string_view record_id) const {
  std::shared_lock lock(mu_);
  auto at = state_->index.find(std::string(record_id));
  auto hist = state_->history.find(key);
  if (at == state_->index.end() || hist == state_->history.end()) return Permission::kNone;
  Permission p = Permission::kNone;
  for (const auto& [pos, perm] : hist->second) {
    if (pos > at->second) break;
    p = perm;
  }
  return p;
}

std::vector<AclMember> AclList::Members() const {
  std::shared_lock lock(mu_);
  std::vector<AclMember> out;
  for (const auto& [k, p] : state_->members) out.push_back(AclMember{k, p});
  return out;
}

std::string AclList::CurrentReadKeyId() const {
  std::shared_lock lock(mu_);
  return state_->key_ids.back();
}

Result<ReadKey> AclList::ReadKeyById(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = state_->keys.find(std::string(id));
  if (it != state_->keys.end()) return it->second;
  // Separates a key that exists but cannot be opened by the local identity from an id the list has
  // never used.
  for (const auto& k : state_->key_ids) {
    if (k == id) return Error::Plain(errors::kAclNoReadKey);
  }
  return Error::Plain(errors::kAclUnknownReadKey);
}

// The two calls lock one after the other, not nested. If a rotation lands between them, the id is
// still known, though no longer the newest.
Result<ReadKey> AclList::CurrentReadKey() const { return ReadKeyById(CurrentReadKeyId()); }

Result<void> AclList::AddRecord(const RawAclRecordWithId& record) {
  std::unique_lock lock(mu_);
  // OpenKeys can fail after ApplyRecord has already changed its argument, so both work on a copy
  // and the live state is replaced only when both succeed.
  State next = *state_;
  OW_RETURN_IF_ERROR(ApplyRecord(next, record));
  OW_RETURN_IF_ERROR(OpenKeys(next));
  *state_ = std::move(next);
  return Ok();
}

namespace {

pb::AclRecord NewRecord(const PrivKey& author, const std::string& prev, int64_t timestamp) {
  pb::AclRecord rec;
  rec.set_prev_id(prev);
  PubKey pub = author.GetPublic();
  rec.set_identity(pub.bytes().data(), pub.bytes().size());
  // A timestamp of 0 stands for the current time. The order of records comes from prev_id, not
  // from this value.
  rec.set_timestamp(timestamp ? timestamp : NowMillis());
  return rec;
}

// Adds a rotation to `rec`: a fresh key sealed to `to`, the old one under it.
Result<void> AddRotation(pb::AclRecord& rec, const ReadKey& old_key,
                         const std::vector<PubKey>& to) {
  ReadKey fresh = ReadKey::Generate();
  auto* rot = rec.add_contents()->mutable_rotate();
  std::vector<uint8_t> fresh_bytes = fresh.Bytes();
  for (const auto& k : to) {
    // An error here leaves `rec` half filled; the callers return the error and discard the record.
    OW_ASSIGN_OR_RETURN(auto sealed, k.Seal(fresh_bytes));
    auto* entry = rot->add_keys();
    entry->set_identity(k.bytes().data(), k.bytes().size());
    entry->set_sealed(sealed.data(), sealed.size());
  }
  // The old key goes under the new one, not the reverse: holders of the new key can read
  // backwards, while the old key alone does not open the new one.
  Sealed prev = fresh.Encrypt(old_key.Bytes());
  rot->set_prev_key_nonce(prev.nonce.data(), prev.nonce.size());
  rot->set_prev_key(prev.ciphertext.data(), prev.ciphertext.size());
  return Ok();
}

}  // namespace

// The author's rights and the requested permissions are judged by ApplyRecord, not here. With an
// empty member list the record has no contents, and ApplyRecord refuses it.
Result<RawAclRecordWithId> AclList::BuildAddMembers(const PrivKey& author,
                                                    const std::vector<AclMemberAdd>& members,
                                                    int64_t timestamp) const {
  if (!author.valid()) return Error::Plain(errors::kInvalidPrivateKey);
  // The local identity must be able to open the current key, because a copy of it is sealed to
  // each new member.
  OW_ASSIGN_OR_RETURN(ReadKey key, CurrentReadKey());
  pb::AclRecord rec = NewRecord(author, Head(), timestamp);
  std::vector<uint8_t> key_bytes = key.Bytes();
  for (const auto& m : members) {
    OW_ASSIGN_OR_RETURN(auto sealed, m.key.Seal(key_bytes));
    auto* add = rec.add_contents()->mutable_add();
    add->set_identity(m.key.bytes().data(), m.key.bytes().size());
    add->set_permission(static_cast<int32_t>(m.permission));
    add->set_sealed_read_key(sealed.data(), sealed.size());
  }
  return SignRecord(author, rec);
}

Result<RawAclRecordWithId> AclList::BuildChangePermission(const PrivKey& author,
                                                          const PubKey& member,
                                                          Permission permission,
                                                          int64_t timestamp) const {
  if (!author.valid()) return Error::Plain(errors::kInvalidPrivateKey);
  // Tied to the head at this moment: if another record is added first, this one no longer fits and
  // has to be built again.
  pb::AclRecord rec = NewRecord(author, Head(), timestamp);
  auto* ch = rec.add_contents()->mutable_change();
  ch->set_identity(member.bytes().data(), member.bytes().size());
  // No read key is involved, since an existing member keeps the key it has.
  ch->set_permission(static_cast<int32_t>(permission));
  return SignRecord(author, rec);
}

Result<RawAclRecordWithId> AclList::BuildRemoveMembers(const PrivKey& author,
                                                       const std::vector<PubKey>& members,
                                                       int64_t timestamp) const {
  if (!author.valid()) return Error::Plain(errors::kInvalidPrivateKey);
  OW_ASSIGN_OR_RETURN(ReadKey key, CurrentReadKey());
  pb::AclRecord rec = NewRecord(author, Head(), timestamp);
  std::set<PubKey> gone(members.begin(), members.end());
  // Uses the list as given, so an account named twice yields two removals, and ApplyRecord rejects
  // the second as not found.
  for (const auto& k : members) {
    rec.add_contents()->mutable_remove()->set_identity(k.bytes().data(), k.bytes().size());
  }
  // Must be exactly the members left after the removals, the set ApplyRecord requires for the new
  // key.
  std::vector<PubKey> remaining;
  for (const auto& m : Members()) {
    if (!gone.count(m.key)) remaining.push_back(m.key);
  }
  OW_RETURN_IF_ERROR(AddRotation(rec, key, remaining));
  return SignRecord(author, rec);
}

Result<RawAclRecordWithId> AclList::BuildRotateReadKey(const PrivKey& author,
                                                       int64_t timestamp) const {
  if (!author.valid()) return Error::Plain(errors::kInvalidPrivateKey);
  OW_ASSIGN_OR_RETURN(ReadKey key, CurrentReadKey());
  pb::AclRecord rec = NewRecord(author, Head(), timestamp);
  // Membership does not change, so every current member gets the new key.
  std::vector<PubKey> all;
  for (const auto& m : Members()) all.push_back(m.key);
  OW_RETURN_IF_ERROR(AddRotation(rec, key, all));
  return SignRecord(author, rec);
}

Result<RawAclRecordWithId> BuildAclRoot(const PrivKey& owner, int64_t timestamp) {
  if (!owner.valid()) return Error::Plain(errors::kInvalidPrivateKey);
  ReadKey key = ReadKey::Generate();
  pb::AclRecord rec = NewRecord(owner, "", timestamp);
  uint8_t seed[16];
  // Random bytes inside the signed record keep two roots by the same owner with the same timestamp
  // apart.
  randombytes_buf(seed, sizeof(seed));
  rec.set_seed(seed, sizeof(seed));
  // Sealed to the owner's own public key, so OpenKeys can treat the owner like any other member.
  OW_ASSIGN_OR_RETURN(auto sealed, owner.GetPublic().Seal(key.Bytes()));
  rec.add_contents()->mutable_root()->set_sealed_read_key(sealed.data(), sealed.size());
  return SignRecord(owner, rec);
}

}  // namespace ow::objecttree
