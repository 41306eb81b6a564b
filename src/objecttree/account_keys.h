// Account keys of a device, and the text forms of peer and network identifiers.
//
// AccountKeys pairs the key that signs changes and access records with the key
// that identifies the device to its peers; the two may be the same key (the
// HTTP sync path uses the bundle's key for both). The peer identifier is base58
// of 0x70 || peer public key || 4-byte checksum (same checksum rule as account
// texts); a network identifier is base58 of 0x6e || network public key ||
// 4-byte checksum. Plain values; safe to share once built.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "objecttree/keys.h"

namespace ow::objecttree {

struct AccountKeys {
  PrivKey sign_key;     // signs changes and access records
  PrivKey peer_key;     // identifies the device on the network
  std::string peer_id;  // PeerIdFromKey(peer_key.GetPublic())

  // Both keys given; the peer identifier is derived.
  static AccountKeys FromKeys(const PrivKey& sign_key, const PrivKey& peer_key);
  // Two fresh random keys.
  static AccountKeys Random();
};

std::string PeerIdFromKey(const PubKey& peer_key);
// Fails "invalid peer identifier" for any malformed text or bad checksum.
Result<PubKey> PeerKeyFromId(std::string_view peer_id);

std::string NetworkIdFromKey(const PubKey& network_key);
// Fails "invalid network identifier" or "network identifier checksum mismatch".
Result<PubKey> DecodeNetworkId(std::string_view network_id);

}  // namespace ow::objecttree
