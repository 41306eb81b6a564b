#include "widgets/entry.h"

#include <algorithm>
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

std::vector<TaskRow> TaskEntry::FilteredTasks() const {
  const std::string today = DayText(LocalDay(date, time_zone));
  const std::unordered_set<std::string> selected(tag_ids.begin(), tag_ids.end());
  std::vector<TaskRow> kept;
  kept.reserve(snapshot.tasks.size());
  for (const TaskRow& source : snapshot.tasks) {
    auto ov = overrides.find(source.id);
    bool completed = source.completed;
    if (ov != overrides.end()) completed = ov->second;
    if (completed && !(ov != overrides.end() && ov->second)) continue;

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
        if (!common) continue;
        break;
      }
      case WidgetTagMatch::kAll: {
        if (selected.empty()) break;
        std::unordered_set<std::string> own;
        if (source.tags) own.insert(source.tags->begin(), source.tags->end());
        bool every = std::all_of(selected.begin(), selected.end(),
                                 [&](const std::string& s) { return own.contains(s); });
        if (!every) continue;
        break;
      }
      case WidgetTagMatch::kUntagged:
        if (HasAnyTag(source)) continue;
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
    if (!keep) continue;
    kept.push_back(source);
    kept.back().completed = completed;
  }

  // Sort keys are computed once per task, then indices are sorted, so rows
  // are moved only once.
  std::vector<std::string> keys(kept.size());
  if (sort_order == WidgetSortOrder::kTitle) {
    Collation coll(snapshot.locale, Strength::kPrimary);
    for (size_t i = 0; i < kept.size(); ++i) keys[i] = coll.SortKey(kept[i].title);
  } else {
    // Due date (or 9999-99-99) directly followed by the due time (or 99:99).
    for (size_t i = 0; i < kept.size(); ++i) {
      const TaskRow& t = kept[i];
      keys[i] = Empty(t.due_date) ? "9999-99-99" : *t.due_date;
      keys[i] += Empty(t.due_time) ? "99:99" : *t.due_time;
    }
  }
  std::vector<uint32_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = keys[a].compare(keys[b]);
    if (c != 0) return c < 0;
    return kept[a].id < kept[b].id;
  });
  std::vector<TaskRow> sorted;
  sorted.reserve(kept.size());
  for (uint32_t i : order) sorted.push_back(std::move(kept[i]));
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

std::vector<Page> TaskEntry::TaskPages(const std::vector<TaskRow>& tasks, double height,
                                       bool single_task, double row_height,
                                       double heading_height) const {
  return TaskPages(std::vector<TaskRow>(tasks), height, single_task, row_height, heading_height);
}

std::vector<Page> TaskEntry::TaskPages(std::vector<TaskRow>&& tasks, double height,
                                       bool single_task, double row_height,
                                       double heading_height) const {
  std::vector<Page> pages;
  const bool none = date_separators == WidgetDateSeparators::kNone;
  if (none ? height < row_height : height < row_height + heading_height) return pages;

  // Group, keeping the sorted order inside each group.
  std::vector<std::pair<std::string, std::vector<TaskRow*>>> sections;
  if (none) {
    sections.emplace_back("", std::vector<TaskRow*>());
    for (auto& t : tasks) sections[0].second.push_back(&t);
    if (tasks.empty()) sections.clear();
  } else {
    const bool date_mode = date_separators == WidgetDateSeparators::kDate;
    const Days today = LocalDay(date, time_zone);
    std::unordered_map<std::string, size_t> index;
    for (auto& t : tasks) {
      std::string key = KeyFor(t, date_mode, today);
      auto [it, fresh] = index.try_emplace(key, sections.size());
      if (fresh) sections.emplace_back(key, std::vector<TaskRow*>());
      sections[it->second].second.push_back(&t);
    }
    if (date_mode) {
      auto sort_key = [](const std::string& k) {
        return k == kNoDueDate ? std::string("9999") : k;
      };
      std::sort(sections.begin(), sections.end(), [&](const auto& a, const auto& b) {
        return sort_key(a.first) < sort_key(b.first);
      });
    } else {
      auto rank = [](const std::string& k) {
        for (size_t i = 0; i < std::size(kRelativeKeys); ++i) {
          if (k == kRelativeKeys[i]) return i;
        }
        return std::size(kRelativeKeys);
      };
      std::sort(sections.begin(), sections.end(),
                [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    }
  }

  Page current;
  double remaining = height;
  int tasks_on_page = 0;
  std::optional<std::string> heading_on_page;
  auto flush = [&] {
    if (!current.empty()) pages.push_back(std::move(current));
    current = Page();
    remaining = height;
    tasks_on_page = 0;
    heading_on_page.reset();
  };

  for (const auto& [key, members] : sections) {
    const int64_t count = static_cast<int64_t>(members.size());
    std::string heading = key.empty() ? std::string() : HeadingText(key);
    auto heading_row = [&] { return WidgetDisplayRow{key, heading, count, std::nullopt}; };
    if (!key.empty() && collapsed_groups.contains(key)) {
      if (heading_height > remaining) flush();
      current.push_back(heading_row());
      remaining -= heading_height;
      heading_on_page = key;
      continue;
    }
    for (TaskRow* t : members) {
      bool same = key.empty() || heading_on_page == key;
      double needed = same ? row_height : row_height + heading_height;
      if (needed > remaining || (single_task && tasks_on_page == 1)) {
        flush();
        if (!key.empty()) {
          current.push_back(heading_row());
          remaining -= heading_height;
        }
      } else if (!key.empty() && heading_on_page != key) {
        current.push_back(heading_row());
        remaining -= heading_height;
      }
      std::string id = t->id;
      current.push_back(WidgetDisplayRow{std::move(id), "", 0, std::move(*t)});
      ++tasks_on_page;
      remaining -= row_height;
      heading_on_page = key;
    }
  }
  if (!current.empty()) pages.push_back(std::move(current));
  return pages;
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
