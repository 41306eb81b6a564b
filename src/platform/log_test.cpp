/*
 * Checks the level tables, the Logger's filtering and tagging, and what the sinks deliver.
 * Filtering and fan-out are read back from a CapturingSink, while output on standard error is
 * caught by pointing its descriptor at a temporary file. A StderrCapture has to exist before the
 * first log call, and Take has to follow the last one, because it ends the capture before reading.
 * The descriptor belongs to the whole process, so captures must not overlap between threads.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <syslog.h>
#include <unistd.h>

#include <thread>

#include "testing/temp_dir.h"

namespace ow::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Everything written to standard error while it lives goes to a file.
class StderrCapture {
 public:
  // Redirects the descriptor and not the stdio stream, because the sink calls write(2) directly.
  StderrCapture() {
    path_ = dir_ / "stderr";
    // Text buffered earlier must reach the old target, or it would turn up in the captured file.
    fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // The body runs before the members are destroyed, so the descriptor is back in place before dir_
  // goes.
  ~StderrCapture() { Restore(); }
  std::string Take() {
    Restore();
    return ::ow::testing::ReadFile(path_);
  }

 private:
  void Restore() {
    // After Take, the destructor calls this again; the -1 set below makes that second call do
    // nothing.
    if (saved_ < 0) return;
    fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  ::ow::testing::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(LogTest, LevelsMapOntoSyslogPriorities) {
  struct Case {
    LogLevel level;
    const char* name;
    int priority;
  };
  const Case cases[] = {
      {LogLevel::kDebug, "debug", LOG_DEBUG},    {LogLevel::kInfo, "info", LOG_INFO},
      {LogLevel::kNotice, "notice", LOG_NOTICE}, {LogLevel::kWarning, "warning", LOG_WARNING},
      {LogLevel::kError, "error", LOG_ERR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLevelName(c.level), c.name);
    EXPECT_EQ(SyslogPriority(c.level), c.priority);
  }
}

TEST(LogTest, LoggerTagsRecordsAndDropsLowLevels) {
  auto sink = std::make_shared<CapturingSink>();
  // The minimum level is left at its default, kInfo, so two of the three calls below leave a
  // record.
  Logger log(sink, "studio.zarvik.ostrelo.widgets.extension", "snapshot");
  log.Debug("dropped");
  log.Info("read snapshot");
  log.WithCategory("config").Error("bad value");

  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::kInfo);
  EXPECT_EQ(records[0].subsystem, "studio.zarvik.ostrelo.widgets.extension");
  EXPECT_EQ(records[0].category, "snapshot");
  EXPECT_EQ(records[0].message, "read snapshot");
  EXPECT_EQ(records[1].level, LogLevel::kError);
  EXPECT_EQ(records[1].category, "config");

  Logger verbose(sink, "s", "c", LogLevel::kDebug);
  verbose.Debug("kept");
  EXPECT_EQ(sink->records().back().message, "kept");
  sink->Clear();
  EXPECT_THAT(sink->records(), IsEmpty());

  Logger nowhere;  // no sink: nothing happens
  nowhere.Error("x");
}

TEST(LogTest, StderrSinkWritesOneLinePerRecord) {
  StderrCapture capture;
  Logger log(StderrSink("ostrelo-widget-helper"), "sub", "cat");
  log.Warning("two\nlines");
  log.Info("plain");
  EXPECT_EQ(capture.Take(),
            "ostrelo-widget-helper: warning: [sub/cat] two lines\n"
            "ostrelo-widget-helper: info: [sub/cat] plain\n");
}

TEST(LogTest, StderrLinesOfThreadsDoNotMix) {
  StderrCapture capture;
  Logger log(StderrSink("id"), "s", "c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run. `log` can be a
    // reference since the threads are joined before it goes out of scope.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info(std::string(100, static_cast<char>('a' + t)));
    });
  }
  // Joining comes before Take, so no line can be written after the capture has ended.
  for (auto& th : threads) th.join();
  std::string out = capture.Take();
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    // The prefix "id: info: [s/c] " has 16 characters, so each line must have 116. The next check
    // starts at index 16 and wants one repeated letter, which a mixed line would not have.
    ASSERT_EQ(line.size(), std::string("id: info: [s/c] ").size() + 100) << line;
    EXPECT_EQ(line.find_first_not_of(line.back(), 16), std::string::npos) << line;
    ++lines;
    pos = nl + 1;
  }
  // 4 threads with 200 messages each.
  EXPECT_EQ(lines, 800u);
}

// CI has no journald: the sink must neither fail nor print anything.
TEST(LogTest, JournalSinkIsSilentWithOrWithoutJournald) {
  StderrCapture capture;
  // The kDebug minimum lets the debug message reach the sink too.
  Logger log(JournalSink("ostrelo-widget-helper"), "sub", "cat", LogLevel::kDebug);
  for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kError}) {
    log.Log(level, "message with\nline break and %s %n format text");
  }
  EXPECT_EQ(capture.Take(), "");
}

TEST(LogTest, TeeSinkWritesToEverySink) {
  auto a = std::make_shared<CapturingSink>();
  auto b = std::make_shared<CapturingSink>();
  // The null sits between the two sinks to show that skipping it does not stop the ones after it.
  Logger log(TeeSink({a, nullptr, b}), "s", "c");
  log.Notice("both");
  ASSERT_EQ(a->records().size(), 1u);
  ASSERT_EQ(b->records().size(), 1u);
  EXPECT_EQ(b->records()[0].message, "both");
}

}  // namespace
}  // namespace ow::platform
