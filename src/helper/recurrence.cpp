/*
 * Works out what ticking or unticking a task must write, as a list of operations that the caller
 * applies. Completion and Restoration look the task up through Index, and both derive the next
 * occurrence with SuccessorFields, which gets its date from NextDate. Because that derivation
 * gives the same identifier and fields for the same record, Restoration can find the successor
 * again and tell whether it was changed. The records themselves are never modified here.
 */
#include "helper/recurrence.h"

#include <algorithm>
#include <cstdio>

#include "helper/snapshot.h"
#include "json/ids.h"
#include "json/writer.h"

namespace ow::helper {
namespace {

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so that a leap day falls at the end of its year: January and
  // February belong to the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: y = -1
  // falls in era -1 with yoe 399. January of year 0 gets here that way.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For day 0, doe is 135080 and this is (135080 -
  // 92 + 3 - 0) / 365 = 369; doy is then 306 and mp 10, which is January, so the year goes up by
  // one to 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// Any interval beyond these moves every start date out of the years 1 to
// 9999; bounding it first keeps the arithmetic far from overflow.
constexpr int64_t kMaxDayShift = 10000LL * 366;
constexpr int64_t kMaxMonthShift = 10000LL * 12;
constexpr int64_t kMaxYearShift = 10000LL;

Error InvalidRecurrence() { return Error::Coded(kInvalidRecurrence); }

// JSON as the successor fields carry it: compact, canonical escapes except
// that "<", ">" and "&" stay as they are.
std::string UnescapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is copied as a pair, so an escaped backslash followed by the plain text u003c is
    // not mistaken for an escaped "<".
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    if (s[i + 1] == 'u' && i + 5 < s.size() && s.compare(i + 2, 2, "00") == 0) {
      std::string_view hex(s.data() + i + 4, 2);
      if (hex == "3c" || hex == "3e" || hex == "26") {
        out.push_back(hex == "3c" ? '<' : hex == "3e" ? '>' : '&');
        // Together with the loop's own step this passes the six characters of the escape.
        i += 5;
        continue;
      }
    }
    out.push_back(s[i]);
    out.push_back(s[i + 1]);
    ++i;
  }
  return out;
}

template <typename T>
std::string PlainJSON(const T& v) {
  return UnescapeHTML(json::Encode(v));
}

// Looks records up by identifier. It keeps a reference to the list and hands out pointers into it,
// so the list must outlive the index and stay unchanged while they are used. An identifier that is
// not present costs a full scan.
struct Index {
  explicit Index(const std::vector<synccore::Record>& records) : records(records) {}
  const synccore::Record* Find(std::string_view id) const {
    auto it = std::lower_bound(
        records.begin(), records.end(), id,
        [](const synccore::Record& r, std::string_view key) { return r.id < key; });
    if (it != records.end() && it->id == id) return &*it;
    // Views are sorted by identifier; fall back to a scan for any other list.
    for (const synccore::Record& r : records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  const std::vector<synccore::Record>& records;
};

Result<const synccore::Record*> FindTask(const Index& index, std::string_view id) {
  const synccore::Record* r = index.Find(id);
  if (r == nullptr || r->kind != "task" || r->Value("deleted") == "true") {
    return Error::Coded(kTaskNotFound);
  }
  return r;
}

// Builds one operation that writes a task field and names every current version of that field as
// replaced, so that concurrent values are settled by this write. The identifier is passed
// separately because target is null for a record that does not exist yet.
synccore::Operation SetField(const synccore::Record* target, std::string_view target_id,
                             std::string field, std::string value, const synccore::Source& source,
                             const IDMaker& new_id) {
  synccore::Operation op;
  op.id = new_id();
  op.record = std::string(target_id);
  op.kind = "task";
  op.field = std::move(field);
  op.value = std::move(value);
  // The list is set even when there is nothing to replace: an empty list, not an absent one.
  op.replaces.emplace();
  if (target != nullptr) {
    auto it = target->fields.find(op.field);
    if (it != target->fields.end()) {
      for (const synccore::Version& v : it->second) op.replaces->push_back(v.id);
    }
  }
  op.source = source;
  return op;
}

}  // namespace

std::string NewID() { return json::NewUUID(); }

std::string NameUUID(std::string_view name) { return json::NameUUID(name); }

std::optional<Date> ParseDate(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  Date d;
  d.year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  d.month = (t[5] - '0') * 10 + (t[6] - '0');
  d.day = (t[8] - '0') * 10 + (t[9] - '0');
  // The month is checked first because DaysInMonth would read outside its table for 0 or 13.
  if (d.month < 1 || d.month > 12) return std::nullopt;
  if (d.day < 1 || d.day > DaysInMonth(d.year, d.month)) return std::nullopt;
  return d;
}

std::string FormatDate(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

Result<Date> NextDate(const Date& start, std::string_view frequency, int64_t interval,
                      std::string_view anchor_text) {
  std::optional<Date> anchor = ParseDate(anchor_text);
  if (!anchor) return InvalidRecurrence();
  int64_t y = 0, m = 0, d = 0;
  if (frequency == "daily" || frequency == "weekly") {
    const int64_t per = frequency == "daily" ? 1 : 7;
    if (interval > kMaxDayShift || interval < -kMaxDayShift) return InvalidRecurrence();
    // Daily and weekly steps count from the start date; the anchor only has to be a valid date.
    CivilFromDays(DaysFromCivil(start.year, start.month, start.day) + interval * per, &y, &m, &d);
  } else if (frequency == "monthly") {
    if (interval > kMaxMonthShift || interval < -kMaxMonthShift) return InvalidRecurrence();
    // Counts months from year 0, which carries over year ends. 2024-11-30 plus 3 months is 2024 *
    // 12 + 10 + 3 = 24301, so y = 2025 and m = 2; an anchor day of 31 is then cut to 28.
    int64_t months = static_cast<int64_t>(start.year) * 12 + (start.month - 1) + interval;
    // Rounds down for negative counts too, which keeps m within 1 to 12: -1 gives year -1, month
    // 12, and the range check below rejects it.
    y = months >= 0 ? months / 12 : -((-months + 11) / 12);
    m = months - y * 12 + 1;
    if (y < 1 || y > 9999) return InvalidRecurrence();
    d = std::min<int64_t>(anchor->day, DaysInMonth(y, static_cast<int>(m)));
  } else if (frequency == "yearly") {
    if (interval > kMaxYearShift || interval < -kMaxYearShift) return InvalidRecurrence();
    y = start.year + interval;
    // The month comes from the anchor, not from the start: 2024-03-01 with an anchor of 2024-06-15
    // moves to 2025-06-15.
    m = anchor->month;
    if (y < 1 || y > 9999) return InvalidRecurrence();
    d = std::min<int64_t>(anchor->day, DaysInMonth(y, static_cast<int>(m)));
  } else {
    return InvalidRecurrence();
  }
  if (y < 1 || y > 9999) return InvalidRecurrence();
  return Date{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

Result<Successor> SuccessorFields(const synccore::Record& record) {
  Task task = TaskFromRecord(record, Task{});
  Successor s;
  // A missing or unreadable due date counts as not recurring and gives an empty id, whereas a bad
  // anchor or frequency fails in NextDate.
  if (!task.recurrence || task.due_date.empty()) return s;
  std::optional<Date> due = ParseDate(task.due_date);
  if (!due) return s;
  const Recurrence& rec = *task.recurrence;
  OW_ASSIGN_OR_RETURN(Date next, NextDate(*due, rec.frequency, rec.interval, rec.anchor));
  s.date = FormatDate(next);
  s.id = NameUUID(record.id + ":" + s.date);

  std::vector<ChecklistItem> checklist;
  if (task.checklist) {
    checklist.reserve(task.checklist->size());
    for (const ChecklistItem& item : *task.checklist) {
      // The next occurrence starts with its checklist items unticked. A missing checklist is
      // written as an empty list.
      checklist.push_back(ChecklistItem{item.id, item.title, false});
    }
  }
  auto& f = s.fields;
  f.emplace_back("title", task.title);
  f.emplace_back("details", task.details);
  f.emplace_back("completed", "false");
  f.emplace_back("priority", std::to_string(task.priority));
  f.emplace_back("dueDate", s.date);
  f.emplace_back("dueTime", task.due_time);
  f.emplace_back("timeZone", task.time_zone);
  f.emplace_back("checklist", PlainJSON(checklist));
  f.emplace_back("recurrence", PlainJSON(rec));
  f.emplace_back("tags", PlainJSON(task.tags));
  f.emplace_back("parentId", record.id);
  f.emplace_back("deleted", "false");
  f.emplace_back("retracted", "false");
  f.emplace_back("createdAt", std::to_string(task.created_at));
  // Written only when the source record has the field; any value other than "true" becomes
  // "false".
  if (record.fields.count("rollover") != 0) {
    f.emplace_back("rollover", record.Value("rollover") == "true" ? "true" : "false");
  }
  return s;
}

Result<std::vector<synccore::Operation>> Completion(const std::vector<synccore::Record>& records,
                                                    std::string_view task_id,
                                                    const synccore::Source& source,
                                                    const IDMaker& new_id) {
  Index index(records);
  OW_ASSIGN_OR_RETURN(const synccore::Record* task, FindTask(index, task_id));
  std::vector<synccore::Operation> ops;
  if (task->Value("completed") == "true") return ops;
  ops.push_back(SetField(task, task->id, "completed", "true", source, new_id));
  // An error here drops the tick as well: a task with an invalid recurrence cannot be completed.
  OW_ASSIGN_OR_RETURN(Successor next, SuccessorFields(*task));
  if (next.id.empty()) return ops;
  const synccore::Record* existing = index.Find(next.id);
  // A live successor may already carry edits, and one deleted without the retracted mark was not
  // withdrawn by Restoration; both are left as they are. Only a missing or retracted one is
  // written.
  if (existing != nullptr && existing->Value("retracted") != "true") return ops;
  for (auto& [field, value] : next.fields) {
    ops.push_back(SetField(existing, next.id, field, value, source, new_id));
  }
  return ops;
}

Result<std::vector<synccore::Operation>> Restoration(const std::vector<synccore::Record>& records,
                                                     std::string_view task_id,
                                                     const synccore::Source& source,
                                                     const IDMaker& new_id) {
  Index index(records);
  OW_ASSIGN_OR_RETURN(const synccore::Record* task, FindTask(index, task_id));
  std::vector<synccore::Operation> ops;
  if (task->Value("completed") != "true") return ops;
  ops.push_back(SetField(task, task->id, "completed", "false", source, new_id));
  Result<Successor> next = SuccessorFields(*task);
  // Unlike in Completion, a broken recurrence does not stop the untick; there is just no successor
  // to withdraw.
  if (!next.ok() || next->id.empty()) return ops;
  const synccore::Record* successor = index.Find(next->id);
  if (successor == nullptr || successor->Value("deleted") == "true") return ops;
  for (const auto& [field, value] : next->fields) {
    // A different creation time does not count as a change to the successor. Any other difference
    // keeps it, including a tick on the successor or an edit of the original task since its
    // completion.
    if (field == "createdAt") continue;
    if (successor->Value(field) != value) return ops;
  }
  ops.push_back(SetField(successor, successor->id, "deleted", "true", source, new_id));
  // This mark tells a withdrawn successor from one a user deleted; Completion revives only the
  // former.
  ops.push_back(SetField(successor, successor->id, "retracted", "true", source, new_id));
  return ops;
}

}  // namespace ow::helper
