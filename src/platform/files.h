// Files: the file-system operations the system needs, behind one injected
// interface (PosixFiles() for the real thing; testing/fault_files.h fails
// operations on demand), plus the atomic writers built on it.
//
// Errors are plain: a fixed lower-case message naming the operation, with the
// operating system's reason as cause, e.g. "rename failed: No such file or
// directory". The path is not part of the message; callers that know what the
// file is for wrap the error. The messages are:
//   "read failed", "list failed", "stat failed", "create failed",
//   "write failed", "fsync failed", "close failed", "open failed",
//   "rename failed", "remove failed", "mkdir failed", "chmod failed",
//   "lock failed", "unlock failed", and "not a directory" (MakeDirs met a
//   non-directory on the way).
// Stat() reports a missing path as nullopt, not as an error, so callers can
// tell "does not exist" from "cannot be examined".
//
// Files implementations are thread-safe; a WritableFile or LockFile is used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/random.h"

namespace ow::platform {

enum class FileType { kRegular, kDirectory, kOther };

struct FileInfo {
  // What the path names (symbolic links are followed).
  FileType type = FileType::kOther;
  // Size in bytes.
  uint64_t size = 0;
  // Permission bits (07777 at most).
  uint32_t mode = 0;
  // Last modification.
  std::chrono::system_clock::time_point modified;
};

// A file open for writing. The destructor closes it and ignores errors; call
// Close() to see them.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the current end (retrying short writes).
  virtual Result<void> Append(std::string_view data) = 0;
  // Flushes the file's data and metadata to stable storage (fsync).
  virtual Result<void> Sync() = 0;
  // Closes the file. Safe to call again: later calls succeed and do nothing.
  virtual Result<void> Close() = 0;
};

// One open description of a lock file; the advisory lock belongs to it, so a
// second LockFile of the same path (in this process or another) conflicts.
// The destructor releases the lock and closes the file.
class LockFile {
 public:
  virtual ~LockFile() = default;
  // Takes the exclusive lock without waiting: true when taken (or already
  // held through this object), false when someone else holds it.
  virtual Result<bool> TryLock() = 0;
  // Releases the lock; nothing happens when it is not held.
  virtual Result<void> Unlock() = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // The whole content of a regular file.
  virtual Result<std::string> ReadFile(const std::filesystem::path& path) = 0;
  // The names in a directory without "." and "..", sorted bytewise.
  virtual Result<std::vector<std::string>> ListDir(const std::filesystem::path& path) = 0;
  // What is at `path`; nullopt when nothing is (ENOENT, ENOTDIR).
  virtual Result<std::optional<FileInfo>> Stat(const std::filesystem::path& path) = 0;
  // Creates a new file with exactly `mode` (the umask does not apply); fails
  // "create failed: File exists" when the path exists, even as a dangling
  // symbolic link.
  virtual Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::filesystem::path& path,
                                                                uint32_t mode) = 0;
  // Opens a directory, flushes it to stable storage (making renames and
  // creations in it durable) and closes it.
  virtual Result<void> SyncDir(const std::filesystem::path& path) = 0;
  // Renames, atomically replacing any file at `to`.
  virtual Result<void> Rename(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  // Removes a file or an empty directory; a missing path is an error.
  virtual Result<void> Remove(const std::filesystem::path& path) = 0;
  // Removes a path and everything under it (symbolic links are not
  // followed); a missing path is success.
  virtual Result<void> RemoveAll(const std::filesystem::path& path) = 0;
  // Creates one directory with exactly `mode`; an existing path is an error
  // ("mkdir failed: File exists").
  virtual Result<void> MakeDir(const std::filesystem::path& path, uint32_t mode) = 0;
  // Sets the permission bits.
  virtual Result<void> SetMode(const std::filesystem::path& path, uint32_t mode) = 0;
  // Opens (creating with `mode` when missing) a file for advisory locking.
  virtual Result<std::unique_ptr<LockFile>> OpenLockFile(const std::filesystem::path& path,
                                                         uint32_t mode) = 0;
};

// The real file system.
Files& PosixFiles();

// Creates `path` and every missing ancestor with `mode` (exact, not masked).
// Existing directories are left as they are; a non-directory on the way
// fails "not a directory". Safe against another process creating the same
// directories at the same time.
Result<void> MakeDirs(Files& files, const std::filesystem::path& path, uint32_t mode);

// Replaces `path` with `bytes` by an atomic rename, for files other
// processes read. Missing parent directories are created 0700. The bytes go
// to ".tmp-<16 hex digits>" beside the target (created exclusively, 0600),
// are flushed to stable storage and closed before the rename. On any failure
// the temporary file is removed and the target is untouched; a write or
// flush error is returned in preference to the close error. The directory is
// not flushed: after a crash the target is the old or the new file.
Result<void> WriteAtomic(Files& files, const std::filesystem::path& path, std::string_view bytes,
                         Random& random = SystemRandom());
// WriteAtomic with the bytes appended by `write` to the temporary file, for
// a large file made in pieces; an error from `write` is returned as a write
// error is.
Result<void> WriteAtomicWith(Files& files, const std::filesystem::path& path,
                             const std::function<Result<void>(WritableFile&)>& write,
                             Random& random = SystemRandom());

// Like WriteAtomic, for the sync core's state files: temporary
// ".sync-<16 hex digits>", mode set to 0600 explicitly, and after the rename
// the directory is flushed too, so success means the new content survives a
// crash. The first error of mode/write/flush/close is returned (after
// closing); then a rename error; then the directory flush error (including a
// failure to open the directory). The temporary file is removed on every
// failure.
Result<void> WriteAtomicSynced(Files& files, const std::filesystem::path& path,
                               std::string_view bytes, Random& random = SystemRandom());

// Removes what a crash in the middle of WriteAtomic or WriteAtomicSynced
// left in `dir`: regular files named `prefix` (".tmp-" or ".sync-")
// followed by exactly 16 lower-case hexadecimal digits, last modified before
// `older_than` (a write under way is younger). Nothing else is touched. A
// missing directory holds none. Returns how many were removed; fails with
// the listing's error, or the first removal's after trying every file.
Result<size_t> RemoveStaleTemporaries(Files& files, const std::filesystem::path& dir,
                                      std::string_view prefix,
                                      std::chrono::system_clock::time_point older_than);

}  // namespace ow::platform
