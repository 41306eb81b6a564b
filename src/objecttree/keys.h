// Ed25519 account keys and their text forms.
//
// PrivKey is an Ed25519 signing key. Its byte encoding (the "key" of a
// workspace bundle) is libsodium's 64-byte secret key: the 32-byte seed
// followed by the 32-byte public key; decoding checks that both halves agree.
// PubKey is the 32-byte Ed25519 public key. Its account text, the key of every
// members map, is base58 (Bitcoin alphabet) of
//   0x5a || key (32 bytes) || first 4 bytes of SHA-256(SHA-256(0x5a || key)).
// Both types also convert to X25519 so that data can be sealed to a member
// (crypto_box_seal) and opened with the member's signing key.
//
// Values are immutable after construction and safe to share between threads.
// libsodium is initialised on first use.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ow::objecttree {

using Signature = std::array<uint8_t, 64>;

class PubKey {
 public:
  static constexpr size_t kSize = 32;

  PubKey() = default;  // all zero; not a usable key
  // Exactly 32 bytes; anything else fails "invalid public key".
  static Result<PubKey> FromBytes(std::span<const uint8_t> bytes);
  // Parses an account text; fails "invalid account text" (alphabet, length,
  // version byte) or "account text checksum mismatch".
  static Result<PubKey> FromAccount(std::string_view text);

  const std::array<uint8_t, kSize>& bytes() const { return key_; }
  std::vector<uint8_t> Bytes() const { return {key_.begin(), key_.end()}; }
  std::string Account() const;

  // True only for a valid Ed25519 signature of `message` by this key.
  bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;
  // Encrypts `data` so that only the holder of this key's private half can
  // read it (X25519 sealed box). Fails "sealing failed" for a key that has no
  // X25519 form.
  Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> data) const;

  friend bool operator==(const PubKey&, const PubKey&) = default;
  friend std::strong_ordering operator<=>(const PubKey&, const PubKey&) = default;

 private:
  std::array<uint8_t, kSize> key_{};
};

class PrivKey {
 public:
  static constexpr size_t kSize = 64;

  PrivKey() = default;  // empty; valid() is false
  ~PrivKey();
  PrivKey(const PrivKey&) = default;
  PrivKey& operator=(const PrivKey&) = default;

  // A fresh random key.
  static PrivKey Generate();
  // The 64-byte libsodium secret key (seed || public key); fails "invalid
  // private key" for another length or halves that do not belong together.
  static Result<PrivKey> Decode(std::span<const uint8_t> bytes);
  // A key from its 32-byte seed (deterministic; for fixtures).
  static Result<PrivKey> FromSeed(std::span<const uint8_t> seed);

  bool valid() const { return valid_; }
  std::vector<uint8_t> Encode() const { return {key_.begin(), key_.end()}; }
  PubKey GetPublic() const;
  Signature Sign(std::span<const uint8_t> message) const;
  // Opens data sealed to GetPublic(); fails "cannot open sealed data".
  Result<std::vector<uint8_t>> Unseal(std::span<const uint8_t> sealed) const;

 private:
  std::array<uint8_t, kSize> key_{};
  bool valid_ = false;
};

// Initialises libsodium once; aborts when it cannot (no random source).
void EnsureSodium();

}  // namespace ow::objecttree
