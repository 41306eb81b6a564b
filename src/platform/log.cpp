/*
 * Turns log calls into records and delivers them. A Logger checks the level, copies its tags and
 * the message into a LogRecord and calls Write on its sink in the caller's thread. The sink
 * classes sit behind factory functions that return shared pointers, so several Loggers and tees
 * can use one sink. Sinks that change state or must keep output in order take their own mutex, so
 * callers need no lock.
 */
#include "platform/log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>

namespace ow::platform {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kNotice:
      return "notice";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default
  // label, compilers can warn when a new level has no case.
  return "info";
}

int SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return LOG_DEBUG;
    case LogLevel::kInfo:
      return LOG_INFO;
    case LogLevel::kNotice:
      return LOG_NOTICE;
    case LogLevel::kWarning:
      return LOG_WARNING;
    case LogLevel::kError:
      return LOG_ERR;
  }
  return LOG_INFO;
}

namespace {

class Journal final : public LogSink {
 public:
  explicit Journal(std::string identifier) : identifier_(std::move(identifier)) {}

  void Write(const LogRecord& r) override {
    // sendv takes FIELD=value items of any bytes, so messages need no
    // escaping and may hold line breaks.
    std::string fields[] = {
        "MESSAGE=" + r.message,
        "PRIORITY=" + std::to_string(SyslogPriority(r.level)),
        "SYSLOG_IDENTIFIER=" + identifier_,
        "SUBSYSTEM=" + r.subsystem,
        "CATEGORY=" + r.category,
    };
    // The entries point into the strings of `fields`, so those must stay alive and unchanged until
    // the send returns. The size 5 appears in the array, the loop and the call, and has to match
    // the number of fields.
    struct iovec iov[5];
    for (int i = 0; i < 5; ++i) {
      iov[i].iov_base = fields[i].data();
      iov[i].iov_len = fields[i].size();
    }
    // Without journald this fails at once (no socket); nothing to report to.
    (void)sd_journal_sendv(iov, 5);
  }

 private:
  std::string identifier_;
};

class Stderr final : public LogSink {
 public:
  explicit Stderr(std::string identifier) : identifier_(std::move(identifier)) {}

  void Write(const LogRecord& r) override {
    // The line is built before the lock is taken, so threads wait for each other only during the
    // write.
    std::string line = identifier_;
    line += ": ";
    line += LogLevelName(r.level);
    line += ": [";
    line += r.subsystem;
    line += '/';
    line += r.category;
    line += "] ";
    // Each break character becomes one space, so "a\r\nb" comes out with two spaces between the
    // letters.
    for (char c : r.message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // One write(2) a line, under a lock, so lines of threads do not mix.
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    // write may take only part of the line: if 20 of 50 bytes go out, the loop goes on with the
    // other 30. An interrupted call is repeated; any other failure drops what is left.
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::string identifier_;
  std::mutex mu_;
};

class Tee final : public LogSink {
 public:
  explicit Tee(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}
  void Write(const LogRecord& r) override {
    for (const auto& s : sinks_) {
      // Null entries are skipped. The list is const after construction, so reading it needs no
      // lock.
      if (s) s->Write(r);
    }
  }

 private:
  const std::vector<std::shared_ptr<LogSink>> sinks_;
};

}  // namespace

std::shared_ptr<LogSink> JournalSink(std::string identifier) {
  return std::make_shared<Journal>(std::move(identifier));
}

std::shared_ptr<LogSink> StderrSink(std::string identifier) {
  return std::make_shared<Stderr>(std::move(identifier));
}

std::shared_ptr<LogSink> TeeSink(std::vector<std::shared_ptr<LogSink>> sinks) {
  return std::make_shared<Tee>(std::move(sinks));
}

bool JournalAvailable() {
  struct stat st;
  return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

void CapturingSink::Write(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingSink::records() const {
  // The copy is made under the lock, so later writes do not change the list the caller holds.
  std::lock_guard lock(mu_);
  return records_;
}

void CapturingSink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

Logger::Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category,
               LogLevel min_level)
    : sink_(std::move(sink)),
      subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      min_level_(min_level) {}

void Logger::Log(LogLevel level, std::string_view message) const {
  // Relies on the enumerators rising with severity: with a minimum of kInfo, kDebug is dropped and
  // kInfo passes. Dropped messages cost no string copies.
  if (!sink_ || level < min_level_) return;
  sink_->Write(LogRecord{level, subsystem_, category_, std::string(message)});
}

Logger Logger::WithCategory(std::string category) const {
  // The new Logger shares the sink and keeps the minimum level; this one is unchanged.
  return Logger(sink_, subsystem_, std::move(category), min_level_);
}

}  // namespace ow::platform
