/*
 * Carries out file operations with POSIX system calls and builds the atomic replacement of whole
 * files on top of them. PosixFilesImpl opens descriptors and hands them to PosixWritableFile or
 * PosixLockFile, which own them from then on; a failed call is reported through OsError with its
 * errno. The free functions after it reach the disk only through the Files they are given, so a
 * test can substitute one that fails on demand. Both atomic writers keep one order: make the
 * parent, create a temporary file, write, flush, close, rename. RemoveStaleTemporaries recognises
 * the names they choose, so naming and clean-up must change together.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/os_error.h"

namespace ow::platform {

namespace internal {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

// Takes the error number as an argument rather than reading errno, so a caller that must clean up
// first can save errno and pass the saved value.
Error OsError(const char* what, int err) {
  return Error::Plain(what, Error::Plain(ErrnoText(err)));
}

}  // namespace internal

namespace {

using internal::OsError;
namespace fs = std::filesystem;

// Closes `fd` once. EINTR from close(2) on Linux still releases the
// descriptor, so it is never retried.
int CloseFd(int fd) { return ::close(fd) == 0 ? 0 : errno; }

// Owns one descriptor; -1 marks it closed. Append and Sync then fail with EBADF without a system
// call, while Close succeeds.
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) CloseFd(fd_);
  }

  Result<void> Append(std::string_view data) override {
    if (fd_ < 0) return OsError("write failed", EBADF);
    while (!data.empty()) {
      // write(2) may take only part of the data: if 4 of 10 bytes are written, remove_prefix
      // leaves 6 for the next round. On EINTR nothing was written, so the same range is tried
      // again. Empty data makes no system call and succeeds.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("write failed", errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Result<void> Sync() override {
    if (fd_ < 0) return OsError("fsync failed", EBADF);
    if (::fsync(fd_) != 0) return OsError("fsync failed", errno);
    return Ok();
  }

  Result<void> Close() override {
    if (fd_ < 0) return Ok();
    int err = CloseFd(fd_);
    // Cleared before the error is examined, so that even after a failed close neither a second
    // Close nor the destructor touches this number, which the kernel may have given to another
    // file by then.
    fd_ = -1;
    if (err != 0) return OsError("close failed", err);
    return Ok();
  }

 private:
  int fd_;
};

// flock(2) locks belong to the open file description: a second open() of the
// same file, in this process or another, is excluded, and closing some other
// descriptor of the file does not drop the lock (unlike classic fcntl locks).
class PosixLockFile final : public LockFile {
 public:
  // Takes over an open descriptor. There is no closed state here, as the interface has no Close:
  // the descriptor lives exactly as long as the object.
  explicit PosixLockFile(int fd) : fd_(fd) {}
  ~PosixLockFile() override {
    // Closing the last descriptor of the description releases the lock.
    CloseFd(fd_);
  }

  Result<bool> TryLock() override {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // With LOCK_NB this is the ordinary answer when the lock is held elsewhere, so it becomes
      // false and not an error.
      if (errno == EWOULDBLOCK) return false;
      return OsError("lock failed", errno);
    }
    return true;
  }

  Result<void> Unlock() override {
    while (::flock(fd_, LOCK_UN) != 0) {
      if (errno == EINTR) continue;
      return OsError("unlock failed", errno);
    }
    return Ok();
  }

 private:
  int fd_;
};

class PosixFilesImpl final : public Files {
 public:
  Result<std::string> ReadFile(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OsError("read failed", errno);
    std::string out;
    struct stat st;
    // The size only serves to reserve memory. The loop below reads until end of file, so a file
    // that grows or shrinks meanwhile, or one that reports size 0, is still read to its end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      out.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int err = errno;
        CloseFd(fd);
        return OsError("read failed", err);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    CloseFd(fd);
    return out;
  }

  Result<std::vector<std::string>> ListDir(const fs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return OsError("list failed", errno);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and only a changed errno tells them
      // apart. It is reset in each round because the work done for the previous name may have set
      // it.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    // Must be read before closedir, which may change errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return OsError("list failed", err);
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::optional<FileInfo>> Stat(const fs::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // ENOTDIR means that some parent in the path is not a directory, so nothing can exist at the
      // path. MakeDirs relies on getting nullopt here to continue its walk upwards.
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
      return OsError("stat failed", errno);
    }
    FileInfo info;
    info.type = S_ISREG(st.st_mode)   ? FileType::kRegular
                : S_ISDIR(st.st_mode) ? FileType::kDirectory
                                      : FileType::kOther;
    info.size = static_cast<uint64_t>(st.st_size);
    // Drops the file type bits: a regular file's 0100644 becomes 0644.
    info.mode = st.st_mode & 07777;
    info.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::optional<FileInfo>(info);
  }

  Result<std::unique_ptr<WritableFile>> CreateExclusive(const fs::path& path,
                                                        uint32_t mode) override {
    // O_EXCL makes the existence check and the creation one step, so two callers cannot both
    // create the path. O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    static_cast<mode_t>(mode & 07777));
    if (fd < 0) return OsError("create failed", errno);
    // The umask may have taken bits away; the caller asked for exactly these.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
      // The file was created by this call, so it is unlinked again and a failure leaves no file
      // with the wrong mode. errno is saved before the clean-up calls can change it.
      int err = errno;
      CloseFd(fd);
      ::unlink(path.c_str());
      return OsError("chmod failed", err);
    }
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd));
  }

  Result<void> SyncDir(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OsError("open failed", errno);
    // Both results are kept so that the descriptor is closed even when the flush fails; the flush
    // error then takes precedence.
    int sync_err = ::fsync(fd) == 0 ? 0 : errno;
    int close_err = CloseFd(fd);
    if (sync_err != 0) return OsError("fsync failed", sync_err);
    if (close_err != 0) return OsError("close failed", close_err);
    return Ok();
  }

  Result<void> Rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return OsError("rename failed", errno);
    return Ok();
  }

  Result<void> Remove(const fs::path& path) override {
    // remove(3) unlinks files and calls rmdir for directories, which is why a directory with
    // content fails here and needs RemoveAll.
    if (::remove(path.c_str()) != 0) return OsError("remove failed", errno);
    return Ok();
  }

  Result<void> RemoveAll(const fs::path& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return OsError("remove failed", ec.value());
    return Ok();
  }

  Result<void> MakeDir(const fs::path& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
      return OsError("mkdir failed", errno);
    }
    // mkdir(2) applies the umask; set exactly what was asked for. The
    // directory was never wider than `mode` meanwhile.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
      return OsError("chmod failed", errno);
    }
    return Ok();
  }

  Result<void> SetMode(const fs::path& path, uint32_t mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
      return OsError("chmod failed", errno);
    }
    return Ok();
  }

  Result<std::unique_ptr<LockFile>> OpenLockFile(const fs::path& path, uint32_t mode) override {
    // Without O_EXCL an existing lock file is opened as it is, and `mode`, less the umask, counts
    // only on creation. O_NOFOLLOW refuses a symbolic link as the last component.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                    static_cast<mode_t>(mode & 07777));
    if (fd < 0) return OsError("open failed", errno);
    return std::unique_ptr<LockFile>(new PosixLockFile(fd));
  }
};

// The directory a target file lives in; "." for a bare file name.
fs::path DirOf(const fs::path& path) {
  // A bare "state.json" has an empty parent, and opening an empty path would fail.
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

Files& PosixFiles() {
  // Never deleted, so the reference stays valid for code that runs during static destruction. The
  // language makes the first initialisation thread-safe.
  static PosixFilesImpl* files = new PosixFilesImpl();
  return *files;
}

Result<void> MakeDirs(Files& files, const fs::path& path, uint32_t mode) {
  // Walk up to the first existing ancestor, then create downwards.
  std::vector<fs::path> missing;
  fs::path p = path.lexically_normal();
  if (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) {
    p = p.parent_path();  // "a/b/" -> "a/b"
  }
  for (;;) {
    // For "file/sub" with "file" a regular file, "sub" counts as missing (ENOTDIR) and the next
    // round finds "file" and fails. Nothing has been created at that point.
    OW_ASSIGN_OR_RETURN(std::optional<FileInfo> info, files.Stat(p));
    if (info) {
      if (info->type != FileType::kDirectory) return Error::Plain("not a directory");
      break;
    }
    missing.push_back(p);
    fs::path parent = p.parent_path();
    // A relative path ends with an empty parent, and the root is its own parent; without the
    // second test the loop would not end there.
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  // The list holds the deepest path first: for "k/a/b" with only "k" present it is {k/a/b, k/a},
  // so it is walked backwards to create "k/a" before "k/a/b".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Result<void> made = files.MakeDir(*it, mode);
    if (made.ok()) continue;
    // Someone else may have made it meanwhile; that is as good.
    OW_ASSIGN_OR_RETURN(std::optional<FileInfo> info, files.Stat(*it));
    // Returns the original mkdir error, which says more than the outcome of this second look.
    if (!info || info->type != FileType::kDirectory) return made;
  }
  return Ok();
}

Result<void> WriteAtomic(Files& files, const fs::path& path, std::string_view bytes,
                         Random& random) {
  return WriteAtomicWith(
      files, path, [bytes](WritableFile& file) { return file.Append(bytes); }, random);
}

Result<void> WriteAtomicWith(Files& files, const fs::path& path,
                             const std::function<Result<void>(WritableFile&)>& write,
                             Random& random) {
  const fs::path dir = DirOf(path);
  OW_RETURN_IF_ERROR(MakeDirs(files, dir, 0700));
  // Beside the target because rename(2) cannot cross file systems. The 8 random bytes give the 16
  // digits that RemoveStaleTemporaries expects.
  const fs::path tmp = dir / (".tmp-" + RandomHex(random, 8));
  OW_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file, files.CreateExclusive(tmp, 0600));

  Result<void> written = write(*file);
  // The flush comes before the rename; otherwise a crash could leave the target's name on a file
  // whose data never reached the disk. `write` must leave the file open, since Sync on a closed
  // PosixWritableFile fails.
  if (written.ok()) written = file->Sync();
  Result<void> closed = file->Close();
  if (!written.ok() || !closed.ok()) {
    (void)files.Remove(tmp);
    return written.ok() ? closed : written;
  }
  Result<void> renamed = files.Rename(tmp, path);
  // After a successful rename the temporary name is gone; removing it then
  // could only hit a stranger's file, so it is removed on failure only.
  if (!renamed.ok()) (void)files.Remove(tmp);
  return renamed;
}

Result<void> WriteAtomicSynced(Files& files, const fs::path& path, std::string_view bytes,
                               Random& random) {
  const fs::path dir = DirOf(path);
  OW_RETURN_IF_ERROR(MakeDirs(files, dir, 0700));
  const fs::path tmp = dir / (".sync-" + RandomHex(random, 8));
  OW_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file, files.CreateExclusive(tmp, 0600));

  // `step` holds the first error, and each later step runs only while it is ok. Close is the
  // exception: it runs regardless, and its error counts only if nothing failed before.
  Result<void> step = files.SetMode(tmp, 0600);
  if (step.ok()) step = file->Append(bytes);
  if (step.ok()) step = file->Sync();
  Result<void> closed = file->Close();
  if (step.ok()) step = closed;
  if (!step.ok()) {
    (void)files.Remove(tmp);
    return step;
  }
  if (Result<void> renamed = files.Rename(tmp, path); !renamed.ok()) {
    (void)files.Remove(tmp);
    return renamed;
  }
  // The rename has already happened, so an error from here means that `path` has the new content
  // but may not keep it after a crash.
  return files.SyncDir(dir);
}

Result<size_t> RemoveStaleTemporaries(Files& files, const fs::path& dir, std::string_view prefix,
                                      std::chrono::system_clock::time_point older_than) {
  OW_ASSIGN_OR_RETURN(std::optional<FileInfo> info, files.Stat(dir));
  if (!info || info->type != FileType::kDirectory) return size_t{0};
  OW_ASSIGN_OR_RETURN(std::vector<std::string> names, files.ListDir(dir));
  auto ours = [&](std::string_view name) {
    // For ".tmp-" a name must have 5 + 16 = 21 characters. The length test also guarantees that
    // the substr below starts within the name.
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size())) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  size_t removed = 0;
  std::optional<Error> first;
  for (const std::string& name : names) {
    if (!ours(name)) continue;
    Result<std::optional<FileInfo>> file = files.Stat(dir / name);
    // A file that has vanished or cannot be examined is skipped without an error, as its owner may
    // have just renamed it. One modified exactly at `older_than` is kept.
    if (!file.ok() || !file->has_value() || (*file)->type != FileType::kRegular ||
        (*file)->modified >= older_than) {
      continue;
    }
    if (Result<void> r = files.Remove(dir / name); r.ok()) {
      ++removed;
    } else if (!first) {
      first = r.error();
    }
  }
  // An error replaces the count, even if other files were removed.
  if (first) return *first;
  return removed;
}

}  // namespace ow::platform
