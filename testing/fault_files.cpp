/*
 * Wraps another Files object to make chosen operations fail and to imitate the loss of unsynced
 * data. Operations that change something first pass through a shared state, which numbers and logs
 * them and decides whether to inject an error; reads go straight to the wrapped object. Created
 * files and changed directory entries are remembered until a sync covers them, and DropUnsynced
 * takes back whatever is left. Open files share the state with the wrapper, so their writes and
 * syncs count in the same sequence.
 */
#include "testing/fault_files.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

namespace ow::testing {

namespace fs = std::filesystem;
using platform::FileInfo;
using platform::LockFile;
using platform::WritableFile;

namespace {

// Relies on the GNU strerror_r, which returns the text and may leave `buf` untouched, so the
// return value is what must be used. The POSIX variant returns an int.
std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// Shared by the open file and the state, so a rename reaches both. `synced` is the length that
// survives DropUnsynced and never exceeds `written`; both are changed under the state's mutex.
struct TrackedFile {
  fs::path path;
  uint64_t written = 0;
  uint64_t synced = 0;
};

// A directory entry change not yet made durable by SyncDir.
struct PendingEntry {
  bool is_rename = false;
  fs::path from;                           // renames only
  fs::path to;                             // the created or renamed-to path
  // Absent when the rename replaced no regular file or its content could not be read; nothing is
  // put back then.
  std::optional<std::string> old_content;  // what a rename replaced
  fs::perms old_mode = fs::perms::none;
};

// Compares path texts after folding "." and ".."; it does not look at the disk. Files and the
// SyncDir call that covers them must therefore use the same form, both relative or both absolute.
bool SameDir(const fs::path& entry, const fs::path& dir) {
  return entry.parent_path().lexically_normal() == dir.lexically_normal();
}

}  // namespace

struct FaultFiles::State {
  explicit State(platform::Files& b) : base(b) {}

  // Counts one mutating operation; the injected error when it is to fail.
  std::optional<Error> Next(const char* op, const char* message, const fs::path& path) {
    // Takes the mutex itself, and it is not recursive, so callers must not hold it.
    std::lock_guard lock(mu);
    // Counting comes first, so the first operation has number 1.
    ++count;
    int code = 0;
    if (auto it = fail_at.find(count); it != fail_at.end()) code = it->second;
    // A crash lasts: after CrashAt(3) operations 1 and 2 pass, while 3 and all later ones fail. It
    // overrides a code set through FailAt for the same number.
    if (crash_at > 0 && count >= crash_at) code = crash_err;
    // Failed operations are logged too, marked with " !". A code of 0 means no failure.
    log.push_back(std::string(op) + " " + path.string() + (code ? " !" : ""));
    if (!code) return std::nullopt;
    fired = true;
    return Error::Plain(message, Error::Plain(ErrnoText(code)));
  }

  platform::Files& base;
  mutable std::mutex mu;
  int count = 0;
  std::map<int, int> fail_at;  // operation number -> errno
  int crash_at = 0;
  int crash_err = 5;
  bool fired = false;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<TrackedFile>> files;
  std::vector<PendingEntry> pending;
};

namespace {

class FaultWritableFile final : public WritableFile {
 public:
  FaultWritableFile(std::shared_ptr<FaultFiles::State> state, std::unique_ptr<WritableFile> base,
                    std::shared_ptr<TrackedFile> tracked)
      : state_(std::move(state)), base_(std::move(base)), tracked_(std::move(tracked)) {}

  Result<void> Append(std::string_view data) override {
    if (auto e = state_->Next("append", "write failed", Path())) return *e;
    OW_RETURN_IF_ERROR(base_->Append(data));
    std::lock_guard lock(state_->mu);
    // Counted only after the base has taken the data, so an append that failed does not add to the
    // length.
    tracked_->written += data.size();
    return Ok();
  }

  Result<void> Sync() override {
    if (auto e = state_->Next("fsync", "fsync failed", Path())) return *e;
    OW_RETURN_IF_ERROR(base_->Sync());
    std::lock_guard lock(state_->mu);
    // Covers everything appended so far, not just the last piece.
    tracked_->synced = tracked_->written;
    return Ok();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    // Set before anything can fail, so a second Close succeeds without being counted, even when
    // the first returned an error.
    closed_ = true;
    std::optional<Error> injected = state_->Next("close", "close failed", Path());
    Result<void> real = base_->Close();  // the descriptor goes in any case
    if (injected) return *injected;
    return real;
  }

 private:
  // Copies the path under the lock, since Rename may change it. The lock is released on return,
  // before Next takes it again.
  fs::path Path() {
    std::lock_guard lock(state_->mu);
    return tracked_->path;
  }

  std::shared_ptr<FaultFiles::State> state_;
  std::unique_ptr<WritableFile> base_;
  std::shared_ptr<TrackedFile> tracked_;
  bool closed_ = false;
};

}  // namespace

FaultFiles::FaultFiles(platform::Files& base) : state_(std::make_shared<State>(base)) {}
FaultFiles::~FaultFiles() = default;

void FaultFiles::FailAt(int n, int err) {
  std::lock_guard lock(state_->mu);
  state_->fail_at[n] = err;
}

void FaultFiles::CrashAt(int n, int err) {
  std::lock_guard lock(state_->mu);
  state_->crash_at = n;
  state_->crash_err = err;
}

int FaultFiles::mutations() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

bool FaultFiles::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

std::vector<std::string> FaultFiles::log() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

// Puts the disk into the state after a power loss: first the directory entries are undone, then
// the remaining files are cut to their synced length. The order matters, because the cut looks
// files up under the names the undo gave back.
Result<void> FaultFiles::DropUnsynced() {
  std::lock_guard lock(state_->mu);
  std::error_code ec;
  // Newest first, as later changes build on earlier ones. For "create a.tmp, rename it to a" the
  // file goes back to a.tmp, the old a is restored, and then a.tmp is removed.
  for (auto it = state_->pending.rbegin(); it != state_->pending.rend(); ++it) {
    if (it->is_rename) {
      if (fs::exists(it->to, ec)) fs::rename(it->to, it->from, ec);
      if (ec) return Error::Plain("undo rename failed", Error::Plain(ec.message()));
      for (auto& f : state_->files) {
        if (f->path == it->to) f->path = it->from;
      }
      if (it->old_content) {
        std::ofstream out(it->to, std::ios::binary | std::ios::trunc);
        out << *it->old_content;
        if (!out) return Error::Plain("restore failed");
        out.close();
        // The file was written anew and has default permissions, so the saved ones are put back.
        fs::permissions(it->to, it->old_mode, ec);
      }
    } else {
      fs::remove(it->to, ec);
      // The file is gone, so the cut below must not look for it.
      std::erase_if(state_->files, [&](const auto& f) { return f->path == it->to; });
    }
  }
  state_->pending.clear();
  for (const auto& f : state_->files) {
    // After 6 synced bytes and 4 more appended, the file is cut to 6. One that was never synced
    // but whose directory was becomes empty.
    if (f->written > f->synced && fs::exists(f->path, ec)) {
      fs::resize_file(f->path, f->synced, ec);
      if (ec) return Error::Plain("truncate failed", Error::Plain(ec.message()));
    }
  }
  // What is on disk now is the new starting point, so a second call has nothing to undo.
  state_->files.clear();
  return Ok();
}

Result<std::string> FaultFiles::ReadFile(const fs::path& path) {
  return state_->base.ReadFile(path);
}

Result<std::vector<std::string>> FaultFiles::ListDir(const fs::path& path) {
  return state_->base.ListDir(path);
}

Result<std::optional<FileInfo>> FaultFiles::Stat(const fs::path& path) {
  return state_->base.Stat(path);
}

Result<std::unique_ptr<WritableFile>> FaultFiles::CreateExclusive(const fs::path& path,
                                                                  uint32_t mode) {
  if (auto e = state_->Next("create", "create failed", path)) return *e;
  OW_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file, state_->base.CreateExclusive(path, mode));
  // Tracking starts only once the base has created the file, so a failed creation leaves nothing
  // to undo.
  auto tracked = std::make_shared<TrackedFile>();
  tracked->path = path;
  {
    std::lock_guard lock(state_->mu);
    state_->files.push_back(tracked);
    state_->pending.push_back(PendingEntry{false, {}, path, std::nullopt, fs::perms::none});
  }
  return std::unique_ptr<WritableFile>(
      new FaultWritableFile(state_, std::move(file), std::move(tracked)));
}

Result<void> FaultFiles::SyncDir(const fs::path& path) {
  if (auto e = state_->Next("syncdir", "fsync failed", path)) return *e;
  OW_RETURN_IF_ERROR(state_->base.SyncDir(path));
  std::lock_guard lock(state_->mu);
  // Makes creations and renames into this directory permanent. For a rename only the target's
  // directory counts, and a failed sync leaves the entries pending.
  std::erase_if(state_->pending, [&](const PendingEntry& p) { return SameDir(p.to, path); });
  return Ok();
}

Result<void> FaultFiles::Rename(const fs::path& from, const fs::path& to) {
  if (auto e = state_->Next("rename", "rename failed", to)) return *e;
  PendingEntry entry{true, from, to, std::nullopt, fs::perms::none};
  std::error_code ec;
  // The content and mode of the target have to be saved now, since the rename destroys them.
  if (fs::is_regular_file(to, ec)) {
    Result<std::string> old = state_->base.ReadFile(to);
    if (old.ok()) entry.old_content = *old;
    entry.old_mode = fs::status(to, ec).permissions();
  }
  OW_RETURN_IF_ERROR(state_->base.Rename(from, to));
  std::lock_guard lock(state_->mu);
  // The file may still be open or unsynced; its new name is needed for the log and for cutting it
  // later.
  for (auto& f : state_->files) {
    if (f->path == from) f->path = to;
  }
  state_->pending.push_back(std::move(entry));
  return Ok();
}

Result<void> FaultFiles::Remove(const fs::path& path) {
  if (auto e = state_->Next("remove", "remove failed", path)) return *e;
  OW_RETURN_IF_ERROR(state_->base.Remove(path));
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->files, [&](const auto& f) { return f->path == path; });
  // Drops the creation, as there is no file left to take back. The removal itself is not recorded,
  // so DropUnsynced does not bring the file back.
  std::erase_if(state_->pending,
                [&](const PendingEntry& p) { return !p.is_rename && p.to == path; });
  return Ok();
}

Result<void> FaultFiles::RemoveAll(const fs::path& path) {
  // Counted and logged, but not recorded as pending, so DropUnsynced does not undo it; the same
  // holds for making directories and changing modes.
  if (auto e = state_->Next("removeall", "remove failed", path)) return *e;
  return state_->base.RemoveAll(path);
}

Result<void> FaultFiles::MakeDir(const fs::path& path, uint32_t mode) {
  if (auto e = state_->Next("mkdir", "mkdir failed", path)) return *e;
  return state_->base.MakeDir(path, mode);
}

Result<void> FaultFiles::SetMode(const fs::path& path, uint32_t mode) {
  if (auto e = state_->Next("chmod", "chmod failed", path)) return *e;
  return state_->base.SetMode(path, mode);
}

Result<std::unique_ptr<LockFile>> FaultFiles::OpenLockFile(const fs::path& path, uint32_t mode) {
  // Opening a lock file counts as a change too, so it takes a number in the sequence used by
  // FailAt and CrashAt.
  if (auto e = state_->Next("lockopen", "open failed", path)) return *e;
  return state_->base.OpenLockFile(path, mode);
}

}  // namespace ow::testing
