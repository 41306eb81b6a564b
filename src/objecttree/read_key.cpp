/*
 * Seals and opens byte strings with libsodium's XChaCha20-Poly1305 (IETF) under a key held inside
 * the object. Encrypt hands back the nonce it drew beside the ciphertext, and Decrypt needs both
 * parts unchanged. Both sides pass no associated data; they must agree on that, or the tag check
 * fails.
 */
#include "objecttree/read_key.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "objecttree/errors.h"
#include "objecttree/keys.h"

namespace ow::objecttree {

// libsodium takes the key and nonce as bare pointers without lengths, so a size mismatch would run
// past the buffers; this stops the build instead.
static_assert(ReadKey::kSize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(ReadKey::kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);

// A plain memset on a dying object may be optimised away; sodium_memzero is not. Each copy of a
// key wipes its own array.
ReadKey::~ReadKey() { sodium_memzero(key_.data(), key_.size()); }

ReadKey ReadKey::Generate() {
  EnsureSodium();
  ReadKey k;
  crypto_aead_xchacha20poly1305_ietf_keygen(k.key_.data());
  return k;
}

Result<ReadKey> ReadKey::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize) return Error::Plain(errors::kInvalidReadKey);
  ReadKey k;
  std::copy(bytes.begin(), bytes.end(), k.key_.begin());
  return k;
}

Sealed ReadKey::Encrypt(std::span<const uint8_t> plaintext) const {
  EnsureSodium();
  Sealed out;
  out.nonce.resize(kNonceSize);
  randombytes_buf(out.nonce.data(), kNonceSize);
  out.ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.ciphertext.data(), &len, plaintext.data(),
                                             plaintext.size(), nullptr, 0, nullptr,
                                             out.nonce.data(), key_.data());
  out.ciphertext.resize(len);
  return out;
}

Result<std::vector<uint8_t>> ReadKey::Decrypt(std::span<const uint8_t> nonce,
                                              std::span<const uint8_t> ciphertext) const {
  EnsureSodium();
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // The length must be checked before the unsigned subtraction below, which would wrap for input
  // under 16 bytes. Exactly 16 bytes is allowed: it is the tag of an empty plaintext.
  if (nonce.size() != kNonceSize || ciphertext.size() < kTag) {
    return Error::Plain(errors::kDecryptFailed);
  }
  std::vector<uint8_t> out(ciphertext.size() - kTag);
  unsigned long long len = 0;
  // A nonzero result means the tag did not verify; the output buffer is then dropped and not
  // returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                 ciphertext.size(), nullptr, 0, nonce.data(),
                                                 key_.data()) != 0) {
    return Error::Plain(errors::kDecryptFailed);
  }
  out.resize(len);
  return out;
}

}  // namespace ow::objecttree
