/*
 * Turns snapshot.json, held in memory or on disk, into a TaskSnapshot by giving the streaming
 * decoder a byte source, a way to reopen it at an offset, and a sink. On disk, the first source
 * and a reopened one share one descriptor, each with its own offset. Errors travel up as Results
 * until ReadSnapshot() logs them and returns the fallback. Separately, the age of the
 * last-confirmed marker is judged, with doubt counting as overdue.
 */
#include "widgets/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "json/utf8.h"
#include "widgetkit/files.h"
#include "widgets/dates.h"
#include "widgets/snapshot_decoder.h"

namespace ow::widgets {

namespace {

Error Corrupt(std::string what) {
  return Error::Coded("corrupt_file", Error::Plain(std::move(what)));
}

Error Sys(const char* code, const std::filesystem::path& p, int err) {
  return Error::Coded(code, Error::Plain(p.string() + ": " + std::strerror(err)));
}

// Keeps every task, for callers that want the whole snapshot.
class KeepAll final : public TaskSink {
 public:
  explicit KeepAll(std::vector<TaskRow>* out) : out_(out) {}
  // The decoder may begin a list more than once, for a repeated member or a second pass; rows of
  // the earlier list must go or tasks would appear twice.
  void Begin(std::string_view) override { out_->clear(); }
  bool Add(const TaskRow& task) override {
    out_->push_back(task);
    return true;
  }

 private:
  std::vector<TaskRow>* out_;
};

// An open snapshot.json, read from any offset. A file that grows past the
// cap while it is read fails as too large.
class OpenFile {
 public:
  OpenFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~OpenFile() { Close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Uses pread, which leaves the descriptor's own position alone, so several FileSources can read
  // one OpenFile at different offsets.
  Result<size_t> ReadAt(uint64_t offset, char* dst, size_t n) {
    for (;;) {
      ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Sys("read_failed", path_, errno);
      // Measured on what was really read, as the file can grow after Open() checked its size. A
      // read ending exactly at 67108864 passes; one byte further fails.
      if (offset + static_cast<uint64_t>(got) > kMaxSnapshotBytes) {
        return Error::Coded("file_too_large", Error::Plain(path_.string()));
      }
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class FileSource final : public ByteSource {
 public:
  FileSource(std::shared_ptr<OpenFile> file, uint64_t offset)
      : file_(std::move(file)), offset_(offset) {}
  Result<size_t> Read(char* dst, size_t n) override {
    OW_ASSIGN_OR_RETURN(size_t got, file_->ReadAt(offset_, dst, n));
    offset_ += got;
    return got;
  }

 private:
  std::shared_ptr<OpenFile> file_;
  uint64_t offset_;
};

Result<std::shared_ptr<OpenFile>> Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Sys(errno == ENOENT ? "no_such_file" : "read_failed", path, errno);
  // Owned from here on, so the error returns below close the descriptor.
  auto file = std::make_shared<OpenFile>(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Sys("read_failed", path, errno);
  // Opening a directory for reading succeeds, so it is turned away here with the message a read
  // would give.
  if (S_ISDIR(st.st_mode)) return Sys("read_failed", path, EISDIR);
  if (static_cast<uint64_t>(st.st_size) > kMaxSnapshotBytes) {
    return Error::Coded("file_too_large", Error::Plain(path.string()));
  }
  return file;
}

Result<DecodedSnapshot> Decode(std::string_view text, TaskSink* sink) {
  MemorySource source(text);
  // `text` is captured as a view, so its bytes must stay alive until decoding ends. `offset` was
  // recorded by the decoder while reading this same text and so lies within it.
  ReopenSource reopen = [text](uint64_t offset) -> Result<std::unique_ptr<ByteSource>> {
    return std::unique_ptr<ByteSource>(std::make_unique<MemorySource>(text.substr(offset)));
  };
  return DecodeSnapshotStream(&source, reopen, sink);
}

}  // namespace

Result<TaskSnapshot> DecodeSnapshot(std::string_view text, TaskSink* sink) {
  std::vector<TaskRow> all;
  KeepAll keep(&all);
  OW_ASSIGN_OR_RETURN(DecodedSnapshot d, Decode(text, sink ? sink : &keep));
  if (!sink) d.snapshot.tasks = std::move(all);
  return std::move(d.snapshot);
}

TaskSnapshot FallbackSnapshot(std::string_view user_locale) {
  TaskSnapshot s;
  s.locale = LanguageCode(user_locale) == "fr" ? "fr" : "en";
  s.tags = std::vector<TagRow>();
  s.is_available = false;
  return s;
}

namespace {

Result<DecodedSnapshot> TryRead(const std::optional<std::filesystem::path>& dir, TaskSink* sink) {
  if (!dir) return Error::Coded("no_such_file", Error::Plain("no widget directory"));
  OW_ASSIGN_OR_RETURN(std::shared_ptr<OpenFile> file, Open(*dir / "snapshot.json"));
  FileSource source(file, 0);
  ReopenSource reopen = [file](uint64_t offset) -> Result<std::unique_ptr<ByteSource>> {
    return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(file, offset));
  };
  OW_ASSIGN_OR_RETURN(DecodedSnapshot d, DecodeSnapshotStream(&source, reopen, sink));
  // Checked after decoding, when a sink has already been given the tasks of the unsupported
  // version; the error tells the caller to disregard them.
  if (d.snapshot.version != 1) {
    return Corrupt("unsupported version " + std::to_string(d.snapshot.version));
  }
  return d;
}

}  // namespace

TaskSnapshot ReadSnapshot(const std::optional<std::filesystem::path>& widget_dir,
                          widgetkit::LogSink* log, std::string_view user_locale, TaskSink* sink) {
  widgetkit::Logger logger(log, kLogSubsystem, "snapshot");
  std::vector<TaskRow> all;
  KeepAll keep(&all);
  auto r = TryRead(widget_dir, sink ? sink : &keep);
  if (!r.ok()) {
    logger.Error("Widget snapshot unavailable: " + r.error().message());
    return FallbackSnapshot(user_locale);
  }
  logger.Info("Loaded widget snapshot revision " + std::to_string(r->snapshot.revision) +
              ", tasks " + std::to_string(r->shown));
  if (!sink) r->snapshot.tasks = std::move(all);
  return std::move(r->snapshot);
}

namespace {

std::optional<int64_t> ParseInt64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN is reachable.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    // Rejects before v * 10 - d could overflow. With v = -922337203685477580, d = 8 gives the
    // limit -922337203685477580 and passes, reaching INT64_MIN; d = 9 gives -922337203685477579,
    // since division truncates toward zero, and fails.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus is out of
    // range.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace

bool SyncOverdue(const std::optional<std::filesystem::path>& widget_dir,
                 std::chrono::system_clock::time_point now) {
  if (!widget_dir) return true;
  auto text = widgetkit::ReadWholeFile(*widget_dir / "last-confirmed", 4096);
  if (!text.ok() || !json::ValidUTF8(*text)) return true;
  if (text->empty()) return true;
  // A trailing newline or space is not a digit, so the marker must hold the number alone to parse.
  auto ms = ParseInt64(*text);
  if (!ms) return true;
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  // The marker is in milliseconds: 1715342400000 read at 1715343300 s gives an age of 900, which
  // is overdue; at 1715343299 s it is 899 and not.
  double age = now_s - static_cast<double>(*ms) / 1000.0;
  return age < 0 || age >= kOverdueAfterSeconds;
}

std::optional<std::filesystem::path> WidgetDirectory() {
  auto base = widgetkit::XdgDataHome();
  if (!base) return std::nullopt;
  return *base / "OstreloWidget";
}

}  // namespace ow::widgets
