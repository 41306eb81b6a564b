// The extension's string tables (resources/strings/en.json and fr.json,
// keyed by the English texts and built into the library). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ow::widgets {

// The text for `key` in "fr" when `language` is "fr" (or starts with "fr_" /
// "fr-"), in "en" otherwise; the key itself when the table has no entry.
std::string Localized(std::string_view key, std::string_view language);

// Replaces each "%lld" of `format` in turn with the next number given.
std::string FormatCounts(std::string_view format, std::initializer_list<std::string> numbers);

// Whether every key of the English table has a French text (for tests).
bool TablesComplete();

}  // namespace ow::widgets
