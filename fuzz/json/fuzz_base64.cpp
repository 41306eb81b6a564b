// The vector and scalar base64 loops on arbitrary bytes: encoding gives the
// same text both ways and reads back; decoding arbitrary text, and an encoding
// with one character changed, gives the same verdict and bytes both ways.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/ids.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ow::json::internal::SetBase64Simd;
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  SetBase64Simd(true);
  const std::string vector_text = ow::json::Base64(bytes);
  auto vector_back = ow::json::Unbase64(vector_text);
  auto vector_read = ow::json::Unbase64(text);
  std::string changed = vector_text;
  if (size >= 3) changed[(size_t{data[0]} << 8 | data[1]) % changed.size()] = char(data[2]);
  auto vector_changed = ow::json::Unbase64(changed);
  SetBase64Simd(false);
  const std::string scalar_text = ow::json::Base64(bytes);
  auto scalar_read = ow::json::Unbase64(text);
  auto scalar_changed = ow::json::Unbase64(changed);

  if (vector_text != scalar_text) Die("encodings differ", scalar_text);
  if (!vector_back.ok() || *vector_back != std::vector<uint8_t>(bytes.begin(), bytes.end())) {
    Die("encoding did not read back", vector_text);
  }
  if (vector_read.ok() != scalar_read.ok()) Die("verdicts differ", text);
  if (vector_read.ok() && *vector_read != *scalar_read) Die("decodings differ", text);
  if (vector_changed.ok() != scalar_changed.ok()) Die("verdicts differ", changed);
  if (vector_changed.ok() && *vector_changed != *scalar_changed) Die("decodings differ", changed);
  return 0;
}
