/*
 * Looks texts up in two tables parsed from embedded JSON, one English and one French, each built
 * on first use and only read afterwards, which is why lookups need no lock.
 */
#include "widgets/strings.h"

#include <map>
#include <mutex>

#include "json/value.h"

namespace ow::widgets {

// Defined in the generated strings_data.cpp.
extern const char kStringsEn[];
extern const char kStringsFr[];

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

Table Parse(const char* text) {
  Table t;
  auto v = json::Value::Parse(text);
  // Unparsable text gives an empty table, so Localized then falls back to returning the key.
  if (!v.ok() || !v->is_object()) return t;
  for (const auto& [k, s] : v->as_object()) {
    if (s.is_string()) t[k] = s.as_string();
  }
  return t;
}

const Table& En() {
  static const Table t = Parse(kStringsEn);
  return t;
}
const Table& Fr() {
  static const Table t = Parse(kStringsFr);
  return t;
}

bool IsFrench(std::string_view language) {
  return language == "fr" || language.starts_with("fr_") || language.starts_with("fr-");
}

}  // namespace

std::string Localized(std::string_view key, std::string_view language) {
  const Table& t = IsFrench(language) ? Fr() : En();
  auto it = t.find(key);
  return it == t.end() ? std::string(key) : it->second;
}

std::string FormatCounts(std::string_view format, std::initializer_list<std::string> numbers) {
  std::string out;
  auto next = numbers.begin();
  size_t i = 0;
  while (i < format.size()) {
    // A "%lld" left over once the numbers run out is copied as it stands.
    if (format.substr(i, 4) == "%lld" && next != numbers.end()) {
      out += *next++;
      i += 4;
    } else {
      out += format[i++];
    }
  }
  return out;
}

bool TablesComplete() {
  for (const auto& [k, v] : En()) {
    if (!Fr().contains(k)) return false;
  }
  // The loop found each English key in the French table, so equal sizes mean that French has no
  // extra keys.
  return !En().empty() && En().size() == Fr().size();
}

}  // namespace ow::widgets
