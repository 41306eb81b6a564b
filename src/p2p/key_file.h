// Key files: a peer's long-lived Ed25519 key on disk.
//
// The file holds the base64 text of the 64-byte libsodium secret key (seed
// followed by public key) and a newline. It is created with mode 0600 on
// first use and refused when group or others may read or write it, so a key
// copied carelessly is noticed instead of used.
//
// Thread-safe for distinct paths.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "objecttree/keys.h"
#include "platform/files.h"

namespace ow::p2p {

// The key in `path`, or a fresh one written there (parents created 0700)
// when the path does not exist. Fails "key file is open to other users
// (chmod 600)", "invalid key file" (not base64 of a valid key), or with
// the file layer's errors.
Result<objecttree::PrivKey> LoadOrCreateKeyFile(platform::Files& files,
                                                const std::filesystem::path& path);

// Reads an existing key file with the same checks.
Result<objecttree::PrivKey> LoadKeyFile(platform::Files& files, const std::filesystem::path& path);

// Writes `key` to a new key file; fails "create failed: File exists" when
// the path exists.
Result<void> WriteKeyFile(platform::Files& files, const std::filesystem::path& path,
                          const objecttree::PrivKey& key);

}  // namespace ow::p2p
