// Logging of widget extensions: messages under a subsystem and a category at
// info or error level. SystemLog writes to the journal (when there is one) and
// to standard error; MemoryLog keeps lines for tests. Implementations are safe
// to call from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ow::widgetkit {

enum class LogLevel { kInfo, kError };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;
};

// journald (SYSLOG_IDENTIFIER, SUBSYSTEM, CATEGORY fields) plus one line on stderr.
class SystemLog : public LogSink {
 public:
  explicit SystemLog(bool to_stderr = true) : to_stderr_(to_stderr) {}
  void Write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;

 private:
  bool to_stderr_;
};

class MemoryLog : public LogSink {
 public:
  struct Line {
    LogLevel level;
    std::string subsystem, category, message;
  };
  void Write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;
  std::vector<Line> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;  // GUARDED_BY(mu_)
};

// A log channel bound to a subsystem and category.
class Logger {
 public:
  Logger(LogSink* sink, std::string subsystem, std::string category)
      : sink_(sink), subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  void Info(std::string_view m) const {
    if (sink_) sink_->Write(LogLevel::kInfo, subsystem_, category_, m);
  }
  void Error(std::string_view m) const {
    if (sink_) sink_->Write(LogLevel::kError, subsystem_, category_, m);
  }

 private:
  LogSink* sink_;
  std::string subsystem_, category_;
};

}  // namespace ow::widgetkit
