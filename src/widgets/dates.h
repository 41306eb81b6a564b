// Calendar dates, time zones and collation for the widget, through ICU.
// Dates in files are "yyyy-MM-dd" texts read as the POSIX formatter reads
// them; "today" is a civil day in a time zone (empty zone name: the process
// default, which follows TZ). Stateless; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ow::widgets {

using TimePoint = std::chrono::system_clock::time_point;
using Days = std::chrono::sys_days;

// Parses "yyyy-MM-dd": a four-digit year, a one- or two-digit month and day
// that name a real Gregorian day, nothing else. Absent otherwise.
std::optional<Days> ParseDay(std::string_view text);
// "yyyy-MM-dd" of a day.
std::string DayText(Days d);
// The civil day of `t` in `time_zone`.
Days LocalDay(TimePoint t, std::string_view time_zone);
// 1 = Sunday ... 7 = Saturday.
int Weekday(Days d);

enum class DateStyle { kShort, kMedium };
// The day in `style` for `locale` ("en", "fr", ...), e.g. "May 10, 2024" or
// "10 mai 2024" (medium), "5/10/24" or "10/05/2024" (short).
std::string FormatDay(Days d, DateStyle style, std::string_view locale);
// An integer for `locale` ("1,234" in en; French uses a narrow space).
std::string FormatInteger(int64_t v, std::string_view locale);

// Collation of `locale`. kPrimary ignores case and diacritics; kDefault is
// the locale's ordinary comparison. Returns <0, 0, >0.
enum class Strength { kPrimary, kDefault };
class Collation {
 public:
  Collation(std::string_view locale, Strength s);
  ~Collation();
  Collation(const Collation&) = delete;
  Collation& operator=(const Collation&) = delete;
  int Compare(std::string_view a, std::string_view b) const;
  // A byte string whose plain comparison agrees with Compare().
  std::string SortKey(std::string_view s) const;
  // Appends SortKey(s) to `out` (one buffer for many keys).
  void AppendSortKey(std::string_view s, std::string* out) const;

 private:
  void* collator_;  // icu::Collator*, nullptr when ICU could not open one
};

// Whether `haystack` contains `needle` ignoring case (full case folding).
bool ContainsIgnoringCase(std::string_view haystack, std::string_view needle);

// The language code of a locale name ("fr_CA.UTF-8" -> "fr"); the process
// default locale when `locale` is empty. Empty when there is none.
std::string LanguageCode(std::string_view locale);

}  // namespace ow::widgets
