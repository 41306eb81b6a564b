/*
 * Decides which operations and records the task list accepts. ValidateOperation() picks a table by
 * the operation's kind, finds the row for its field and runs that row's check on the value. Values
 * arrive as text, so the checks parse numbers, dates and JSON themselves. ValidateRecord() then
 * looks at a record as a whole, and MakeConfig() hands both to the sync core. Every refusal
 * carries the same error code, without saying which rule failed.
 */
#include "tasks/schema.h"

#include <date/tz.h>

#include <array>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/bind.h"
#include "json/value.h"
#include "synccore/errors.h"
#include "synccore/projection_cache.h"

namespace ow::tasks::schema_internal {

// One entry of a "checklist" value.
struct ChecklistItem {
  // Must be non-empty and unique within its checklist; unlike a tag id, it has no length range.
  std::string id;
  std::string title;
  bool completed = false;
};

// A "recurrence" value.
struct Recurrence {
  // One of "daily", "weekly", "monthly" and "yearly", in exactly this spelling.
  std::string frequency;
  // Accepted from 1 to 999, so a value left at this default is refused.
  int64_t interval = 0;
  // A full YYYY-MM-DD date; it may not be empty, unlike a task's due date.
  std::string anchor;
};

}  // namespace ow::tasks::schema_internal

// An explicit specialisation has to be declared before the first use that would instantiate it, so
// both bindings stand ahead of the checks that decode these types.
template <>
struct ow::json::Binding<ow::tasks::schema_internal::ChecklistItem> {
  static constexpr auto fields =
      std::make_tuple(Member("id", &ow::tasks::schema_internal::ChecklistItem::id),
                      Member("title", &ow::tasks::schema_internal::ChecklistItem::title),
                      Member("completed", &ow::tasks::schema_internal::ChecklistItem::completed));
};

template <>
struct ow::json::Binding<ow::tasks::schema_internal::Recurrence> {
  static constexpr auto fields =
      std::make_tuple(Member("frequency", &ow::tasks::schema_internal::Recurrence::frequency),
                      Member("interval", &ow::tasks::schema_internal::Recurrence::interval),
                      Member("anchor", &ow::tasks::schema_internal::Recurrence::anchor));
};

namespace ow::tasks {
namespace {

using schema_internal::ChecklistItem;
using schema_internal::Recurrence;

// The text limits count bytes, not characters: a title made of two-byte letters is full at 8000 of
// them.
constexpr size_t kMaxTitleBytes = 16000;
constexpr size_t kMaxDetailsBytes = 100000;
constexpr size_t kMaxChecklistItems = 500;
constexpr size_t kMaxTags = 100;
constexpr size_t kMaxTagNameBytes = 500;
constexpr size_t kMaxIconBytes = 64;
constexpr int64_t kMaxInterval = 999;
constexpr size_t kMaxZoneNameBytes = 255;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IDLengthOk(std::string_view id) {
  return id.size() >= synccore::kMinIDBytes && id.size() <= synccore::kMaxIDBytes;
}

// A decimal integer with an optional sign; leading zeros allowed, nothing else
// (no spaces, no fraction). False when it does not fit in 64 bits.
bool ParseInt64(std::string_view text, int64_t* out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Also catches a lone "+" or "-", whose sign has just been removed.
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that the product cannot wrap. At 1844674407370955161 a further
    // digit 5 still fits in 64 bits, while a 6 is refused.
    if (magnitude > (UINT64_MAX - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, the same number
  // without the sign is not. That magnitude has no positive int64_t, so the negation below is done
  // on the unsigned value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Callers have checked that the text is all digits and at most four long, so neither a stray
// character nor an overflow can occur.
int DigitsValue(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// `month` must be 1 to 12, as it indexes the table; IsDate() tests the range first. 2000 is a leap
// year and 1900 is not, so 2000-02-29 passes and 1900-02-29 fails.
int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// YYYY-MM-DD with a day that exists in that month.
bool IsDate(std::string_view v) {
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(v[i])) return false;
  }
  const int year = DigitsValue(v.substr(0, 4));
  const int month = DigitsValue(v.substr(5, 2));
  const int day = DigitsValue(v.substr(8, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

// H:MM or HH:MM on the 24-hour clock.
bool IsTimeOfDay(std::string_view v) {
  const size_t colon = v.find(':');
  // A missing colon gives npos and fails here too. "9:05" and "09:05" pass, while "9:5" fails on
  // the minute's length and "24:00" on the hour's range.
  if (colon != 1 && colon != 2) return false;
  const std::string_view hour = v.substr(0, colon);
  const std::string_view minute = v.substr(colon + 1);
  if (minute.size() != 2) return false;
  for (char c : hour) {
    if (!IsDigit(c)) return false;
  }
  for (char c : minute) {
    if (!IsDigit(c)) return false;
  }
  return DigitsValue(hour) <= 23 && DigitsValue(minute) <= 59;
}

// A zone name of the system's time-zone database. The name is only looked up
// in the database's list of zones; the shape check in front keeps anything
// path-like ("../x", "/etc/x") away from it, and "localtime" is refused
// because it is the machine's own setting, not a zone name.
bool IsZoneName(std::string_view v) {
  if (v.empty() || v.size() > kMaxZoneNameBytes || v.front() == '/' || v.back() == '/') {
    return false;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' ||
                    c == '-' || c == '+' || c == '/';
    // Reading v[i + 1] stays in bounds, because a name that ends in '/' was refused above.
    if (!ok || (c == '/' && v[i + 1] == '/')) return false;
  }
  if (v == "localtime") return false;
  try {
    return date::locate_zone(v) != nullptr;
  } catch (const std::exception&) {
    return false;  // unknown name, or no database on this machine
  }
}

bool IsBool(std::string_view v) { return v == "true" || v == "false"; }

bool IsTitle(std::string_view v) { return !synccore::IsBlank(v) && v.size() <= kMaxTitleBytes; }

// The number counts, not its spelling, so "+3" and "03" are accepted like "3".
bool IsPriority(std::string_view v) {
  int64_t n;
  return ParseInt64(v, &n) && n >= 0 && n <= 4;
}

bool IsOptionalDate(std::string_view v) { return v.empty() || IsDate(v); }
bool IsOptionalTime(std::string_view v) { return v.empty() || IsTimeOfDay(v); }
bool IsOptionalZone(std::string_view v) { return v.empty() || IsZoneName(v); }

// A JSON null is accepted like an empty list. A single bad item refuses the whole value.
bool IsChecklist(std::string_view v) {
  auto parsed = json::Value::Parse(v);
  if (!parsed.ok()) return false;
  if (parsed->is_null()) return true;
  if (parsed->kind() != json::Value::Kind::kArray) return false;
  const auto& items = parsed->as_array();
  if (items.size() > kMaxChecklistItems) return false;
  // Holds views into the ids in `decoded`, so that vector is filled completely before the first
  // insert; growing it later could move the strings away from the views.
  std::set<std::string_view> ids;
  std::vector<ChecklistItem> decoded;
  decoded.reserve(items.size());
  for (const json::Value& element : items) {
    auto item = json::FromValue<ChecklistItem>(element);
    if (!item.ok()) return false;
    decoded.push_back(std::move(item).value());
  }
  for (const ChecklistItem& item : decoded) {
    if (item.id.empty() || !ids.insert(item.id).second) return false;
    if (synccore::IsBlank(item.title) || item.title.size() > kMaxTitleBytes) return false;
  }
  return true;
}

// Takes empty text or null as no recurrence. A rule such as "weekly" with interval 2 and anchor
// "2024-01-31" passes; interval 0 or 1000 does not.
bool IsRecurrence(std::string_view v) {
  if (v.empty() || v == "null") return true;
  auto parsed = json::Value::Parse(v);
  if (!parsed.ok()) return false;
  auto decoded = json::FromValue<Recurrence>(*parsed);
  if (!decoded.ok()) return false;
  const Recurrence& r = *decoded;
  const bool frequency_ok = r.frequency == "daily" || r.frequency == "weekly" ||
                            r.frequency == "monthly" || r.frequency == "yearly";
  return frequency_ok && r.interval >= 1 && r.interval <= kMaxInterval && IsDate(r.anchor);
}

bool IsTagList(std::string_view v) {
  auto parsed = json::Value::Parse(v);
  if (!parsed.ok()) return false;
  if (parsed->is_null()) return true;
  if (parsed->kind() != json::Value::Kind::kArray) return false;
  const auto& tags = parsed->as_array();
  if (tags.size() > kMaxTags) return false;
  // The views point into `parsed`, which is declared earlier and so outlives the set.
  std::set<std::string_view> seen;
  for (const json::Value& tag : tags) {
    // A null entry decodes as the empty text, which is too short anyway.
    if (tag.kind() != json::Value::Kind::kString) return false;
    const std::string& id = tag.as_string();
    // Checks length and repetition; whether a tag with this id exists is not looked at.
    if (!IDLengthOk(id) || !seen.insert(id).second) return false;
  }
  return true;
}

bool IsOptionalParentID(std::string_view v) { return v.empty() || IDLengthOk(v); }

// Any value that fits in 64 bits is accepted, negative ones included, since only the parse result
// is used.
bool IsOptionalCreatedAt(std::string_view v) {
  int64_t n;
  return v.empty() || ParseInt64(v, &n);
}

bool IsDetails(std::string_view v) { return v.size() <= kMaxDetailsBytes; }

bool IsTagName(std::string_view v) { return !synccore::IsBlank(v) && v.size() <= kMaxTagNameBytes; }

// Takes the six-digit form in either case: "#1a2B3c" passes, the short "#abc" does not.
bool IsColor(std::string_view v) {
  if (v.size() != 7 || v.front() != '#') return false;
  for (char c : v.substr(1)) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// Refuses slashes, dots and spaces, so "star" passes while "star.png" and "a/b" do not.
bool IsIcon(std::string_view v) {
  return v.size() <= kMaxIconBytes && v.find_first_of("/\\. ") == std::string_view::npos;
}

struct FieldRule {
  std::string_view field;
  bool (*valid)(std::string_view value);
};

// Keep the 15 in step with the rows: a smaller number does not compile, and a larger one silently
// adds rows whose `valid` is null.
constexpr std::array<FieldRule, 15> kTaskFields = {{
    {"title", IsTitle},
    {"details", IsDetails},
    {"completed", IsBool},
    {"priority", IsPriority},
    {"dueDate", IsOptionalDate},
    {"dueTime", IsOptionalTime},
    {"timeZone", IsOptionalZone},
    {"checklist", IsChecklist},
    {"recurrence", IsRecurrence},
    {"rollover", IsBool},
    {"tags", IsTagList},
    {"parentId", IsOptionalParentID},
    {"deleted", IsBool},
    {"retracted", IsBool},
    {"createdAt", IsOptionalCreatedAt},
}};

// "deleted" is the one field shared with tasks, so a "title" operation on a tag is refused.
constexpr std::array<FieldRule, 4> kTagFields = {{
    {"icon", IsIcon},
    {"name", IsTagName},
    {"color", IsColor},
    {"deleted", IsBool},
}};

// The first row with the field's name decides. A field without a row is refused, so a new field
// needs a row here before its operations are accepted.
template <size_t N>
bool FieldOk(const std::array<FieldRule, N>& rules, const synccore::Operation& op) {
  for (const FieldRule& rule : rules) {
    if (rule.field == op.field) return rule.valid(op.value);
  }
  return false;
}

}  // namespace

Result<void> ValidateOperation(const synccore::Operation& op) {
  // Stays false for a kind that is neither tag nor task, so such operations are refused.
  bool ok = false;
  if (op.kind == kTagKind) {
    ok = FieldOk(kTagFields, op);
  } else if (op.kind == kTaskKind) {
    ok = FieldOk(kTaskFields, op);
  }
  if (!ok) return Error::Coded(synccore::kInvalidTask);
  return Ok();
}

Result<void> ValidateRecord(const synccore::Record& record) {
  // A deleted record needs no name, so this comes before the name check.
  if (record.Value("deleted") == "true") return Ok();
  // Catches what single operations cannot show: each may be valid while together they give the
  // record no title. Every kind but the tag is held to "title".
  const char* naming = record.kind == kTagKind ? "name" : "title";
  if (record.Value(naming).empty()) return Error::Coded(synccore::kInvalidTask);
  return Ok();
}

Result<void> ValidateRecords(const synccore::View& view) {
  // Stops at the first record that fails and returns its error.
  for (const synccore::Record& record : view.records) OW_RETURN_IF_ERROR(ValidateRecord(record));
  return Ok();
}

synccore::Config MakeConfig() {
  synccore::Config config;
  config.namespace_name = kNamespace;
  config.platforms = {"android", "macos", "windows", "linux"};
  config.validate_operation = ValidateOperation;
  // The rule looks at one record at a time, which lets a fold check only the
  // records it changed.
  config.validate_records = synccore::RecordwiseCheck{ValidateRecord};
  return config;
}

}  // namespace ow::tasks
