// Test support for the updater: a release key pair in minisign format, app
// directories, ZIP archives and a loopback HTTP server.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <string>
#include <vector>

#include "companion/update_verify.h"

namespace ow::companion::testing {

inline QByteArray B64(const QByteArray& raw) {
  // The length macro counts the closing NUL, which c_str() then drops: 42 raw bytes need 57
  // characters here and give 56 in the result.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.constData()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  return QByteArray(out.c_str());
}

// An Ed25519 key in minisign's format, made for the test run.
struct ReleaseKey {
  ReleaseKey() {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure and several keys can be made in one run.
    if (sodium_init() < 0) abort();
    pk.resize(crypto_sign_PUBLICKEYBYTES);
    sk.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()),
                        reinterpret_cast<unsigned char*>(sk.data()));
    // The id is random and not derived from the key. It goes into the public key text and into
    // signature files, where VerifyBundle compares the two.
    id.resize(8);
    randombytes_buf(id.data(), 8);
  }
  // The encoded part is 2 + 8 + 32 = 42 bytes, the exact size VerifyBundle asks for.
  QByteArray PublicKeyText() const {
    return "untrusted comment: minisign public key\n" + B64("Ed" + id + pk) + "\n";
  }
  QByteArray Sign(const QByteArray& raw) const {
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(raw.constData()), raw.size(),
                         reinterpret_cast<const unsigned char*>(sk.constData()));
    return sig;
  }
  // A minisign signature file; `hashed` selects the prehashed ("ED") form.
  QByteArray SignatureFile(const QByteArray& message, bool hashed = true) const {
    QByteArray signed_part = message;
    // The prehashed form signs the 64-byte BLAKE2b hash in place of the message. The "ED" or "Ed"
    // written below tells VerifyBundle which form to check.
    if (hashed) {
      QByteArray h(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(h.data()), h.size(),
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         message.size(), nullptr, 0);
      signed_part = h;
    }
    const QByteArray sig = Sign(signed_part);
    const QByteArray trusted = "timestamp:1765000000\tfile:MANIFEST";
    // The second signature covers the raw first signature followed by the comment text without its
    // "trusted comment: " prefix. This binds the comment to that one signature, and VerifyBundle
    // joins the same bytes.
    const QByteArray global = Sign(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           B64((hashed ? "ED" : "Ed") + id + sig) + "\ntrusted comment: " + trusted + "\n" +
           B64(global) + "\n";
  }
  QByteArray pk, sk, id;
};

inline void Write(const QString& path, const QByteArray& data, bool exec = false) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(data);
  f.close();
  // Qt's permission flags use one hex digit each for owner, user, group and others, so 0x7755
  // stands for mode 0755 and 0x6644 for 0644, the two modes a manifest can hold.
  f.setPermissions(exec ? QFileDevice::Permissions(0x7755) : QFileDevice::Permissions(0x6644));
}

// An application directory: Info.json, an executable that records its
// relaunch in `marker`, a plug-in and a data file.
inline void MakeApp(const QString& dir, const QByteArray& version, const QByteArray& identifier,
                    const QString& marker = QString()) {
  // Deletes whatever is at `dir` first, so no file of an earlier version is left to upset the
  // comparison with a manifest.
  QDir(dir).removeRecursively();
  Write(dir + "/Info.json",
        "{\"identifier\":\"" + identifier + "\",\"version\":\"" + version + "\"}");
  Write(dir + "/OstreloWidgets", "#!/bin/sh\necho " + version + " >> '" + marker.toUtf8() + "'\n",
        true);
  Write(dir + "/plugins/PanvyWidgets/PanvyWidgets.so", "plugin " + version);
  Write(dir + "/resources/ostrelo-widget-helper", "#!/bin/sh\nexit 0\n", true);
  // The version is part of the file name, so two versions differ in their set of files and not
  // only in contents.
  Write(dir + "/resources/data/" + version + ".txt", QByteArray(5000, 'v'));
}

// Call this once all files are in place, since a later change no longer fits the manifest. Signing
// again works, because BuildManifest leaves out the two files written here.
inline void SignApp(const QString& dir, const ReleaseKey& key, bool hashed = true) {
  Result<QByteArray> manifest = BuildManifest(dir);
  if (!manifest.ok()) abort();
  Write(dir + "/MANIFEST", *manifest);
  Write(dir + "/MANIFEST.minisig", key.SignatureFile(*manifest, hashed));
}

// One archive entry: a file, a directory or a symbolic link.
struct ZipEntry {
  std::string path;
  std::string data;
  // Used for regular files only; Zip gives directories 0755 and links 0777.
  int mode = 0644;
  std::string link;  // set: a symbolic link to this target
  bool dir = false;
};

// Lists a directory tree for Zip with each directory ahead of its contents. With prefix "App", a
// file plugins/a.so gives "App/plugins/" and then "App/plugins/a.so". Links on disk are followed,
// so an archive with a link needs a ZipEntry added by hand.
inline std::vector<ZipEntry> EntriesOf(const QString& root, const QString& prefix) {
  std::vector<ZipEntry> out;
  QDir base(root);
  std::function<void(const QString&)> walk = [&](const QString& rel) {
    QDir d(base.filePath(rel));
    for (const QFileInfo& fi : d.entryInfoList(
             QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
      // At the top level `rel` is empty, and joining it would put a stray slash at the front of
      // the path.
      const QString r = rel.isEmpty() ? fi.fileName() : rel + "/" + fi.fileName();
      const std::string name = (prefix + "/" + r).toStdString();
      if (fi.isDir()) {
        out.push_back({name + "/", "", 0755, "", true});
        walk(r);
      } else {
        QFile f(fi.absoluteFilePath());
        f.open(QIODevice::ReadOnly);
        out.push_back({name, f.readAll().toStdString(),
                       (fi.permissions() & QFileDevice::ExeOwner) ? 0755 : 0644, "", false});
      }
    }
  };
  walk("");
  return out;
}

inline QByteArray Zip(const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // The whole archive is built in this fixed 64 MiB buffer, which sets the upper limit for its
  // size.
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // The link is tested first, so an entry with both `link` and `dir` set is stored as a link.
    if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (e.dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the ZIP's central directory, so `used` is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return QByteArray(buf.data(), static_cast<qsizetype>(used));
}

// A loopback HTTP/1.1 server answering GETs from a table of routes.
class HttpServer {
 public:
  struct Reply {
    int status = 200;
    QByteArray body;
  };
  HttpServer() {
    // Port 0 lets the system pick a free port, which origin() reports. Requests are answered from
    // the Qt event loop, so a test that blocks this thread gets no reply.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One signal can stand for several waiting connections, so the queue is emptied each time.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        auto* buffer = new QByteArray;
        QObject::connect(s, &QTcpSocket::disconnected, s, [s, buffer] {
          delete buffer;
          s->deleteLater();
        });
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
          if (buffer->startsWith('\0')) return;  // already answered
          buffer->append(s->readAll());
          // A request may arrive in pieces; nothing is answered until the blank line that ends its
          // headers is in the buffer.
          const qsizetype end = buffer->indexOf("\r\n\r\n");
          if (end < 0) return;
          const QList<QByteArray> first = buffer->left(buffer->indexOf("\r\n")).split(' ');
          // For "GET /a?x=1 HTTP/1.1" this is "/a?x=1": the query is part of the key in `routes`,
          // and nothing is percent-decoded.
          const QByteArray path = first.size() > 1 ? first[1] : QByteArray();
          requests << QString::fromUtf8(path);
          // The table is read for each request, so a test can change a reply between two requests.
          // An unknown path is still recorded in `requests` and gets a 404.
          const Reply r = routes.value(QString::fromUtf8(path), Reply{404, "not found"});
          s->write("HTTP/1.1 " + QByteArray::number(r.status) + " X\r\nContent-Length: " +
                   QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n\r\n");
          s->write(r.body);
          s->disconnectFromHost();
          *buffer = QByteArray(1, '\0');
        });
      }
    });
  }
  QString origin() const { return "http://127.0.0.1:" + QString::number(server_.serverPort()); }

  QMap<QString, Reply> routes;
  QStringList requests;

 private:
  QTcpServer server_;
};

}  // namespace ow::companion::testing
