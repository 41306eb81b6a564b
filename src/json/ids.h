// Identifiers: random identifiers and UUIDs (random and name-based).
//
// The random identifiers come from the kernel's cryptographic source
// (getrandom); if it fails the process aborts, as nothing sensible can go on
// without it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ow::json {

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

}  // namespace ow::json
