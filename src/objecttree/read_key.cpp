#include "objecttree/read_key.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "objecttree/errors.h"
#include "objecttree/keys.h"

namespace ow::objecttree {

static_assert(ReadKey::kSize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(ReadKey::kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);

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

// Decryption is the AEAD's own construction done in two steps: HChaCha20 of
// the key and the nonce's first 16 bytes gives a subkey, and ChaCha20-Poly1305
// (RFC 8439) under it opens the data with the nonce's last 8 bytes after four
// zero bytes. libsodium does the first step; OpenSSL, whose ChaCha20-Poly1305
// is three to four times faster here, the second. Encryption stays with
// libsodium's one call, so every round trip checks the two against each other.
Result<std::vector<uint8_t>> ReadKey::Decrypt(std::span<const uint8_t> nonce,
                                              std::span<const uint8_t> ciphertext) const {
  EnsureSodium();
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (nonce.size() != kNonceSize || ciphertext.size() < kTag) {
    return Error::Plain(errors::kDecryptFailed);
  }
  std::array<uint8_t, crypto_core_hchacha20_OUTPUTBYTES> subkey;
  crypto_core_hchacha20(subkey.data(), nonce.data(), key_.data(), nullptr);
  std::array<uint8_t, 12> iv{};
  std::copy(nonce.begin() + 16, nonce.end(), iv.begin() + 4);

  const size_t size = ciphertext.size() - kTag;
  std::vector<uint8_t> out(size);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, subkey.data(),
                               iv.data()) == 1;
  sodium_memzero(subkey.data(), subkey.size());
  // EVP takes int lengths: the data goes through in pieces below that bound.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t at = 0; ok && at < size; at += kPiece) {
    const int piece = static_cast<int>(std::min(kPiece, size - at));
    int written = 0;
    ok = EVP_DecryptUpdate(ctx.get(), out.data() + at, &written, ciphertext.data() + at, piece) ==
             1 &&
         written == piece;
  }
  uint8_t tag[kTag];
  std::copy(ciphertext.end() - kTag, ciphertext.end(), tag);
  int last = 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + size, &last) == 1;
  if (!ok) {
    sodium_memzero(out.data(), out.size());  // nothing unauthenticated is handed out
    return Error::Plain(errors::kDecryptFailed);
  }
  return out;
}

}  // namespace ow::objecttree
