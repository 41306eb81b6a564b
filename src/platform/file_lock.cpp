#include "platform/file_lock.h"

#include <algorithm>
#include <chrono>

namespace ow::platform {

Result<std::unique_ptr<FileLock>> FileLock::TryAcquire(Files& files,
                                                       const std::filesystem::path& path) {
  OW_ASSIGN_OR_RETURN(std::unique_ptr<LockFile> file, files.OpenLockFile(path, 0600));
  OW_ASSIGN_OR_RETURN(bool taken, file->TryLock());
  if (!taken) return std::unique_ptr<FileLock>();
  return std::unique_ptr<FileLock>(new FileLock(std::move(file)));
}

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const Context& ctx, Files& files,
                                                    const std::filesystem::path& path) {
  OW_ASSIGN_OR_RETURN(std::unique_ptr<LockFile> file, files.OpenLockFile(path, 0600));
  // flock(2) can only block uninterruptibly; polling keeps the wait
  // cancellable. Holders keep this lock for milliseconds, so a short first
  // pause matters more than the cost of waking up.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OW_RETURN_IF_ERROR(ctx.Err());
    OW_ASSIGN_OR_RETURN(bool taken, file->TryLock());
    if (taken) return std::unique_ptr<FileLock>(new FileLock(std::move(file)));
    OW_RETURN_IF_ERROR(ctx.Sleep(pause));
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

FileLock::~FileLock() { (void)Close(); }

Result<void> FileLock::Close() {
  if (!file_) return Ok();
  Result<void> unlocked = file_->Unlock();
  file_.reset();  // closing the description releases the lock in any case
  return unlocked;
}

}  // namespace ow::platform
