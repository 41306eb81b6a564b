// Base64 on arbitrary bytes: the encoding reads back to the bytes; any text
// that decodes, and an encoding with one character changed when it still
// decodes, is the encoding of what it decodes to (the reader takes only the
// canonical form).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/encoding.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void CheckCanonical(std::string_view text) {
  auto read = ow::json::Unbase64(text);
  if (read.ok() && ow::json::Base64(*read) != text)
    Die("a text other than the encoding read", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string encoded = ow::json::Base64(bytes);
  auto back = ow::json::Unbase64(encoded);
  if (!back.ok() || *back != std::vector<uint8_t>(bytes.begin(), bytes.end())) {
    Die("encoding did not read back", encoded);
  }
  CheckCanonical(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string changed = encoded;
  if (size >= 3) changed[(size_t{data[0]} << 8 | data[1]) % changed.size()] = char(data[2]);
  CheckCanonical(changed);
  return 0;
}
