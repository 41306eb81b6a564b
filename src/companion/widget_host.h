// WidgetHost: keeps the widget host (`ostrelo-widget-host run`) running as a
// supervised child of the companion, like the helper: one that ends for any
// reason is started again after the restart delay, until stop(). stop() asks
// it to end (SIGTERM) and kills it when it has not after two seconds; the
// host also gets SIGTERM when the companion itself ends.
// Main thread only.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace ow::companion {

struct WidgetHostOptions {
  QString program;  // ostrelo-widget-host
  QStringList arguments{QStringLiteral("run")};
  int restart_delay_ms = 5000;
};

class WidgetHost : public QObject {
  Q_OBJECT
 public:
  explicit WidgetHost(WidgetHostOptions options, QObject* parent = nullptr);
  ~WidgetHost() override;

  // Launches the host unless it runs or stop() was called.
  void start();
  // Ends the host for good. Safe to call more than once.
  void stop();
  bool running() const { return process_ != nullptr; }
  qint64 processId() const { return process_ ? process_->processId() : 0; }
  // How many times the host was launched.
  int launches() const { return launches_; }

 signals:
  void stateChanged();

 private:
  void ended(QProcess* which);

  WidgetHostOptions options_;
  QProcess* process_ = nullptr;  // owned
  QTimer restart_;
  bool stopping_ = false;
  int launches_ = 0;
};

}  // namespace ow::companion
