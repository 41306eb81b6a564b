// FileLock: an exclusive advisory lock on a lock file, held from a successful
// TryAcquire/Acquire until Close() or destruction.
//
// Built on Files::OpenLockFile; with PosixFiles() that is flock(2), whose
// lock belongs to one open file description. So it excludes other processes
// and also a second FileLock of the same path inside this process, and it is
// not lost when some unrelated descriptor of the file is closed (the trap of
// classic fcntl record locks). The lock file is created with mode 0600 and
// never removed: removing it would let two holders lock two different files.
//
// A FileLock is used by one thread at a time; Close() is idempotent.
#pragma once

#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "platform/files.h"

namespace ow::platform {

class FileLock {
 public:
  // Takes the lock without waiting; nullptr when another holder has it.
  static Result<std::unique_ptr<FileLock>> TryAcquire(Files& files,
                                                      const std::filesystem::path& path);
  // Waits until the lock is free (polling, up to 20 ms apart) or the context
  // ends; then fails with the context's error.
  static Result<std::unique_ptr<FileLock>> Acquire(const Context& ctx, Files& files,
                                                   const std::filesystem::path& path);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Releases the lock and closes the file. Later calls succeed and do nothing.
  Result<void> Close();

 private:
  explicit FileLock(std::unique_ptr<LockFile> file) : file_(std::move(file)) {}
  std::unique_ptr<LockFile> file_;
};

}  // namespace ow::platform
