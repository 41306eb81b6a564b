#include "server/secrets.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "json/digest.h"
#include "json/ids.h"

namespace ow::server {
namespace {

// No 0/O, 1/I/L, U.
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kCodeLength = 12;

}  // namespace

std::string HashSecret(std::string_view secret) { return json::Sha256Hex(secret); }

std::string NewToken() { return json::RandomHexID(32); }

std::string NewSignInCode() {
  std::string out;
  std::array<uint8_t, 1> b{};
  while (out.size() < kCodeLength + 2) {
    if (out.size() == 4 || out.size() == 9) out.push_back('-');
    // Rejection sampling keeps every character equally likely.
    json::RandomBytes(b);
    if (b[0] >= 240) continue;
    out.push_back(kCodeAlphabet[b[0] % kCodeAlphabet.size()]);
  }
  return out;
}

std::string NormalizeCode(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    char u = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    if (kCodeAlphabet.find(u) == std::string_view::npos) return "";
    out.push_back(u);
  }
  return out.size() == kCodeLength ? out : "";
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // Comparing fixed-size digests hides the lengths as well.
  std::array<uint8_t, 32> da = json::Sha256(a);
  std::array<uint8_t, 32> db = json::Sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace ow::server
