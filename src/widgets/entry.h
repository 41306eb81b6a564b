// TaskEntry: one timeline entry (snapshot, configuration, stored page and
// collapse state, pending overrides, stalled flag) and the pure computation
// that turns it into pages of display rows: pending ticks, filtering by
// collection and tags, sorting, dated sections with headings, collapsed
// sections and packing by height. Reads no files. Thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "widgets/configuration.h"
#include "widgets/dates.h"
#include "widgets/snapshot.h"

namespace ow::widgets {

// The seven relative section keys, in section order.
inline constexpr const char* kRelativeKeys[] = {"Overdue",   "Today", "Tomorrow",   "This week",
                                                "Next week", "Later", "No due date"};
inline constexpr char kNoDueDate[] = "No due date";

struct WidgetDisplayRow {
  std::string id;
  std::string title;  // heading text; empty for a task row
  int64_t count = 0;  // heading: tasks in the whole section
  std::optional<TaskRow> task;
  bool IsHeading() const { return !task.has_value(); }
};

using Page = std::vector<WidgetDisplayRow>;

// A task kept by the filter: the snapshot's row and its completion with the
// pending override applied. Points into the snapshot it was filtered from.
struct TaskRef {
  const TaskRow* row = nullptr;
  bool completed = false;
};

// The tasks an entry shows: every section that has one, with its count, and
// the tasks of the expanded sections in the order shown: all of them, or
// the first ones when the entry was read for one page (see TaskSelection).
struct ShownTasks {
  struct Section {
    std::string key;    // "" when the list has no sections
    int64_t count = 0;  // tasks in the whole section
    bool collapsed = false;
  };
  struct Task {
    TaskRow row;  // `completed` as shown, the pending override applied
    uint32_t section = 0;
  };
  std::vector<Section> sections;  // in section order
  std::vector<Task> tasks;        // of the expanded sections, in the order shown
  int64_t shown = 0;              // every task shown, collapsed sections included
  int64_t open = 0;               // of which not completed
  bool complete = true;           // `tasks` holds every task of the expanded sections
};

// Pages as positions only: each row names a section (its heading) or one
// task of ShownTasks::tasks. Heading texts and task rows are made only for
// the pages that are materialised.
struct PageLayout {
  struct Row {
    uint32_t section = 0;
    int32_t task = -1;  // index into ShownTasks::tasks; -1 for the section's heading
  };
  size_t page_count = 0;
  size_t first_page = 0;  // the index of pages[0]
  std::vector<std::vector<Row>> pages;
};

// The section key of `task` with `separators` when today is `today`.
std::string SectionKeyOn(const TaskRow& task, WidgetDateSeparators separators, Days today);

// Heights of one size preset, in points.
struct SizePreset {
  double heading_height;
  double row_height;
  double paging_height;
};
// The preset for a content height h: h >= 180 uses 26/54, smaller 20/48; the
// paging height is h - 56, at least 80 (68 for the small preset).
SizePreset PresetForHeight(double h);

struct TaskEntry {
  std::chrono::system_clock::time_point date;
  TaskSnapshot snapshot;
  WidgetCollection collection = WidgetCollection::kAll;
  std::vector<std::string> tag_ids;
  WidgetTagMatch tag_match = WidgetTagMatch::kAny;
  WidgetSortOrder sort_order = WidgetSortOrder::kDueDate;
  bool show_tag_icons = true;
  WidgetDateSeparators date_separators = WidgetDateSeparators::kRelative;
  std::string navigation_key;
  int64_t page_index = 0;
  std::set<std::string> collapsed_groups;
  std::map<std::string, bool> overrides;
  bool sync_stalled = false;
  // Time zone in which "today" is taken; empty: the process default (TZ).
  std::string time_zone;

  // When the entry was read through a TaskSelection: what it selected. The
  // snapshot's task list is then empty.
  std::optional<ShownTasks> selection;

  // Whether `task` passes the filter (its pending override applied) on day
  // `today` with the tag set `selected`, setting `completed` to the
  // completion shown. Depends on the task, the overrides and the
  // configuration, not on the snapshot.
  bool Shows(const TaskRow& task, std::string_view today,
             const std::unordered_set<std::string>& selected, bool* completed) const;
  // The tasks to show, overrides applied, filtered and sorted, as references
  // into `snapshot` (valid while it is unchanged).
  std::vector<TaskRef> FilteredRefs() const;
  // The section key of a task.
  std::string SectionKey(const TaskRow& task) const;
  // `selection` when there is one, else the first `limit` tasks shown of
  // the snapshot's (SIZE_MAX: all of them).
  ShownTasks Shown(size_t limit) const;
  // An already filtered and sorted list grouped into sections, keeping its
  // order within each section.
  ShownTasks Group(const std::vector<TaskRef>& sorted) const;
  // Packs the shown tasks into pages: every page, or only the page shown
  // for the stored index `page` (clamped to the pages) when it is not
  // negative.
  PageLayout LayoutPages(const ShownTasks& shown, double height, bool single_task,
                         double row_height = 54, double heading_height = 26,
                         int64_t page = -1) const;
  // The rows of pages[index] of `layout`, made from `shown` (the tasks the
  // layout was made from). REQUIRES: index < layout.pages.size().
  Page MaterializePage(const PageLayout& layout, size_t index, const ShownTasks& shown) const;
  // The heading text of a section key in the snapshot's language.
  std::string HeadingText(const std::string& key) const;
};

// The shown page index: `stored` clamped to 0 ... count - 1 (0 without pages).
int64_t ShownPageIndex(int64_t stored, size_t page_count);

// The entry and its pages as JSON (for dumps and tests):
// {"date":..,"snapshotAvailable":..,...,"pages":[[{"id","title","count","task"}...]...]}.
std::string EncodeEntry(const TaskEntry& entry, const std::vector<Page>& pages);

}  // namespace ow::widgets
