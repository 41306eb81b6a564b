/*
 * Pairs an flock on one file with a local socket in the same private directory, so that one
 * process owns both. A launch calls TryLock first; the winner goes on to Listen and emits received
 * for each non-empty line that arrives, while a loser calls Forward, which needs only the socket
 * path. lock_fd_ links the steps: it is -1 while the lock is not held, and Listen refuses to run
 * then.
 */
#include "ui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstring>

namespace ow::companion {

namespace {

// Bounds an unfinished line only, because the check runs after the complete lines have been taken
// out of the buffer.
constexpr int kMaxBufferedBytes = 64 * 1024;

Error Unsafe(const QString& dir, const char* why) {
  return Error::Coded("unsafe_instance_directory", Error::Plain(dir.toStdString() + ": " + why));
}

}  // namespace

QString InstanceDirectory() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // A relative value would depend on the working directory, so two launches could end up with
  // different locks.
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
    return QDir::cleanPath(runtime) + QStringLiteral("/ostrelo-widgets");
  }
  return QStringLiteral("/tmp/ostrelo-widgets-%1").arg(::getuid());
}

Result<void> EnsurePrivateDirectory(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  // EEXIST is let through because the checks below judge a directory that was already there. Only
  // the last path component is made, so the parent must exist.
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    return Error::Coded("unsafe_instance_directory",
                        Error::Plain(dir.toStdString() + ": " + std::strerror(errno)));
  }
  struct stat st {};
  // lstat examines the entry itself; stat would follow a link and S_ISLNK could never be true.
  if (::lstat(path.constData(), &st) != 0) return Unsafe(dir, "cannot be read");
  if (S_ISLNK(st.st_mode)) return Unsafe(dir, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Unsafe(dir, "is not a directory");
  if (st.st_uid != ::getuid()) return Unsafe(dir, "belongs to another user");
  // Mode 0755 leaves 055 under this mask and is refused; 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return Unsafe(dir, "is open to other users");
  return Ok();
}

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent),
      directory_(directory.isEmpty() ? InstanceDirectory() : std::move(directory)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, s, [this, s] {
        // A line without its newline stays in the buffer until a later readyRead completes it.
        while (s->canReadLine()) {
          const QString line = QString::fromUtf8(s->readLine()).trimmed();
          if (!line.isEmpty()) emit received(line);
        }
        if (s->bytesAvailable() > kMaxBufferedBytes) s->abort();
      });
    }
  });
}

SingleInstance::~SingleInstance() { Close(); }

QString SingleInstance::socketPath() const {
  return directory_ + QStringLiteral("/instance.socket");
}

Result<bool> SingleInstance::TryLock(int wait_ms) {
  // Opening the file again would give a second open file whose flock conflicts with the one
  // already held here.
  if (lock_fd_ >= 0) return true;
  OW_RETURN_IF_ERROR(EnsurePrivateDirectory(directory_));
  const QByteArray path = QFile::encodeName(directory_ + QStringLiteral("/instance.lock"));
  // Close-on-exec: the helper and the widget host must not keep the lock of
  // an app that crashed.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Error::Plain("cannot open the instance lock", Error::Plain(std::strerror(errno)));
  }
  // With wait_ms 0 the deadline has already passed, yet the loop tests it only after a try, so
  // exactly one attempt is made.
  QDeadlineTimer deadline(wait_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // close() may overwrite errno, so it is kept for the message.
      const int err = errno;
      ::close(fd);
      return Error::Plain("cannot take the instance lock", Error::Plain(std::strerror(err)));
    }
    if (deadline.hasExpired()) break;
    QThread::msleep(20);
  }
  ::close(fd);
  return false;
}

Result<void> SingleInstance::Listen() {
  if (lock_fd_ < 0) return Error::Plain("the instance lock is not held");
  if (server_.isListening()) return Ok();
  // Holding the lock makes any socket file here a leftover of a crashed
  // instance.
  QLocalServer::removeServer(socketPath());
  if (!server_.listen(socketPath())) {
    return Error::Plain("cannot listen for other launches",
                        Error::Plain(server_.errorString().toStdString()));
  }
  return Ok();
}

Result<void> SingleInstance::Forward(const QStringList& messages, int timeout_ms) const {
  QDeadlineTimer deadline(timeout_ms);
  QLocalSocket s;
  for (;;) {
    s.connectToServer(socketPath());
    if (s.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) break;
    s.abort();
    if (deadline.hasExpired()) {
      return Error::Coded("instance_unreachable", Error::Plain(s.errorString().toStdString()));
    }
    QThread::msleep(50);
  }
  // The newline is the only delimiter: a message containing one arrives as two, and the receiver
  // trims surrounding whitespace.
  for (const QString& m : messages) s.write(m.toUtf8() + '\n');
  s.flush();
  while (s.bytesToWrite() > 0) {
    // Each wait gets at least a second even if connecting used up the time: with 200 ms left it
    // still waits up to 1000, so the call can outlast timeout_ms.
    if (!s.waitForBytesWritten(
            static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1000)))) {
      return Error::Coded("instance_unreachable",
                          Error::Plain("the running instance stopped reading"));
    }
  }
  s.disconnectFromServer();
  return Ok();
}

void SingleInstance::Close() {
  // The socket goes first, while the lock is still held. Otherwise a new holder could bind its own
  // socket at this path and have it removed here.
  if (server_.isListening()) server_.close();  // removes the socket file
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace ow::companion
