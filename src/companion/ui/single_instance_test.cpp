// The single running instance, in one process: two SingleInstance objects on
// the same directory behave as two launches (the lock is per open file).
#include "ui/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <thread>

#include "companion/qt_test_support.h"
#include "testing/temp_dir.h"
#include "ui/ui_fakes.h"

namespace ow::companion {
namespace {

using testing::WaitFor;

// Starts the application object that Listen needs. gtest builds a new fixture for each test, so
// the tests share no lock or socket.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureWidgetsApp("companion_ui_test"); }
  // Only builds a path. The directory itself appears when TryLock or the test creates it.
  QString Dir(const std::string& rel = "run") {
    return QString::fromStdString((dir_ / rel).string());
  }
  ow::testing::TempDir dir_;
};

TEST_F(SingleInstanceTest, ASecondLaunchForwardsToTheFirst) {
  SingleInstance first(Dir());
  ASSERT_EQ(*first.TryLock(), true);
  ASSERT_TRUE(first.Listen().ok());
  QStringList got;
  QObject::connect(&first, &SingleInstance::received, [&](const QString& m) { got << m; });

  SingleInstance second(Dir());
  ASSERT_EQ(*second.TryLock(), false);
  ASSERT_TRUE(second.Forward({"ostrelo-widgets://settings", "reopen"}).ok());
  // Forward can succeed before the first instance has read anything, since the kernel completes
  // the connection and buffers the bytes. The signals come later, from event processing, so the
  // result is polled.
  EXPECT_TRUE(WaitFor([&] { return got.size() == 2; }));
  EXPECT_EQ(got, QStringList({"ostrelo-widgets://settings", "reopen"}));
  // The directory is private.
  EXPECT_EQ(QFileInfo(Dir()).permissions() & 0x0077, 0);
}

// Removing and binding the socket again would make a new file, so an unchanged inode number shows
// that the second object left it alone.
TEST_F(SingleInstanceTest, ALiveSocketIsNeverReplaced) {
  SingleInstance first(Dir());
  ASSERT_EQ(*first.TryLock(), true);
  ASSERT_TRUE(first.Listen().ok());
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(first.socketPath()).constData(), &before), 0);
  SingleInstance second(Dir());
  ASSERT_EQ(*second.TryLock(), false);
  // Listen stops at its lock check, which comes before the call that removes the socket file.
  EXPECT_EQ(second.Listen().error().message(), "the instance lock is not held");
  struct stat after {};
  ASSERT_EQ(::stat(QFile::encodeName(first.socketPath()).constData(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SingleInstanceTest, TheSocketOfACrashedInstanceIsReplaced) {
  // The probe creates the directory and supplies the socket path. It never listens, so it leaves
  // no socket file, and it must close before next can take the lock.
  SingleInstance probe(Dir());
  ASSERT_EQ(*probe.TryLock(), true);
  const QByteArray path = QFile::encodeName(probe.socketPath());
  probe.Close();
  // A socket file nobody listens on, as a killed instance leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the last zero of the cleared struct as terminator.
  std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
  // bind creates the file, and closing the descriptor does not remove it. The path is then taken
  // though nobody answers, and listening there fails unless the file is removed first.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  SingleInstance next(Dir());
  ASSERT_EQ(*next.TryLock(), true);
  ASSERT_TRUE(next.Listen().ok());
  QStringList got;
  QObject::connect(&next, &SingleInstance::received, [&](const QString& m) { got << m; });
  SingleInstance later(Dir());
  ASSERT_EQ(*later.TryLock(), false);
  ASSERT_TRUE(later.Forward({"reopen"}).ok());
  EXPECT_TRUE(WaitFor([&] { return got == QStringList{"reopen"}; }));
}

TEST_F(SingleInstanceTest, TheLockIsFreeOnceTheFirstCloses) {
  SingleInstance first(Dir());
  ASSERT_EQ(*first.TryLock(), true);
  first.Close();
  // The first call reset lock_fd_ to -1, so this one does not close a descriptor number that may
  // since belong to something else.
  first.Close();
  SingleInstance second(Dir());
  EXPECT_EQ(*second.TryLock(), true);
}

// The mover's new copy starts while the old one is still quitting: it waits
// for the lock instead of handing the old one a "reopen".
TEST_F(SingleInstanceTest, ATakeOverWaitsForTheQuittingInstance) {
  SingleInstance old(Dir());
  ASSERT_EQ(*old.TryLock(), true);
  // This instance never listened, so Close on the other thread has only the lock's descriptor to
  // close.
  std::thread quitting([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    old.Close();
  });
  SingleInstance copy(Dir());
  // The 10000 ms are a limit, not a delay: TryLock polls about every 20 ms, so it should return
  // soon after the release at roughly 100 ms.
  Result<bool> r = copy.TryLock(10000);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  quitting.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST_F(SingleInstanceTest, ForwardWithoutARunningInstanceFails) {
  SingleInstance lone(Dir());
  // Forward does not create the directory. With it in place and no socket inside, each connection
  // attempt fails and is retried after 50 ms until the 200 ms are over.
  ASSERT_TRUE(EnsurePrivateDirectory(Dir()).ok());
  Result<void> r = lone.Forward({"reopen"}, 200);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FirstCoded(r.error())->code(), "instance_unreachable");
}

// Each case breaks one rule of EnsurePrivateDirectory and expects the matching reason. The link
// points to a directory made with mode 0700, so the refusal has to come from looking at the link
// itself.
TEST_F(SingleInstanceTest, RefusesADirectoryOthersCanReach) {
  struct Case {
    const char* name;
    std::function<void(const QString&)> make;
    const char* message;
  } cases[] = {
      {"open to others", [](const QString& d) { ::mkdir(QFile::encodeName(d), 0755); },
       "is open to other users"},
      {"a symbolic link",
       [this](const QString& d) {
         ::mkdir(QFile::encodeName(Dir("real")), 0700);
         ::symlink(QFile::encodeName(Dir("real")), QFile::encodeName(d));
       },
       "is a symbolic link"},
      {"a file",
       [](const QString& d) {
         QFile f(d);
         f.open(QIODevice::WriteOnly);
       },
       "is not a directory"},
  };
  // Numbering the paths case0, case1 and case2 gives each case an entry that does not exist yet.
  int n = 0;
  for (const Case& c : cases) {
    const QString d = Dir("case" + std::to_string(n++));
    // mkdir's mode is cut by the umask: under 077, 0755 would become 0700 and the first case would
    // be accepted. The chmod that follows sets the mode outright for a real directory.
    c.make(d);
    ::chmod(QFile::encodeName(d), QFileInfo(d).isDir() && !QFileInfo(d).isSymLink() ? 0755 : 0600);
    SingleInstance instance(d);
    Result<bool> r = instance.TryLock();
    ASSERT_FALSE(r.ok()) << c.name;
    // The full text is compared: the error code, then the directory, then the reason.
    EXPECT_EQ(r.error().message(),
              "unsafe_instance_directory: " + d.toStdString() + ": " + c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace ow::companion
