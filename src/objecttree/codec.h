// Inner helpers of the object-tree library: SHA-256, checksummed base58 text.
// Not part of the module's interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::objecttree::internal {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
// Lower-case hex of a SHA-256 digest: the text form of ids.
std::string HexDigest(const std::array<uint8_t, 32>& digest);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string Base58(std::span<const uint8_t> data);
// Nullopt for a character outside the alphabet.
std::optional<std::vector<uint8_t>> Unbase58(std::string_view text);

// base58(version || payload || checksum), checksum = first 4 bytes of
// SHA-256(SHA-256(version || payload)).
std::string CheckEncode(uint8_t version, std::span<const uint8_t> payload);

enum class CheckError { kNone, kMalformed, kChecksum };
// Decodes and checks alphabet, length (1 + payload_size + 4), version and checksum.
CheckError CheckDecode(std::string_view text, uint8_t version, size_t payload_size,
                       std::vector<uint8_t>* payload);

}  // namespace ow::objecttree::internal
