// Identifiers and text encodings: hexadecimal, base64, random identifiers,
// UUIDs (random and name-based) and SHA-256.
//
// The random identifiers come from the kernel's cryptographic source
// (getrandom); if it fails the process aborts, as nothing sensible can go on
// without it. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct evp_md_st;  // OpenSSL's EVP_MD

namespace ow::json {

// Lower-case hexadecimal text.
std::string Hex(std::span<const uint8_t> bytes);
// Accepts upper- and lower-case digits; plain error "invalid hexadecimal text"
// on an odd length or any other character.
Result<std::vector<uint8_t>> Unhex(std::string_view text);

// Standard alphabet, padded.
std::string Base64(std::span<const uint8_t> bytes);
void AppendBase64(std::string* out, std::span<const uint8_t> bytes);
// Strict: the standard alphabet with padding to a multiple of four, padding
// only at the end, unused trailing bits zero, no white space. Plain error
// "invalid base64 text" otherwise.
Result<std::vector<uint8_t>> Unbase64(std::string_view text);

// Fills `out` from the cryptographic random source; aborts if it fails.
void RandomBytes(std::span<uint8_t> out);
// `bytes` random bytes as lower-case hex (48 digits by default).
std::string RandomHexID(size_t bytes = 24);
// A random version-4 UUID, lower-case: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
std::string NewUUID();
// The name-based UUID of the bytes of `name`: their MD5 digest (no namespace)
// with the version-3 and variant bits set, in UUID text form.
// NameUUID("abc") == "90015098-3cd2-3fb0-9696-3f7d28e17f72".
std::string NameUUID(std::string_view name);
// The 16 bytes of a UUID as lower-case 8-4-4-4-12 text.
std::string FormatUUID(std::span<const uint8_t, 16> b);

// OpenSSL's SHA-256, looked up once. Given the built-in EVP_sha256() instead,
// OpenSSL looks its implementation up again at the start of every digest.
const evp_md_st* Sha256Method();
std::array<uint8_t, 32> Sha256(std::string_view data);
// Lower-case hex of Sha256(data).
std::string Sha256Hex(std::string_view data);

}  // namespace ow::json
