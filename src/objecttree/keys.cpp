/*
 * Signs, verifies, seals and opens data with Ed25519 keys through libsodium, and converts keys to
 * and from bytes and account text. PubKey::FromBytes holds the length check that FromAccount and
 * GetPublic also pass through, while PrivKey::Decode rebuilds the key with FromSeed and compares.
 * Operations that generate, sign, verify, seal or open call EnsureSodium first, so callers need no
 * setup of their own.
 */
#include "objecttree/keys.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "objecttree/codec.h"
#include "objecttree/errors.h"

namespace ow::objecttree {
namespace {

constexpr uint8_t kAccountVersion = 0x5a;

}  // namespace

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

// Only the length is checked; whether the bytes are a usable curve point shows when Seal converts
// them.
Result<PubKey> PubKey::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize) return Error::Plain(errors::kInvalidPublicKey);
  PubKey k;
  std::copy(bytes.begin(), bytes.end(), k.key_.begin());
  return k;
}

Result<PubKey> PubKey::FromAccount(std::string_view text) {
  std::vector<uint8_t> payload;
  switch (internal::CheckDecode(text, kAccountVersion, kSize, &payload)) {
    case internal::CheckError::kMalformed:
      return Error::Plain(errors::kInvalidAccountText);
    case internal::CheckError::kChecksum:
      return Error::Plain(errors::kAccountChecksum);
    case internal::CheckError::kNone:
      break;
  }
  return FromBytes(payload);
}

std::string PubKey::Account() const { return internal::CheckEncode(kAccountVersion, key_); }

bool PubKey::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  EnsureSodium();
  // The length is checked here because libsodium gets a bare pointer and reads crypto_sign_BYTES
  // (64) from it.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key_.data()) == 0;
}

Result<std::vector<uint8_t>> PubKey::Seal(std::span<const uint8_t> data) const {
  EnsureSodium();
  uint8_t curve[crypto_box_PUBLICKEYBYTES];
  if (crypto_sign_ed25519_pk_to_curve25519(curve, key_.data()) != 0) {
    return Error::Plain(errors::kSealFailed);
  }
  // A sealed box carries a one-time public key (32 bytes) and a tag (16 bytes), so 5 bytes of data
  // become 53.
  std::vector<uint8_t> out(data.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(out.data(), data.data(), data.size(), curve) != 0) {
    return Error::Plain(errors::kSealFailed);
  }
  return out;
}

// Each copy wipes its own bytes; sodium_memzero is used because a plain memset of dying memory may
// be optimised away.
PrivKey::~PrivKey() { sodium_memzero(key_.data(), key_.size()); }

PrivKey PrivKey::Generate() {
  EnsureSodium();
  PrivKey k;
  // libsodium insists on writing the public key separately; it is also the second half of key_, so
  // this copy is dropped.
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, k.key_.data());
  k.valid_ = true;
  return k;
}

Result<PrivKey> PrivKey::FromSeed(std::span<const uint8_t> seed) {
  EnsureSodium();
  if (seed.size() != crypto_sign_SEEDBYTES) return Error::Plain(errors::kInvalidPrivateKey);
  PrivKey k;
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, k.key_.data(), seed.data());
  k.valid_ = true;
  return k;
}

Result<PrivKey> PrivKey::Decode(std::span<const uint8_t> bytes) {
  EnsureSodium();
  if (bytes.size() != kSize) return Error::Plain(errors::kInvalidPrivateKey);
  // The second half must be the public key of the seed in the first half; a
  // mismatched pair would sign with one key and advertise another.
  OW_ASSIGN_OR_RETURN(PrivKey k, FromSeed(bytes.subspan(0, crypto_sign_SEEDBYTES)));
  // The first halves are equal by construction, so only the public half can differ here.
  if (sodium_memcmp(k.key_.data(), bytes.data(), kSize) != 0) {
    return Error::Plain(errors::kInvalidPrivateKey);
  }
  return k;
}

// Reads bytes 32 to 63 of key_; a default-constructed key therefore yields the all-zero PubKey.
PubKey PrivKey::GetPublic() const {
  PubKey pk;
  auto r = PubKey::FromBytes(std::span<const uint8_t>(key_).subspan(crypto_sign_SEEDBYTES));
  if (r.ok()) pk = *r;
  return pk;
}

Signature PrivKey::Sign(std::span<const uint8_t> message) const {
  EnsureSodium();
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key_.data());
  return sig;
}

Result<std::vector<uint8_t>> PrivKey::Unseal(std::span<const uint8_t> sealed) const {
  EnsureSodium();
  // The length is checked first because the subtraction below would wrap for shorter input. A box
  // of exactly crypto_box_SEALBYTES passes and can open to empty data.
  if (!valid_ || sealed.size() < crypto_box_SEALBYTES) return Error::Plain(errors::kUnsealFailed);
  uint8_t curve_sk[crypto_box_SECRETKEYBYTES];
  uint8_t curve_pk[crypto_box_PUBLICKEYBYTES];
  // Opening needs the public key as well, since the box's nonce is derived from it.
  if (crypto_sign_ed25519_sk_to_curve25519(curve_sk, key_.data()) != 0 ||
      crypto_sign_ed25519_pk_to_curve25519(curve_pk, key_.data() + crypto_sign_SEEDBYTES) != 0) {
    return Error::Plain(errors::kUnsealFailed);
  }
  std::vector<uint8_t> out(sealed.size() - crypto_box_SEALBYTES);
  int rc = crypto_box_seal_open(out.data(), sealed.data(), sealed.size(), curve_pk, curve_sk);
  // Wiped before rc is looked at, so both outcomes of the opening clear the derived secret.
  sodium_memzero(curve_sk, sizeof(curve_sk));
  if (rc != 0) return Error::Plain(errors::kUnsealFailed);
  return out;
}

}  // namespace ow::objecttree
