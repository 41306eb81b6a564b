// Message digests over OpenSSL: SHA-256, and MD5 for name-based UUIDs.
//
// A digest that fails aborts the process (OpenSSL fails only when it cannot
// allocate). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_st;  // OpenSSL's EVP_MD

namespace ow::json {

// OpenSSL's SHA-256, looked up once. Given the built-in EVP_sha256() instead,
// OpenSSL looks its implementation up again at the start of every digest.
const evp_md_st* Sha256Method();
std::array<uint8_t, 32> Sha256(std::string_view data);
// Lower-case hex of Sha256(data).
std::string Sha256Hex(std::string_view data);

// MD5, for name-based UUIDs only (NameUUID in ids.h); never for integrity.
std::array<uint8_t, 16> Md5(std::string_view data);

}  // namespace ow::json
