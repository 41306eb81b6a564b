/*
 * Checks the write-combining layer at two levels. Most tests call SQLite's file methods directly
 * through CombinedWalFile and compare the results with a separate read of the same path, which
 * tells bytes still in the buffer from bytes already written. The last test runs whole connections
 * instead, writing through the layer and reading through the default one. Tests that write to a
 * log open its database file first and keep it open alongside.
 */
#include "synccore/combined_wal_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace ow::synccore {
namespace {

using ::ow::testing::TempDir;

// One file opened through the layer, and the bytes it should hold.
class CombinedWalFile {
 public:
  // A failed open is kept in open_rc_ rather than raised, so a test checks open_rc() before it
  // calls Write, Read, Size, Truncate or Sync.
  CombinedWalFile(const std::string& path, int flags) : path_(path) {
    vfs_ = sqlite3_vfs_find(CombinedWalVfs());
    // SQLite has the caller allocate szOsFile bytes for the file object. Zero-filling them leaves
    // pMethods null until xOpen sets it, which Close() relies on.
    storage_.assign(size_t(vfs_->szOsFile), 0);
    file_ = reinterpret_cast<sqlite3_file*>(storage_.data());
    int out = 0;
    open_rc_ = vfs_->xOpen(vfs_, path_.c_str(), file_,
                           flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out);
  }
  ~CombinedWalFile() { Close(); }

  int open_rc() const { return open_rc_; }
  int Write(int64_t offset, const std::string& bytes) {
    return file_->pMethods->xWrite(file_, bytes.data(), int(bytes.size()), offset);
  }
  std::string Read(int64_t offset, int n) {
    std::string out(size_t(n), '\0');
    // A read past the end shows up as text that matches no expected bytes: SQLITE_IOERR_SHORT_READ
    // gives "<rc 522>".
    int rc = file_->pMethods->xRead(file_, out.data(), n, offset);
    return rc == SQLITE_OK ? out : "<rc " + std::to_string(rc) + ">";
  }
  int64_t Size() {
    sqlite3_int64 size = -1;
    file_->pMethods->xFileSize(file_, &size);
    return size;
  }
  int Truncate(int64_t size) { return file_->pMethods->xTruncate(file_, size); }
  int Sync() { return file_->pMethods->xSync(file_, SQLITE_SYNC_FULL); }
  void Close() {
    // A null pMethods is SQLite's sign that xOpen left nothing to close. Clearing file_ afterwards
    // makes the destructor's second call do nothing; only OnDisk() still works then, as it needs
    // just the path.
    if (file_ != nullptr && file_->pMethods != nullptr) file_->pMethods->xClose(file_);
    file_ = nullptr;
  }
  // What another reader of the file sees now.
  std::string OnDisk() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  sqlite3_vfs* vfs_;
  // Holds the object file_ points to, so it must not be resized while the file is open.
  std::vector<char> storage_;
  sqlite3_file* file_;
  int open_rc_;
};

TEST(CombinedWalVfsTest, LogAppendsReachTheFileBeforeAnyoneLooksAndInOrder) {
  ASSERT_NE(CombinedWalVfs(), nullptr);
  TempDir dir;
  // SQLite's Unix layer takes a new log's permissions from the database beside it, so this file
  // must exist before the log is opened.
  CombinedWalFile db((dir / "db").string(), SQLITE_OPEN_MAIN_DB);  // a log has a database
  CombinedWalFile log((dir / "db-wal").string(), SQLITE_OPEN_WAL);
  ASSERT_EQ(log.open_rc(), SQLITE_OK);

  // Frames as SQLite writes them: a header, then the page.
  ASSERT_EQ(log.Write(0, "HEAD"), SQLITE_OK);
  ASSERT_EQ(log.Write(4, "aaaa"), SQLITE_OK);
  ASSERT_EQ(log.Write(8, "bbbb"), SQLITE_OK);
  EXPECT_EQ(log.OnDisk(), "") << "kept until a sync, read, size query or close";
  EXPECT_EQ(log.Size(), 12);
  EXPECT_EQ(log.OnDisk(), "HEADaaaabbbb");

  // A frame rewritten in place, then appends again: order is kept.
  ASSERT_EQ(log.Write(12, "cccc"), SQLITE_OK);
  // Offset 4 does not continue the run ending at 16, so "cccc" has to go out first; offset 16 does
  // not continue the run ending at 8 either.
  ASSERT_EQ(log.Write(4, "AAAA"), SQLITE_OK);
  ASSERT_EQ(log.Write(16, "dddd"), SQLITE_OK);
  EXPECT_EQ(log.Read(0, 20), "HEADAAAAbbbbccccdddd");

  // A run longer than the buffer, and one that crosses its end.
  std::string big(size_t(kCombinedWalBuffer) + 10, 'x');
  ASSERT_EQ(log.Write(20, "eeee"), SQLITE_OK);
  ASSERT_EQ(log.Write(24, big), SQLITE_OK);
  // "zz" and tail make 2 + 65534 = 65536 bytes, exactly one buffer, and "end" goes three bytes
  // beyond.
  std::string tail(size_t(kCombinedWalBuffer) - 2, 'y');
  ASSERT_EQ(log.Write(24 + int64_t(big.size()), "zz"), SQLITE_OK);
  ASSERT_EQ(log.Write(26 + int64_t(big.size()), tail), SQLITE_OK);
  ASSERT_EQ(log.Write(26 + int64_t(big.size() + tail.size()), "end"), SQLITE_OK);
  ASSERT_EQ(log.Sync(), SQLITE_OK);
  std::string want = "HEADAAAAbbbbccccdddd" + std::string("eeee") + big + "zz" + tail + "end";
  EXPECT_EQ(log.OnDisk(), want);

  // Truncation sees the buffered bytes first.
  ASSERT_EQ(log.Write(int64_t(want.size()), "more"), SQLITE_OK);
  // If "more" were still buffered after the cut, a later flush would write it at its old offset
  // and lengthen the file again.
  ASSERT_EQ(log.Truncate(8), SQLITE_OK);
  EXPECT_EQ(log.OnDisk(), "HEADAAAA");

  // Close writes what is left.
  ASSERT_EQ(log.Write(8, "last"), SQLITE_OK);
  log.Close();
  EXPECT_EQ(log.OnDisk().substr(0, 12), "HEADAAAAlast");
}

size_t Entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
// Listing the directory opens a descriptor that is counted too, but equally before and after, so
// comparing two counts stays exact.
size_t OpenDescriptors() { return Entries("/proc/self/fd"); }
size_t Threads() { return Entries("/proc/self/task"); }

// A commit of many buffers' worth of appends lands as written, and the file
// leaves no descriptor or thread behind.
TEST(CombinedWalVfsTest, LongRunsOfAppendsLandWholeAndLeaveNoDescriptorBehind) {
  TempDir dir;
  const size_t descriptors = OpenDescriptors();
  const size_t threads = Threads();
  std::string expected;
  {
    // The inner scope destroys both files before the descriptors and threads are counted again.
    CombinedWalFile db((dir / "db").string(), SQLITE_OPEN_MAIN_DB);
    CombinedWalFile log((dir / "db-wal").string(), SQLITE_OPEN_WAL);
    ASSERT_EQ(log.open_rc(), SQLITE_OK);
    // 3145728 / 4120 + 1 = 764 frames of a 24-byte header and a 4096-byte page, just over 3 MiB.
    // Fifteen frames fill 61800 bytes, so the sixteenth straddles the 65536-byte buffer end.
    const int64_t frames = 3 * (int64_t{1} << 20) / 4120 + 1;
    for (int64_t i = 0; i < frames; ++i) {
      std::string frame(4120, char('a' + i % 26));
      ASSERT_EQ(log.Write(int64_t(expected.size()), frame), SQLITE_OK);
      expected += frame;
    }
    ASSERT_EQ(log.Sync(), SQLITE_OK);
    EXPECT_EQ(log.OnDisk(), expected);
    EXPECT_EQ(log.Read(0, 8), expected.substr(0, 8));
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Threads(), threads);
}

TEST(CombinedWalVfsTest, OtherFilesAreWrittenAtOnce) {
  TempDir dir;
  CombinedWalFile db((dir / "db").string(), SQLITE_OPEN_MAIN_DB);
  ASSERT_EQ(db.open_rc(), SQLITE_OK);
  ASSERT_EQ(db.Write(0, "page"), SQLITE_OK);
  // No sync, size query or read comes before this, so the write itself must have reached the file.
  EXPECT_EQ(db.OnDisk(), "page");
}

TEST(CombinedWalVfsTest, FailedOpenLeavesNoFileToClose) {
  TempDir dir;
  // The parent directory is never created, so xOpen fails; the destructor then has to cope with a
  // file that never opened.
  CombinedWalFile log((dir / "missing" / "db-wal").string(), SQLITE_OPEN_WAL);
  EXPECT_NE(log.open_rc(), SQLITE_OK);
}

// A database written through the layer reads back through the default one,
// from another connection, after every commit.
TEST(CombinedWalVfsTest, CommitsAreVisibleToPlainConnections) {
  TempDir dir;
  std::string path = (dir / "db").string();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            CombinedWalVfs()),
            SQLITE_OK);
  // In WAL mode the reader finds new commits in the log file, and FULL syncs the log at each
  // commit, which empties the buffer.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                         "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB NOT NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (int i = 1; i <= 50; ++i) {
    // Rows of a few pages each, so that commits span several frames.
    std::string sql = "INSERT INTO t(v) VALUES(zeroblob(" + std::to_string(i * 997) + "))";
    ASSERT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT COUNT(*), SUM(length(v)) FROM t", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), i);
    // Row k holds 997 * k bytes, so after three rows the sum is 997 * 3 * 4 / 2 = 5982.
    EXPECT_EQ(sqlite3_column_int64(s, 1), int64_t(997) * i * (i + 1) / 2);
    // Ends the reader's transaction; left open, it would hold the next query to the old snapshot
    // and the count would lag behind i.
    sqlite3_finalize(s);
  }
  sqlite3_close(reader);
  sqlite3_close(writer);
}

}  // namespace
}  // namespace ow::synccore
