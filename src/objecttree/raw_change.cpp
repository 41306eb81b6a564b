#include "objecttree/raw_change.h"

#include <sodium.h>

#include <chrono>

#include "objecttree.pb.h"
#include "objecttree/codec.h"
#include "objecttree/errors.h"

namespace ow::objecttree {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RawChangeWithId Sign(const PrivKey& key, const pb::Change& change) {
  std::string payload = change.SerializeAsString();
  Signature sig = key.Sign(internal::AsBytes(payload));
  pb::Envelope env;
  env.set_payload(std::move(payload));
  env.set_signature(sig.data(), sig.size());
  std::string raw = env.SerializeAsString();
  RawChangeWithId out;
  out.raw_change.assign(raw.begin(), raw.end());
  out.id = ContentId(out.raw_change);
  return out;
}

// Envelope, signature and id; fills `change` and `identity`.
Result<void> Open(std::span<const uint8_t> raw, std::string_view raw_id, pb::Change* change,
                  PubKey* identity) {
  pb::Envelope env;
  if (raw.empty() || !env.ParseFromArray(raw.data(), static_cast<int>(raw.size())) ||
      !change->ParseFromString(env.payload())) {
    return Error::Plain(errors::kMalformedChange);
  }
  auto id = PubKey::FromBytes(internal::AsBytes(change->identity()));
  if (!id.ok()) return Error::Plain(errors::kMalformedChange);
  if (!id->Verify(internal::AsBytes(env.payload()), internal::AsBytes(env.signature()))) {
    return Error::Plain(errors::kChangeSignature);
  }
  if (!raw_id.empty() && raw_id != ContentId(raw)) {
    return Error::Plain(errors::kChangeIdMismatch);
  }
  *identity = *id;
  return Ok();
}

// The fields of a non-root change that its payload states as they are.
void CopyContentFields(const pb::Change& pc, Change* c) {
  c->previous_ids.assign(pc.previous_ids().begin(), pc.previous_ids().end());
  c->snapshot_base_id = pc.snapshot_base_id();
  c->read_key_id = pc.read_key_id();
  c->tree_id = pc.tree_id();
  c->data_type = pc.data_type();
  c->is_snapshot = pc.is_snapshot();
  c->is_derived = pc.is_derived();
}

}  // namespace

Result<RawChangeWithId> BuildRoot(const RootArgs& args) {
  if (!args.creator.valid()) return Error::Plain(errors::kInvalidPrivateKey);
  pb::Change change;
  change.set_acl_head_id(args.acl_id);
  change.set_timestamp(args.timestamp ? args.timestamp : NowMillis());
  PubKey pub = args.creator.GetPublic();
  change.set_identity(pub.bytes().data(), pub.bytes().size());
  auto* root = change.mutable_root();
  root->set_change_type(args.change_type);
  root->set_space_id(args.space_id);
  uint8_t seed[32];
  randombytes_buf(seed, sizeof(seed));
  root->set_seed(seed, sizeof(seed));
  return Sign(args.creator, change);
}

Result<RootInfo> DecodeRoot(const RawChangeWithId& raw) {
  pb::Change change;
  PubKey identity;
  OW_RETURN_IF_ERROR(Open(raw.raw_change, raw.id, &change, &identity));
  if (!change.has_root() || change.previous_ids_size() != 0 || !change.tree_id().empty()) {
    return Error::Plain(errors::kNotRootChange);
  }
  RootInfo info;
  info.id = raw.id.empty() ? ContentId(raw.raw_change) : raw.id;
  info.change_type = change.root().change_type();
  info.creator = identity;
  info.acl_id = change.acl_head_id();
  info.space_id = change.root().space_id();
  info.timestamp = change.timestamp();
  return info;
}

Result<RawChangeWithId> BuildChange(const ContentArgs& args, std::string_view root_id,
                                    const std::vector<std::string>& previous_ids,
                                    const AclList& acl) {
  return BuildChange(args, root_id, previous_ids, acl, nullptr);
}

Result<RawChangeWithId> BuildChange(const ContentArgs& args, std::string_view root_id,
                                    const std::vector<std::string>& previous_ids,
                                    const AclList& acl, Change* decoded) {
  if (!args.key.valid()) return Error::Plain(errors::kInvalidPrivateKey);
  PubKey pub = args.key.GetPublic();
  if (!CanWrite(acl.PermissionOf(pub))) return Error::Plain(errors::kChangeCannotWrite);
  pb::Change change;
  for (const auto& p : previous_ids) change.add_previous_ids(p);
  change.set_snapshot_base_id(std::string(root_id));
  change.set_acl_head_id(acl.Head());
  change.set_timestamp(args.timestamp ? args.timestamp : NowMillis());
  change.set_identity(pub.bytes().data(), pub.bytes().size());
  change.set_data_type(args.data_type);
  change.set_is_snapshot(args.is_snapshot);
  change.set_is_derived(args.is_derived);
  change.set_tree_id(std::string(root_id));
  if (args.encrypt) {
    std::string key_id = acl.CurrentReadKeyId();
    OW_ASSIGN_OR_RETURN(ReadKey key, acl.ReadKeyById(key_id));
    Sealed sealed = key.Encrypt(args.data);
    change.set_read_key_id(key_id);
    change.set_nonce(sealed.nonce.data(), sealed.nonce.size());
    change.set_data(sealed.ciphertext.data(), sealed.ciphertext.size());
  } else {
    change.set_data(args.data.data(), args.data.size());
  }
  RawChangeWithId raw = Sign(args.key, change);
  if (decoded != nullptr) {
    Change& c = *decoded;
    c = Change{};
    c.id = raw.id;
    c.identity = pub;
    c.timestamp = change.timestamp();
    c.acl_head_id = change.acl_head_id();
    CopyContentFields(change, &c);
    c.data.assign(args.data.begin(), args.data.end());
  }
  return raw;
}

Result<Change> DecodeAndVerify(const RawChangeWithId& raw, std::string_view root_id,
                               const AclList& acl, MembershipCheck check) {
  return DecodeAndVerify(raw.raw_change, raw.id, root_id, acl, check);
}

Result<Change> DecodeAndVerify(std::span<const uint8_t> raw, std::string_view raw_id,
                               std::string_view root_id, const AclList& acl,
                               MembershipCheck check) {
  pb::Change pc;
  PubKey identity;
  OW_RETURN_IF_ERROR(Open(raw, raw_id, &pc, &identity));
  Change c;
  c.id = raw_id.empty() ? ContentId(raw) : std::string(raw_id);
  c.identity = identity;
  c.timestamp = pc.timestamp();
  c.acl_head_id = pc.acl_head_id();
  if (pc.has_root()) {
    // Only the tree's own root may be a root.
    if (c.id != root_id || pc.previous_ids_size() != 0 || !pc.tree_id().empty()) {
      return Error::Plain(errors::kChangeOtherTree);
    }
    c.is_root = true;
    c.data_type = pc.root().change_type();
    return c;
  }
  if (pc.tree_id() != root_id) return Error::Plain(errors::kChangeOtherTree);
  if (pc.previous_ids_size() == 0) return Error::Plain(errors::kMalformedChange);
  Permission perm = check == MembershipCheck::kCurrent
                        ? acl.PermissionOf(identity)
                        : acl.PermissionAt(identity, pc.acl_head_id());
  if (perm == Permission::kNone) return Error::Plain(errors::kChangeNotMember);
  if (!CanWrite(perm)) return Error::Plain(errors::kChangeCannotWrite);
  CopyContentFields(pc, &c);
  if (pc.nonce().empty()) {
    c.data.assign(pc.data().begin(), pc.data().end());
  } else {
    OW_ASSIGN_OR_RETURN(ReadKey key, acl.ReadKeyById(pc.read_key_id()));
    OW_ASSIGN_OR_RETURN(c.data,
                        key.Decrypt(internal::AsBytes(pc.nonce()), internal::AsBytes(pc.data())));
  }
  return c;
}

}  // namespace ow::objecttree
