// Test support for the companion's Qt-based tests: a process-wide
// QCoreApplication and an event-loop wait.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QThread>
#include <functional>
#include <memory>

namespace ow::companion::testing {

// Creates the application object once for the whole test binary.
inline void EnsureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "companion_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// Runs the event loop until `pred` holds or `timeout_ms` passes.
inline bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 5000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Runs the event loop for `ms` milliseconds.
inline void Spin(int ms) {
  WaitFor([] { return false; }, ms);
}

// A settings store in a file of its own.
inline std::unique_ptr<QSettings> SettingsAt(const QString& path) {
  return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

}  // namespace ow::companion::testing
