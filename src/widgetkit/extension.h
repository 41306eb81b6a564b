// WidgetExtension: what a widget plug-in offers the host, free of any UI
// toolkit. The host asks for timelines (entries with a display list and a
// reload policy), runs intents of clicked buttons, and fills entity pickers of
// its configuration editor through the entity queries. An extension keeps no
// state between calls; every call may come from any host thread, but the host
// makes one call at a time per extension.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "widgetkit/configuration.h"
#include "widgetkit/display_list.h"
#include "widgetkit/family.h"
#include "widgetkit/log.h"
#include "widgetkit/reload.h"
#include "widgetkit/text_metrics.h"
#include "widgetkit/user_defaults.h"

namespace ow::widgetkit {

using TimePoint = std::chrono::system_clock::time_point;

struct ReloadPolicy {
  enum class Kind { kAtEnd, kAfter, kNever };
  Kind kind = Kind::kAtEnd;
  TimePoint after;  // kAfter: reload no earlier than this
};

// Where and how an entry is shown.
struct WidgetContext {
  Family family = Family::kSmall;
  // Height available to the content in points; 0 means the family's default.
  double content_height = 0;
  // Whether TimelineEntry::entry_json is wanted (dumps, tests). Encoding every
  // page of a long list costs more than the rest of the entry, so a live
  // widget goes without.
  bool with_entry_json = false;
};

struct TimelineEntry {
  TimePoint date;
  std::string entry_json;  // the entry and its pages; only with WidgetContext::with_entry_json
  DisplayList display;
};

struct Timeline {
  std::vector<TimelineEntry> entries;
  ReloadPolicy policy;
};

struct WidgetDescriptor {
  std::string kind;
  std::string display_name;
  std::string description;
  std::vector<Family> families;
  IntentSchema configuration;
  std::vector<IntentSchema> intents;  // the intents its buttons run
};

// What the host provides to an extension.
struct ExtensionEnvironment {
  UserDefaults* defaults = nullptr;
  TimelineReloader* reloader = nullptr;
  LogSink* log = nullptr;
  const TextMetrics* metrics = nullptr;
  std::filesystem::path resource_dir;  // the plug-in's resources
  std::function<TimePoint()> clock;    // current time; system clock when empty
  std::string user_locale;             // e.g. "fr_CA"; the process default when empty
  // The directory the extension shares with its app (the app group
  // container); the extension's own lookup when absent.
  std::optional<std::filesystem::path> group_container;
};

class WidgetExtension {
 public:
  virtual ~WidgetExtension() = default;
  virtual WidgetDescriptor Describe() const = 0;
  virtual TimelineEntry Placeholder(const WidgetContext& ctx) = 0;
  virtual TimelineEntry Snapshot(const ConfigValues& config, const WidgetContext& ctx) = 0;
  virtual Timeline GetTimeline(const ConfigValues& config, const WidgetContext& ctx) = 0;
  // Runs an intent of a clicked button. Errors carry a user-facing message.
  virtual Result<void> Perform(const IntentCall& call) = 0;
  // Entity queries of the configuration editor.
  virtual std::vector<Entity> EntitiesFor(std::string_view entity_type,
                                          const std::vector<std::string>& ids) = 0;
  virtual std::vector<Entity> EntitiesMatching(std::string_view entity_type,
                                               std::string_view text) = 0;
  virtual std::vector<Entity> SuggestedEntities(std::string_view entity_type) = 0;
  // A user-visible text of the schema (titles, display names) in `language`.
  virtual std::string Localized(std::string_view english, std::string_view language) const = 0;
};

}  // namespace ow::widgetkit
