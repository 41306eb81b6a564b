/*
 * Computes SHA-256 and MD5 through one helper that writes into the caller's array. The helper
 * cannot check the room, so the array must be as long as the method's digest: 32 or 16 bytes.
 */
#include "json/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "json/encoding.h"

namespace ow::json {

namespace {

void Digest(const EVP_MD* md, std::string_view data, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    std::fputs("fatal: message digest failed\n", stderr);
    std::abort();
  }
}

}  // namespace

const EVP_MD* Sha256Method() {
  static const EVP_MD* const md = [] {
    // The fetched method is kept until the process ends, so nothing frees it.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out;
  Digest(Sha256Method(), data, out.data());
  return out;
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

std::array<uint8_t, 16> Md5(std::string_view data) {
  std::array<uint8_t, 16> out;
  Digest(EVP_md5(), data, out.data());
  return out;
}

}  // namespace ow::json
