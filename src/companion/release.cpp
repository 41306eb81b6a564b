/*
 * Makes release key pairs and turns an application directory into a signed ZIP archive with its
 * catalogue entry. BuildRelease checks its input and the secret key, copies the directory into a
 * staging folder, signs the manifest of that copy, adds manifest and signature to it, packs it and
 * finally hashes the archive for the entry. The order matters, since the later steps work on the
 * finished output of the earlier ones. GenerateReleaseKey writes the byte layout that
 * ReadSecretKey takes apart, so the two must change together.
 */
#include "companion/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "companion/app_paths.h"
#include "companion/update_verify.h"

namespace ow::companion {

namespace {

// minisign's secret key layout (unencrypted: the KDF algorithm is two zero
// bytes and the key bytes are stored as they are).
constexpr int kAlgBytes = 2;
constexpr int kSaltBytes = 32;
constexpr int kLimitBytes = 8;
constexpr int kIdBytes = 8;
// 2*3 + 32 + 2*8 + 8 + 64 + 32 = 158 bytes, which makes 212 characters of base64.
constexpr int kSecretKeyFileBytes = kAlgBytes * 3 + kSaltBytes + 2 * kLimitBytes + kIdBytes +
                                    crypto_sign_SECRETKEYBYTES + crypto_generichash_BYTES;

Error Invalid(const std::string& why) { return Error::Coded("invalid_release", Error::Plain(why)); }

// The encoded length counts a closing zero byte (3 raw bytes need 5), which going through c_str()
// drops again.
QByteArray B64(const QByteArray& raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.constData()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  return QByteArray(out.c_str());
}

// The text length is room enough, as four characters decode to at most three bytes; the result is
// then cut to its real length. With no ignore set and no end pointer, libsodium fails on a stray
// character instead of stopping there, which is why ReadSecretKey trims the line.
std::optional<QByteArray> Unbase64(const QByteArray& text) {
  QByteArray out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.constData(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<qsizetype>(len));
  return out;
}

QByteArray Checksum(const QByteArray& alg, const QByteArray& id, const QByteArray& sk) {
  QByteArray sum(crypto_generichash_BYTES, '\0');
  const QByteArray in = alg + id + sk;
  crypto_generichash(reinterpret_cast<unsigned char*>(sum.data()), sum.size(),
                     reinterpret_cast<const unsigned char*>(in.constData()), in.size(), nullptr, 0);
  return sum;
}

// libsodium takes no key length and reads crypto_sign_SECRETKEYBYTES from sk, so a shorter array
// would be read past its end. ReadSecretKey ensures the length by its size check.
QByteArray Sign(const QByteArray& message, const QByteArray& sk) {
  QByteArray sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                       reinterpret_cast<const unsigned char*>(sk.constData()));
  return sig;
}

struct SecretKey {
  QByteArray id;
  QByteArray sk;
};

Result<SecretKey> ReadSecretKey(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || f.size() > 4096) {
    return Invalid("cannot read the secret key file " + path.toStdString());
  }
  // The first line is a free comment and is not looked at; the key is on the second.
  const QList<QByteArray> lines = f.readAll().split('\n');
  if (lines.size() < 2) return Invalid("the secret key file is not a minisign secret key");
  std::optional<QByteArray> raw = Unbase64(lines[1].trimmed());
  if (!raw || raw->size() != kSecretKeyFileBytes || raw->left(2) != "Ed") {
    return Invalid("the secret key file is not a minisign secret key");
  }
  const QByteArray kdf = raw->mid(2, 2);
  // Tested before the checksum: the key bytes of an encrypted file would not match it, and the
  // file would be reported as damaged.
  if (kdf != QByteArray(2, '\0')) {
    return Invalid("the secret key is encrypted: write it unencrypted (minisign -G -W)");
  }
  // 6 + 32 + 16 = 54: the id is at 54, the key at 62, and the checksum is the rest, bytes 126 to
  // 157.
  const int at = kAlgBytes * 3 + kSaltBytes + 2 * kLimitBytes;
  SecretKey key;
  key.id = raw->mid(at, kIdBytes);
  key.sk = raw->mid(at + kIdBytes, crypto_sign_SECRETKEYBYTES);
  if (raw->mid(at + kIdBytes + crypto_sign_SECRETKEYBYTES) != Checksum("Ed", key.id, key.sk)) {
    return Invalid("the secret key file is damaged (checksum)");
  }
  return key;
}

Result<void> CopyForRelease(const QString& from, const QString& to) {
  // System entries are included so that broken links and special files turn up here and are
  // refused, not silently left out.
  QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                  QDirIterator::Subdirectories);
  QDir().mkpath(to);
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info = it.fileInfo();
    const QString rel = QDir(from).relativeFilePath(path);
    // Skips an earlier signature, which BuildRelease replaces. The path is relative to the top, so
    // a file such as plugins/MANIFEST is still copied.
    if (rel == QLatin1String("MANIFEST") || rel == QLatin1String("MANIFEST.minisig")) continue;
    if (info.isSymLink() || (!info.isDir() && !info.isFile())) {
      return Invalid(rel.toStdString() + " is not a plain file or directory");
    }
    if (info.isDir()) {
      QDir().mkpath(to + '/' + rel);
      continue;
    }
    if (!QFile::copy(path, to + '/' + rel)) return Invalid("cannot copy " + rel.toStdString());
    // Zip reads the executable bit back from the staged file.
    QFile::setPermissions(to + '/' + rel, info.permissions());
  }
  return Ok();
}

Result<void> WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
    return Invalid("cannot write " + path.toStdString());
  }
  return Ok();
}

// Packs `root`'s directory `name` as "<name>/..." entries.
Result<void> Zip(const QString& root, const QString& name, const QString& out) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, QFile::encodeName(out).constData()) != ARCHIVE_OK) {
    archive_write_free(a);
    return Invalid("cannot write " + out.toStdString());
  }
  QStringList paths{name};
  QDirIterator it(root + '/' + name, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) paths << QDir(root).relativeFilePath(it.next());
  // Sorting puts a directory before its contents, since its path is a prefix of theirs, and makes
  // the entry order independent of how the file system lists them.
  paths.sort();
  std::string error;
  for (const QString& rel : paths) {
    const QFileInfo info(root + '/' + rel);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, QFile::encodeName(rel).constData());
    if (info.isDir()) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // Modes are reduced to two: 0700 becomes 0755 and 0600 becomes 0644.
      archive_entry_set_perm(entry, info.isExecutable() ? 0755 : 0644);
      archive_entry_set_size(entry, info.size());
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) error = archive_error_string(a);
    if (error.empty() && info.isFile()) {
      QFile f(info.filePath());
      if (!f.open(QIODevice::ReadOnly)) error = "cannot read " + rel.toStdString();
      while (error.empty() && !f.atEnd()) {
        const QByteArray chunk = f.read(1 << 20);
        if (archive_write_data(a, chunk.constData(), chunk.size()) != chunk.size()) {
          error = archive_error_string(a) ? archive_error_string(a) : "write failed";
        }
      }
    }
    archive_entry_free(entry);
    if (!error.empty()) break;
  }
  // The ZIP directory is written on closing, so a failure here spoils the whole archive. An
  // earlier error is kept, as it names the cause.
  if (archive_write_close(a) != ARCHIVE_OK && error.empty()) error = "cannot finish the archive";
  archive_write_free(a);
  if (!error.empty()) return Invalid(error);
  return Ok();
}

}  // namespace

ReleaseKeyPair GenerateReleaseKey() {
  if (sodium_init() < 0) abort();
  QByteArray pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()),
                      reinterpret_cast<unsigned char*>(sk.data()));
  QByteArray id(kIdBytes, '\0');
  randombytes_buf(id.data(), id.size());
  // The zero bytes are built by count because a string literal would end at the first one.
  const QByteArray secret = QByteArray("Ed") + QByteArray(2, '\0') + QByteArray("B2") +
                            QByteArray(kSaltBytes + 2 * kLimitBytes, '\0') + id + sk +
                            Checksum("Ed", id, sk);
  sodium_memzero(sk.data(), sk.size());
  ReleaseKeyPair pair;
  pair.public_key_text =
      "untrusted comment: Ostrelo Widgets release public key\n" + B64("Ed" + id + pk) + "\n";
  pair.secret_key_text =
      "untrusted comment: Ostrelo Widgets release secret key (unencrypted)\n" + B64(secret) + "\n";
  return pair;
}

Result<ReleaseOutput> BuildRelease(const ReleaseRequest& r) {
  if (sodium_init() < 0) return Invalid("libsodium is unusable");
  Result<BundleInfo> info = ReadBundleInfo(r.app_dir);
  if (!info.ok() || !info->version || info->version->isEmpty()) {
    return Invalid("the application directory has no Info.json version");
  }
  OW_ASSIGN_OR_RETURN(SecretKey key, ReadSecretKey(r.secret_key_file));
  if (!r.url_prefix.startsWith('/')) return Invalid("the url prefix must begin with \"/\"");

  const QString name = QFileInfo(StandardizePath(r.app_dir)).fileName();
  const QString stage = r.out_dir + QStringLiteral("/.stage");
  // QFile::copy does not overwrite, so files left by a run that returned early would make
  // CopyForRelease fail.
  QDir(stage).removeRecursively();
  if (!QDir().mkpath(stage)) return Invalid("cannot create " + stage.toStdString());
  OW_RETURN_IF_ERROR(CopyForRelease(r.app_dir, stage + '/' + name));

  // The signature: minisign's prehashed form over the manifest, with a
  // global signature over the signature and its trusted comment.
  OW_ASSIGN_OR_RETURN(QByteArray manifest, BuildManifest(stage + '/' + name));
  // The manifest was built before MANIFEST and its signature are written to the staged copy, so it
  // cannot list either.
  QByteArray hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(manifest.constData()), manifest.size(),
                     nullptr, 0);
  // Signs the 64-byte hash, not the manifest itself; the "ED" written below marks this form, while
  // the key files carry "Ed".
  const QByteArray sig = Sign(hash, key.sk);
  const qint64 when = r.timestamp ? r.timestamp : QDateTime::currentSecsSinceEpoch();
  const QByteArray trusted = "timestamp:" + QByteArray::number(when) + "\tfile:MANIFEST";
  // Covers the 64 signature bytes followed by the comment text, so exactly this text must be
  // written to the file; another timestamp there would not verify.
  const QByteArray global = Sign(sig + trusted, key.sk);
  sodium_memzero(key.sk.data(), key.sk.size());
  OW_RETURN_IF_ERROR(WriteFile(stage + '/' + name + "/MANIFEST", manifest));
  OW_RETURN_IF_ERROR(WriteFile(stage + '/' + name + "/MANIFEST.minisig",
                               "untrusted comment: signature from the release key\n" +
                                   B64("ED" + key.id + sig) + "\ntrusted comment: " + trusted +
                                   "\n" + B64(global) + "\n"));

  ReleaseOutput out;
  const QString file = QStringLiteral("OstreloWidgets-%1-%2.zip").arg(*info->version, r.platform);
  out.archive = r.out_dir + '/' + file;
  QFile::remove(out.archive);
  OW_RETURN_IF_ERROR(Zip(stage, name, out.archive));
  QDir(stage).removeRecursively();

  OW_ASSIGN_OR_RETURN(QString sha, FileSha256(out.archive));
  QJsonObject asset{{"platform", r.platform},
                    {"channel", "release"},
                    {"primary", true},
                    {"size", QFileInfo(out.archive).size()},
                    {"sha256", sha},
                    {"url", r.url_prefix.chopped(r.url_prefix.endsWith('/') ? 1 : 0) + '/' + file}};
  QJsonObject release{
      {"id", *info->version}, {"version", *info->version}, {"assets", QJsonArray{asset}}};
  out.entry = QJsonDocument(release).toJson(QJsonDocument::Indented);
  // Written last, so a run that fails earlier does not announce its archive.
  OW_RETURN_IF_ERROR(WriteFile(r.out_dir + QStringLiteral("/catalogue-entry.json"), out.entry));
  return out;
}

}  // namespace ow::companion
