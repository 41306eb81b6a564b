// ostrelo-widget-helper: the background program behind the widgets. It
// lives exactly as long as its standard input stays open.
#include <errno.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helper/error_codes.h"
#include "helper/flags.h"
#include "helper/helper.h"
#include "helper/transport.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace {

constexpr char kProgram[] = "ostrelo-widget-helper";

ow::Result<size_t> ReadStdin(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return ow::Error::Plain("read failed", ow::Error::Plain(std::strerror(errno)));
  }
}

void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write failures are ignored
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void PrintError(const std::string& message) {
  std::string line = message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  // A companion that went away must not kill us in the middle of a commit;
  // writes to a closed pipe then simply fail.
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Every refresh builds and drops buffers of megabytes (the snapshot's text,
  // copies of the record list). glibc raises its mmap threshold after such a
  // buffer is freed and then serves the next ones from the heap, which keeps
  // them resident for good: a fixed threshold gives them back at once.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif

  std::vector<std::string> args(argv + 1, argv + argc);
  ow::helper::FlagOutcome flags = ow::helper::ParseFlags(args);
  if (flags.kind == ow::helper::FlagOutcome::Kind::kHelp) {
    std::fputs(ow::helper::Usage(kProgram).c_str(), stderr);
    return 0;
  }
  if (flags.kind == ow::helper::FlagOutcome::Kind::kError) {
    std::fputs((flags.message + "\n" + ow::helper::Usage(kProgram)).c_str(), stderr);
    return ow::helper::kExitUsage;
  }

  // Two helpers on one data directory would interleave their commits: the
  // lock is held for the life of the process and dropped by the kernel when
  // it ends, however it ends.
  std::unique_ptr<ow::platform::FileLock> data_lock;
  if (!flags.flags.data_dir.empty()) {
    const std::filesystem::path data_dir = flags.flags.data_dir;
    ow::platform::Files& files = ow::platform::PosixFiles();
    ow::Result<void> made = ow::platform::MakeDirs(files, data_dir, 0700);
    ow::Result<std::unique_ptr<ow::platform::FileLock>> lock =
        made.ok() ? ow::platform::FileLock::TryAcquire(files, data_dir / ".helper.lock")
                  : ow::Result<std::unique_ptr<ow::platform::FileLock>>(made.error());
    if (!lock.ok()) {
      PrintError(std::string(kProgram) + ": cannot lock the data directory " + data_dir.string() +
                 ": " + lock.error().message());
      return ow::helper::kExitFailure;
    }
    if (!*lock) {
      PrintError(std::string(kProgram) + ": another helper is already using the data directory " +
                 data_dir.string());
      return ow::helper::kExitFailure;
    }
    data_lock = std::move(*lock);
  }

  ow::helper::HelperOptions options;
  options.data_dir = flags.flags.data_dir;
  options.widget_dir = flags.flags.widget_dir;
  options.platform = flags.flags.platform;
  options.transport = ow::helper::DefaultTransport();
  ow::Result<std::unique_ptr<ow::helper::Helper>> helper =
      ow::helper::Helper::Open(std::move(options));
  if (!helper.ok()) {
    PrintError(helper.error().message());
    return ow::helper::kExitFailure;
  }
  ow::Result<void> served = (*helper)->Serve(ReadStdin, WriteStdout);
  (*helper)->Shutdown();
  if (!served.ok()) {
    PrintError(served.error().message());
    return ow::helper::kExitFailure;
  }
  return 0;
}
