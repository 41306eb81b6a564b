// ReadKey: the symmetric key that encrypts change data and older read keys.
//
// A random 32-byte XChaCha20-Poly1305 (IETF) key. Encrypt() draws a random
// 24-byte nonce for every call and returns it beside the ciphertext, which
// carries the 16-byte tag at its end. Immutable; safe to share.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace ow::objecttree {

struct Sealed {
  std::vector<uint8_t> nonce;       // 24 bytes
  std::vector<uint8_t> ciphertext;  // plaintext size + 16
};

class ReadKey {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kNonceSize = 24;

  ReadKey() = default;  // all zero; use Generate()
  ~ReadKey();
  ReadKey(const ReadKey&) = default;
  ReadKey& operator=(const ReadKey&) = default;

  static ReadKey Generate();
  // Exactly 32 bytes, else "invalid read key".
  static Result<ReadKey> FromBytes(std::span<const uint8_t> bytes);

  std::vector<uint8_t> Bytes() const { return {key_.begin(), key_.end()}; }
  Sealed Encrypt(std::span<const uint8_t> plaintext) const;
  // Fails "change decryption failed" on a wrong key, nonce or tampered data.
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> ciphertext) const;

  friend bool operator==(const ReadKey&, const ReadKey&) = default;

 private:
  std::array<uint8_t, kSize> key_{};
};

}  // namespace ow::objecttree
