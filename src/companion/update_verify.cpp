/*
 * Checks an update in two stages: a downloaded file against an expected size and SHA-256, and an
 * application directory against its signed manifest. BuildManifest writes the manifest text that
 * VerifyBundle later parses, and both get their data from ListFiles and FileSha256, so a change of
 * format must be made on both sides. VerifyBundle goes from the public key to the signatures, then
 * to the manifest's lines and last to the files, and reads no entry before the signatures hold.
 * The helpers return plain errors, while the two verifying functions report failures through
 * Rejected. No state is kept between calls.
 */
#include "companion/update_verify.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>

#include <QFile>
#include <QList>
#include <filesystem>
#include <map>
#include <memory>

namespace ow::companion {

namespace {

namespace fs = std::filesystem;

// Files are hashed in pieces of 1 MiB, so memory use does not grow with their size.
constexpr qint64 kPiece = 1 << 20;
constexpr char kManifest[] = "MANIFEST";
constexpr char kSignature[] = "MANIFEST.minisig";
constexpr char kManifestHeader[] = "ostrelo-manifest 1";

// Callers see the one code "update_rejected" for every reason; `why` is attached as the inner
// error.
Error Rejected(const char* why) { return Error::Coded("update_rejected", Error::Plain(why)); }

// Lets a unique_ptr free the digest context on each early return.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The decoded bytes never outnumber the characters, so text.size() is room enough. No characters
// are ignored, so a space or line break makes decoding fail, which is why callers trim first.
// Empty text decodes to zero bytes without an error, so callers must check the size.
Result<QByteArray> Base64(const QByteArray& text) {
  QByteArray out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.constData(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error::Plain("bad base64");
  }
  out.resize(static_cast<qsizetype>(len));
  return out;
}

// Drops a carriage return at the end of each line and empty lines at the end of the text, but
// keeps empty lines in between: "a\r\n\nb\n" gives "a", "" and "b". A closing newline therefore
// does not change the line count that VerifyBundle checks.
QList<QByteArray> Lines(const QByteArray& text) {
  QList<QByteArray> out;
  for (QByteArray line : text.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    out << line;
  }
  while (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
  return out;
}

Result<QByteArray> ReadSmall(const QString& path, qint64 limit) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return Error::Plain("cannot read");
  // The size is checked before anything is read, so an oversized file is never loaded; one of
  // exactly `limit` bytes passes.
  if (f.size() > limit) return Error::Plain("too large");
  return f.readAll();
}

// The regular files of `root` (relative paths) with their executable bits;
// fails on symbolic links and special files.
Result<std::map<QString, bool>> ListFiles(const QString& root) {
  // The map keeps the paths sorted, so the same directory gives the same manifest whatever order
  // the file system lists it in.
  std::map<QString, bool> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root.toStdString(), ec), end;
  if (ec) return Error::Plain("cannot list the application directory");
  for (; it != end; it.increment(ec)) {
    if (ec) return Error::Plain("cannot list the application directory");
    // symlink_status looks at the link itself and not at its target, so a link fails the
    // regular-file test below even when it points to an ordinary file.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return Error::Plain("cannot list the application directory");
    // Directories get no entry of their own; they appear only as part of their files' paths.
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st))
      return Error::Plain("the application holds a link or special file");
    const QString rel =
        QString::fromStdString(fs::relative(it->path(), root.toStdString()).generic_string());
    // Only the owner's execute bit counts; it alone decides between 755 and 644 in the manifest.
    files[rel] = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
  }
  return files;
}

}  // namespace

// Returns 64 lowercase hex digits, a width and case that the manifest's fixed columns rely on. An
// empty file is valid and gives the digest of no bytes.
Result<QString> FileSha256(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return Error::Plain("cannot read file");
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::Plain("sha-256 unavailable");
  }
  QByteArray piece(kPiece, Qt::Uninitialized);
  for (;;) {
    const qint64 n = f.read(piece.data(), kPiece);
    if (n < 0) return Error::Plain("cannot read file");
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.constData(), static_cast<size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), len).toHex());
}

Result<void> VerifyDownload(const QString& path, int64_t size, const QString& sha256_hex) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return Rejected("the download cannot be read");
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Rejected("sha-256 unavailable");
  }
  QByteArray piece(kPiece, Qt::Uninitialized);
  int64_t count = 0;
  for (;;) {
    const qint64 n = f.read(piece.data(), kPiece);
    if (n < 0) return Rejected("the download cannot be read");
    if (n == 0) break;
    // Counting the bytes that go into the digest ties the size check to the same data that was
    // hashed.
    count += n;
    EVP_DigestUpdate(ctx.get(), piece.constData(), static_cast<size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  const QString hex =
      QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), len).toHex());
  if (count != size) return Rejected("size mismatch");
  // The expected digest may be in upper case; the computed one is lowercase.
  if (hex != sha256_hex.toLower()) return Rejected("digest mismatch");
  return Ok();
}

Result<QByteArray> BuildManifest(const QString& app_dir) {
  using FileMap = std::map<QString, bool>;
  OW_ASSIGN_OR_RETURN(FileMap files, ListFiles(app_dir));
  QByteArray out = QByteArray(kManifestHeader) + '\n';
  for (const auto& [rel, exec] : files) {
    // These two files are written after the manifest text exists and cannot be described by it.
    // VerifyBundle leaves them out in the same way.
    if (rel == QLatin1String(kManifest) || rel == QLatin1String(kSignature)) continue;
    OW_ASSIGN_OR_RETURN(QString digest, FileSha256(app_dir + QLatin1Char('/') + rel));
    // One line per file, such as 64 hex digits followed by " 644 Info.json".
    out += digest.toLatin1() + (exec ? " 755 " : " 644 ") + rel.toUtf8() + '\n';
  }
  return out;
}

Result<void> VerifyBundle(const QString& app_dir, const QByteArray& public_key) {
  if (sodium_init() < 0) return Rejected("libsodium unavailable");

  // The public key: "Ed" + key id (8) + Ed25519 key (32), base64.
  QByteArray key_line;
  // Accepts a full key file or just the key line. If several lines qualify the last one is used,
  // and if none does the empty key fails the size check below.
  for (const QByteArray& line : Lines(public_key.trimmed())) {
    if (!line.startsWith("untrusted comment:") && !line.trimmed().isEmpty())
      key_line = line.trimmed();
  }
  Result<QByteArray> key = Base64(key_line);
  // 42 bytes are the two letters, the 8-byte key id and the 32-byte key.
  if (!key.ok() || key->size() != 42 || !key->startsWith("Ed")) {
    return Rejected("no valid release key is configured");
  }

  Result<QByteArray> manifest = ReadSmall(app_dir + QLatin1Char('/') + kManifest, 64 << 20);
  if (!manifest.ok()) return Rejected("the manifest is missing");
  Result<QByteArray> sig_text = ReadSmall(app_dir + QLatin1Char('/') + kSignature, 4096);
  if (!sig_text.ok()) return Rejected("the signature is missing");

  const QList<QByteArray> lines = Lines(*sig_text);
  if (lines.size() != 4 || !lines[0].startsWith("untrusted comment:") ||
      !lines[2].startsWith("trusted comment: ")) {
    return Rejected("the signature is malformed");
  }
  Result<QByteArray> sig = Base64(lines[1].trimmed());
  Result<QByteArray> global = Base64(lines[3].trimmed());
  // The first signature is 2 + 8 + 64 = 74 bytes; the one over the trusted comment is a bare 64
  // bytes with no letters or id.
  if (!sig.ok() || sig->size() != 74 || !global.ok() || global->size() != 64) {
    return Rejected("the signature is malformed");
  }
  // The id is no proof, it only gives a clearer error for a different key; the proof is the
  // signature check below.
  if (sig->mid(2, 8) != key->mid(2, 8)) return Rejected("the signature is by another key");
  // Offset 10 skips the two letters and the id. Both pointers lead into `key` and `sig`, which
  // must stay unchanged while they are in use.
  const auto* pk = reinterpret_cast<const unsigned char*>(key->constData() + 10);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->constData() + 10);

  QByteArray message = *manifest;
  // "ED" means that the signature covers the BLAKE2b hash of the manifest, and "Ed" the manifest
  // itself. The comparison is case-sensitive, so the two cannot be confused.
  if (sig->startsWith("ED")) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash,
                       reinterpret_cast<const unsigned char*>(manifest->constData()),
                       static_cast<unsigned long long>(manifest->size()), nullptr, 0);
    message = QByteArray(reinterpret_cast<const char*>(hash), sizeof hash);
  } else if (!sig->startsWith("Ed")) {
    return Rejected("the signature algorithm is unknown");
  }
  if (crypto_sign_verify_detached(signature,
                                  reinterpret_cast<const unsigned char*>(message.constData()),
                                  static_cast<unsigned long long>(message.size()), pk) != 0) {
    return Rejected("the signature does not match");
  }
  // Joins the 64 signature bytes with the comment text after the 17 characters of "trusted
  // comment: ", the bytes that the second signature covers.
  const QByteArray trusted = sig->mid(10, 64) + lines[2].mid(17);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->constData()),
                                  reinterpret_cast<const unsigned char*>(trusted.constData()),
                                  static_cast<unsigned long long>(trusted.size()), pk) != 0) {
    return Rejected("the trusted comment does not match");
  }

  // The signed manifest must describe the directory exactly.
  const QList<QByteArray> entries = Lines(*manifest);
  if (entries.isEmpty() || entries[0] != kManifestHeader)
    return Rejected("the manifest is malformed");
  std::map<QString, std::pair<QByteArray, bool>> listed;
  for (qsizetype i = 1; i < entries.size(); ++i) {
    const QByteArray& e = entries[i];
    // Columns are fixed: digest in 0 to 63, a space at 64, mode in 65 to 67, a space at 68 and the
    // path from 69. The shortest valid line has 70 bytes, so the path is never empty and the
    // indexes stay in range.
    if (e.size() < 64 + 5 + 1 || e[64] != ' ' || e[68] != ' ')
      return Rejected("the manifest is malformed");
    const QByteArray mode = e.mid(65, 3);
    if (mode != "755" && mode != "644") return Rejected("the manifest is malformed");
    // emplace does not replace an existing key, so a path listed twice is noticed here and
    // rejected.
    if (!listed.emplace(QString::fromUtf8(e.mid(69)), std::make_pair(e.left(64), mode == "755"))
             .second) {
      return Rejected("the manifest is malformed");
    }
  }
  Result<std::map<QString, bool>> files = ListFiles(app_dir);
  if (!files.ok()) return Rejected("the application holds a link or special file");
  files->erase(QString::fromLatin1(kManifest));
  files->erase(QString::fromLatin1(kSignature));
  // With equal counts, finding each file of the directory in `listed` below also proves that no
  // listed file is absent.
  if (files->size() != listed.size())
    return Rejected("the application's files differ from the manifest");
  for (const auto& [rel, exec] : *files) {
    auto it = listed.find(rel);
    if (it == listed.end() || it->second.second != exec) {
      return Rejected("the application's files differ from the manifest");
    }
    Result<QString> digest = FileSha256(app_dir + QLatin1Char('/') + rel);
    // Compared byte by byte, so a manifest with uppercase digests does not match.
    if (!digest.ok() || digest->toLatin1() != it->second.first) {
      return Rejected("the application's files differ from the manifest");
    }
  }
  return Ok();
}

}  // namespace ow::companion
