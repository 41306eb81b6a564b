// HelperSupervisor: starts the background helper program, keeps it running and talks to
// it over its line protocol (helper_protocol.h).
//
// The helper is launched with its data and widget directories; its standard
// error goes to the null device. Responses are matched to requests by id;
// every line carrying a status is published (statusChanged); a confirmed,
// authenticated status is written to "last-confirmed" in the widget directory
// for the widgets. A helper that ends for any reason is started again after
// the restart delay unless stop() was called. Closing the helper's standard
// input is the only stop signal.
//
// Main thread only (the thread that owns the object); callbacks run there.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "companion/helper_protocol.h"

namespace ow::companion {

struct HelperSupervisorOptions {
  // The helper program; empty or missing means nothing is ever launched.
  QString executable;
  // Passed as --data-dir and --widget-dir; "last-confirmed" goes into the
  // widget directory.
  QString data_directory;
  QString widget_directory;
  // Delay before a helper that ended is started again.
  int restart_delay_ms = 5000;
  // Reloads every widget timeline.
  std::function<void()> reload_widgets;
  // The language code to hand to the helper ("en" or "fr").
  std::function<QString()> locale;
};

// The code of a request that no running helper answers (made on this side).
inline constexpr char kHelperStopped[] = "helper_stopped";

// The localized description of a helper failure code ("error." + code). The
// code comes from another program, so one the catalogue lacks (a newer
// helper's, say) reads as the generic text; the tests hold every code this
// build's helper can send to a text of its own.
QString HelperFailureText(const QString& code);

class HelperSupervisor : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void(Result<HelperStatus>)>;

  explicit HelperSupervisor(HelperSupervisorOptions options, QObject* parent = nullptr);
  // Stops the helper and waits briefly for it to end on its own.
  ~HelperSupervisor() override;

  // The helper's command line, in order.
  static QStringList LaunchArguments(const QString& data_directory,
                                     const QString& widget_directory);

  // Launches the helper unless it runs or stop() was called.
  void start();
  // Stops for good: no further starts; closes the helper's standard input.
  void stop();
  // Sends one request; `done` receives the status of the response, or a
  // coded error: the helper's error code, or "helper_stopped" when no helper
  // runs, the write fails or the helper ends first. No time limit.
  void request(const QString& method, const QMap<QString, QString>& params, Done done);
  // Sends "locale" with the current language, then reloads the widgets
  // whatever the outcome.
  void setLocale();

  const HelperStatus& status() const { return status_; }
  bool running() const { return running_; }
  bool receivedStatus() const { return received_status_; }
  // The process id of the running helper, 0 when none.
  qint64 processId() const;

 signals:
  // status(), running() or receivedStatus() changed.
  void stateChanged();

 private:
  void receive(QProcess* from, const QByteArray& bytes);
  void handleLine(const QByteArray& line);
  void terminated(QProcess* which);
  void retryStart();
  void publishConfirmation(const HelperStatus& status);
  void reload();

  HelperSupervisorOptions options_;
  HelperStatus status_;
  bool running_ = false;
  bool received_status_ = false;
  QProcess* process_ = nullptr;  // owned; deleted when it ends
  LineBuffer buffer_;
  QMap<QString, Done> pending_;
  bool stopping_ = false;
  std::optional<int64_t> published_confirmation_;
};

}  // namespace ow::companion
