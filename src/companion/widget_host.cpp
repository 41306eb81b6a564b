/*
 * Keeps one child process alive through a loop of start(), ended() and a single-shot timer that
 * calls start() again. process_ is set only while a child is current, and stopping_ is never
 * cleared, so no launch follows stop().
 */
#include "companion/widget_host.h"

#include <signal.h>
#include <sys/prctl.h>

namespace ow::companion {

WidgetHost::WidgetHost(WidgetHostOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  restart_.setSingleShot(true);
  connect(&restart_, &QTimer::timeout, this, [this] { start(); });
}

WidgetHost::~WidgetHost() { stop(); }

void WidgetHost::start() {
  if (stopping_ || process_ || options_.program.isEmpty()) return;
  auto* p = new QProcess(this);
  p->setProgram(options_.program);
  p->setArguments(options_.arguments);
  p->setStandardInputFile(QProcess::nullDevice());
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p->setStandardOutputFile(QProcess::nullDevice());
  // The host goes when the companion goes, however it goes: a host left
  // behind by a crashed companion would show every widget twice beside the
  // next one's.
  p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  connect(p, &QProcess::finished, this, [this, p] { ended(p); });
  // QProcess sends no finished() when the program could not be started. Other errors are left to
  // finished(), so an end is handled once.
  connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) ended(p);
  });
  process_ = p;
  ++launches_;
  p->start();
  emit stateChanged();
}

void WidgetHost::ended(QProcess* which) {
  if (which != process_) return;
  process_ = nullptr;
  which->disconnect(this);
  // Deleted later because this runs inside a signal of that very object.
  which->deleteLater();
  emit stateChanged();
  if (!stopping_) restart_.start(options_.restart_delay_ms);
}

void WidgetHost::stop() {
  stopping_ = true;
  restart_.stop();
  if (!process_) return;
  QProcess* p = process_;
  // Cleared and disconnected before the wait, which can emit finished() and would otherwise bring
  // ended() in.
  process_ = nullptr;
  p->disconnect(this);
  p->terminate();
  if (!p->waitForFinished(2000)) {
    p->kill();
    p->waitForFinished(1000);
  }
  delete p;
  emit stateChanged();
}

}  // namespace ow::companion
