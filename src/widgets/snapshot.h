// TaskSnapshot: what the widget keeps of snapshot.json, the helper's
// projection of the workspace, and the reading of the companion's
// last-confirmed marker. The reader is strict where the file format is: keys
// match exactly (case-sensitive), required keys must be present and not null,
// every value must have its JSON type; unknown keys are ignored. Any failure
// gives the fallback snapshot (isAvailable false) and one error log line.
// Nothing is cached: every read decodes the file again (the decoder reuses
// one parser's buffers, see snapshot_decoder.h). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "widgetkit/log.h"

namespace ow::widgets {

inline constexpr char kLogSubsystem[] = "studio.zarvik.ostrelo.widgets.extension";
// 64 MiB, exactly 64 MiB accepted: about 200,000 tasks. A workspace's
// completed tasks and recurring successors accumulate over the years, so
// the cap only guards against a runaway file; what the widget keeps of a
// large file is bounded by its filter (see TaskFilter).
inline constexpr uint64_t kMaxSnapshotBytes = 67108864;
inline constexpr int64_t kOverdueAfterSeconds = 900;

struct TaskRow {
  std::string id;
  std::string title;
  bool completed = false;
  std::optional<std::string> due_date;  // "yyyy-MM-dd" or empty
  std::optional<std::string> due_time;  // "HH:mm" or empty
  std::optional<std::vector<std::string>> tags;
};

struct TagRow {
  std::string id;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
};

struct TaskSnapshot {
  int64_t version = 1;
  int64_t revision = 0;
  std::string locale = "en";
  std::vector<TaskRow> tasks;
  std::optional<std::vector<TagRow>> tags;  // absent key: no list
  bool is_available = false;
};

// Which tasks of the file a reader keeps; the others are checked by the
// reader rules like every task but not kept. Empty: every task.
using TaskFilter = std::function<bool(const TaskRow&)>;

// Decodes the text of snapshot.json by the reader rules (version not checked),
// keeping the tasks `keep` accepts. Errors: "corrupt_file" with a cause naming
// the offending key.
Result<TaskSnapshot> DecodeSnapshot(std::string_view text, const TaskFilter& keep = {});

// The fallback: version 1, revision 0, locale "fr" when the language of
// `user_locale` (empty: the process default) is "fr", else "en"; no tasks, an
// empty tag list, not available.
TaskSnapshot FallbackSnapshot(std::string_view user_locale);

// Reads snapshot.json from `widget_dir` (absent: no such file), keeping the
// tasks `keep` accepts. Logs under the subsystem, category "snapshot": info
// "Loaded widget snapshot revision %lld, tasks %ld" (the tasks kept) or error
// "Widget snapshot unavailable: %s".
TaskSnapshot ReadSnapshot(const std::optional<std::filesystem::path>& widget_dir,
                          widgetkit::LogSink* log, std::string_view user_locale,
                          const TaskFilter& keep = {});

// True when last-confirmed in `widget_dir` is missing, unreadable, not a
// plain signed decimal integer, in the future, or 900 seconds old or more.
bool SyncOverdue(const std::optional<std::filesystem::path>& widget_dir,
                 std::chrono::system_clock::time_point now);

// The shared widget directory: <data home>/OstreloWidget, where data home is
// $XDG_DATA_HOME when absolute, else ~/.local/share of the home directory in
// the user database. Absent without a home directory.
std::optional<std::filesystem::path> WidgetDirectory();

}  // namespace ow::widgets
