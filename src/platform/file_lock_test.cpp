/*
 * Exercises FileLock on the real file system: against a second holder in the same process, against
 * forked child processes, and with waits that end by release, deadline or cancellation. Child
 * processes report what they saw through their exit code, which the parent collects and checks,
 * because a gtest assertion made in a child would not count in the parent. Where timing matters, a
 * pipe or a short sleep orders the two sides.
 */
#include "platform/file_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::platform {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  // Runs `child` in a forked process and returns its exit status. The child
  // uses only async-signal-safe-enough calls and never returns into gtest.
  template <typename F>
  static pid_t Fork(F child) {
    pid_t pid = ::fork();
    // _exit skips the destructors of everything copied from the parent. A copied FileLock shares
    // the parent's open file description, so destroying it in the child would unlock the file for
    // the parent as well.
    if (pid == 0) ::_exit(child());
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for a child that did not exit normally, for instance one killed by a signal; real
    // exit codes are 0 to 255, so the two cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Files& files_ = PosixFiles();
  TempDir dir_;
  std::filesystem::path path_ = dir_ / ".connection.lock";
};

TEST_F(FileLockTest, ExcludesASecondHolderInTheSameProcess) {
  auto first = FileLock::TryAcquire(files_, path_);
  ASSERT_THAT(first, IsOk());
  ASSERT_NE(*first, nullptr);

  auto second = FileLock::TryAcquire(files_, path_);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, nullptr);

  EXPECT_THAT((*first)->Close(), IsOk());
  EXPECT_THAT((*first)->Close(), IsOk());  // idempotent
  // The first FileLock object still exists here, so it is Close() and not destruction that has
  // freed the lock.
  auto third = FileLock::TryAcquire(files_, path_);
  ASSERT_THAT(third, IsOk());
  EXPECT_NE(*third, nullptr);
}

TEST_F(FileLockTest, DestructionReleases) {
  { auto held = FileLock::TryAcquire(files_, path_); }
  auto again = FileLock::TryAcquire(files_, path_);
  ASSERT_THAT(again, IsOk());
  EXPECT_NE(*again, nullptr);
}

TEST_F(FileLockTest, LockFileIsOwnerOnlyAndStays) {
  {
    auto held = FileLock::TryAcquire(files_, path_);
    ASSERT_THAT(held, IsOk());
  }
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLockTest, ExcludesAnotherProcess) {
  auto held = FileLock::TryAcquire(files_, path_);
  ASSERT_THAT(held, IsOk());
  ASSERT_NE(*held, nullptr);

  // Exit codes: 0 lock taken, 1 held by someone else, 2 error. The child opens the path anew and
  // so gets its own description, which conflicts with the parent's even though fork also copied
  // the parent's descriptor.
  auto child_try = [this] {
    auto lock = FileLock::TryAcquire(PosixFiles(), path_);
    if (!lock.ok()) return 2;
    return *lock ? 0 : 1;
  };
  EXPECT_EQ(Wait(Fork(child_try)), 1);
  ASSERT_THAT((*held)->Close(), IsOk());
  EXPECT_EQ(Wait(Fork(child_try)), 0);
}

TEST_F(FileLockTest, AcquireWaitsForAnotherProcessToRelease) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = Fork([&] {
    auto lock = FileLock::TryAcquire(PosixFiles(), path_);
    if (!lock.ok() || !*lock) return 2;
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 3;
    ::usleep(200 * 1000);
    return 0;  // exiting releases the lock
  });
  char c;
  // Blocks until the child has sent its byte, which it does only after taking the lock, so the
  // attempt below cannot come too early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto busy = FileLock::TryAcquire(files_, path_);
  ASSERT_THAT(busy, IsOk());
  EXPECT_EQ(*busy, nullptr);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto start = std::chrono::steady_clock::now();
  auto got = FileLock::Acquire(ctx, files_, path_);
  ASSERT_THAT(got, IsOk());
  EXPECT_NE(*got, nullptr);
  // The child keeps the lock for about 200 ms after its byte; asking for 50 ms leaves some 150 ms
  // for delays before the clock was started.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(Wait(pid), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FileLockTest, AcquireGivesUpWhenTheContextEnds) {
  auto held = FileLock::TryAcquire(files_, path_);
  ASSERT_NE(*held, nullptr);

  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_THAT(FileLock::Acquire(timed, files_, path_), HasMessage("context deadline exceeded"));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  EXPECT_THAT(FileLock::Acquire(ctx, files_, path_), HasMessage("context canceled"));
  canceller.join();
}

TEST_F(FileLockTest, AcquireTakesTheLockOnceAnotherThreadReleasesIt) {
  auto held = FileLock::TryAcquire(files_, path_);
  ASSERT_NE(*held, nullptr);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*held)->Close();
  });
  auto got = FileLock::Acquire(Context::Background(), files_, path_);
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // std::thread terminates the program.
  releaser.join();
  ASSERT_THAT(got, IsOk());
  EXPECT_NE(*got, nullptr);
}

TEST_F(FileLockTest, MissingDirectoryIsAnError) {
  EXPECT_THAT(FileLock::TryAcquire(files_, dir_ / "none" / ".lock"),
              HasMessage("open failed: No such file or directory"));
  // The background context has no deadline, yet this returns: opening the file fails before the
  // polling loop starts.
  EXPECT_THAT(FileLock::Acquire(Context::Background(), files_, dir_ / "none" / ".lock"),
              HasMessage("open failed: No such file or directory"));
}

}  // namespace
}  // namespace ow::platform
