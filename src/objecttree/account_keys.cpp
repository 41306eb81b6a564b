/*
 * Pairs an account's signing key with its peer key, and converts peer and network public keys to
 * and from checksummed text ids. Encoding and decoding must use the same version byte.
 */
#include "objecttree/account_keys.h"

#include "objecttree/codec.h"
#include "objecttree/errors.h"

namespace ow::objecttree {
namespace {

// Both kinds of id carry a bare public key, so the version byte is what tells them apart. Changing
// one changes every id of that kind.
constexpr uint8_t kPeerVersion = 0x70;
constexpr uint8_t kNetworkVersion = 0x6e;

}  // namespace

AccountKeys AccountKeys::FromKeys(const PrivKey& sign_key, const PrivKey& peer_key) {
  // The peer id comes from the peer key alone; the signing key has no part in it.
  return AccountKeys{sign_key, peer_key, PeerIdFromKey(peer_key.GetPublic())};
}

AccountKeys AccountKeys::Random() { return FromKeys(PrivKey::Generate(), PrivKey::Generate()); }

std::string PeerIdFromKey(const PubKey& peer_key) {
  return internal::CheckEncode(kPeerVersion, peer_key.bytes());
}

Result<PubKey> PeerKeyFromId(std::string_view peer_id) {
  std::vector<uint8_t> payload;
  // Malformed text and a bad checksum give the same error here, whereas network ids report them
  // separately.
  if (internal::CheckDecode(peer_id, kPeerVersion, PubKey::kSize, &payload) !=
      internal::CheckError::kNone) {
    return Error::Plain(errors::kInvalidPeerId);
  }
  return PubKey::FromBytes(payload);
}

std::string NetworkIdFromKey(const PubKey& network_key) {
  return internal::CheckEncode(kNetworkVersion, network_key.bytes());
}

Result<PubKey> DecodeNetworkId(std::string_view network_id) {
  std::vector<uint8_t> payload;
  switch (internal::CheckDecode(network_id, kNetworkVersion, PubKey::kSize, &payload)) {
    case internal::CheckError::kMalformed:
      return Error::Plain(errors::kInvalidNetworkId);
    case internal::CheckError::kChecksum:
      return Error::Plain(errors::kNetworkIdChecksum);
    case internal::CheckError::kNone:
      break;
  }
  return PubKey::FromBytes(payload);
}

}  // namespace ow::objecttree
