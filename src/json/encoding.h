// Text encodings of bytes: lower-case hexadecimal and padded standard base64.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

}  // namespace ow::json
