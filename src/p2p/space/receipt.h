// Space receipts: the coordinator's signed statement that an account may push
// a space through a peer until a time.
//
// The coordinator issues one only for a space header signed by the account
// that asks (IssueReceipt); tree nodes check a receipt before they take a new
// space (VerifyReceipt). Wire form: SpaceReceiptWithSignature {receipt,
// coordinator peer id, signature}, the signature by the coordinator's node
// (peer) key over a fixed context and the receipt bytes. Pure; thread-safe.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "objecttree/keys.h"
#include "p2p/space/header.h"

namespace ow::p2p::space {

struct SpaceReceipt {
  std::string space_id;
  objecttree::PubKey account;
  std::string peer_id;
  std::string network_id;
  int64_t valid_until = 0;  // Unix seconds
  std::string coordinator_peer_id;
};

inline constexpr char kHeaderNotByAccount[] =
    "space header is not signed by the requesting account";
inline constexpr char kMalformedReceipt[] = "malformed space receipt";
inline constexpr char kReceiptNotCoordinator[] = "space receipt is not signed by a coordinator";
inline constexpr char kReceiptSignature[] = "invalid space receipt signature";
inline constexpr char kReceiptOtherSpace[] = "space receipt is for another space";
inline constexpr char kReceiptOtherAccount[] = "space receipt is for another account";
inline constexpr char kReceiptOtherPeer[] = "space receipt is for another peer";
inline constexpr char kReceiptOtherNetwork[] = "space receipt is for another network";
inline constexpr char kReceiptExpired[] = "space receipt expired";

struct ReceiptRequest {
  RawSpaceHeaderWithId header;
  objecttree::PubKey account;  // the proven account of the asking peer
  std::string peer_id;         // the asking peer
  std::string network_id;
  std::chrono::system_clock::time_point valid_until;
};

// Signs a receipt with the coordinator's node key. Fails with the header's
// errors (VerifySpaceHeader) or kHeaderNotByAccount when the header's owner
// is not the asking account.
Result<std::vector<uint8_t>> IssueReceipt(const objecttree::PrivKey& coordinator_key,
                                          const ReceiptRequest& request);

struct ReceiptExpectation {
  std::string space_id;
  objecttree::PubKey account;
  std::string peer_id;  // empty: any peer
  std::string network_id;
  std::vector<std::string> coordinators;  // peer ids of the configuration's coordinators
  std::chrono::system_clock::time_point now;
};

// Checks, in this order: the wire form (kMalformedReceipt), the signer is one
// of the coordinators (kReceiptNotCoordinator) and signed it
// (kReceiptSignature), then space, account, peer and network, then expiry
// (kReceiptExpired: `now` at or past valid_until).
Result<SpaceReceipt> VerifyReceipt(std::span<const uint8_t> bytes,
                                   const ReceiptExpectation& expect);

}  // namespace ow::p2p::space
