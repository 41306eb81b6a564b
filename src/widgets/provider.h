// CollectionProvider: builds timeline entries from the snapshot, the
// last-confirmed marker, the command directory and the extension's user
// defaults, and decides when the widget next asks to be refreshed. Holds no
// state between calls; thread-safe as far as the injected stores are.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "widgetkit/family.h"
#include "widgetkit/log.h"
#include "widgetkit/user_defaults.h"
#include "widgets/configuration.h"
#include "widgets/entry.h"
#include "widgets/stores.h"

namespace ow::widgets {

struct ProviderEnvironment {
  // The shared widget directory; WidgetDirectory() when empty.
  std::function<std::optional<std::filesystem::path>()> widget_dir;
  widgetkit::UserDefaults* defaults = nullptr;  // REQUIRES: not null
  widgetkit::LogSink* log = nullptr;
  std::function<TimePoint()> clock;  // system clock when empty
  std::string user_locale;           // process default when empty
  std::string time_zone;             // process default (TZ) when empty
};

// How the entry will be drawn, which bounds what its reading keeps.
struct EntryView {
  double content_height = 0;  // 0: the family's height
  bool all_pages = false;     // every page is materialised (dumps, tests)
};

class CollectionProvider {
 public:
  explicit CollectionProvider(ProviderEnvironment env) : env_(std::move(env)) {}

  TaskEntry Placeholder() const;
  // The entry keeps of the snapshot's tasks only those the page it shows can
  // need (see TasksForShownPage), unless `view` asks for every page.
  TaskEntry Snapshot(const WidgetConfiguration& config, widgetkit::Family family,
                     const EntryView& view = {}) const;

  struct Timeline {
    TaskEntry entry;
    TimePoint reload_after;
  };
  Timeline GetTimeline(const WidgetConfiguration& config, widgetkit::Family family,
                       const EntryView& view = {}) const;

  // Collection, tag match, sort order, date separators, "true"/"false" for
  // the icons, the family's textual name, then the selected tag identifiers
  // de-duplicated and sorted.
  static std::vector<std::string> NavigationKeyParts(const WidgetConfiguration& config,
                                                     widgetkit::Family family);

 private:
  TimePoint Now() const;
  std::optional<std::filesystem::path> Dir() const;
  ProviderEnvironment env_;
};

}  // namespace ow::widgets
