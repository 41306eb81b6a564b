// ostrelo-widgets-tool: the small jobs of the updater that belong in a process
// of their own.
//   extract <zip> <dir>      unpacks a ZIP archive into <dir> with libarchive's
//                            secure extraction (no "..", no absolute paths, no
//                            writing through symbolic links)
//   exchange <a> <b>         swaps two paths in one atomic rename
//   register-plugin <path>   makes a plug-in visible to the widget host
//   keygen <secret-key-file> <public-key-file>
//                            makes a release key pair (the public key text is
//                            the build setting OW_UPDATE_PUBLIC_KEY)
//   release <app-dir> <secret-key-file> <out-dir> [<url-prefix>]
//                            signs and packs an application directory and
//                            writes its release catalogue entry (see
//                            docs/releasing.md)
// Exit status 0 on success, 1 on failure (with one line on standard error).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "companion/release.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxTotalBytes = int64_t{2} << 30;  // 2 GiB unpacked
constexpr int kMaxEntries = 200000;

int Fail(const std::string& message) {
  std::fprintf(stderr, "ostrelo-widgets-tool: %s\n", message.c_str());
  return 1;
}

// The current directory must be the (empty) target: libarchive's secure
// checks work on relative paths.
int ExtractHere(const char* zip) {
  archive* in = archive_read_new();
  archive_read_support_format_zip(in);
  archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out,
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM);
  int rc = 0;
  std::string error;
  if (archive_read_open_filename(in, zip, 1 << 16) != ARCHIVE_OK) {
    error = archive_error_string(in) ? archive_error_string(in) : "cannot open archive";
    rc = 1;
  }
  int64_t total = 0;
  int entries = 0;
  while (rc == 0) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      error = archive_error_string(in) ? archive_error_string(in) : "bad archive";
      rc = 1;
      break;
    }
    if (++entries > kMaxEntries) {
      error = "too many entries";
      rc = 1;
      break;
    }
    // No set-id bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      error = archive_error_string(out) ? archive_error_string(out) : "refused entry";
      rc = 1;
      break;
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
      const int d = archive_read_data_block(in, &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) {
        error = archive_error_string(in) ? archive_error_string(in) : "bad data";
        rc = 1;
        break;
      }
      total += static_cast<int64_t>(size);
      if (total > kMaxTotalBytes) {
        error = "archive too large";
        rc = 1;
        break;
      }
      if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
        error = archive_error_string(out) ? archive_error_string(out) : "write failed";
        rc = 1;
        break;
      }
    }
    if (rc == 0 && archive_write_finish_entry(out) != ARCHIVE_OK) {
      error = archive_error_string(out) ? archive_error_string(out) : "write failed";
      rc = 1;
    }
  }
  if (archive_write_close(out) != ARCHIVE_OK && rc == 0) {
    error = "cannot finish extraction";
    rc = 1;
  }
  archive_write_free(out);
  archive_read_free(in);
  return rc == 0 ? 0 : Fail("extract: " + error);
}

int Exchange(const char* a, const char* b) {
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) {
    return Fail(std::string("exchange: ") + std::strerror(errno));
  }
  return 0;
}

// The widget host loads every plug-in named by a registration file in its
// plug-in directory: $XDG_DATA_HOME/ostrelo-widget-host/plugins/<name>.plugin
// holds the absolute path of the plug-in library. `path` is the library or a
// directory holding it; the file is replaced atomically.
int RegisterPlugin(const char* path) {
  std::error_code ec;
  fs::path target = fs::absolute(path, ec);
  if (ec || !fs::exists(target, ec)) return Fail("register-plugin: no such plug-in");
  if (fs::is_directory(target, ec)) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(target, ec)) {
      if (entry.path().extension() == ".so" && entry.is_regular_file(ec)) {
        found = entry.path();
        break;
      }
    }
    if (found.empty()) return Fail("register-plugin: no plug-in library in the directory");
    target = found;
  }
  std::string name = target.stem().string();
  if (name.rfind("lib", 0) == 0 && name.size() > 3) name = name.substr(3);
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    data = fs::path(home) / ".local/share";
  } else {
    return Fail("register-plugin: no data directory");
  }
  const fs::path dir = data / "ostrelo-widget-host" / "plugins";
  fs::create_directories(dir, ec);
  const fs::path file = dir / (name + ".plugin");
  const fs::path temp = dir / ("." + name + ".plugin.new");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << target.string() << "\n";
    if (!out.flush()) return Fail("register-plugin: cannot write the registration");
  }
  fs::rename(temp, file, ec);
  if (ec) return Fail("register-plugin: " + ec.message());
  return 0;
}

int WriteNew(const char* path, const QByteArray& data, int mode) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(std::string("keygen: ") + path + ": " + std::strerror(errno));
  const bool ok = ::write(fd, data.constData(), data.size()) == data.size();
  ::close(fd);
  return ok ? 0 : Fail(std::string("keygen: cannot write ") + path);
}

int Keygen(const char* secret_file, const char* public_file) {
  const ow::companion::ReleaseKeyPair pair = ow::companion::GenerateReleaseKey();
  if (int rc = WriteNew(secret_file, pair.secret_key_text, 0600); rc != 0) return rc;
  return WriteNew(public_file, pair.public_key_text, 0644);
}

int Release(const char* app_dir, const char* secret_file, const char* out_dir,
            const char* url_prefix) {
  ow::companion::ReleaseRequest request;
  request.app_dir = QString::fromLocal8Bit(app_dir);
  request.secret_key_file = QString::fromLocal8Bit(secret_file);
  request.out_dir = QString::fromLocal8Bit(out_dir);
  if (url_prefix) request.url_prefix = QString::fromLocal8Bit(url_prefix);
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  ow::Result<ow::companion::ReleaseOutput> out = ow::companion::BuildRelease(request);
  if (!out.ok()) return Fail("release: " + out.error().message());
  std::printf("%s\n%s", qPrintable(out->archive), out->entry.constData());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "extract" && argc == 4) {
    std::error_code ec;
    const std::string zip = fs::absolute(argv[2], ec).string();
    if (ec || chdir(argv[3]) != 0) return Fail(std::string("extract: ") + std::strerror(errno));
    return ExtractHere(zip.c_str());
  }
  if (cmd == "exchange" && argc == 4) return Exchange(argv[2], argv[3]);
  if (cmd == "register-plugin" && argc == 3) return RegisterPlugin(argv[2]);
  if (cmd == "keygen" && argc == 4) return Keygen(argv[2], argv[3]);
  if (cmd == "release" && (argc == 5 || argc == 6)) {
    return Release(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  }
  return Fail(
      "usage: ostrelo-widgets-tool extract <zip> <dir> | exchange <a> <b> | "
      "register-plugin <path> | keygen <secret-key-file> <public-key-file> | "
      "release <app-dir> <secret-key-file> <out-dir> [<url-prefix>]");
}
