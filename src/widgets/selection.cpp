/*
 * Picks, in one pass over the snapshot's tasks, the first ones in display order up to a limit,
 * along with the sections and the full counts. Add filters a task, finds its section, counts it
 * and keeps it in a heap that never grows past the limit, so memory for tasks depends on the page
 * shown and not on the file. Take sorts what was kept and moves it out. Begin resets the state and
 * runs by itself on the first Add; after Take, another pass needs an explicit Begin.
 */
#include "widgets/selection.h"

#include <algorithm>

namespace ow::widgets {

namespace {

bool Empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Relative sections sort by their place among the seven keys.
std::string RelativeOrder(const std::string& key) {
  // The place becomes one digit, so it must stay below 9 to sort before the "9" given to unknown
  // keys.
  for (size_t i = 0; i < std::size(kRelativeKeys); ++i) {
    if (key == kRelativeKeys[i]) return std::string(1, static_cast<char>('0' + i));
  }
  return "9";
}

}  // namespace

// Appends a key whose byte order is the display order within a section. For a task due 2024-05-10
// with no time it is "2024-05-1099:99", which sorts after "2024-05-1012:00", so tasks without a
// time come last in their day. The collation may be null unless the order is by title.
void AppendOrderKey(WidgetSortOrder order, const Collation* collation, const TaskRow& task,
                    std::string* out) {
  if (order == WidgetSortOrder::kTitle) {
    collation->AppendSortKey(task.title, out);
    return;
  }
  // Due date (or 9999-99-99) directly followed by the due time (or 99:99).
  out->append(Empty(task.due_date) ? std::string_view("9999-99-99") : *task.due_date);
  out->append(Empty(task.due_time) ? std::string_view("99:99") : *task.due_time);
}

// Today is worked out once from the entry's date and time zone, so the filter and the section keys
// agree on the day throughout the pass.
TaskSelection::TaskSelection(const TaskEntry& entry, size_t limit)
    : entry_(entry),
      limit_(limit),
      today_(DayText(LocalDay(entry.date, entry.time_zone))),
      today_day_(LocalDay(entry.date, entry.time_zone)),
      selected_(entry.tag_ids.begin(), entry.tag_ids.end()) {}

TaskSelection::~TaskSelection() = default;

void TaskSelection::Begin(std::string_view locale) {
  // Other orders compare plain bytes and need no collator.
  if (entry_.sort_order == WidgetSortOrder::kTitle) {
    collation_ = std::make_unique<Collation>(locale, Strength::kPrimary);
  }
  begun_ = true;
  sections_.clear();
  by_due_.clear();
  by_key_.clear();
  heap_.clear();
  seq_ = 0;
  shown_ = open_ = expanded_ = 0;
}

// Returns an index into sections_, adding a section when its key is new. The first map goes
// straight from the due text to the section, so a date seen before skips working out its key; the
// second lets different dates share one section. A missing due date and an empty one are looked up
// alike.
uint32_t TaskSelection::SectionOf(const TaskRow& task) {
  const std::string_view due = task.due_date ? std::string_view(*task.due_date) : "";
  if (auto it = by_due_.find(due); it != by_due_.end()) return it->second;
  std::string key;
  if (entry_.date_separators != WidgetDateSeparators::kNone) {
    key = SectionKeyOn(task, entry_.date_separators, today_day_);
  }
  auto [at, fresh] = by_key_.try_emplace(key, static_cast<uint32_t>(sections_.size()));
  if (fresh) {
    Section s;
    s.key = key;
    switch (entry_.date_separators) {
      case WidgetDateSeparators::kRelative:
        s.order = RelativeOrder(key);
        break;
      case WidgetDateSeparators::kDate:
        // Dates compare as text, and "9999" puts the tasks without a due date after them.
        s.order = key == kNoDueDate ? "9999" : key;
        break;
      case WidgetDateSeparators::kNone:
        break;
    }
    // The empty key belongs to a list without separators, which has no heading and so can't be
    // collapsed.
    s.collapsed = !key.empty() && entry_.collapsed_groups.contains(key);
    sections_.push_back(std::move(s));
  }
  by_due_.emplace(std::string(due), at->second);
  return at->second;
}

int TaskSelection::CompareSections(uint32_t a, uint32_t b) const {
  if (a == b) return 0;
  int c = sections_[a].order.compare(sections_[b].order);
  if (c == 0) c = sections_[a].key.compare(sections_[b].key);
  return c;
}

// The order of display: section, sort key, identifier, then place in the file. The last step gives
// even duplicate identifiers a fixed order.
bool TaskSelection::Less(const Candidate& a, const Candidate& b) const {
  if (int c = CompareSections(a.section, b.section)) return c < 0;
  if (int c = a.key.compare(b.key)) return c < 0;
  if (int c = a.row.id.compare(b.row.id)) return c < 0;
  return a.seq < b.seq;
}

// Returns whether the task belongs to the view, which is also true when it sits in a collapsed
// section or falls past the limit.
bool TaskSelection::Add(const TaskRow& task) {
  if (!begun_) Begin(entry_.snapshot.locale);
  bool completed = false;
  if (!entry_.Shows(task, today_, selected_, &completed)) return false;
  const uint64_t seq = seq_++;
  const uint32_t section = SectionOf(task);
  ++shown_;
  if (!completed) ++open_;
  // Counted before the collapse check, so a collapsed section still has its full count but uses up
  // none of the limit.
  ++sections_[section].count;
  if (sections_[section].collapsed) return true;
  ++expanded_;
  // With a limit of 0 the heap would count as full while empty, and the code below would read its
  // missing front element.
  if (limit_ == 0) return true;
  auto less = [this](const Candidate& a, const Candidate& b) { return Less(a, b); };
  key_.clear();
  if (heap_.size() == limit_) {
    // Full: the task replaces the last kept one only when it is shown
    // earlier. Most tasks are turned away by their section alone.
    const Candidate& last = heap_.front();
    const int c = CompareSections(section, last.section);
    if (c > 0) return true;
    if (c == 0) {
      // A title is compared with the collator, which stops at the first
      // difference; its key is made only for a task that is kept.
      int k = 0;
      if (entry_.sort_order == WidgetSortOrder::kTitle) {
        k = collation_->Compare(task.title, last.row.title);
      } else {
        AppendOrderKey(entry_.sort_order, nullptr, task, &key_);
        k = key_.compare(last.key);
      }
      if (k == 0) k = task.id.compare(last.row.id);
      if (k >= 0) return true;  // an equal task comes later in the file
    }
    // The key is already made if due dates were compared above; it is empty when the section alone
    // decided or the order is by title.
    if (key_.empty()) AppendOrderKey(entry_.sort_order, collation_.get(), task, &key_);
    // Moves the candidate shown last to the back, where its slot is overwritten below; the heap
    // size stays at the limit.
    std::pop_heap(heap_.begin(), heap_.end(), less);
  } else {
    AppendOrderKey(entry_.sort_order, collation_.get(), task, &key_);
    heap_.emplace_back();
  }
  Candidate& slot = heap_.back();
  slot.row = task;
  // Stores the state as shown, with any pending toggle applied, rather than the one in the file.
  slot.row.completed = completed;
  slot.section = section;
  slot.seq = seq;
  // Swapping hands the old key's buffer back to key_, which is cleared and reused by the next Add.
  slot.key.swap(key_);
  std::push_heap(heap_.begin(), heap_.end(), less);
  return true;
}

// Hands over the result and leaves the containers empty. Sections were numbered as they were first
// met, so they are sorted here and place maps each old number to its new position for the tasks to
// refer to.
ShownTasks TaskSelection::Take() {
  ShownTasks out;
  std::vector<uint32_t> order(sections_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [this](uint32_t a, uint32_t b) { return CompareSections(a, b) < 0; });
  std::vector<uint32_t> place(sections_.size());
  out.sections.reserve(order.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    Section& s = sections_[order[i]];
    place[order[i]] = i;
    out.sections.push_back({std::move(s.key), s.count, s.collapsed});
  }
  std::sort_heap(heap_.begin(), heap_.end(),
                 [this](const Candidate& a, const Candidate& b) { return Less(a, b); });
  out.tasks.reserve(heap_.size());
  for (Candidate& c : heap_) out.tasks.push_back({std::move(c.row), place[c.section]});
  out.shown = shown_;
  out.open = open_;
  // True when no task of an open section was dropped: eleven such tasks with a limit of ten give
  // false. Collapsed sections don't count against it.
  out.complete = static_cast<uint64_t>(expanded_) <= limit_;
  sections_.clear();
  by_due_.clear();
  by_key_.clear();
  heap_.clear();
  return out;
}

}  // namespace ow::widgets
