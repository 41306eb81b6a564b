// FaultFiles: a Files decorator that makes the Nth mutating operation fail,
// and can simulate a power loss by undoing what was never made durable.
// Used in fault loops: for N = 1, 2, ... run the code under test with
// operation N failing until a run sees no failure, and check the files each
// time.
//
// Mutating operations, counted from 1 in call order: CreateExclusive,
// Append, Sync and Close of a created file, SyncDir, Rename, Remove,
// RemoveAll, MakeDir, SetMode, OpenLockFile. Reads (ReadFile, ListDir, Stat)
// are never counted and never fail. A failed operation returns the same
// error the real one would for `err` ("write failed: Input/output error")
// and does nothing, except Close, which still releases the file.
//
// Power loss (DropUnsynced): file data written since its last Sync is cut
// off, and files created or renamed since the last SyncDir of their
// directory are removed or renamed back (a replaced target gets its old
// content back). DropUnsynced works on the real file system under the base,
// so the base must be PosixFiles().
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace ow::testing {

class FaultFiles final : public platform::Files {
 public:
  explicit FaultFiles(platform::Files& base);
  ~FaultFiles() override;

  // Mutating operation number `n` (1-based) fails with `err`. Several calls
  // make several operations fail; the others succeed.
  void FailAt(int n, int err = 5 /* EIO */);
  // Mutating operation `n` and every later one fail with `err`, as if the
  // process had died there.
  void CrashAt(int n, int err = 5 /* EIO */);
  // Mutating operations so far.
  int mutations() const;
  // True once an injected failure happened.
  bool fired() const;
  // "<operation> <path>" for every mutating operation, in order; a failed
  // one ends with " !".
  std::vector<std::string> log() const;
  // Undoes everything not made durable, as a power loss would.
  Result<void> DropUnsynced();

  Result<std::string> ReadFile(const std::filesystem::path& path) override;
  Result<std::vector<std::string>> ListDir(const std::filesystem::path& path) override;
  Result<std::optional<platform::FileInfo>> Stat(const std::filesystem::path& path) override;
  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::filesystem::path& path,
                                                                  uint32_t mode) override;
  Result<void> SyncDir(const std::filesystem::path& path) override;
  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> Remove(const std::filesystem::path& path) override;
  Result<void> RemoveAll(const std::filesystem::path& path) override;
  Result<void> MakeDir(const std::filesystem::path& path, uint32_t mode) override;
  Result<void> SetMode(const std::filesystem::path& path, uint32_t mode) override;
  Result<std::unique_ptr<platform::LockFile>> OpenLockFile(const std::filesystem::path& path,
                                                           uint32_t mode) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ow::testing
