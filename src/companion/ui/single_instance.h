// SingleInstance: one running app per user. The first instance takes an
// exclusive lock in a private per-user directory and listens on a socket
// beside it; a later launch finds the lock held and forwards its messages
// (links, or "reopen") to that socket, then exits.
//
// Only the lock holder ever removes or binds the socket, so a live
// instance's socket is never replaced, and the socket a crashed instance
// left behind is replaced by the next one to take the lock (the kernel
// drops the lock with the process). Main thread only.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include "base/result.h"

namespace ow::companion {

// $XDG_RUNTIME_DIR/ostrelo-widgets when XDG_RUNTIME_DIR is absolute, else
// /tmp/ostrelo-widgets-<uid>.
QString InstanceDirectory();

// Creates `dir` with mode 0700 when missing. Fails with
// "unsafe_instance_directory" when it is a symbolic link, not a directory,
// owned by someone else or open to group or others.
Result<void> EnsurePrivateDirectory(const QString& dir);

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `directory` holds "instance.lock" and "instance.socket"; empty:
  // InstanceDirectory().
  explicit SingleInstance(QString directory = QString(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock without waiting (or waiting up to `wait_ms` for a quitting
  // instance to let go): true when this process is the running instance,
  // false when another one holds it. Needs no application object.
  Result<bool> TryLock(int wait_ms = 0);
  // Replaces whatever socket file is left and listens. REQUIRES: TryLock()
  // returned true; an application object exists.
  Result<void> Listen();
  // Sends `messages` (one a line) to the running instance, retrying the
  // connection for up to `timeout_ms` while it is still starting to listen.
  // Fails with "instance_unreachable".
  Result<void> Forward(const QStringList& messages, int timeout_ms = 5000) const;
  // Stops listening and releases the lock. Safe to call more than once.
  void Close();

  QString socketPath() const;

 signals:
  void received(const QString& message);

 private:
  QString directory_;
  int lock_fd_ = -1;
  QLocalServer server_;
};

}  // namespace ow::companion
