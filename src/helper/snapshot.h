// The widget snapshot: the workspace's tasks and tags projected into the one
// file the widgets read ("snapshot.json" in the shared widget directory).
//
// Project() is pure: records and the previous snapshot in, the new snapshot
// (with its revision decided) out. The revision rises by one exactly when the
// encoded content, revision aside, differs from the previous snapshot's.
// Each task keeps its encoded JSON, so that the file is written from the
// tasks as they are, each encoded once.
//
// Snapshots share their tasks: a TaskList holds immutable tasks, each with
// its encoded JSON, and a projection that finds a task's record unchanged
// takes the previous snapshot's task as it is instead of reading, encoding
// or copying it again.
//
// Plain values and pure functions; thread-compatible. Copies of a snapshot
// may be used on different threads (a shared task changes only by decoding
// its Task value once, under std::call_once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
// The widgets read no snapshot file larger than this (exactly 64 MiB is
// read: about 200,000 tasks); the helper ignores a larger one at start as it
// ignores a corrupt one.
inline constexpr uint64_t kMaxSnapshotFileBytes = 67108864;
inline constexpr char kDefaultTagColor[] = "#3877B8";
inline constexpr char kDefaultTagIcon[] = "tag";

// One task as snapshots share it: its canonical JSON (as the file holds it)
// and what the next projection reads from it (identifier, title, rollover).
// The identifier and title are read in place from the JSON, where they
// stand as they are unless they needed escaping. The Task value itself is
// decoded from the JSON when first asked for; the helper never asks, so a
// projection makes no Task values. Immutable apart from that once-only
// decoding; safe to read from several threads.
class SharedTask {
 public:
  // From a task value (a loaded file, tests).
  explicit SharedTask(Task task);
  // From a projected task: its JSON, and `read` (the task the JSON encodes)
  // for the members kept beside it. `source` is the fingerprint of the
  // record it was read from, when the projection keeps one.
  SharedTask(std::string json, const Task& read, std::optional<uint64_t> source);

  const Task& task() const;
  std::string_view id() const { return Text(id_); }
  std::string_view title() const { return Text(title_); }
  const std::optional<bool>& rollover() const { return rollover_; }
  const std::string& json() const { return json_; }
  // The fingerprint of the record it was read from, if it was.
  std::optional<uint64_t> source() const { return source_; }

 private:
  // Where a text stands: in json_ at `at`, or in escaped_ at `at` when
  // `escaped` (its JSON form differs from the text).
  struct Span {
    uint32_t at = 0;
    uint32_t size = 0;
    bool escaped = false;
  };
  std::string_view Text(const Span& s) const {
    return std::string_view(s.escaped ? escaped_ : json_).substr(s.at, s.size);
  }
  void Locate(const Task& read);

  std::string json_;
  std::string escaped_;  // identifier and title that needed escaping, rare
  Span id_;
  Span title_;
  std::optional<bool> rollover_;
  std::optional<uint64_t> source_;
  mutable std::once_flag decoded_;
  mutable std::unique_ptr<const Task> task_;  // made once, when first asked for
};

// The tasks of a snapshot: reads like a vector of Task, copies share the
// tasks. Equality compares the tasks' values.
//
// The tasks are kept in chunks of consecutive tasks that snapshots share: a
// projection that changes a few tasks copies only the chunks holding them
// and takes every other chunk as it is, so a refresh costs what it changes
// and not what the list holds. Chunks hold kChunkTasks tasks or so; all but
// the last hold at least half that.
class TaskList {
 public:
  using Item = std::shared_ptr<const SharedTask>;
  using Chunk = std::vector<Item>;
  using ChunkPtr = std::shared_ptr<const Chunk>;
  static constexpr size_t kChunkTasks = 256;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Task;
    using difference_type = std::ptrdiff_t;
    using pointer = const Task*;
    using reference = const Task&;

    const_iterator() = default;
    const_iterator(const std::vector<ChunkPtr>* chunks, size_t chunk)
        : chunks_(chunks), chunk_(chunk) {}
    reference operator*() const { return item()->task(); }
    pointer operator->() const { return &item()->task(); }
    const Item& item() const { return (*(*chunks_)[chunk_])[at_]; }
    const_iterator& operator++() {
      if (++at_ == (*chunks_)[chunk_]->size()) {
        ++chunk_;
        at_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return chunk_ == o.chunk_ && at_ == o.at_; }

   private:
    const std::vector<ChunkPtr>* chunks_ = nullptr;
    size_t chunk_ = 0;
    size_t at_ = 0;
  };

  TaskList() = default;
  TaskList(std::initializer_list<Task> tasks);

  size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
  bool empty() const { return size() == 0; }
  const Task& operator[](size_t i) const { return item(i)->task(); }
  const_iterator begin() const { return const_iterator(&chunks_, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size()); }

  // Appends a task (encoding it once).
  void push_back(Task task);
  // Appends a shared task.
  void Append(Item item);
  // Appends the tasks of `chunk`, sharing the chunk itself unless the list
  // ends in a chunk too small to stand next to it.
  void AppendChunk(const ChunkPtr& chunk);

  // The shared task at `i`, in O(log chunks).
  const Item& item(size_t i) const;
  // The chunks, in order; none is empty.
  const std::vector<ChunkPtr>& chunks() const { return chunks_; }

  bool operator==(const TaskList& other) const;

 private:
  // The last chunk, when this list alone holds it and may grow it in place;
  // otherwise a new or copied last chunk is made first.
  std::vector<Item>& OpenLast();

  std::vector<ChunkPtr> chunks_;
  std::vector<size_t> ends_;  // ends_[i]: the number of tasks in chunks_[0..i]
  // chunks_.back() as this list made it, while the list may still grow it
  // (no copy of the list shares it: see OpenLast).
  std::shared_ptr<Chunk> open_;
};

struct Snapshot {
  int64_t version = kSnapshotVersion;
  int64_t revision = 0;
  std::string locale = "en";
  std::optional<TaskList> tasks;         // sorted by id; null only before a first projection
  std::optional<std::vector<Tag>> tags;  // sorted by id; null only before a first projection

  bool operator==(const Snapshot&) const = default;
};

// What a projection gives: the snapshot, its revision decided. Its file's
// bytes are FileJSON(snapshot), or WriteFileJSON's pieces.
struct Projection {
  Snapshot snapshot;
};

// Scratch space a caller keeps between projections (the index of the previous
// tasks); it holds nothing a later projection reads. Given one, a projection
// also fingerprints each task record (its fields and their winning versions)
// and takes the previous snapshot's task unchanged when that task was read
// from a record with the same fingerprint. Owned by one caller;
// thread-compatible.
class ProjectionScratch {
 private:
  friend Projection Project(const std::vector<synccore::Record>&, const Snapshot&,
                            ProjectionScratch*);
  std::vector<const TaskList::Item*> sorted_;  // the previous tasks' index by id
};

// The snapshot a helper starts from when no usable file exists.
Snapshot DefaultSnapshot();

// Reads one task record against the task of the same identifier in the
// previous snapshot (an empty Task when there is none).
Task TaskFromRecord(const synccore::Record& record, const Task& previous);

// Projects `records` over `previous`. Whether the content changed is decided
// from the two snapshots, task by task on the encoded bytes, so callers need
// not keep the previous file's bytes.
Projection Project(const std::vector<synccore::Record>& records, const Snapshot& previous,
                   ProjectionScratch* scratch = nullptr);

// Project() when only the records named in `changed` (any order, repeats
// allowed) differ from those `previous` was projected from: the other tasks
// and tags are taken from `previous` as they are, and only the named records
// are read, encoded and compared. The result is the one Project() gives.
// Nothing (the caller projects in full) when `previous` has no task or tag
// list, as before a first projection.
std::optional<Projection> ProjectChanged(const std::vector<synccore::Record>& records,
                                         const Snapshot& previous,
                                         std::vector<std::string_view> changed);

// The file's JSON of `s`.
std::string FileJSON(const Snapshot& s);
// FileJSON(s) handed to `write` in pieces of about `piece_bytes`, in order,
// without the whole text in memory; the first error of `write` ends it.
Result<void> WriteFileJSON(const Snapshot& s,
                           const std::function<Result<void>(std::string_view)>& write,
                           size_t piece_bytes = size_t{1} << 20);
// FileJSON(s) == text, without making FileJSON(s).
bool IsFileJSON(const Snapshot& s, std::string_view text);

// The canonical JSON of one task, appended to *out (json::Encode(task)).
void AppendTaskJSON(const Task& task, std::string* out);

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
