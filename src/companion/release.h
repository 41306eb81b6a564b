// Publishing an update: what `ostrelo-widgets-tool keygen` and
// `ostrelo-widgets-tool release` do for a self-hoster (docs/releasing.md).
//
// The release key is an Ed25519 key pair in minisign's formats: the public
// key text is the build setting OW_UPDATE_PUBLIC_KEY; the secret key file is
// minisign's unencrypted form (as `minisign -G -W` writes it). A release
// signs the application directory's manifest, packs the directory into a ZIP
// archive and writes the catalogue entry that announces it. Any thread.
#pragma once

#include <QByteArray>
#include <QString>

#include "base/result.h"

namespace ow::companion {

struct ReleaseKeyPair {
  QByteArray public_key_text;  // "untrusted comment: ...\n<base64>\n"
  QByteArray secret_key_text;
};

// A new key pair.
ReleaseKeyPair GenerateReleaseKey();

struct ReleaseRequest {
  QString app_dir;          // the application directory to publish
  QString secret_key_file;  // minisign secret key, unencrypted
  QString out_dir;          // receives the archive and "catalogue-entry.json"
  // Where the archive will be served, as a path on the update origin
  // ("/downloads"); the entry's url is <url_prefix>/<archive name>.
  QString url_prefix = QStringLiteral("/downloads");
  QString platform = QStringLiteral("linux");
  // Seconds since 1970 for the signature's trusted comment.
  qint64 timestamp = 0;
};

struct ReleaseOutput {
  QString archive;   // <out_dir>/OstreloWidgets-<version>-<platform>.zip
  QByteArray entry;  // the release's catalogue entry (one JSON object)
};

// Errors: "invalid_release" with the reason (no Info.json version, a
// secret key that is encrypted, damaged or of another kind, a directory
// holding symbolic links or special files, an unwritable output).
Result<ReleaseOutput> BuildRelease(const ReleaseRequest& request);

}  // namespace ow::companion
