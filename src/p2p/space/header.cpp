/*
 * Creates signed space headers and checks them. Building serializes the header, signs those bytes,
 * wraps both in the raw form and derives the id from the result; verifying takes the same steps
 * apart. Both go through Signed, so they agree on the bytes under the signature.
 */
#include "p2p/space/header.h"

#include <sodium.h>

#include "objecttree/access_list.h"
#include "objecttree/errors.h"
#include "space.pb.h"

namespace ow::p2p::space {
namespace {

constexpr char kContext[] = "ostrelo.space.header.v1";

std::vector<uint8_t> Signed(const std::string& header) {
  // sizeof counts the terminating NUL, so it is part of the signed message; dropping it would
  // invalidate existing signatures.
  std::string msg(kContext, sizeof kContext);  // with the NUL
  msg += header;
  return std::vector<uint8_t>(msg.begin(), msg.end());
}

}  // namespace

std::string SpaceIdOf(std::span<const uint8_t> raw) { return objecttree::ContentId(raw); }

Result<RawSpaceHeaderWithId> BuildSpaceHeader(const objecttree::PrivKey& owner,
                                              std::string space_type, int64_t timestamp) {
  if (!owner.valid()) return Error::Plain(objecttree::errors::kInvalidPrivateKey);
  // Comes before randombytes_buf, since libsodium must be initialized before use.
  objecttree::EnsureSodium();
  pb::SpaceHeader h;
  const objecttree::PubKey pub_key = owner.GetPublic();
  const auto& pub = pub_key.bytes();
  h.set_identity(pub.data(), pub.size());
  uint8_t seed[32];
  randombytes_buf(seed, sizeof seed);
  h.set_seed(seed, sizeof seed);
  h.set_timestamp(timestamp);
  h.set_space_type(std::move(space_type));
  pb::RawSpaceHeader raw;
  raw.set_header(h.SerializeAsString());
  // Signs the serialized bytes as stored. Verification uses them unchanged too, because protobuf
  // does not promise identical output when a message is serialized again.
  auto sig = owner.Sign(Signed(raw.header()));
  raw.set_signature(sig.data(), sig.size());
  std::string bytes = raw.SerializeAsString();
  RawSpaceHeaderWithId out;
  out.raw.assign(bytes.begin(), bytes.end());
  out.id = SpaceIdOf(out.raw);
  return out;
}

Result<SpaceHeader> VerifySpaceHeader(const RawSpaceHeaderWithId& raw) {
  pb::RawSpaceHeader r;
  pb::SpaceHeader h;
  if (!r.ParseFromArray(raw.raw.data(), int(raw.raw.size())) || !h.ParseFromString(r.header())) {
    return Error::Plain(kMalformedHeader);
  }
  auto identity = objecttree::PubKey::FromBytes(
      {reinterpret_cast<const uint8_t*>(h.identity().data()), h.identity().size()});
  if (!identity.ok()) return Error::Plain(kMalformedHeader);
  if (!identity->Verify(Signed(r.header()), {reinterpret_cast<const uint8_t*>(r.signature().data()),
                                             r.signature().size()})) {
    return Error::Plain(kHeaderSignature);
  }
  // The id covers the whole raw form, so a different signature over the same header gives a
  // different id.
  if (raw.id != SpaceIdOf(raw.raw)) return Error::Plain(kSpaceIdMismatch);
  SpaceHeader out;
  out.identity = *identity;
  out.seed.assign(h.seed().begin(), h.seed().end());
  out.timestamp = h.timestamp();
  out.space_type = h.space_type();
  return out;
}

}  // namespace ow::p2p::space
