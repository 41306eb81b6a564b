// Raw changes: the signed, encrypted units of a tree, and how to make, decode
// and verify them.
//
// A raw change is a protobuf envelope {payload, signature} in one exact form
// (the payload field, then the signature field, nothing else); the signature
// is Ed25519 by the payload's identity over a fixed context and the SHA-256 of
// the envelope's bytes before the signature field. Its id is the lower-case hex
// SHA-256 of the raw bytes (ContentId). The payload names the
// previous ids, the snapshot base, the access-list head and read key it was
// written under, the tree (root id) it belongs to, a timestamp, the signer, the
// data type, the snapshot and derived flags, and the data: encrypted with
// XChaCha20-Poly1305 under the read key with a random 24-byte nonce carried
// beside it, or plain when not encrypted. A root change instead carries the
// change type, a random seed (so two roots never coincide), an optional space
// id and the access list's id; its signer is the tree's creator. The layout is
// written down in docs/objecttree.md.
//
// All functions here are pure and thread-safe (the access list locks itself).
#pragma once

#include <any>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/bind.h"
#include "objecttree/access_list.h"
#include "objecttree/keys.h"

namespace ow::objecttree {

// Raw change bytes and their id. JSON: {"rawChange": base64, "id": text}, each
// left out when empty.
struct RawChangeWithId {
  std::vector<uint8_t> raw_change;
  std::string id;
};

}  // namespace ow::objecttree

template <>
struct ow::json::Binding<ow::objecttree::RawChangeWithId> {
  using T = ow::objecttree::RawChangeWithId;
  static constexpr auto fields = std::make_tuple(Member("rawChange", &T::raw_change, kOmitEmpty),
                                                 Member("id", &T::id, kOmitEmpty));
};

namespace ow::objecttree {

// What a root change says.
struct RootInfo {
  std::string id;           // the tree's id
  std::string change_type;  // the workspace namespace
  PubKey creator;           // signer of the root
  std::string acl_id;       // id of the access list the tree belongs to
  std::string space_id;     // empty when the tree belongs to no space
  int64_t timestamp = 0;    // Unix milliseconds
};

// A decoded, verified change. `data` is the decrypted content; `model` is what
// a decoder made of it (empty until a tree iteration decodes it).
struct Change {
  std::string id;
  std::vector<std::string> previous_ids;
  std::string snapshot_base_id;
  std::string acl_head_id;
  std::string read_key_id;
  std::string tree_id;  // empty for the root
  int64_t timestamp = 0;
  PubKey identity;  // the signer
  std::string data_type;
  bool is_snapshot = false;
  bool is_derived = false;
  bool is_root = false;
  std::vector<uint8_t> data;
  std::any model;

  // The signer's account text.
  std::string Account() const { return identity.Account(); }
};

struct RootArgs {
  PrivKey creator;          // signs the root; normally the access list's owner
  std::string acl_id;       // AclList::Id()
  std::string change_type;  // e.g. the workspace namespace
  std::string space_id;     // optional
  int64_t timestamp = 0;    // 0: now
};

// A new root change; fails "invalid private key" without a creator key.
Result<RawChangeWithId> BuildRoot(const RootArgs& args);

// Decodes a raw change as a root: envelope, signature and (when `raw.id` is
// not empty) id are checked. Fails "malformed change", "invalid change
// signature", "change id mismatch" or "not a root change".
Result<RootInfo> DecodeRoot(const RawChangeWithId& raw);

struct ContentArgs {
  std::span<const uint8_t> data;
  PrivKey key;  // signer; must be a writer of the access list
  bool is_snapshot = false;
  bool is_derived = false;
  bool encrypt = true;
  int64_t timestamp = 0;  // 0: now
  std::string data_type;
};

// Builds a signed change of tree `root_id` on `previous_ids`, encrypted with
// the access list's current read key. Fails "change signer cannot write" for a
// signer without writer permission, and with the access list's read-key errors.
Result<RawChangeWithId> BuildChange(const ContentArgs& args, std::string_view root_id,
                                    const std::vector<std::string>& previous_ids,
                                    const AclList& acl);
// The same, also filling `decoded` with what DecodeAndVerify would return for
// the new change (the data in the clear), so that the writer need not open
// and check its own signature again.
Result<RawChangeWithId> BuildChange(const ContentArgs& args, std::string_view root_id,
                                    const std::vector<std::string>& previous_ids,
                                    const AclList& acl, Change* decoded);

// How strictly the signer's membership is checked.
enum class MembershipCheck {
  kCurrent,    // the signer must be a writer now (changes arriving from outside)
  kAtAclHead,  // the signer must have been a writer at the access-list head the change names
};

enum class SignatureCheck {
  kVerify,
  // This device verified the signature of these very bytes before (the id,
  // which is still checked against the bytes, says they are the same): it is
  // not checked again. Everything else is.
  kVerifiedBefore,
};

// Decodes a raw change of tree `root_id` and verifies it: envelope, signature,
// id (when `raw.id` is not empty; "change id mismatch"), tree ("change belongs
// to another tree"), signer ("change signer is not a member", "change signer
// cannot write") and decryption ("change decryption failed", or the access
// list's "unknown read key" / "read key unavailable"). The root itself decodes
// with is_root set and no membership check beyond its signature and tree id.
Result<Change> DecodeAndVerify(const RawChangeWithId& raw, std::string_view root_id,
                               const AclList& acl,
                               MembershipCheck check = MembershipCheck::kCurrent);
// The same for raw bytes held elsewhere (a stored change), without copying
// them; `raw_id` may be empty.
Result<Change> DecodeAndVerify(std::span<const uint8_t> raw, std::string_view raw_id,
                               std::string_view root_id, const AclList& acl,
                               MembershipCheck check = MembershipCheck::kCurrent,
                               SignatureCheck signature = SignatureCheck::kVerify);
// What a peer that keeps a tree it cannot read (a tree node) checks: the
// same as DecodeAndVerify (envelope, signature, id, tree, signer) except the
// decryption; `data` stays empty for encrypted changes.
Result<Change> VerifyWithoutData(std::span<const uint8_t> raw, std::string_view raw_id,
                                 std::string_view root_id, const AclList& acl,
                                 MembershipCheck check = MembershipCheck::kCurrent);

namespace internal {

// The raw change of `payload` (a serialised change) signed by `key`. Tests use
// it to sign payloads that BuildChange would never write.
RawChangeWithId SealPayload(const PrivKey& key, std::string payload);

}  // namespace internal

}  // namespace ow::objecttree
