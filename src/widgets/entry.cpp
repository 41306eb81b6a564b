/*
 * Turns a snapshot's task rows into pages of headings and tasks, and writes an entry with its
 * pages as JSON. Rows pass a filter that applies pending ticks, are ordered by precomputed keys
 * and grouped into sections; the sections are packed by height as positions, and display rows are
 * made last. Layout and materialisation are joined by a task's rank among the expanded sections,
 * so both must be given the same ShownTasks. The methods are const, and "today" comes from the
 * entry's own time and zone, not from the clock.
 */
#include "widgets/entry.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "json/writer.h"
#include "widgets/dates.h"
#include "widgets/selection.h"
#include "widgets/snapshot_members.h"
#include "widgets/strings.h"

namespace ow::widgets {

// Exactly 180 takes the large preset and leaves 124 for paging. At 100 the difference is only 44,
// so the floor of 68 applies: just enough for one 20 heading and one 48 row.
SizePreset PresetForHeight(double h) {
  if (h >= 180) return {26, 54, std::max(80.0, h - 56)};
  return {20, 48, std::max(68.0, h - 56)};
}

namespace {

bool Empty(const std::optional<std::string>& s) { return !s || s->empty(); }

bool HasAnyTag(const TaskRow& t) { return t.tags && !t.tags->empty(); }

}  // namespace

// The tests run in turn and each can only reject. `completed` is written before the first of them,
// so it is set even when the result is false; FilteredRefs uses it only for rows it keeps.
bool TaskEntry::Shows(const TaskRow& source, std::string_view today,
                      const std::unordered_set<std::string>& selected, bool* completed) const {
  *completed = source.completed;
  if (!overrides.empty()) {
    auto ov = overrides.find(source.id);
    // An override keeps the task in the list whatever its value, so a task ticked here stays
    // visible as completed. Completed tasks without an override are dropped.
    if (ov != overrides.end()) {
      *completed = ov->second;
    } else if (*completed) {
      return false;
    }
  } else if (*completed) {
    return false;
  }

  switch (tag_match) {
    case WidgetTagMatch::kAny: {
      // With no tag selected the filter is off; without this check `common` would stay false and
      // reject every task.
      if (selected.empty()) break;
      bool common = false;
      if (source.tags) {
        for (const auto& t : *source.tags) {
          if (selected.contains(t)) {
            common = true;
            break;
          }
        }
      }
      if (!common) return false;
      break;
    }
    case WidgetTagMatch::kAll: {
      if (selected.empty()) break;
      // A task has a handful of tags: a linear search beats building a set.
      auto own = [&](const std::string& s) {
        return source.tags &&
               std::find(source.tags->begin(), source.tags->end(), s) != source.tags->end();
      };
      if (!std::all_of(selected.begin(), selected.end(), own)) return false;
      break;
    }
    case WidgetTagMatch::kUntagged:
      // The selected tags play no part in this mode.
      if (HasAnyTag(source)) return false;
      break;
  }

  // Dates are compared as text, which agrees with calendar order while both are zero-padded;
  // "2024-5-9" compares after "2024-05-10" because '5' is greater than '0'. An absent date becomes
  // empty text, which would compare below every date, hence the explicit empty checks.
  const std::string_view d = source.due_date ? std::string_view(*source.due_date) : "";
  bool keep = true;
  switch (collection) {
    case WidgetCollection::kAll:
      break;
    case WidgetCollection::kToday:
      keep = d == today;
      break;
    case WidgetCollection::kUpcoming:
      keep = !d.empty() && d >= std::string_view(today);
      break;
    case WidgetCollection::kOverdue:
      keep = !d.empty() && d < std::string_view(today);
      break;
    case WidgetCollection::kUndated:
      keep = d.empty();
      break;
  }
  return keep;
}

std::vector<TaskRef> TaskEntry::FilteredRefs() const {
  // Taken once, so that all rows are judged against the same day.
  const std::string today = DayText(LocalDay(date, time_zone));
  const std::unordered_set<std::string> selected(tag_ids.begin(), tag_ids.end());
  std::vector<TaskRef> kept;
  for (const TaskRow& source : snapshot.tasks) {
    bool completed = false;
    if (Shows(source, today, selected, &completed)) kept.push_back(TaskRef{&source, completed});
  }
  // A collator is opened for the title order only; the other orders pass null.
  std::optional<Collation> coll;
  if (sort_order == WidgetSortOrder::kTitle) coll.emplace(snapshot.locale, Strength::kPrimary);
  std::vector<std::string> keys(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    // Each key is built once per row, so the sort below compares bytes and never collates.
    AppendOrderKey(sort_order, coll ? &*coll : nullptr, *kept[i].row, &keys[i]);
  }
  std::vector<uint32_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  // Sorting indices leaves the keys in place. Equal keys fall back to the id, and rows with equal
  // ids keep their snapshot order because the sort is stable.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (int c = keys[a].compare(keys[b])) return c < 0;
    return kept[a].row->id < kept[b].row->id;
  });
  std::vector<TaskRef> sorted;
  sorted.reserve(kept.size());
  for (uint32_t i : order) sorted.push_back(kept[i]);
  return sorted;
}

std::string SectionKeyOn(const TaskRow& task, WidgetDateSeparators separators, Days today) {
  if (Empty(task.due_date)) return kNoDueDate;
  // Returned before parsing: in date mode a text that is no real day still forms a section of its
  // own.
  if (separators == WidgetDateSeparators::kDate) return *task.due_date;
  auto d = ParseDay(*task.due_date);
  if (!d) return kNoDueDate;
  Days tomorrow = today + std::chrono::days(1);
  int w = Weekday(today);
  // Days until the next Monday. Wednesday is 4, giving 5; Sunday is 1, giving 1; Monday is 2,
  // giving 0, which becomes 7 so that next week does not start today.
  int n = (9 - w) % 7;
  if (n == 0) n = 7;
  Days next_week = today + std::chrono::days(n);
  Days week_after = next_week + std::chrono::days(7);
  // The order of these tests matters: on a Sunday tomorrow is already the first day of next week,
  // and must be caught as "Tomorrow" first.
  if (*d < today) return "Overdue";
  if (*d == today) return "Today";
  if (*d == tomorrow) return "Tomorrow";
  if (*d < next_week) return "This week";
  if (*d < week_after) return "Next week";
  return "Later";
}

std::string TaskEntry::SectionKey(const TaskRow& task) const {
  return SectionKeyOn(task, date_separators, LocalDay(date, time_zone));
}

std::string TaskEntry::HeadingText(const std::string& key) const {
  // The key itself tells the mode: relative keys do not parse as days and go on to the translated
  // texts.
  if (auto d = ParseDay(key)) return FormatDay(*d, DateStyle::kMedium, snapshot.locale);
  return Localized(key, snapshot.locale == "fr" ? "fr" : "en");
}

ShownTasks TaskEntry::Shown(size_t limit) const {
  if (selection) return *selection;
  TaskSelection s(*this, limit);
  // The selection is begun before the first row is added and taken after the last.
  s.Begin(snapshot.locale);
  for (const TaskRow& t : snapshot.tasks) s.Add(t);
  return s.Take();
}

ShownTasks TaskEntry::Group(const std::vector<TaskRef>& sorted) const {
  ShownTasks out;
  const Days today = LocalDay(date, time_zone);
  std::vector<std::vector<const TaskRef*>> members;
  if (date_separators == WidgetDateSeparators::kNone) {
    // An empty list gets no section, so the counting loop below does not run.
    if (!sorted.empty()) out.sections.push_back({"", 0, false});
    members.emplace_back();
    for (const TaskRef& t : sorted) members[0].push_back(&t);
  } else {
    std::unordered_map<std::string, size_t> index;
    for (const TaskRef& t : sorted) {
      std::string key = SectionKeyOn(*t.row, date_separators, today);
      auto [it, fresh] = index.try_emplace(key, out.sections.size());
      if (fresh) {
        // Looked up before the key is moved into the section on the next line.
        const bool collapsed = collapsed_groups.contains(key);
        out.sections.push_back({std::move(key), 0, collapsed});
        members.emplace_back();
      }
      members[it->second].push_back(&t);
    }
    std::vector<size_t> order(out.sections.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const bool date_mode = date_separators == WidgetDateSeparators::kDate;
    // Ranks are texts so that both modes share one comparison. In date mode "9999" puts the
    // undated section after the usual years; in relative mode the rank is the key's position as
    // one digit, "Today" giving "1".
    auto rank = [&](const std::string& k) -> std::string {
      if (date_mode) return k == kNoDueDate ? "9999" : k;
      for (size_t i = 0; i < std::size(kRelativeKeys); ++i) {
        if (k == kRelativeKeys[i]) return std::string(1, static_cast<char>('0' + i));
      }
      return "9";
    };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const std::string& ka = out.sections[a].key;
      const std::string& kb = out.sections[b].key;
      if (int c = rank(ka).compare(rank(kb))) return c < 0;
      return ka < kb;
    });
    std::vector<ShownTasks::Section> sections;
    std::vector<std::vector<const TaskRef*>> grouped;
    // Sections and members are moved with the same index, which keeps the two lists parallel.
    for (size_t i : order) {
      sections.push_back(std::move(out.sections[i]));
      grouped.push_back(std::move(members[i]));
    }
    out.sections = std::move(sections);
    members = std::move(grouped);
  }
  for (size_t s = 0; s < out.sections.size(); ++s) {
    out.sections[s].count = static_cast<int64_t>(members[s].size());
    for (const TaskRef* t : members[s]) {
      ++out.shown;
      if (!t->completed) ++out.open;
      // Tasks of a collapsed section are counted above but not listed, so ranks in `tasks` cover
      // expanded sections only.
      if (out.sections[s].collapsed) continue;
      TaskRow row = *t->row;
      row.completed = t->completed;
      out.tasks.push_back({std::move(row), static_cast<uint32_t>(s)});
    }
  }
  return out;
}

PageLayout TaskEntry::LayoutPages(const ShownTasks& shown, double height, bool single_task,
                                  double row_height, double heading_height, int64_t page) const {
  PageLayout layout;
  const bool none = date_separators == WidgetDateSeparators::kNone;
  // A page must hold at least one task, with its heading when there are sections. With 54 and 26 a
  // height of 79 gives no pages and 80 gives one task per page.
  if (none ? height < row_height : height < row_height + heading_height) return layout;

  // Packing depends only on the sections' sizes, so every page is walked
  // but only the rows of the pages asked for are kept. The page being
  // packed is always at hand: it is the last page when the stored index
  // lies beyond the pages.
  const bool every = page < 0;
  std::vector<PageLayout::Row> current;
  std::vector<PageLayout::Row> wanted;
  bool found = false;
  size_t index = 0;  // of the current page
  double remaining = height;
  int tasks_on_page = 0;
  // The section whose heading or last task is on the page; -1: none.
  int64_t heading_on_page = -1;
  auto flush = [&] {
    // Empty pages are neither kept nor counted, so flushing at the very start does not shift the
    // page index.
    if (!current.empty()) {
      if (every) {
        layout.pages.push_back(current);
      } else if (static_cast<int64_t>(index) == page) {
        wanted = current;
        found = true;
      }
      ++index;
    }
    current.clear();
    remaining = height;
    tasks_on_page = 0;
    heading_on_page = -1;
  };

  int32_t rank = 0;  // the next task of the expanded sections
  for (size_t s = 0; s < shown.sections.size(); ++s) {
    const ShownTasks::Section& section = shown.sections[s];
    const bool keyed = !section.key.empty();
    const auto sec = static_cast<uint32_t>(s);
    const auto ss = static_cast<int64_t>(s);
    if (keyed && section.collapsed) {
      if (heading_height > remaining) flush();
      current.push_back({sec, -1});
      remaining -= heading_height;
      heading_on_page = ss;
      continue;
    }
    for (int64_t k = 0; k < section.count; ++k) {
      bool same = !keyed || heading_on_page == ss;
      double needed = same ? row_height : row_height + heading_height;
      // The heading's height counts only when this section is not yet on the page. At 160 with 26
      // and 54, the first task leaves 80 and the second 26, so the third starts a new page. Only
      // tasks count for `single_task`; collapsed headings may share the page.
      if (needed > remaining || (single_task && tasks_on_page == 1)) {
        flush();
        // A section split across pages repeats its heading. It fits along with the row because of
        // the height check at the top.
        if (keyed) {
          current.push_back({sec, -1});
          remaining -= heading_height;
        }
      } else if (keyed && heading_on_page != ss) {
        current.push_back({sec, -1});
        remaining -= heading_height;
      }
      // Advances for every task of an expanded section, on discarded pages too, so it stays the
      // index into ShownTasks::tasks.
      current.push_back({sec, rank++});
      ++tasks_on_page;
      remaining -= row_height;
      heading_on_page = ss;
    }
  }
  // Every flush is followed by a row, so the current page is the last one.
  layout.page_count = current.empty() ? index : index + 1;
  if (every) {
    if (!current.empty()) layout.pages.push_back(std::move(current));
  } else if (found) {
    layout.first_page = static_cast<size_t>(page);
    layout.pages.push_back(std::move(wanted));
  } else if (!current.empty()) {
    layout.first_page = index;  // the stored index is the last page or beyond it
    layout.pages.push_back(std::move(current));
  }
  return layout;
}

Page TaskEntry::MaterializePage(const PageLayout& layout, size_t index,
                                const ShownTasks& shown) const {
  Page page;
  page.reserve(layout.pages[index].size());
  for (const PageLayout::Row& r : layout.pages[index]) {
    const ShownTasks::Section& section = shown.sections[r.section];
    if (r.task < 0) {
      std::string heading = section.key.empty() ? std::string() : HeadingText(section.key);
      page.push_back(
          WidgetDisplayRow{section.key, std::move(heading), section.count, std::nullopt});
    } else if (static_cast<size_t>(r.task) < shown.tasks.size()) {
      // Ranks follow the sections' full counts and can run past the tasks held when only the first
      // ones were read; such rows are left out.
      const TaskRow& row = shown.tasks[static_cast<size_t>(r.task)].row;
      page.push_back(WidgetDisplayRow{row.id, "", 0, row});
    }
  }
  return page;
}

int64_t ShownPageIndex(int64_t stored, size_t page_count) {
  // Without pages the upper bound would be -1, below the lower one, which std::clamp does not
  // allow.
  if (page_count == 0) return 0;
  return std::clamp<int64_t>(stored, 0, static_cast<int64_t>(page_count) - 1);
}

namespace {

void WriteValue(json::Writer& w, const std::string& s) { w.String(s); }
// A string literal would choose this overload, since pointer to bool is a built-in conversion;
// pass a std::string instead.
void WriteValue(json::Writer& w, bool b) { w.Bool(b); }
// Absent becomes null while an empty text stays "", so the two remain distinct; the list overload
// does likewise with null and [].
void WriteValue(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}
void WriteValue(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *list) w.String(s);
  w.EndArray();
}

// The members the reader keeps, under the keys it reads them from.
void WriteTask(json::Writer& w, const TaskRow& t) {
  w.BeginObject();
  for (const RowMember<TaskRow>& m : kTaskMembers) {
    w.Key(m.key);
    // The table holds member pointers of several types, and each needs a WriteValue overload for
    // this to compile.
    std::visit([&](auto field) { WriteValue(w, t.*field); }, m.field);
  }
  w.EndObject();
}

}  // namespace

std::string EncodeEntry(const TaskEntry& e, const std::vector<Page>& pages) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("date");
  w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(e.date.time_since_epoch()).count());
  w.Key("snapshotAvailable");
  w.Bool(e.snapshot.is_available);
  w.Key("revision");
  w.Int(e.snapshot.revision);
  w.Key("locale");
  w.String(e.snapshot.locale);
  w.Key("collection");
  w.String(RawValue(e.collection));
  w.Key("tagIDs");
  w.BeginArray();
  for (const auto& t : e.tag_ids) w.String(t);
  w.EndArray();
  w.Key("tagMatch");
  w.String(RawValue(e.tag_match));
  w.Key("sortOrder");
  w.String(RawValue(e.sort_order));
  w.Key("showTagIcons");
  w.Bool(e.show_tag_icons);
  w.Key("dateSeparators");
  w.String(RawValue(e.date_separators));
  w.Key("navigationKey");
  w.String(e.navigation_key);
  w.Key("pageIndex");
  w.Int(e.page_index);
  w.Key("shownPageIndex");
  // Clamped to the number of pages passed in, so it matches the stored index's page only when all
  // of the entry's pages are given.
  w.Int(ShownPageIndex(e.page_index, pages.size()));
  w.Key("collapsedGroups");
  w.BeginArray();
  for (const auto& g : e.collapsed_groups) w.String(g);
  w.EndArray();
  w.Key("overrides");
  w.BeginObject();
  // An ordered map, like the set above, so equal entries give the same text.
  for (const auto& [id, v] : e.overrides) {
    w.Key(id);
    w.Bool(v);
  }
  w.EndObject();
  w.Key("syncStalled");
  w.Bool(e.sync_stalled);
  w.Key("pages");
  w.BeginArray();
  for (const auto& page : pages) {
    w.BeginArray();
    for (const auto& row : page) {
      w.BeginObject();
      w.Key("id");
      w.String(row.id);
      w.Key("title");
      w.String(row.title);
      w.Key("count");
      w.Int(row.count);
      w.Key("task");
      if (row.task) {
        WriteTask(w, *row.task);
      } else {
        w.Null();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace ow::widgets
