/*
 * Builds the entry a widget draws from its configuration, the state kept in user defaults and the
 * files in the shared directory, and works out when to refresh it. Snapshot fills in the
 * configuration and stored state first, because the task selection uses them to filter and order
 * tasks while the snapshot is read. GetTimeline calls Snapshot and then looks at the toggles and
 * pending commands again to find the next moment the entry could change.
 */
#include "widgets/provider.h"

#include <algorithm>

#include "widgets/selection.h"
#include "widgets/view.h"

namespace ow::widgets {

TimePoint CollectionProvider::Now() const {
  return env_.clock ? env_.clock() : std::chrono::system_clock::now();
}

std::optional<std::filesystem::path> CollectionProvider::Dir() const {
  return env_.widget_dir ? env_.widget_dir() : WidgetDirectory();
}

// Touches neither files nor user defaults. The tag list is present but empty, and the snapshot
// counts as available so that the fallback for a missing one isn't shown.
TaskEntry CollectionProvider::Placeholder() const {
  TaskEntry e;
  e.date = Now();
  e.snapshot.version = 1;
  e.snapshot.revision = 0;
  e.snapshot.locale = "en";
  e.snapshot.tags = std::vector<TagRow>();
  e.snapshot.is_available = true;
  e.time_zone = env_.time_zone;
  return e;
}

// Tags are sorted and made unique so that {g2, g1, g1} and {g1, g2} share one key. Changing the
// parts or their order changes the key, and widgets would lose their stored page and collapsed
// groups.
std::vector<std::string> CollectionProvider::NavigationKeyParts(const WidgetConfiguration& c,
                                                                widgetkit::Family family) {
  std::vector<std::string> parts{
      std::string(RawValue(c.collection)), std::string(RawValue(c.tag_match)),
      std::string(RawValue(c.sort_order)), std::string(RawValue(c.date_separators)),
      c.show_tag_icons ? "true" : "false", std::string(widgetkit::FamilyName(family))};
  std::vector<std::string> tags = c.SelectedTagIDs();
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  parts.insert(parts.end(), tags.begin(), tags.end());
  return parts;
}

TaskEntry CollectionProvider::Snapshot(const WidgetConfiguration& c, widgetkit::Family family,
                                       const EntryView& view) const {
  TaskEntry e;
  e.date = Now();
  const auto dir = Dir();
  e.collection = c.collection;
  e.tag_ids = c.SelectedTagIDs();
  e.tag_match = c.tag_match;
  e.sort_order = c.sort_order;
  e.show_tag_icons = c.show_tag_icons;
  e.date_separators = c.date_separators;
  e.navigation_key = WidgetPageStore::Key(NavigationKeyParts(c, family));
  e.page_index = WidgetPageStore::Read(e.navigation_key, *env_.defaults);
  e.collapsed_groups = WidgetPageStore::CollapsedGroups(e.navigation_key, *env_.defaults);
  e.overrides = WidgetToggleStore::GetOverrides(e.date, *env_.defaults).values;
  e.time_zone = env_.time_zone;
  // Only the tasks the shown page can need are kept of the snapshot.
  TaskSelection selection(
      e, view.all_pages ? SIZE_MAX : TasksForShownPage(e, family, view.content_height));
  // The tasks end up in the selection, not in e.snapshot.tasks, and are taken out below only if
  // the snapshot could be read.
  e.snapshot = ReadSnapshot(dir, env_.log, env_.user_locale, &selection);
  if (e.snapshot.is_available) {
    e.selection = selection.Take();
    auto pending = WidgetToggleStore::PendingAge(e.date, dir);
    e.sync_stalled =
        SyncOverdue(dir, e.date) || (pending && *pending > WidgetToggleStore::kStallAfter);
  }
  return e;
}

CollectionProvider::Timeline CollectionProvider::GetTimeline(const WidgetConfiguration& c,
                                                             widgetkit::Family family,
                                                             const EntryView& view) const {
  Timeline t{Snapshot(c, family, view), {}};
  TimePoint now = Now();
  // Five minutes is the longest wait; the steps below can only bring it forward. The extra second
  // after an expiry makes sure the override has lapsed by then.
  TimePoint choice = now + std::chrono::seconds(300);
  auto ov = WidgetToggleStore::GetOverrides(now, *env_.defaults);
  if (ov.next_expiry) choice = std::min(choice, *ov.next_expiry + std::chrono::seconds(1));
  now = Now();
  auto pending = WidgetToggleStore::PendingAge(now, Dir());
  // Wakes one second after the oldest wait would count as stalled: with a limit of 20 s, a command
  // 5 s old gives 20 - 5 + 1 = 16 s. Past the limit the notice is already showing, so no earlier
  // refresh is needed.
  if (pending && *pending <= WidgetToggleStore::kStallAfter) {
    auto wait = std::chrono::duration<double>(WidgetToggleStore::kStallAfter - *pending + 1);
    choice = std::min(choice, now + std::chrono::duration_cast<TimePoint::duration>(wait));
  }
  t.reload_after = choice;
  return t;
}

}  // namespace ow::widgets
