/*
 * Turns binary keys into checksummed base58 text and back, and derives content ids as the hex
 * SHA-256 of raw bytes. CheckEncode appends a truncated double hash and passes the buffer to
 * Base58; CheckDecode reverses this through Unbase58 and recomputes the hash before it hands out
 * the payload. Hashing and hex come from the json helpers, and no state is kept between calls.
 */
#include "objecttree/codec.h"

#include <algorithm>
#include <cstring>

#include "json/digest.h"
#include "json/encoding.h"
#include "objecttree/access_list.h"

namespace ow::objecttree {

std::string ContentId(std::span<const uint8_t> raw) {
  return internal::HexDigest(internal::Sha256(raw));
}

namespace internal {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t kMaxText = 256;  // far above any identifier of ours

}  // namespace

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) { return json::Sha256(AsText(data)); }

std::string HexDigest(const std::array<uint8_t, 32>& digest) { return json::Hex(digest); }

std::string Base58(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37
  std::vector<uint8_t> digits(data.size() * 138 / 100 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    int carry = data[i];
    size_t j = 0;
    // Multiplies the number so far by 256 and adds the byte, least significant digit first. The j
    // < used test keeps going on a zero carry, since the higher digits still need multiplying.
    // Bytes 01 00 give digit 1, then 256 = 4*58 + 24, so digits 4 and 24, "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256 * (*it);
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  auto it = digits.begin() + (digits.size() - used);
  // Leading zero bytes add nothing to the number, so each is written as a '1' to keep the length
  // recoverable.
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<std::vector<uint8_t>> Unbase58(std::string_view text) {
  // Bounds the work, which grows with the square of the length.
  if (text.size() > kMaxText) return std::nullopt;
  int8_t map[256];
  std::memset(map, -1, sizeof(map));
  for (int i = 0; i < 58; ++i) map[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // log(58)/log(256) < 0.733
  std::vector<uint8_t> bytes(text.size() * 733 / 1000 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    int carry = map[static_cast<uint8_t>(text[i])];
    if (carry < 0) return std::nullopt;
    size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58 * (*it);
      *it = static_cast<uint8_t>(carry % 256);
      carry /= 256;
    }
    used = j;
  }
  std::vector<uint8_t> out(zeros, 0);
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

std::string CheckEncode(uint8_t version, std::span<const uint8_t> payload) {
  std::vector<uint8_t> buf;
  buf.reserve(payload.size() + 5);
  buf.push_back(version);
  buf.insert(buf.end(), payload.begin(), payload.end());
  auto once = Sha256(buf);
  auto twice = Sha256(once);
  buf.insert(buf.end(), twice.begin(), twice.begin() + 4);
  return Base58(buf);
}

CheckError CheckDecode(std::string_view text, uint8_t version, size_t payload_size,
                       std::vector<uint8_t>* payload) {
  auto bytes = Unbase58(text);
  // The length test precedes the version read, so an empty result is never indexed.
  if (!bytes || bytes->size() != payload_size + 5 || (*bytes)[0] != version) {
    return CheckError::kMalformed;
  }
  std::span<const uint8_t> body(bytes->data(), payload_size + 1);
  auto once = Sha256(body);
  auto twice = Sha256(once);
  if (!std::equal(twice.begin(), twice.begin() + 4, bytes->begin() + 1 + payload_size)) {
    return CheckError::kChecksum;
  }
  // Written only on success; on an error *payload keeps its old contents.
  payload->assign(bytes->begin() + 1, bytes->begin() + 1 + payload_size);
  return CheckError::kNone;
}

}  // namespace internal
}  // namespace ow::objecttree
