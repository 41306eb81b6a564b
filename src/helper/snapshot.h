// The widget snapshot: the workspace's tasks and tags projected into the one
// file the widgets read ("snapshot.json" in the shared widget directory).
//
// Project() is pure: records and the previous snapshot in, the new snapshot
// (with its revision decided) out. The revision rises by one exactly when the
// encoded content, revision aside, differs from the previous snapshot's.
// Projection keeps the encoded content beside the snapshot so that one
// refresh encodes once: ContentJSON() is the file's JSON with the revision
// written as 0, FileJSON() splices the real revision into it.
//
// Plain values and pure functions; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "json/bind.h"
#include "synccore/model.h"

namespace ow::helper {

struct ChecklistItem {
  std::string id;
  std::string title;
  bool completed = false;

  bool operator==(const ChecklistItem&) const = default;
};

struct Recurrence {
  std::string frequency;  // "daily", "weekly", "monthly" or "yearly"
  int64_t interval = 0;   // occurrences apart, in units of the frequency
  std::string anchor;     // year-month-day; gives month and day of month

  bool operator==(const Recurrence&) const = default;
};

struct Task {
  std::string id;
  std::string title;
  bool completed = false;
  std::string details;
  std::optional<std::vector<std::string>> tags;  // tag identifiers; null allowed
  int64_t priority = 0;
  std::string due_date;   // year-month-day or empty
  std::string due_time;   // hour:minute, only with a due date
  std::string time_zone;  // zone name or empty
  std::optional<std::vector<ChecklistItem>> checklist;
  std::optional<Recurrence> recurrence;  // only with a due date
  int64_t created_at = 0;
  std::string parent_id;
  std::optional<bool> rollover;

  bool operator==(const Task&) const = default;
};

struct Tag {
  std::string id;
  std::string name;
  std::string color;  // "#3877B8" when the record has none
  std::string icon;   // "tag" when the record has none

  bool operator==(const Tag&) const = default;
};

inline constexpr int64_t kSnapshotVersion = 1;
inline constexpr char kDefaultTagColor[] = "#3877B8";
inline constexpr char kDefaultTagIcon[] = "tag";

struct Snapshot {
  int64_t version = kSnapshotVersion;
  int64_t revision = 0;
  std::string locale = "en";
  std::optional<std::vector<Task>> tasks;  // sorted by id; null only before a first projection
  std::optional<std::vector<Tag>> tags;    // sorted by id; null only before a first projection

  bool operator==(const Snapshot&) const = default;
};

// A snapshot together with its encoded content (revision written as 0).
struct Projection {
  Snapshot snapshot;
  std::string content;
};

// Remembers each task's projection and its encoded JSON under a fingerprint
// of what it was read from (the record's winning versions and the previous
// task's fields it falls back on), so that a refresh reads and encodes only
// the tasks that changed. Owned by one caller; thread-compatible.
class ProjectionCache {
 public:
  struct Entry {
    uint64_t fingerprint = 0;
    uint64_t seen = 0;  // the last projection that used it
    Task task;
    std::string json;
  };
  size_t size() const { return entries_.size(); }

 private:
  friend Projection Project(const std::vector<synccore::Record>&, const Snapshot&, std::string_view,
                            ProjectionCache*);
  std::unordered_map<std::string, Entry> entries_;
  uint64_t generation_ = 0;
};

// The snapshot a helper starts from when no usable file exists.
Snapshot DefaultSnapshot();

// Reads one task record against the task of the same identifier in the
// previous snapshot (an empty Task when there is none).
Task TaskFromRecord(const synccore::Record& record, const Task& previous);

// Projects `records` over `previous` (whose encoded content is
// `previous_content`, as ContentJSON(previous) gives it).
Projection Project(const std::vector<synccore::Record>& records, const Snapshot& previous,
                   std::string_view previous_content, ProjectionCache* cache = nullptr);
// The same, encoding the previous snapshot itself.
Projection Project(const std::vector<synccore::Record>& records, const Snapshot& previous);

// Equal apart from the revision, judged on the encoded bytes.
bool SameContent(const Snapshot& a, const Snapshot& b);

// The file's JSON with the revision written as 0.
std::string ContentJSON(const Snapshot& s);
// The file's JSON: `content` (ContentJSON of a snapshot) with `revision`.
std::string FileJSON(std::string_view content, int64_t revision);
// The file's JSON of `s`.
std::string FileJSON(const Snapshot& s);

// Reads a snapshot file's text leniently. Malformed JSON, a value of the
// wrong type and a version other than 1 are errors.
Result<Snapshot> DecodeSnapshot(std::string_view text);

// `revision` + 1, held at the largest value instead of overflowing.
int64_t NextRevision(int64_t revision);

// A decimal integer as the snapshot reads numbers from record text: an
// optional sign and digits only; out of range gives the nearest limit;
// anything else gives 0.
int64_t ParseDecimal(std::string_view text);

}  // namespace ow::helper

template <>
struct ow::json::Binding<ow::helper::ChecklistItem> {
  using T = ow::helper::ChecklistItem;
  static constexpr auto fields = std::make_tuple(Member("id", &T::id), Member("title", &T::title),
                                                 Member("completed", &T::completed));
};

template <>
struct ow::json::Binding<ow::helper::Recurrence> {
  using T = ow::helper::Recurrence;
  static constexpr auto fields =
      std::make_tuple(Member("frequency", &T::frequency), Member("interval", &T::interval),
                      Member("anchor", &T::anchor));
};

template <>
struct ow::json::Binding<ow::helper::Task> {
  using T = ow::helper::Task;
  static constexpr auto fields = std::make_tuple(
      Member("id", &T::id), Member("title", &T::title), Member("completed", &T::completed),
      Member("details", &T::details), Member("tags", &T::tags), Member("priority", &T::priority),
      Member("dueDate", &T::due_date), Member("dueTime", &T::due_time),
      Member("timeZone", &T::time_zone), Member("checklist", &T::checklist),
      Member("recurrence", &T::recurrence), Member("createdAt", &T::created_at),
      Member("parentId", &T::parent_id), Member("rollover", &T::rollover));
};

template <>
struct ow::json::Binding<ow::helper::Tag> {
  using T = ow::helper::Tag;
  static constexpr auto fields =
      std::make_tuple(Member("id", &T::id), Member("name", &T::name), Member("color", &T::color),
                      Member("icon", &T::icon));
};

template <>
struct ow::json::Binding<ow::helper::Snapshot> {
  using T = ow::helper::Snapshot;
  static constexpr auto fields = std::make_tuple(
      Member("version", &T::version), Member("revision", &T::revision),
      Member("locale", &T::locale), Member("tasks", &T::tasks), Member("tags", &T::tags));
};
