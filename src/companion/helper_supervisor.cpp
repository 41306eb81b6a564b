/*
 * Runs one child process at a time and turns its output lines into published status, finished
 * requests and widget reloads. start() launches it and sends the locale; request() files a
 * callback under a fresh id and writes one line; receive() cuts the output into lines for
 * handleLine(), which publishes a status before it completes the matching request. A failed launch
 * or an ended process leads to terminated(), which clears the per-process state, fails the waiting
 * callbacks and schedules start() again. Once set, stopping_ is never cleared and blocks both
 * launch and retry.
 */
#include "companion/helper_supervisor.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>

#include "companion/localization.h"

namespace ow::companion {

namespace {

Error Stopped() { return Error::Coded(kHelperStopped); }

}  // namespace

QString HelperFailureText(const QString& code) {
  const std::optional<TextKey> key = TextKey::Find(("error." + code).toStdString());
  return L(key ? *key : "error.generic");
}

HelperSupervisor::HelperSupervisor(HelperSupervisorOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

// The process is disconnected first, so its end here cannot reach terminated() and schedule a
// restart. Requests still waiting are failed last, once the process is gone.
HelperSupervisor::~HelperSupervisor() {
  stopping_ = true;
  if (process_) {
    QProcess* p = process_;
    p->disconnect(this);
    p->closeWriteChannel();
    // The helper ends by itself at the end of its input; give it the time to
    // close its databases before the process object goes away.
    if (!p->waitForFinished(5000)) {
      p->kill();
      p->waitForFinished(1000);
    }
    process_ = nullptr;
    delete p;
  }
  QMap<QString, Done> pending;
  pending.swap(pending_);
  for (auto& done : pending) done(Stopped());
}

QStringList HelperSupervisor::LaunchArguments(const QString& data_directory,
                                              const QString& widget_directory) {
  return {QStringLiteral("--data-dir"),   data_directory,
          QStringLiteral("--widget-dir"), widget_directory,
          QStringLiteral("--platform"),   QStringLiteral("macos")};
}

qint64 HelperSupervisor::processId() const { return process_ ? process_->processId() : 0; }

void HelperSupervisor::start() {
  if (stopping_ || process_) return;
  // No retry is scheduled here, so a missing program is looked for again only at the next start().
  if (options_.executable.isEmpty() || !QFileInfo(options_.executable).isFile()) return;

  auto* p = new QProcess(this);
  p->setProgram(options_.executable);
  p->setArguments(LaunchArguments(options_.data_directory, options_.widget_directory));
  p->setStandardErrorFile(QProcess::nullDevice());
  p->setProcessChannelMode(QProcess::SeparateChannels);
  connect(p, &QProcess::readyReadStandardOutput, this,
          [this, p] { receive(p, p->readAllStandardOutput()); });
  connect(p, &QProcess::finished, this, [this, p] { terminated(p); });
  connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) terminated(p);
  });

  // Set before the launch: a failure can be signalled from inside start() or waitForStarted(), and
  // terminated() ignores a process that is not the current one.
  process_ = p;
  p->start(QIODevice::ReadWrite);
  if (!p->waitForStarted(10000)) {
    // errorOccurred(FailedToStart) has already cleaned up and scheduled a retry
    // when the launch failed outright.
    if (process_ == p) terminated(p);
    return;
  }
  // Must precede the locale request, which request() would otherwise refuse with "helper_stopped".
  running_ = true;
  emit stateChanged();
  request(QStringLiteral("locale"),
          {{QStringLiteral("locale"), options_.locale ? options_.locale() : QStringLiteral("en")}},
          [](Result<HelperStatus>) {});
}

void HelperSupervisor::stop() {
  stopping_ = true;
  if (process_) process_->closeWriteChannel();
}

void HelperSupervisor::request(const QString& method, const QMap<QString, QString>& params,
                               Done done) {
  if (!process_ || !running_ || process_->state() != QProcess::Running) {
    done(Stopped());
    return;
  }
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  const QByteArray line = EncodeHelperRequest(id, method, params);
  // The limit leaves out the line feed, so a 65535-byte object (65536 bytes with it) is sent and
  // one byte more is refused.
  if (line.size() - 1 > kMaxRequestLineBytes) {
    // The helper ends when it reads a longer line; refuse to send it.
    done(Error::Coded("invalid_request"));
    return;
  }
  const bool reloads = method == QLatin1String("sync") || method == QLatin1String("disconnect");
  QPointer<HelperSupervisor> self(this);
  // Filed before the write so that a process ending meanwhile fails it too. Widgets reload before
  // the caller hears of the success.
  pending_.insert(id, [self, reloads, done = std::move(done)](Result<HelperStatus> r) {
    if (r.ok() && reloads && self) self->reload();
    done(std::move(r));
  });
  if (process_->write(line) != line.size()) {
    // Empty when terminated() has already failed the request, so the callback runs only once.
    Done waiter = pending_.take(id);
    if (waiter) waiter(Stopped());
  }
}

void HelperSupervisor::setLocale() {
  QPointer<HelperSupervisor> self(this);
  request(QStringLiteral("locale"),
          {{QStringLiteral("locale"), options_.locale ? options_.locale() : QStringLiteral("en")}},
          [self](Result<HelperStatus>) {
            if (self) self->reload();
          });
}

void HelperSupervisor::receive(QProcess* from, const QByteArray& bytes) {
  if (from != process_) return;  // bytes of an earlier process
  for (const QByteArray& line : buffer_.Append(bytes)) {
    handleLine(line);
    if (from != process_) return;  // a callback ended this process
  }
}

void HelperSupervisor::handleLine(const QByteArray& line) {
  Result<HelperResponse> decoded = DecodeHelperResponse(line);
  if (!decoded.ok()) return;
  HelperResponse& response = *decoded;
  if (response.status) {
    publishConfirmation(*response.status);
    status_ = *response.status;
    received_status_ = true;
    emit stateChanged();
  }
  if (response.id) {
    // An unknown or already answered id takes an empty function, so the line completes nothing,
    // though its status and event still count.
    if (Done done = pending_.take(*response.id)) {
      if (response.error) {
        done(Error::Coded(response.error->toStdString()));
      } else {
        done(response.status ? *response.status : status_);
      }
    }
  }
  if (response.event && *response.event == QLatin1String("changed")) reload();
}

void HelperSupervisor::publishConfirmation(const HelperStatus& status) {
  if (!status.authenticated || !status.confirmed) return;
  if (published_confirmation_ && *published_confirmation_ == status.lastSuccessAt) return;
  // The helper normally made the directory already; if not, it is the
  // user's alone, like every directory of the app.
  const QDir widgets(options_.widget_directory);
  if (!widgets.exists()) {
    QDir().mkpath(QFileInfo(options_.widget_directory).path());
    QDir().mkdir(options_.widget_directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QSaveFile file(widgets.filePath(QStringLiteral("last-confirmed")));
  if (!file.open(QIODevice::WriteOnly)) return;
  // A state file: owner-only, whatever the umask (the permissions of the
  // temporary file carry over to the renamed one).
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  file.write(QByteArray::number(static_cast<qlonglong>(status.lastSuccessAt)));
  if (!file.commit()) return;
  // Remembered only after a successful commit, so a failed write is tried again with the next
  // confirmed status. The value outlives a helper restart.
  published_confirmation_ = status.lastSuccessAt;
}

void HelperSupervisor::terminated(QProcess* which) {
  if (which != process_) return;
  // Cleared first, so a callback below that sends a request gets "helper_stopped" at once. status_
  // keeps its last value.
  process_ = nullptr;
  which->disconnect(this);
  // Deferred, because this can run inside one of the process's own signals.
  which->deleteLater();
  running_ = false;
  received_status_ = false;
  // Half a line from the dead process would otherwise run into the first line of the next.
  buffer_.Clear();
  QMap<QString, Done> pending;
  pending.swap(pending_);
  for (auto& done : pending) done(Stopped());
  emit stateChanged();
  retryStart();
}

void HelperSupervisor::retryStart() {
  if (stopping_) return;
  // The timer dies with this object, and start() checks stopping_ again, so a stop() during the
  // delay holds.
  QTimer::singleShot(options_.restart_delay_ms, this, [this] { start(); });
}

void HelperSupervisor::reload() {
  if (options_.reload_widgets) options_.reload_widgets();
}

}  // namespace ow::companion
