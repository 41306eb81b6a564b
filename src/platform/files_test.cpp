/*
 * Tests the POSIX file operations, the directory and clean-up helpers and the atomic writers on
 * real temporary directories. The writers share one parameterised suite: each entry of kWriters
 * supplies a function, its temporary prefix and whether success must outlast a power loss, and
 * each TEST_P runs once per entry. FaultFiles wraps the real files to log operations and to make a
 * chosen one fail, so tests can check the order of steps and stop a write at any of them. Expected
 * messages contain the system's English error texts.
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "testing/fault_files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::platform {
namespace {

namespace fs = std::filesystem;
using ::ow::testing::FaultFiles;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
using ::testing::ElementsAre;

// Uses lstat, so a symbolic link is examined itself and not followed. The failure value lies
// outside 07777 and so cannot equal a real mode: a missing file fails the comparison instead of
// passing by chance.
uint32_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0xffffffff;
  return st.st_mode & 07777;
}

// Sets the umask for the lifetime of the object.
class ScopedUmask {
 public:
  // The umask belongs to the whole process, so files made by other code in this scope are affected
  // too. umask(2) returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The Files object is shared by the process, while each test gets its own directory.
class FilesTest : public ::testing::Test {
 protected:
  Files& files_ = PosixFiles();
  TempDir dir_;
};

// Only our own temporaries, and only old ones: a write under way, a name of
// another pattern, a directory of that name are all kept.
TEST(RemoveStaleTemporariesTest, RemovesOnlyOldFilesOfThePattern) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // last_write_time needs the file system's clock, whereas the function under test compares
  // system_clock times. Old files are dated 5 minutes back and the cut-off is 1 minute back, which
  // leaves a wide margin on both sides.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // The names after the first pair each break one part of the pattern: upper-case digits, 15
  // digits, 17 digits, other characters, another prefix, no leading dot, and an unrelated name.
  // All of those are old, so only the name can save them.
  const Case cases[] = {
      {".tmp-0123456789abcdef", true, true},   {".tmp-0123456789abcdef", false, false},
      {".tmp-0123456789ABCDEF", true, false},  {".tmp-0123456789abcde", true, false},
      {".tmp-0123456789abcdef0", true, false}, {".tmp-settings.json-x1y2", true, false},
      {".sync-0123456789abcdef", true, false}, {"tmp-0123456789abcdef", true, false},
      {"snapshot.json", true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // One directory per case: the first two cases use the same name, and the count returned must
    // concern a single file.
    fs::path sub = dir / std::to_string(i);
    fs::create_directory(sub);
    WriteFile(sub / c.name, "x");
    if (c.old) fs::last_write_time(sub / c.name, old_time);
    Result<size_t> removed =
        RemoveStaleTemporaries(PosixFiles(), sub, ".tmp-", now - std::chrono::minutes(1));
    ASSERT_THAT(removed, IsOk());
    EXPECT_EQ(*removed, c.removed ? 1u : 0u) << c.name;
    EXPECT_EQ(fs::exists(sub / c.name), !c.removed) << c.name;
  }
  fs::create_directory(dir / ".tmp-fedcba9876543210");
  // Dated back after creation, so that its being a directory, and not its age, is what keeps it.
  fs::last_write_time(dir / ".tmp-fedcba9876543210", old_time);
  EXPECT_EQ(*RemoveStaleTemporaries(PosixFiles(), dir.path(), ".tmp-", now), 0u);
  EXPECT_TRUE(fs::is_directory(dir / ".tmp-fedcba9876543210"));
  EXPECT_EQ(*RemoveStaleTemporaries(PosixFiles(), dir / "missing", ".tmp-", now), 0u);
}

TEST_F(FilesTest, ReadsListsAndStats) {
  // The explicit length keeps the NUL byte, which a plain literal would end at. It shows that
  // content is treated as bytes and not as a C string.
  WriteFile(dir_ / "b", std::string("x\0y", 3));
  WriteFile(dir_ / "a", "");
  fs::create_directory(dir_ / "c");

  EXPECT_EQ(*files_.ReadFile(dir_ / "b"), std::string("x\0y", 3));
  EXPECT_EQ(*files_.ReadFile(dir_ / "a"), "");
  // Created in the order b, a, c, so the result depends on the sorting in ListDir.
  EXPECT_THAT(*files_.ListDir(dir_.path()), ElementsAre("a", "b", "c"));

  auto info = files_.Stat(dir_ / "b");
  ASSERT_THAT(info, IsOk());
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->type, FileType::kRegular);
  EXPECT_EQ((*info)->size, 3u);
  EXPECT_EQ((**files_.Stat(dir_ / "c")).type, FileType::kDirectory);
}

TEST_F(FilesTest, MissingPathsAreReportedDistinctly) {
  EXPECT_FALSE(files_.Stat(dir_ / "none")->has_value());
  // A path through a regular file does not exist either.
  WriteFile(dir_ / "file", "x");
  EXPECT_FALSE(files_.Stat(dir_ / "file" / "below")->has_value());

  EXPECT_THAT(files_.ReadFile(dir_ / "none"), HasMessage("read failed: No such file or directory"));
  // Opening a directory for reading succeeds on Linux; it is the read that fails, and both steps
  // report the same message.
  EXPECT_THAT(files_.ReadFile(dir_.path()), HasMessage("read failed: Is a directory"));
  EXPECT_THAT(files_.ListDir(dir_ / "none"), HasMessage("list failed: No such file or directory"));
  EXPECT_THAT(files_.Remove(dir_ / "none"), HasMessage("remove failed: No such file or directory"));
  EXPECT_THAT(files_.Rename(dir_ / "none", dir_ / "x"),
              HasMessage("rename failed: No such file or directory"));
  // Unlike Remove, which has just failed on the same missing path.
  EXPECT_THAT(files_.RemoveAll(dir_ / "none"), IsOk());
}

TEST_F(FilesTest, CreateExclusiveRefusesExistingPaths) {
  WriteFile(dir_ / "taken", "old");
  // The link's target does not exist, so an open without O_EXCL or O_NOFOLLOW would create
  // "nowhere" through the link. The last check proves that this did not happen.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(files_.CreateExclusive(dir_ / name, 0600),
                HasMessage("create failed: File exists"));
  }
  EXPECT_EQ(ReadFile(dir_ / "taken"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(FilesTest, CreatedFilesAndDirectoriesGetExactlyTheModeAskedFor) {
  // Without the later chmod, 0640 would become 0400 and 0700 would become 0500. The temporary
  // directory already exists, so its own mode is not affected.
  ScopedUmask umask(0277);  // would strip the owner's write bit
  auto file = files_.CreateExclusive(dir_ / "f", 0640);
  ASSERT_THAT(file, IsOk());
  EXPECT_THAT((*file)->Append("abc"), IsOk());
  EXPECT_THAT((*file)->Sync(), IsOk());
  EXPECT_THAT((*file)->Close(), IsOk());
  EXPECT_THAT((*file)->Close(), IsOk());  // idempotent
  // Close has set the descriptor to -1, and Append reports that itself without calling write(2).
  EXPECT_THAT((*file)->Append("more"), HasMessage("write failed: Bad file descriptor"));
  EXPECT_EQ(ModeOf(dir_ / "f"), 0640u);
  EXPECT_EQ(ReadFile(dir_ / "f"), "abc");

  EXPECT_THAT(files_.MakeDir(dir_ / "d", 0700), IsOk());
  EXPECT_EQ(ModeOf(dir_ / "d"), 0700u);
  EXPECT_THAT(files_.MakeDir(dir_ / "d", 0700), HasMessage("mkdir failed: File exists"));
  EXPECT_THAT(files_.SetMode(dir_ / "f", 0600), IsOk());
  EXPECT_EQ(ModeOf(dir_ / "f"), 0600u);
}

TEST_F(FilesTest, MakeDirsCreatesEveryMissingAncestorWithTheMode) {
  fs::create_directory(dir_ / "kept");
  // Set explicitly so that the later comparison does not depend on the umask of the test run.
  fs::permissions(dir_ / "kept", fs::perms(0755));
  const fs::path deep = dir_ / "kept" / "a" / "b" / "c";

  ASSERT_THAT(MakeDirs(files_, deep, 0700), IsOk());
  for (const fs::path& p : {dir_ / "kept" / "a", dir_ / "kept" / "a" / "b", deep}) {
    EXPECT_EQ(ModeOf(p), 0700u) << p;
  }
  EXPECT_EQ(ModeOf(dir_ / "kept"), 0755u);  // existing directories are left alone
  // A second call finds the deepest directory at once and creates nothing.
  EXPECT_THAT(MakeDirs(files_, deep, 0700), IsOk());
  // Joined as a string to keep the trailing slash, which MakeDirs has to strip before it walks up.
  EXPECT_THAT(MakeDirs(files_, dir_.path().string() + "/x/y/", 0700), IsOk());
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y"));

  WriteFile(dir_ / "file", "");
  // Two ways to meet the file: as a parent during the walk upwards, and, in the next check, as the
  // requested path itself.
  EXPECT_THAT(MakeDirs(files_, dir_ / "file" / "sub", 0700), HasMessage("not a directory"));
  EXPECT_THAT(MakeDirs(files_, dir_ / "file", 0700), HasMessage("not a directory"));
}

TEST_F(FilesTest, LockFileIsCreatedWithTheMode) {
  auto lock = files_.OpenLockFile(dir_ / ".lock", 0600);
  ASSERT_THAT(lock, IsOk());
  EXPECT_EQ(ModeOf(dir_ / ".lock"), 0600u);
  EXPECT_THAT(files_.OpenLockFile(dir_ / "none" / ".lock", 0600),
              HasMessage("open failed: No such file or directory"));
}

// The two atomic writers share their observable contract; the table holds
// what differs.
struct WriterCase {
  const char* name;
  // Default arguments are not part of a function's type, so the generator is passed explicitly.
  // WriteAtomicWith has a different signature and goes through WriteInPieces.
  Result<void> (*write)(Files&, const fs::path&, std::string_view, Random&);
  const char* temp_prefix;
  bool durable;  // success survives a power loss
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// WriteAtomicWith, the bytes appended in two pieces.
Result<void> WriteInPieces(Files& files, const fs::path& path, std::string_view bytes,
                           Random& random) {
  return WriteAtomicWith(
      files, path,
      [bytes](WritableFile& file) -> Result<void> {
        // "new" is split into "n" and "ew". With empty input both pieces are empty, and the target
        // must still be replaced.
        OW_RETURN_IF_ERROR(file.Append(bytes.substr(0, bytes.size() / 2)));
        return file.Append(bytes.substr(bytes.size() / 2));
      },
      random);
}

// `durable` is true only for the writer that flushes the directory after the rename; the others
// promise the old or the new file, not which one.
const WriterCase kWriters[] = {
    {"WriteAtomic", &WriteAtomic, ".tmp-", false},
    {"WriteAtomicSynced", &WriteAtomicSynced, ".sync-", true},
    {"WriteAtomicWith", &WriteInPieces, ".tmp-", false},
};

TEST(WriteAtomicWithTest, FailedWriterLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  WriteFile(target, "old");
  EXPECT_THAT(WriteAtomicWith(PosixFiles(), target,
                              [](WritableFile& file) -> Result<void> {
                                // Some bytes reach the temporary file before the failure, so the
                                // test covers a partly written file and not just an empty one. The
                                // writer's own error must come back unchanged.
                                OW_RETURN_IF_ERROR(file.Append("new, cut short"));
                                return Error::Plain("made up");
                              }),
              HasMessage("made up"));
  EXPECT_EQ(ReadFile(target), "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

class AtomicWriterTest : public ::testing::TestWithParam<WriterCase> {
 protected:
  Result<void> Write(Files& files, const fs::path& p, std::string_view bytes) {
    return GetParam().write(files, p, bytes, random_);
  }
  // Names in `dir` other than `keep`.
  std::vector<std::string> Strays(const fs::path& dir, const std::string& keep) {
    // Looks at direct children only, and counts directories as well as files.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename());
    }
    return out;
  }

  // A fixed seed makes the temporary names repeatable. The generator is a member, so successive
  // writes in a test continue its sequence.
  SeededRandom random_{42};
  TempDir dir_;
};

TEST_P(AtomicWriterTest, CreatesParentsAndOwnerOnlyFile) {
  // With nothing masked, the modes checked below come from what the writers ask for and not from a
  // strict umask.
  ScopedUmask umask(0);
  const fs::path target = dir_ / "a" / "b" / "state.json";
  ASSERT_THAT(Write(PosixFiles(), target, "{\"v\":1}"), IsOk());
  EXPECT_EQ(ReadFile(target), "{\"v\":1}");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0700u);
  EXPECT_TRUE(Strays(target.parent_path(), "state.json").empty());
}

TEST_P(AtomicWriterTest, ReplacesTheTargetAndItsMode) {
  const fs::path target = dir_ / "state.json";
  // Longer than its replacement, so writing in place without truncation would leave a visible
  // tail.
  WriteFile(target, "a much longer old content");
  fs::permissions(target, fs::perms(0644));
  ASSERT_THAT(Write(PosixFiles(), target, "new"), IsOk());
  EXPECT_EQ(ReadFile(target), "new");
  // The mode changes from 0644 because the rename puts the temporary file, created 0600, in the
  // target's place.
  EXPECT_EQ(ModeOf(target), 0600u);
  ASSERT_THAT(Write(PosixFiles(), target, ""), IsOk());
  EXPECT_EQ(ReadFile(target), "");
}

TEST_P(AtomicWriterTest, UsesARandomTemporaryNameBesideTheTarget) {
  FaultFiles files(PosixFiles());
  const fs::path target = dir_ / "state.json";
  ASSERT_THAT(Write(files, target, "x"), IsOk());
  std::vector<std::string> log = files.log();
  ASSERT_FALSE(log.empty());
  // The trailing backslash escapes the dot that begins the prefix, giving for example
  // "\.tmp-[0-9a-f]{16}". The parent already exists, so the creation is expected as the first
  // logged operation.
  const std::regex temp(std::string("create ") + dir_.path().string() + "/\\" +
                        GetParam().temp_prefix + "[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match(log.front(), temp)) << log.front();
  if (GetParam().durable) {
    // The directory is flushed after the rename, not before.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "rename " + target.string());
    EXPECT_EQ(log.back(), "syncdir " + dir_.path().string());
  } else {
    EXPECT_EQ(log.back(), "rename " + target.string());
  }
}

TEST_P(AtomicWriterTest, FailedRenameLeavesNoTemporaryFile) {
  // A file cannot be renamed over a directory, so each step up to the rename succeeds and only the
  // rename fails.
  fs::create_directory(dir_ / "target");
  WriteFile(dir_ / "target" / "inside", "x");
  EXPECT_THAT(Write(PosixFiles(), dir_ / "target", "x"),
              HasMessage("rename failed: Is a directory"));
  EXPECT_TRUE(Strays(dir_.path(), "target").empty());
}

TEST_P(AtomicWriterTest, ParentThatIsAFileFails) {
  // MakeDirs rejects the parent before a temporary file is created.
  WriteFile(dir_ / "file", "x");
  EXPECT_THAT(Write(PosixFiles(), dir_ / "file" / "state.json", "x"),
              HasMessage("not a directory"));
}

TEST_P(AtomicWriterTest, WriteErrorWinsOverCloseError) {
  // Operations in an existing directory: 1 create, then the writer's own
  // steps; find "append" and "close" in a clean run first.
  FaultFiles probe(PosixFiles());
  ASSERT_THAT(Write(probe, dir_ / "probe", "x"), IsOk());
  // FailAt counts operations from 1, hence the i + 1 below; 0 means not found. The last match
  // wins, so for the writer that appends in two pieces this is the second append.
  int append = 0, close = 0;
  std::vector<std::string> log = probe.log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("append ", 0) == 0) append = static_cast<int>(i) + 1;
    if (log[i].rfind("close ", 0) == 0) close = static_cast<int>(i) + 1;
  }
  ASSERT_GT(append, 0);
  ASSERT_GT(close, append);

  const fs::path target = dir_ / "state.json";
  WriteFile(target, "old");
  {
    FaultFiles files(PosixFiles());
    files.FailAt(append, ENOSPC);
    files.FailAt(append + 1, EIO);  // the close: the flush is skipped after a failed write
    EXPECT_THAT(Write(files, target, "new"), HasMessage("write failed: No space left on device"));
  }
  {
    FaultFiles files(PosixFiles());
    // Here the write and the flush succeed, so the close error is the one to be returned and the
    // rename must not happen.
    files.FailAt(close, EIO);
    EXPECT_THAT(Write(files, target, "new"), HasMessage("close failed: Input/output error"));
  }
  EXPECT_EQ(ReadFile(target), "old");
  // "probe" is left from the clean first run; a temporary file from either failed run would appear
  // beside it.
  EXPECT_THAT(Strays(dir_.path(), "state.json"), ElementsAre("probe"));
}

// For N = 1, 2, ...: operation N fails (once, or for good followed by a power
// loss) until a run sees no failure. The target must always be the old or
// the complete new content, with at most one stray temporary file, and only
// after a power loss.
TEST_P(AtomicWriterTest, FaultLoopLeavesOldOrNew) {
  const std::string old_content = "old content";
  const std::string new_content(10000, 'n');
  for (bool crash : {false, true}) {
    for (bool existing : {true, false}) {
      bool finished = false;
      // The limit only guards against a loop without end; the check on `finished` after it proves
      // that a run without a fault was reached, so no operation was left out.
      for (int n = 1; n < 100 && !finished; ++n) {
        SCOPED_TRACE(::testing::Message()
                     << "crash=" << crash << " existing=" << existing << " n=" << n);
        TempDir dir;
        // Without an existing target the parent is missing too, so creating the directory is among
        // the operations that fail in turn.
        const fs::path parent = existing ? dir.path() : dir / "sub";
        const fs::path target = parent / "state.json";
        if (existing) WriteFile(target, old_content);

        FaultFiles files(PosixFiles());
        if (crash) {
          files.CrashAt(n);
        } else {
          files.FailAt(n);
        }
        Result<void> r = Write(files, target, new_content);
        finished = !files.fired();
        // An injected fault must be reported to the caller, and a run without one must succeed.
        EXPECT_EQ(r.ok(), !files.fired());
        // Also done in the last run, where no fault fired: that is the case of a power loss right
        // after a successful write.
        if (crash) {
          ASSERT_THAT(files.DropUnsynced(), IsOk());
        }

        std::optional<std::string> got;
        if (fs::exists(target)) got = ReadFile(target);
        // Where there was no target before, the old state is the absence of the file, not an empty
        // one.
        const bool is_old = existing ? got == old_content : !got.has_value();
        const bool is_new = got == new_content;
        EXPECT_TRUE(is_old || is_new) << (got ? got->size() : 0) << " bytes";
        // After a power loss a writer that does not flush the directory may lose its rename
        // although it returned success, so the new content is demanded only from the durable one.
        if (r.ok() && (!crash || GetParam().durable)) {
          EXPECT_TRUE(is_new);
        }

        // The parent may be absent when its own creation failed or was lost in the crash.
        if (fs::exists(parent)) {
          std::vector<std::string> strays = Strays(parent, "state.json");
          EXPECT_LE(strays.size(), crash ? 1u : 0u);
          for (const std::string& s : strays) {
            // A leftover must carry the writer's prefix, or RemoveStaleTemporaries could not find
            // it later.
            EXPECT_EQ(s.rfind(GetParam().temp_prefix, 0), 0u) << s;
          }
        }
      }
      EXPECT_TRUE(finished);
    }
  }
}

// The writer's name becomes the test's suffix, so it may contain only characters that GoogleTest
// allows there, and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(Writers, AtomicWriterTest, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ow::platform
