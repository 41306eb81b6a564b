// Logging with a subsystem and a category (the Linux stand-in for the
// unified system log): records go to sinks, which write them to journald,
// to standard error, or keep them for tests.
//
// NEVER log secrets: no bearer tokens, signing keys, sign-in codes, keyring
// contents or file contents that may hold them. Log identifiers, paths,
// counts and error messages (errors of this system never carry secrets).
//
// A journald sink on a machine without journald (CI, containers) drops its
// records silently. Loggers and sinks are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ow::platform {

// Ordered by severity; mapped onto syslog priorities.
enum class LogLevel { kDebug, kInfo, kNotice, kWarning, kError };

// "debug", "info", "notice", "warning", "error".
std::string_view LogLevelName(LogLevel level);
// The syslog priority (LOG_DEBUG ... LOG_ERR).
int SyslogPriority(LogLevel level);

struct LogRecord {
  LogLevel level = LogLevel::kInfo;
  // Reverse-DNS name of the component ("studio.zarvik.ostrelo.widgets.extension").
  std::string subsystem;
  // Area within it ("snapshot").
  std::string category;
  std::string message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};

// journald through sd_journal_sendv: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER
// (`identifier`), SUBSYSTEM and CATEGORY. Failures are ignored.
std::shared_ptr<LogSink> JournalSink(std::string identifier);
// One line a record on standard error:
// "<identifier>: <level>: [<subsystem>/<category>] <message>"; line breaks
// in the message become spaces so one record stays one line.
std::shared_ptr<LogSink> StderrSink(std::string identifier);
// Every record to each of `sinks`.
std::shared_ptr<LogSink> TeeSink(std::vector<std::shared_ptr<LogSink>> sinks);
// True when the journald socket exists on this machine.
bool JournalAvailable();

// Keeps every record, for tests.
class CapturingSink final : public LogSink {
 public:
  void Write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;  // GUARDED_BY(mu_)
};

// A subsystem and category bound to a sink, dropping records below a
// minimum level. A Logger without a sink drops everything.
class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category,
         LogLevel min_level = LogLevel::kInfo);

  void Log(LogLevel level, std::string_view message) const;
  void Debug(std::string_view message) const { Log(LogLevel::kDebug, message); }
  void Info(std::string_view message) const { Log(LogLevel::kInfo, message); }
  void Notice(std::string_view message) const { Log(LogLevel::kNotice, message); }
  void Warning(std::string_view message) const { Log(LogLevel::kWarning, message); }
  void Error(std::string_view message) const { Log(LogLevel::kError, message); }

  // The same sink and subsystem under another category.
  Logger WithCategory(std::string category) const;

 private:
  std::shared_ptr<LogSink> sink_;
  std::string subsystem_;
  std::string category_;
  LogLevel min_level_ = LogLevel::kInfo;
};

}  // namespace ow::platform
