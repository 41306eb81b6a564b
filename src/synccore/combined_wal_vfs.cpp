/*
 * Puts a layer over SQLite's default file layer that gathers consecutive small writes to a
 * write-ahead log into larger ones. Write copies adjoining appends into a buffer owned by the open
 * file, and Flush hands them to the real file in one call. Calls that depend on the file's
 * contents or length flush first; the rest go straight to the real layer. CombinedWalVfs must have
 * succeeded before SQLite can open a file through this layer, since it sets the shared g_real that
 * Open and the other layer calls use.
 */
#include "synccore/combined_wal_vfs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ow::synccore {
namespace {

constexpr char kName[] = "ow-combined-wal";

sqlite3_vfs* g_real = nullptr;  // the default layer, set once
// SQLite keeps a pointer to this object once it is registered, so it needs static storage.
sqlite3_vfs g_vfs;

// SQLite allocates szOsFile bytes per open file: this header, then the real
// layer's file.
struct File {
  sqlite3_file base;  // first: SQLite sees a sqlite3_file
  // Points into the same allocation, just past this header, so it is closed but not freed.
  sqlite3_file* real;
  bool combine;   // a write-ahead log
  char* buf;      // kCombinedWalBuffer bytes once the first append arrives
  int64_t start;  // file offset of buf[0]
  // Stays between 0 and kCombinedWalBuffer, and is above 0 only when combine is set and buf is
  // allocated.
  int len;        // bytes held
};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Of(f)->real; }

// The length is cleared before the write, so an error is returned once, by whichever call caused
// the flush, and the bytes are not written again.
int Flush(File* f) {
  if (f->len == 0) return SQLITE_OK;
  int len = f->len;
  f->len = 0;
  return f->real->pMethods->xWrite(f->real, f->buf, len, f->start);
}

// The real file is closed and the buffer freed even if the flush fails; the flush error then takes
// precedence over the close result.
int Close(sqlite3_file* file) {
  File* f = Of(file);
  int flushed = Flush(f);
  int rc = f->real->pMethods->xClose(f->real);
  std::free(f->buf);
  f->buf = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

// Held bytes must reach the real file first, or a read of a recent append would miss them.
int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xRead(Real(file), out, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = Of(file);
  sqlite3_file* real = f->real;
  if (!f->combine) return real->pMethods->xWrite(real, data, amount, offset);
  // For example, 32 bytes written at 0 give start 0 and len 32, so a write at 32 follows and one
  // at 0 does not.
  bool follows = f->len > 0 && offset == f->start + f->len;
  if (f->len > 0 && (!follows || f->len + amount > kCombinedWalBuffer)) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (f->buf == nullptr && amount <= kCombinedWalBuffer) {
    f->buf = static_cast<char*>(std::malloc(kCombinedWalBuffer));
  }
  // Oversized writes, and all writes if malloc failed, go straight through. Nothing is held at
  // this point, because the check above has flushed, so file order is kept.
  if (f->buf == nullptr || amount > kCombinedWalBuffer) {
    return real->pMethods->xWrite(real, data, amount, offset);
  }
  if (f->len == 0) f->start = offset;
  std::memcpy(f->buf + f->len, data, size_t(amount));
  f->len += amount;
  return SQLITE_OK;
}

// Flushing after the cut instead would write the held bytes past the new end and lengthen the file
// again.
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xTruncate(Real(file), size);
}

// The real sync covers only what the real file has received, so held bytes go down first.
int Sync(sqlite3_file* file, int flags) {
  if (int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xSync(Real(file), flags);
}

// With 4096 bytes in the real file and 100 appended in the buffer, the flush makes the reported
// size 4196.
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xFileSize(Real(file), size);
}

int Lock(sqlite3_file* file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }

int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}

int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  if (int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }

int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }

int ShmUnmap(sqlite3_file* file, int remove) {
  return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}

// SQLite asks for mappings on database and temporary files, which are opened without
// SQLITE_OPEN_WAL and hold nothing, so no flush is needed.
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return Real(file)->pMethods->xFetch(Real(file), offset, amount, out);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  return Real(file)->pMethods->xUnfetch(Real(file), offset, p);
}

// Files whose layer lacks the shared-memory or mapping calls get a table
// without them (kMethods[version - 1]), so SQLite sees the same abilities as
// the real file's.
const sqlite3_io_methods kMethods[3] = {
    {1, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
     SectorSize, DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {2, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
     SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, nullptr, nullptr},
    {3, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
     SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch},
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = Of(file);
  // SQLite calls xClose after a failed open only if pMethods is set. Leaving it null until success
  // means Open itself must close a real file that failed but set its own methods.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->combine = (flags & SQLITE_OPEN_WAL) != 0;
  f->buf = nullptr;
  f->start = 0;
  f->len = 0;
  f->real->pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  if (f->real->pMethods == nullptr) return SQLITE_CANTOPEN;
  // A real version of 4 is treated as 3 and selects kMethods[2]; 0 is treated as 1 and selects
  // kMethods[0].
  const int version = std::clamp(f->real->pMethods->iVersion, 1, 3);
  f->base.pMethods = &kMethods[version - 1];
  return rc;
}

// This and the calls below pass g_real in place of the wrapper, since the real layer expects its
// own object.
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}

int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}

void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }

void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }

void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}

void DlClose(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }

int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }

int Sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }

int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }

int GetLastError(sqlite3_vfs*, int n, char* out) {
  return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}

int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_real->iVersion >= 2 && g_real->xCurrentTimeInt64 != nullptr) {
    return g_real->xCurrentTimeInt64(g_real, out);
  }
  // Falls back to the floating-point Julian day, scaled by the milliseconds in a day: 2440587.5
  // becomes 210866760000000.
  double days = 0;
  int rc = g_real->xCurrentTime(g_real, &days);
  *out = sqlite3_int64(days * 86400000.0);
  return rc;
}

}  // namespace

// Returns null if there is no default layer or registration fails. The outcome of the first call
// is kept, so later calls do not retry.
const char* CombinedWalVfs() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr) return;
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    // Leaves room for both parts that Open lays out: a 48-byte header and a real layer asking for
    // 120 bytes give 168.
    g_vfs.szOsFile = int(sizeof(File)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = kName;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 0 keeps the existing default layer in place, so connections get this one only by asking
    // for it by name.
    if (sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK) name = kName;
  });
  return name;
}

}  // namespace ow::synccore
