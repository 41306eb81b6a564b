// Checks of a downloaded update: the archive's size and SHA-256, and the
// signed manifest of the unpacked application directory.
//
// The manifest "MANIFEST" at the root of the application directory lists
// every regular file with its digest; "MANIFEST.minisig" beside it is a
// minisign-format Ed25519 signature of the manifest by the release key (see
// docs/companion.md). Pure functions over files; any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "base/result.h"

namespace ow::companion {

// Reads the file in pieces of at most 1 MiB; succeeds when it holds exactly
// `size` bytes whose SHA-256 equals `sha256_hex` (any letter case). Fails with
// "update_rejected" otherwise.
Result<void> VerifyDownload(const QString& path, int64_t size, const QString& sha256_hex);

// Lower-case hexadecimal SHA-256 of a file, or an error when it cannot be read.
Result<QString> FileSha256(const QString& path);

// Verifies the signature of `app_dir`/MANIFEST against `public_key` (the
// minisign public key: its base64 line, with or without the comment line)
// and that the directory holds exactly the listed files with their digests
// and executable bits, and nothing else (no symbolic links, no special
// files). Fails with "update_rejected" and a cause saying why.
Result<void> VerifyBundle(const QString& app_dir, const QByteArray& public_key);

// Writes the manifest text for `app_dir` (used by the release tooling and the
// tests): "ostrelo-manifest 1" then one line per file, sorted by path:
// "<sha256> <755|644> <path>".
Result<QByteArray> BuildManifest(const QString& app_dir);

}  // namespace ow::companion
