#include "objecttree/raw_change.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>

#include "json/digest.h"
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

// What a change's signature covers: this context and the SHA-256 of the
// envelope's bytes before the signature field (the payload field). Signing a
// digest instead of the payload lets the one SHA-256 pass that gives the
// change id give the signed digest too, on the way.
constexpr std::string_view kSignatureContext = "ostrelo object tree change\n";
constexpr size_t kSignedMessageSize = kSignatureContext.size() + 32;

std::array<uint8_t, kSignedMessageSize> SignedMessage(const std::array<uint8_t, 32>& digest) {
  std::array<uint8_t, kSignedMessageSize> m;
  std::memcpy(m.data(), kSignatureContext.data(), kSignatureContext.size());
  std::memcpy(m.data() + kSignatureContext.size(), digest.data(), digest.size());
  return m;
}

// The field keys of an envelope: payload (field 1) and signature (field 2),
// both length-delimited.
constexpr uint8_t kPayloadKey = 0x0a;
constexpr uint8_t kSignatureKey = 0x12;

// An envelope's parts, pointing into its bytes.
struct EnvelopeParts {
  std::span<const uint8_t> payload;
  std::span<const uint8_t> signature;
  size_t signed_size = 0;  // bytes before the signature field
};

// Reads an envelope in the one form SealPayload writes: the payload field, then a
// 64-byte signature field, lengths in shortest form, nothing else. Any other
// encoding of the same content would be another id for one signed change.
bool ReadEnvelope(std::span<const uint8_t> raw, EnvelopeParts* out) {
  if (raw.empty() || raw[0] != kPayloadKey) return false;
  size_t at = 1;
  uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    if (at >= raw.size() || shift > 63) return false;
    const uint8_t b = raw[at++];
    length |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      if (b == 0 && shift > 0) return false;  // a longer form than needed
      break;
    }
  }
  constexpr size_t kTail = 2 + crypto_sign_BYTES;
  if (length == 0 || raw.size() - at < kTail || length != raw.size() - at - kTail) return false;
  const size_t end = at + static_cast<size_t>(length);
  if (raw[end] != kSignatureKey || raw[end + 1] != crypto_sign_BYTES) return false;
  out->payload = raw.subspan(at, static_cast<size_t>(length));
  out->signature = raw.subspan(end + 2);
  out->signed_size = end;
  return true;
}

// SHA-256 of an envelope's bytes before the signature field, kept to go on
// to the whole: the signed digest and the content id in one pass over the
// payload, for reading and for writing alike.
class EnvelopeHash {
 public:
  EnvelopeHash(std::span<const uint8_t> raw, size_t signed_size)
      : head_(EVP_MD_CTX_new()), raw_(raw), signed_size_(signed_size) {
    EVP_DigestInit_ex(head_, json::Sha256Method(), nullptr);
    EVP_DigestUpdate(head_, raw.data(), signed_size);
  }
  ~EnvelopeHash() { EVP_MD_CTX_free(head_); }
  EnvelopeHash(const EnvelopeHash&) = delete;
  EnvelopeHash& operator=(const EnvelopeHash&) = delete;

  // What the signature covers.
  std::array<uint8_t, 32> SignedDigest() const {
    std::array<uint8_t, 32> out;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, head_);
    EVP_DigestFinal_ex(copy, out.data(), nullptr);
    EVP_MD_CTX_free(copy);
    return out;
  }
  // The content id, once the signature's bytes are in place. Call once.
  std::string Id() {
    std::array<uint8_t, 32> out;
    EVP_DigestUpdate(head_, raw_.data() + signed_size_, raw_.size() - signed_size_);
    EVP_DigestFinal_ex(head_, out.data(), nullptr);
    return internal::HexDigest(out);
  }

 private:
  EVP_MD_CTX* head_;
  std::span<const uint8_t> raw_;
  size_t signed_size_;
};

RawChangeWithId Sign(const PrivKey& key, const pb::Change& change) {
  return internal::SealPayload(key, change.SerializeAsString());
}

// Envelope, signature and id; fills `change`, `identity` and `id` (the
// content id of `raw`).
Result<void> Open(std::span<const uint8_t> raw, std::string_view raw_id, pb::Change* change,
                  PubKey* identity, std::string* id,
                  SignatureCheck signature = SignatureCheck::kVerify) {
  EnvelopeParts env;
  if (!ReadEnvelope(raw, &env) ||
      !change->ParseFromArray(env.payload.data(), static_cast<int>(env.payload.size()))) {
    return Error::Plain(errors::kMalformedChange);
  }
  auto signer = PubKey::FromBytes(internal::AsBytes(change->identity()));
  if (!signer.ok()) return Error::Plain(errors::kMalformedChange);
  EnvelopeHash hash(raw, env.signed_size);
  if (signature == SignatureCheck::kVerify &&
      !signer->Verify(SignedMessage(hash.SignedDigest()), env.signature)) {
    return Error::Plain(errors::kChangeSignature);
  }
  *id = hash.Id();
  // Without a signature check, only a given id that matches says that these
  // are the bytes verified before.
  if (signature == SignatureCheck::kVerifiedBefore && raw_id.empty()) {
    return Error::Plain(errors::kChangeIdMismatch);
  }
  if (!raw_id.empty() && raw_id != *id) return Error::Plain(errors::kChangeIdMismatch);
  *identity = *signer;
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
  std::string id;
  OW_RETURN_IF_ERROR(Open(raw.raw_change, raw.id, &change, &identity, &id));
  if (!change.has_root() || change.previous_ids_size() != 0 || !change.tree_id().empty()) {
    return Error::Plain(errors::kNotRootChange);
  }
  RootInfo info;
  info.id = std::move(id);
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

namespace {

Result<Change> Verify(std::span<const uint8_t> raw, std::string_view raw_id,
                      std::string_view root_id, const AclList& acl, MembershipCheck check,
                      SignatureCheck signature, bool decrypt) {
  pb::Change pc;
  PubKey identity;
  Change c;
  OW_RETURN_IF_ERROR(Open(raw, raw_id, &pc, &identity, &c.id, signature));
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
  } else if (decrypt) {
    OW_ASSIGN_OR_RETURN(ReadKey key, acl.ReadKeyById(pc.read_key_id()));
    OW_ASSIGN_OR_RETURN(c.data,
                        key.Decrypt(internal::AsBytes(pc.nonce()), internal::AsBytes(pc.data())));
  }
  return c;
}

}  // namespace

Result<Change> DecodeAndVerify(std::span<const uint8_t> raw, std::string_view raw_id,
                               std::string_view root_id, const AclList& acl, MembershipCheck check,
                               SignatureCheck signature) {
  return Verify(raw, raw_id, root_id, acl, check, signature, true);
}

Result<Change> VerifyWithoutData(std::span<const uint8_t> raw, std::string_view raw_id,
                                 std::string_view root_id, const AclList& acl,
                                 MembershipCheck check) {
  return Verify(raw, raw_id, root_id, acl, check, SignatureCheck::kVerify, false);
}

namespace internal {

RawChangeWithId SealPayload(const PrivKey& key, std::string payload) {
  pb::Envelope head;
  head.set_payload(std::move(payload));
  std::string bytes = head.SerializeAsString();
  const size_t signed_size = bytes.size();
  bytes.push_back(static_cast<char>(kSignatureKey));
  bytes.push_back(static_cast<char>(crypto_sign_BYTES));
  bytes.append(crypto_sign_BYTES, '\0');
  RawChangeWithId out;
  out.raw_change.assign(bytes.begin(), bytes.end());
  // The signed digest does not depend on the signature's bytes; the id does,
  // so it is finished once they are in place.
  EnvelopeHash hash(out.raw_change, signed_size);
  const Signature sig = key.Sign(SignedMessage(hash.SignedDigest()));
  std::memcpy(out.raw_change.data() + signed_size + 2, sig.data(), sig.size());
  out.id = hash.Id();
  return out;
}

}  // namespace internal

}  // namespace ow::objecttree
