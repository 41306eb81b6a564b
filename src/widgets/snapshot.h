// TaskSnapshot: what the widget keeps of snapshot.json, the helper's
// projection of the workspace, and the reading of the companion's
// last-confirmed marker. The reader is strict where the file format is: keys
// match exactly (case-sensitive), required keys must be present and not null,
// every value must have its JSON type; unknown keys are ignored. Any failure
// gives the fallback snapshot (isAvailable false) and one error log line.
// Nothing is cached: every read decodes the file again, streaming it through
// a bounded window (see snapshot_decoder.h), so a reader holds what its sink
// keeps and never the whole file. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
// the cap only guards against a runaway file (reading time grows with the
// file); memory does not, it is bounded by what the sink keeps.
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

// Receives the tasks of snapshot.json one by one as the reader decodes them,
// and keeps what it needs of them.
class TaskSink {
 public:
  virtual ~TaskSink() = default;
  // A list of tasks begins: whatever came before is dropped (of a repeated
  // "tasks" member the last counts). The reader makes sure that the last
  // Begin() names the snapshot's locale, reading the tasks twice when the
  // file gives its locale only after them. After a failed read the sink's
  // content means nothing.
  virtual void Begin(std::string_view locale) = 0;
  // One task decoded by the reader rules, valid during the call. Returns
  // whether the widget shows the task (the count in the log line).
  virtual bool Add(const TaskRow& task) = 0;
};

// Decodes the text of snapshot.json by the reader rules (version not
// checked). With a sink, the tasks go to it and the snapshot has none;
// without, every task is kept in the snapshot. Errors: "corrupt_file" with a
// cause naming the JSON error or the offending key.
Result<TaskSnapshot> DecodeSnapshot(std::string_view text, TaskSink* sink = nullptr);

// The fallback: version 1, revision 0, locale "fr" when the language of
// `user_locale` (empty: the process default) is "fr", else "en"; no tasks, an
// empty tag list, not available.
TaskSnapshot FallbackSnapshot(std::string_view user_locale);

// Reads snapshot.json from `widget_dir` (absent: no such file), handing its
// tasks to `sink` as DecodeSnapshot does. Logs under the subsystem, category
// "snapshot": info "Loaded widget snapshot revision %lld, tasks %ld" (the
// tasks shown: those the sink's Add() accepted, or every task without a
// sink) or error "Widget snapshot unavailable: %s".
TaskSnapshot ReadSnapshot(const std::optional<std::filesystem::path>& widget_dir,
                          widgetkit::LogSink* log, std::string_view user_locale,
                          TaskSink* sink = nullptr);

// True when last-confirmed in `widget_dir` is missing, unreadable, not a
// plain signed decimal integer, in the future, or 900 seconds old or more.
bool SyncOverdue(const std::optional<std::filesystem::path>& widget_dir,
                 std::chrono::system_clock::time_point now);

// The shared widget directory: <data home>/OstreloWidget, where data home is
// $XDG_DATA_HOME when absolute, else ~/.local/share of the home directory in
// the user database. Absent without a home directory.
std::optional<std::filesystem::path> WidgetDirectory();

}  // namespace ow::widgets
