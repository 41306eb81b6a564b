// Space headers: what a space is, signed by its owner.
//
// A header names the owner's identity (Ed25519 public key), a random seed (so
// two spaces never coincide), the creation time and the kind of space. Its
// raw form is the protobuf RawSpaceHeader {header, signature}, the signature
// by the owner over a fixed context and the header bytes; the space id is the
// lower-case hex SHA-256 of the raw form. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/keys.h"

namespace ow::p2p::space {

struct SpaceHeader {
  objecttree::PubKey identity;
  std::vector<uint8_t> seed;
  int64_t timestamp = 0;  // Unix milliseconds
  std::string space_type;
};

struct RawSpaceHeaderWithId {
  std::vector<uint8_t> raw;
  std::string id;
};

inline constexpr char kMalformedHeader[] = "malformed space header";
inline constexpr char kHeaderSignature[] = "invalid space header signature";
inline constexpr char kSpaceIdMismatch[] = "space id mismatch";

// A new header signed by `owner`; fails "invalid private key" without a key.
Result<RawSpaceHeaderWithId> BuildSpaceHeader(const objecttree::PrivKey& owner,
                                              std::string space_type, int64_t timestamp);
// Decodes and checks a header: kMalformedHeader, kHeaderSignature, and
// kSpaceIdMismatch when `raw.id` is not the id of the bytes.
Result<SpaceHeader> VerifySpaceHeader(const RawSpaceHeaderWithId& raw);
// The id of a raw header.
std::string SpaceIdOf(std::span<const uint8_t> raw);

}  // namespace ow::p2p::space
