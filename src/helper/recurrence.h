// Completing and restoring tasks from a widget: the operations a tick or an
// untick turns into, including the next occurrence of a recurring task.
//
// The successor of a completed recurring task gets a name-based identifier
// derived from the task's identifier and the next due date, so every device
// that completes the same occurrence writes the same record and concurrent
// completions converge on one successor. Unticking withdraws the successor
// again (deleted and marked retracted) as long as nobody has touched it; a
// later completion of the same occurrence revives a retracted successor.
//
// Pure functions over the records of a view; thread-compatible.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "helper/error_codes.h"
#include "synccore/model.h"

namespace ow::helper {

// Makes fresh operation identifiers.
using IDMaker = std::function<std::string()>;

// A random version-4 UUID in lower-case text.
std::string NewID();
// The name-based UUID of the bytes of `name` (MD5, version-3 bits).
std::string NameUUID(std::string_view name);

// A calendar date in the proleptic Gregorian calendar.
struct Date {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31

  bool operator==(const Date&) const = default;
};

// Parses "YYYY-MM-DD" exactly (four, two and two digits, a valid day of that
// month); nullopt otherwise.
std::optional<Date> ParseDate(std::string_view text);
std::string FormatDate(const Date& d);

// The occurrence after `start` for the recurrence, or "invalidRecurrence"
// (an unparsable anchor, an unknown frequency, a result outside the years 1
// to 9999). The day of month of monthly and yearly recurrences comes from
// the anchor, clamped to the month's length.
Result<Date> NextDate(const Date& start, std::string_view frequency, int64_t interval,
                      std::string_view anchor);

// The next occurrence of a recurring task.
struct Successor {
  std::string id;                                           // empty: the task does not recur
  std::string date;                                         // the next due date
  std::vector<std::pair<std::string, std::string>> fields;  // in write order
};

Result<Successor> SuccessorFields(const synccore::Record& record);

// The operations that mark `task_id` completed (with its successor, for a
// recurring task) or not completed (withdrawing an untouched successor). An
// empty list means the task already has the requested state.
// "task_not_found" when the record is missing, not a task, or deleted;
// completion also fails "invalidRecurrence".
Result<std::vector<synccore::Operation>> Completion(const std::vector<synccore::Record>& records,
                                                    std::string_view task_id,
                                                    const synccore::Source& source,
                                                    const IDMaker& new_id);
Result<std::vector<synccore::Operation>> Restoration(const std::vector<synccore::Record>& records,
                                                     std::string_view task_id,
                                                     const synccore::Source& source,
                                                     const IDMaker& new_id);

}  // namespace ow::helper
