// Secrets the sync server hands out: bearer tokens and sign-in codes, and
// how they are kept (only as SHA-256 hashes) and compared (in constant time).
//
// A token is 32 random bytes as 64 lower-case hex digits. A sign-in code is
// 12 characters of an alphabet without look-alikes (60 bits), written in
// groups of four ("K7QM-2XWD-9HBT"); a typed code is compared after
// NormalizeCode, so case, spaces and dashes do not matter.
//
// All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ow::server {

// Lower-case hex SHA-256 of the secret's text: what the store keeps.
std::string HashSecret(std::string_view secret);
std::string NewToken();
std::string NewSignInCode();
// Upper-cased without spaces and dashes; "" when anything else is outside
// the code alphabet or the length is not 12.
std::string NormalizeCode(std::string_view typed);
// Equality that takes the same time wherever the texts differ.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace ow::server
