// The widget's configuration: the four enumerations whose raw values are
// persisted with each placed widget, the CollectionIntent parameters that the
// host's editor offers, and TagEntity/TagQuery for the tag pickers. Pure
// values and stateless functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "widgetkit/configuration.h"
#include "widgetkit/log.h"

namespace ow::widgets {

enum class WidgetCollection { kAll, kToday, kUpcoming, kOverdue, kUndated };
enum class WidgetTagMatch { kAny, kAll, kUntagged };
enum class WidgetSortOrder { kDueDate, kTitle };
enum class WidgetDateSeparators { kRelative, kDate, kNone };

std::string_view RawValue(WidgetCollection v);
std::string_view RawValue(WidgetTagMatch v);
std::string_view RawValue(WidgetSortOrder v);
std::string_view RawValue(WidgetDateSeparators v);
// English display names (string-table keys).
std::string_view DisplayName(WidgetCollection v);
std::string_view DisplayName(WidgetTagMatch v);
std::string_view DisplayName(WidgetSortOrder v);
std::string_view DisplayName(WidgetDateSeparators v);
// The header text of a collection (English; string-table key).
std::string_view CollectionTitle(WidgetCollection v);

std::optional<WidgetCollection> ParseCollection(std::string_view raw);
std::optional<WidgetTagMatch> ParseTagMatch(std::string_view raw);
std::optional<WidgetSortOrder> ParseSortOrder(std::string_view raw);
std::optional<WidgetDateSeparators> ParseDateSeparators(std::string_view raw);

// The values of CollectionIntent for one placed widget.
struct WidgetConfiguration {
  WidgetCollection collection = WidgetCollection::kAll;
  std::optional<std::string> tag;  // identifier of the chosen TagEntity
  std::vector<std::string> tags;   // identifiers of the additional tags
  WidgetTagMatch tag_match = WidgetTagMatch::kAny;
  WidgetSortOrder sort_order = WidgetSortOrder::kDueDate;
  bool show_tag_icons = true;
  WidgetDateSeparators date_separators = WidgetDateSeparators::kRelative;

  // `tags` in order, then `tag` when chosen.
  std::vector<std::string> SelectedTagIDs() const;
};

// Reads the configuration from parameter values by name. Missing values, and
// values of the wrong type or an unknown raw value, take the parameter's
// default (each such value is reported through `log` when given).
WidgetConfiguration ConfigurationFromValues(const widgetkit::ConfigValues& values,
                                            const widgetkit::Logger* log = nullptr);
widgetkit::ConfigValues ValuesFromConfiguration(const WidgetConfiguration& c);

// The CollectionIntent schema (title, parameters with titles and defaults,
// the four enumerations).
widgetkit::IntentSchema CollectionIntentSchema();

struct TagEntity {
  std::string id;
  std::string name;
};

// The string query for TagEntity. `widget_dir` is the shared widget
// directory (absent: no tags); `user_locale` names the user's current locale
// for ordering and case-insensitive matching (empty: the process default).
class TagQuery {
 public:
  TagQuery(std::optional<std::filesystem::path> widget_dir, std::string user_locale,
           widgetkit::LogSink* log = nullptr)
      : dir_(std::move(widget_dir)), locale_(std::move(user_locale)), log_(log) {}

  std::vector<TagEntity> EntitiesFor(const std::vector<std::string>& ids) const;
  std::vector<TagEntity> EntitiesMatching(std::string_view text) const;
  std::vector<TagEntity> SuggestedEntities() const { return All(); }

 private:
  std::vector<TagEntity> All() const;
  std::optional<std::filesystem::path> dir_;
  std::string locale_;
  widgetkit::LogSink* log_;
};

}  // namespace ow::widgets
