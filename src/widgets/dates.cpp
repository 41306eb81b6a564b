/*
 * Converts between day texts, instants and civil days, and wraps ICU for locale-aware formatting,
 * comparison and case folding. Days are counted from the epoch as midnight UTC, so a time zone
 * matters only when an instant is turned into a day. Where ICU cannot supply a formatter or
 * collator, the code falls back to plain digits or byte order. Collation alone holds state: its
 * constructor opens a collator that the destructor deletes.
 */
#include "widgets/dates.h"

#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace ow::widgets {

namespace {

// Accepts ASCII digits only, with both length bounds inclusive, so signs and blanks never reach
// ToInt.
bool Digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Requires text that passed Digits; at most four digits arrive here, so the sum cannot overflow.
// An empty text would give 0.
int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// Splits at the first two hyphens. Anything further, such as a third hyphen or a time, lands in
// the day part and fails the digit check.
std::optional<Days> ParseDay(std::string_view text) {
  size_t a = text.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = text.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view y = text.substr(0, a), m = text.substr(a + 1, b - a - 1), d = text.substr(b + 1);
  if (!Digits(y, 4, 4) || !Digits(m, 1, 2) || !Digits(d, 1, 2)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(ToInt(y)),
                                  std::chrono::month(static_cast<unsigned>(ToInt(m))),
                                  std::chrono::day(static_cast<unsigned>(ToInt(d)))};
  // Digits alone would let 2024-02-30 through; this rejects days the calendar does not have.
  if (!ymd.ok()) return std::nullopt;
  return Days(ymd);
}

// Zero padding turns a parsed "2024-5-1" into "2024-05-01". For four-digit years the fixed width
// makes text order equal date order, which TaskEntry::FilteredRefs relies on.
std::string DayText(Days d) {
  std::chrono::year_month_day ymd(d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

Days LocalDay(TimePoint t, std::string_view time_zone) {
  std::unique_ptr<icu::TimeZone> tz(
      time_zone.empty()
          ? icu::TimeZone::createDefault()
          : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
                icu::StringPiece(time_zone.data(), static_cast<int32_t>(time_zone.size())))));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The false says that the time is UTC, not local wall time. The offsets come back in
  // milliseconds: 23:30 UTC on 10 May 2024 in Paris gets one hour raw and one hour of summer time,
  // so it falls on 11 May.
  tz->getOffset(static_cast<UDate>(ms), false, raw, dst, status);
  if (U_FAILURE(status)) raw = dst = 0;
  auto local = std::chrono::milliseconds(ms + raw + dst);
  // Floor, not truncation, keeps instants before 1970 on the right day: one millisecond before the
  // epoch is 1969-12-31.
  return std::chrono::floor<std::chrono::days>(
      std::chrono::sys_time<std::chrono::milliseconds>(local));
}

int Weekday(Days d) { return static_cast<int>(std::chrono::weekday(d).c_encoding()) + 1; }

namespace {
// ICU wants a zero-terminated name, which a string_view does not promise, hence the copy.
icu::Locale ToLocale(std::string_view name) { return icu::Locale(std::string(name).c_str()); }
std::string ToUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}
}  // namespace

std::string FormatDay(Days d, DateStyle style, std::string_view locale) {
  std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateInstance(
      style == DateStyle::kMedium ? icu::DateFormat::kMedium : icu::DateFormat::kShort,
      ToLocale(locale)));
  if (!f) return DayText(d);
  // The day is midnight UTC, so formatting in a zone west of it would print the day before. The
  // formatter takes ownership of the zone.
  f->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.time_since_epoch()).count();
  icu::UnicodeString out;
  f->format(static_cast<UDate>(ms), out);
  return ToUTF8(out);
}

std::string FormatInteger(int64_t v, std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(ToLocale(locale), status));
  if (U_FAILURE(status) || !f) return std::to_string(v);
  icu::UnicodeString out;
  f->format(static_cast<int64_t>(v), out);
  return ToUTF8(out);
}

Collation::Collation(std::string_view locale, Strength s) : collator_(nullptr) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Collator* c = icu::Collator::createInstance(
      locale.empty() ? icu::Locale::getDefault() : ToLocale(locale), status);
  // Leaves collator_ null, which Compare and AppendSortKey take as the signal to work on plain
  // bytes.
  if (U_FAILURE(status) || !c) {
    delete c;
    return;
  }
  if (s == Strength::kPrimary) c->setStrength(icu::Collator::PRIMARY);
  collator_ = c;
}

Collation::~Collation() { delete static_cast<icu::Collator*>(collator_); }

int Collation::Compare(std::string_view a, std::string_view b) const {
  if (!collator_) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  UErrorCode status = U_ZERO_ERROR;
  auto r = static_cast<icu::Collator*>(collator_)->compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

std::string Collation::SortKey(std::string_view s) const {
  std::string key;
  AppendSortKey(s, &key);
  return key;
}

void Collation::AppendSortKey(std::string_view s, std::string* out) const {
  if (!collator_) {
    out->append(s);
    return;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  auto* c = static_cast<icu::Collator*>(collator_);
  const size_t at = out->size();
  // A first guess at the key size; getSortKey reports the length it really needs, terminating zero
  // included, so a short buffer costs a second call.
  size_t room = std::max<size_t>(64, static_cast<size_t>(u.length()) * 4);
  out->resize(at + room);
  auto* dst = reinterpret_cast<uint8_t*>(out->data() + at);
  int32_t n = c->getSortKey(u, dst, static_cast<int32_t>(room));
  if (n > static_cast<int32_t>(room)) {
    out->resize(at + static_cast<size_t>(n));
    // The address is taken again because the resize may have moved the buffer.
    n = c->getSortKey(u, reinterpret_cast<uint8_t*>(out->data() + at), n);
  }
  out->resize(at + (n > 0 ? static_cast<size_t>(n - 1) : 0));  // drop the terminating zero
}

bool ContainsIgnoringCase(std::string_view haystack, std::string_view needle) {
  auto h = icu::UnicodeString::fromUTF8(
      icu::StringPiece(haystack.data(), static_cast<int32_t>(haystack.size())));
  auto n = icu::UnicodeString::fromUTF8(
      icu::StringPiece(needle.data(), static_cast<int32_t>(needle.size())));
  // Both sides are folded as copies. Full folding can change the length: "ß" becomes "ss", so
  // "straße" contains "STRASSE".
  h.foldCase();
  n.foldCase();
  return h.indexOf(n) >= 0;
}

std::string LanguageCode(std::string_view locale) {
  icu::Locale l = locale.empty() ? icu::Locale::getDefault() : ToLocale(locale);
  return l.getLanguage();
}

}  // namespace ow::widgets
