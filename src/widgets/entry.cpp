#include "widgets/entry.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "json/writer.h"
#include "widgets/dates.h"
#include "widgets/strings.h"

namespace ow::widgets {

SizePreset PresetForHeight(double h) {
  if (h >= 180) return {26, 54, std::max(80.0, h - 56)};
  return {20, 48, std::max(68.0, h - 56)};
}

namespace {

bool Empty(const std::optional<std::string>& s) { return !s || s->empty(); }

bool HasAnyTag(const TaskRow& t) { return t.tags && !t.tags->empty(); }

}  // namespace

bool TaskEntry::Shows(const TaskRow& source, std::string_view today,
                      const std::unordered_set<std::string>& selected, bool* completed) const {
  *completed = source.completed;
  if (!overrides.empty()) {
    auto ov = overrides.find(source.id);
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
      if (HasAnyTag(source)) return false;
      break;
  }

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

TaskFilter TaskEntry::SnapshotFilter() const {
  auto today = std::make_shared<const std::string>(DayText(LocalDay(date, time_zone)));
  auto selected =
      std::make_shared<const std::unordered_set<std::string>>(tag_ids.begin(), tag_ids.end());
  // Only what Shows() reads is copied, never the snapshot.
  auto self = std::make_shared<TaskEntry>();
  self->overrides = overrides;
  self->tag_match = tag_match;
  self->collection = collection;
  return [self, today, selected](const TaskRow& row) {
    bool completed = false;
    return self->Shows(row, *today, *selected, &completed);
  };
}

std::vector<TaskRef> TaskEntry::FilteredRefs() const {
  const std::string today = DayText(LocalDay(date, time_zone));
  const std::unordered_set<std::string> selected(tag_ids.begin(), tag_ids.end());
  std::vector<TaskRef> kept;
  kept.reserve(snapshot.tasks.size());
  for (const TaskRow& source : snapshot.tasks) {
    bool completed = false;
    if (Shows(source, today, selected, &completed)) kept.push_back(TaskRef{&source, completed});
  }

  // Sort keys are computed once per task into one buffer, then the
  // references are sorted by them.
  std::string arena;
  std::vector<std::pair<uint32_t, uint32_t>> spans(kept.size());  // offset, length
  if (sort_order == WidgetSortOrder::kTitle) {
    Collation coll(snapshot.locale, Strength::kPrimary);
    arena.reserve(kept.size() * 48);
    for (size_t i = 0; i < kept.size(); ++i) {
      const size_t at = arena.size();
      coll.AppendSortKey(kept[i].row->title, &arena);
      spans[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(arena.size() - at)};
    }
  } else {
    // Due date (or 9999-99-99) directly followed by the due time (or 99:99).
    arena.reserve(kept.size() * 15);
    for (size_t i = 0; i < kept.size(); ++i) {
      const TaskRow& t = *kept[i].row;
      const size_t at = arena.size();
      arena += Empty(t.due_date) ? std::string_view("9999-99-99") : std::string_view(*t.due_date);
      arena += Empty(t.due_time) ? std::string_view("99:99") : std::string_view(*t.due_time);
      spans[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(arena.size() - at)};
    }
  }
  // The first eight bytes of each key as a big-endian number decide most
  // comparisons without touching the buffer.
  std::vector<uint64_t> prefix(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    uint64_t p = 0;
    for (uint32_t k = 0; k < 8; ++k) {
      const uint8_t byte =
          k < spans[i].second ? static_cast<uint8_t>(arena[spans[i].first + k]) : 0;
      p = (p << 8) | byte;
    }
    prefix[i] = p;
  }
  auto key = [&](uint32_t i) {
    return std::string_view(arena).substr(spans[i].first, spans[i].second);
  };
  std::vector<uint32_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
    int c = key(a).compare(key(b));
    if (c != 0) return c < 0;
    return kept[a].row->id < kept[b].row->id;
  });
  std::vector<TaskRef> sorted;
  sorted.reserve(kept.size());
  for (uint32_t i : order) sorted.push_back(kept[i]);
  return sorted;
}

namespace {

// Section key against a precomputed today; `date_mode` for the date separators.
std::string KeyFor(const TaskRow& task, bool date_mode, Days today) {
  if (Empty(task.due_date)) return kNoDueDate;
  if (date_mode) return *task.due_date;
  auto d = ParseDay(*task.due_date);
  if (!d) return kNoDueDate;
  Days tomorrow = today + std::chrono::days(1);
  int w = Weekday(today);
  int n = (9 - w) % 7;
  if (n == 0) n = 7;
  Days next_week = today + std::chrono::days(n);
  Days week_after = next_week + std::chrono::days(7);
  if (*d < today) return "Overdue";
  if (*d == today) return "Today";
  if (*d == tomorrow) return "Tomorrow";
  if (*d < next_week) return "This week";
  if (*d < week_after) return "Next week";
  return "Later";
}

}  // namespace

std::string TaskEntry::SectionKey(const TaskRow& task) const {
  return KeyFor(task, date_separators == WidgetDateSeparators::kDate, LocalDay(date, time_zone));
}

std::string TaskEntry::HeadingText(const std::string& key) const {
  if (auto d = ParseDay(key)) return FormatDay(*d, DateStyle::kMedium, snapshot.locale);
  return Localized(key, snapshot.locale == "fr" ? "fr" : "en");
}

PageLayout TaskEntry::LayoutPages(const std::vector<TaskRef>& tasks, double height,
                                  bool single_task, double row_height,
                                  double heading_height) const {
  PageLayout layout;
  const bool none = date_separators == WidgetDateSeparators::kNone;
  if (none ? height < row_height : height < row_height + heading_height) return layout;

  // Group, keeping the sorted order inside each group.
  std::vector<std::vector<int32_t>> members;
  if (none) {
    if (!tasks.empty()) {
      layout.sections.push_back({"", 0});
      members.emplace_back(tasks.size());
      for (size_t i = 0; i < tasks.size(); ++i) members[0][i] = static_cast<int32_t>(i);
    }
  } else {
    const bool date_mode = date_separators == WidgetDateSeparators::kDate;
    const Days today = LocalDay(date, time_zone);
    std::unordered_map<std::string, size_t> index;
    // Many tasks share a due date: the section of each distinct date text is
    // worked out once.
    std::unordered_map<std::string_view, size_t> by_date;
    for (size_t i = 0; i < tasks.size(); ++i) {
      const TaskRow& row = *tasks[i].row;
      const std::string_view due = row.due_date ? std::string_view(*row.due_date) : "";
      auto known = by_date.find(due);
      size_t section;
      if (known != by_date.end()) {
        section = known->second;
      } else {
        std::string key = KeyFor(row, date_mode, today);
        auto [it, fresh] = index.try_emplace(key, layout.sections.size());
        if (fresh) {
          layout.sections.push_back({std::move(key), 0});
          members.emplace_back();
        }
        section = it->second;
        by_date.emplace(due, section);
      }
      members[section].push_back(static_cast<int32_t>(i));
    }
    std::vector<size_t> order(layout.sections.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto& sections = layout.sections;
    if (date_mode) {
      auto sort_key = [](const std::string& k) {
        return k == kNoDueDate ? std::string_view("9999") : std::string_view(k);
      };
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return sort_key(sections[a].key) < sort_key(sections[b].key);
      });
    } else {
      auto rank = [](const std::string& k) {
        for (size_t i = 0; i < std::size(kRelativeKeys); ++i) {
          if (k == kRelativeKeys[i]) return i;
        }
        return std::size(kRelativeKeys);
      };
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return rank(sections[a].key) < rank(sections[b].key); });
    }
    std::vector<PageLayout::Section> sorted_sections;
    std::vector<std::vector<int32_t>> sorted_members;
    sorted_sections.reserve(order.size());
    sorted_members.reserve(order.size());
    for (size_t i : order) {
      sorted_sections.push_back(std::move(layout.sections[i]));
      sorted_members.push_back(std::move(members[i]));
    }
    layout.sections = std::move(sorted_sections);
    members = std::move(sorted_members);
  }

  std::vector<PageLayout::Row> current;
  double remaining = height;
  int tasks_on_page = 0;
  // The section whose heading or last task is on the page; -1: none.
  int64_t heading_on_page = -1;
  auto flush = [&] {
    if (!current.empty()) layout.pages.push_back(std::move(current));
    current.clear();
    remaining = height;
    tasks_on_page = 0;
    heading_on_page = -1;
  };

  for (size_t s = 0; s < layout.sections.size(); ++s) {
    PageLayout::Section& section = layout.sections[s];
    section.count = static_cast<int64_t>(members[s].size());
    const bool keyed = !section.key.empty();
    const auto sec = static_cast<uint32_t>(s);
    const auto ss = static_cast<int64_t>(s);
    if (keyed && collapsed_groups.contains(section.key)) {
      if (heading_height > remaining) flush();
      current.push_back({sec, -1});
      remaining -= heading_height;
      heading_on_page = ss;
      continue;
    }
    for (int32_t t : members[s]) {
      bool same = !keyed || heading_on_page == ss;
      double needed = same ? row_height : row_height + heading_height;
      if (needed > remaining || (single_task && tasks_on_page == 1)) {
        flush();
        if (keyed) {
          current.push_back({sec, -1});
          remaining -= heading_height;
        }
      } else if (keyed && heading_on_page != ss) {
        current.push_back({sec, -1});
        remaining -= heading_height;
      }
      current.push_back({sec, t});
      ++tasks_on_page;
      remaining -= row_height;
      heading_on_page = ss;
    }
  }
  if (!current.empty()) layout.pages.push_back(std::move(current));
  return layout;
}

Page TaskEntry::MaterializePage(const PageLayout& layout, size_t index,
                                const std::vector<TaskRef>& tasks) const {
  Page page;
  page.reserve(layout.pages[index].size());
  for (const PageLayout::Row& r : layout.pages[index]) {
    const PageLayout::Section& section = layout.sections[r.section];
    if (r.task < 0) {
      std::string heading = section.key.empty() ? std::string() : HeadingText(section.key);
      page.push_back(
          WidgetDisplayRow{section.key, std::move(heading), section.count, std::nullopt});
    } else {
      const TaskRef& t = tasks[static_cast<size_t>(r.task)];
      TaskRow row = *t.row;
      row.completed = t.completed;
      page.push_back(WidgetDisplayRow{row.id, "", 0, std::move(row)});
    }
  }
  return page;
}

int64_t ShownPageIndex(int64_t stored, size_t page_count) {
  if (page_count == 0) return 0;
  return std::clamp<int64_t>(stored, 0, static_cast<int64_t>(page_count) - 1);
}

namespace {

void WriteOptional(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

void WriteTask(json::Writer& w, const TaskRow& t) {
  w.BeginObject();
  w.Key("id");
  w.String(t.id);
  w.Key("title");
  w.String(t.title);
  w.Key("completed");
  w.Bool(t.completed);
  w.Key("dueDate");
  WriteOptional(w, t.due_date);
  w.Key("dueTime");
  WriteOptional(w, t.due_time);
  w.Key("tags");
  if (t.tags) {
    w.BeginArray();
    for (const auto& s : *t.tags) w.String(s);
    w.EndArray();
  } else {
    w.Null();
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
  w.Int(ShownPageIndex(e.page_index, pages.size()));
  w.Key("collapsedGroups");
  w.BeginArray();
  for (const auto& g : e.collapsed_groups) w.String(g);
  w.EndArray();
  w.Key("overrides");
  w.BeginObject();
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
