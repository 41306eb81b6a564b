/*
 * Signs a workspace description and checks a signed one. Sign and Verify both take the signed
 * bytes from CanonicalJSON, so the encoder's output is part of the signature format: changing it
 * invalidates signatures already issued. Verify compares the caller's expected values first, then
 * runs validate, then tests the signature, and the first failure decides the error code.
 */
#include "privateclient/connection.h"

#include <algorithm>
#include <cctype>

#include "objecttree/account_keys.h"
#include "synccore/errors.h"

namespace ow::privateclient {
namespace {

namespace se = synccore;

bool Blank(std::string_view s) {
  // True for an empty string as well. The unsigned char parameter matters because isspace is
  // undefined for the negative values that bytes above 127 have where char is signed.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string CanonicalJSON(const Connection& connection) { return json::Encode(connection); }

SignedConnection Sign(const Connection& connection, const objecttree::PrivKey& owner_key) {
  const objecttree::Signature sig = owner_key.Sign(AsBytes(CanonicalJSON(connection)));
  return {connection, json::Bytes(sig.begin(), sig.end())};
}

Result<void> validate(const Connection& c) {
  const auto owner = c.members.find(c.owner);
  // The order of the tests matters: `owner` is dereferenced only after the comparison with end()
  // has failed.
  if (c.version != 1 || Blank(c.ns) || c.space_id.empty() || c.tree_id.empty() ||
      c.members.empty() || c.members.size() > kMaxMembers || owner == c.members.end() ||
      owner->second.empty()) {
    return Error::Coded(se::kInvalidWorkspace);
  }
  if (Result<objecttree::PubKey> id = objecttree::DecodeNetworkId(c.network_id); !id.ok()) {
    return Error::Coded(se::kInvalidWorkspace, std::move(id).error());
  }
  for (const auto& [account, name] : c.members) {
    if (Result<objecttree::PubKey> key = objecttree::PubKey::FromAccount(account); !key.ok()) {
      return Error::Coded(se::kInvalidIdentity, std::move(key).error());
    }
    if (Blank(name) || name.size() > kMaxMemberNameBytes) {
      return Error::Coded(se::kInvalidIdentity);
    }
  }
  return Ok();
}

Result<void> Verify(const SignedConnection& s, std::string_view ns, std::string_view network_id,
                    std::string_view owner) {
  const Connection& c = s.connection;
  if (c.ns != ns || network_id.empty() || c.network_id != network_id || owner.empty() ||
      c.owner != owner) {
    return Error::Coded(se::kIdentityMismatch);
  }
  OW_RETURN_IF_ERROR(validate(c));
  // validate has already decoded this text once, since the owner must be one of the member keys.
  Result<objecttree::PubKey> key = objecttree::PubKey::FromAccount(c.owner);
  if (!key.ok()) return Error::Coded(se::kInvalidIdentity, std::move(key).error());
  if (!key->Verify(AsBytes(CanonicalJSON(c)), s.signature)) {
    return Error::Coded(se::kInvalidIdentity);
  }
  return Ok();
}

}  // namespace ow::privateclient
