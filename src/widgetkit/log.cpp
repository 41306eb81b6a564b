/*
 * Delivers log messages to the journal and optionally stderr, or keeps them in a mutex-guarded
 * list that lines() copies out.
 */
#include "widgetkit/log.h"

#include <systemd/sd-journal.h>

#include <cstdio>
#include <string>

namespace ow::widgetkit {

void SystemLog::Write(LogLevel level, std::string_view subsystem, std::string_view category,
                      std::string_view message) {
  // A string_view need not end in a null byte, which the %s formats below rely on, so each is
  // copied first. Errors go out with syslog priority 3, info with 6.
  std::string m(message), s(subsystem), c(category);
  // Without a journal the call fails quietly; stderr still has the line.
  sd_journal_send("MESSAGE=%s", m.c_str(), "PRIORITY=%d", level == LogLevel::kError ? 3 : 6,
                  "SYSLOG_IDENTIFIER=ostrelo-widget-host", "SUBSYSTEM=%s", s.c_str(), "CATEGORY=%s",
                  c.c_str(), nullptr);
  if (to_stderr_) {
    std::fprintf(stderr, "[%s:%s] %s: %s\n", s.c_str(), c.c_str(),
                 level == LogLevel::kError ? "error" : "info", m.c_str());
  }
}

void MemoryLog::Write(LogLevel level, std::string_view subsystem, std::string_view category,
                      std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
}

std::vector<MemoryLog::Line> MemoryLog::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is made under the lock, so callers can walk it while other threads keep writing.
  return lines_;
}

}  // namespace ow::widgetkit
