// The entry's filtered tasks and pages as whole lists of copies, for tests
// that look at every row. Tests only.
#pragma once

#include <vector>

#include "widgets/entry.h"

namespace ow::widgets::test {

// FilteredRefs() as copies of the rows, `completed` overridden.
inline std::vector<TaskRow> FilteredTasks(const TaskEntry& e) {
  std::vector<TaskRow> out;
  for (const TaskRef& r : e.FilteredRefs()) {
    out.push_back(*r.row);
    out.back().completed = r.completed;
  }
  return out;
}

// Every page of LayoutPages() over `tasks` grouped by Group(), each made by
// MaterializePage().
inline std::vector<Page> TaskPages(const TaskEntry& e, const std::vector<TaskRow>& tasks,
                                   double height, bool single_task, double row_height = 54,
                                   double heading_height = 26) {
  std::vector<TaskRef> refs;
  for (const TaskRow& t : tasks) refs.push_back({&t, t.completed});
  const ShownTasks shown = e.Group(refs);
  const PageLayout layout = e.LayoutPages(shown, height, single_task, row_height, heading_height);
  std::vector<Page> pages;
  for (size_t i = 0; i < layout.pages.size(); ++i) {
    pages.push_back(e.MaterializePage(layout, i, shown));
  }
  return pages;
}

}  // namespace ow::widgets::test
