#include "widgets/snapshot.h"

#include <limits>

#include "json/utf8.h"
#include "widgetkit/files.h"
#include "widgets/dates.h"
#include "widgets/snapshot_decoder.h"

namespace ow::widgets {

namespace {

Error Corrupt(std::string what) {
  return Error::Coded("corrupt_file", Error::Plain(std::move(what)));
}

// The direct walk decides every well-formed snapshot; the tree decoder gives
// the verdict and the message on everything it declines.
Result<TaskSnapshot> Decode(std::string_view text, size_t capacity, const TaskFilter& keep) {
  if (auto s = DecodeSnapshotDirect(text, capacity, keep)) return std::move(*s);
  return DecodeSnapshotTree(text, keep);
}

}  // namespace

Result<TaskSnapshot> DecodeSnapshot(std::string_view text, const TaskFilter& keep) {
  return Decode(text, text.size(), keep);
}

TaskSnapshot FallbackSnapshot(std::string_view user_locale) {
  TaskSnapshot s;
  s.locale = LanguageCode(user_locale) == "fr" ? "fr" : "en";
  s.tags = std::vector<TagRow>();
  s.is_available = false;
  return s;
}

namespace {

Result<TaskSnapshot> TryRead(const std::optional<std::filesystem::path>& dir,
                             const TaskFilter& keep) {
  if (!dir) return Error::Coded("no_such_file", Error::Plain("no widget directory"));
  // Read with room for the parser's padding, so the text is not copied again.
  OW_ASSIGN_OR_RETURN(
      std::string text,
      widgetkit::ReadWholeFile(*dir / "snapshot.json", kMaxSnapshotBytes, SnapshotPadding()));
  OW_ASSIGN_OR_RETURN(TaskSnapshot s, Decode(text, text.capacity(), keep));
  if (s.version != 1) {
    return Corrupt("unsupported version " + std::to_string(s.version));
  }
  return s;
}

}  // namespace

TaskSnapshot ReadSnapshot(const std::optional<std::filesystem::path>& widget_dir,
                          widgetkit::LogSink* log, std::string_view user_locale,
                          const TaskFilter& keep) {
  widgetkit::Logger logger(log, kLogSubsystem, "snapshot");
  auto r = TryRead(widget_dir, keep);
  if (!r.ok()) {
    logger.Error("Widget snapshot unavailable: " + r.error().message());
    return FallbackSnapshot(user_locale);
  }
  logger.Info("Loaded widget snapshot revision " + std::to_string(r->revision) + ", tasks " +
              std::to_string(r->tasks.size()));
  return std::move(r).value();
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
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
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
  auto ms = ParseInt64(*text);
  if (!ms) return true;
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  double age = now_s - static_cast<double>(*ms) / 1000.0;
  return age < 0 || age >= kOverdueAfterSeconds;
}

std::optional<std::filesystem::path> WidgetDirectory() {
  auto base = widgetkit::XdgDataHome();
  if (!base) return std::nullopt;
  return *base / "OstreloWidget";
}

}  // namespace ow::widgets
