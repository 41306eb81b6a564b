/*
 * Wraps POSIX file calls so that a failure comes back as a coded error naming the path, and looks
 * up the user's base directories. The reader and the writer close their descriptor on each way
 * out, and the writer also removes its temporary file when a later step fails. The XDG lookups
 * prefer an absolute environment value and otherwise build on UserHome.
 */
#include "widgetkit/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace ow::widgetkit {

namespace {

// Takes errno as a value because close and unlink, which often run before this call, may overwrite
// it.
Error Sys(const char* code, const std::filesystem::path& p, int err) {
  return Error::Coded(code, Error::Plain(p.string() + ": " + std::strerror(err)));
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 12; ++i) s += kDigits[rng() % 36];
  return s;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path, uint64_t max_bytes,
                                  size_t spare_capacity) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Sys(errno == ENOENT ? "no_such_file" : "read_failed", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Sys("read_failed", path, e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Sys("read_failed", path, EISDIR);
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Error::Coded("file_too_large", Error::Plain(path.string()));
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size) + spare_capacity);
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // Read one byte past the expected size so a file that grew is still capped.
  for (;;) {
    // A full buffer does not prove the end of the file. With max_bytes and the file both 4096, the
    // first read fills the buffer, it grows to 8192, and a read of 0 bytes ends the loop. Once a
    // buffer larger than max_bytes is full, the cap is known to be exceeded.
    if (got == out.size()) {
      if (out.size() > max_bytes) break;
      out.reserve(out.size() + 4096 + spare_capacity);
      out.resize(out.size() + 4096);
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Sys("read_failed", path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (out.size() > max_bytes) return Error::Coded("file_too_large", Error::Plain(path.string()));
  return out;
}

Result<void> WriteFileAtomic(const std::filesystem::path& path, const std::string& data,
                             unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // rename can replace a file in one step just within one filesystem, hence the temporary file
  // beside the target.
  std::filesystem::path tmp = dir / (".tmp-" + path.filename().string() + "-" + RandomSuffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Sys("write_failed", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Sys("write_failed", tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  // The umask reduces the mode given to open, so fchmod sets it exactly. The data must be on disk
  // before the rename, or a crash could leave the new name on an empty or partial file.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Sys("write_failed", tmp, e);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Sys("write_failed", path, e);
  }
  // Makes the rename itself durable. The new file is already in place, so a failure here is not
  // reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<void> MakeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return Sys("write_failed", cur, errno);
    }
  }
  // EEXIST also comes back for a plain file, so the final path is checked to be a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Sys("write_failed", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Sys("write_failed", dir, ENOTDIR);
  return Ok();
}

std::optional<std::filesystem::path> UserHome() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  // An empty home field counts as no home; otherwise the XDG defaults would become relative paths.
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

namespace {
std::optional<std::filesystem::path> XdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Unset, empty and relative values all lead to the fallback under the home directory.
  if (v && v[0] == '/') return std::filesystem::path(v);
  auto home = UserHome();
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace

std::optional<std::filesystem::path> XdgDataHome() {
  return XdgDir("XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> XdgConfigHome() {
  return XdgDir("XDG_CONFIG_HOME", ".config");
}
std::optional<std::filesystem::path> XdgRuntimeDir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v && v[0] == '/') return std::filesystem::path(v);
  return XdgDataHome();
}

}  // namespace ow::widgetkit
