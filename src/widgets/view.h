// TaskWidgetView: lays out one entry as a display list: header (title, open
// count, sync and add buttons), the rows of the shown page (headings with
// collapse buttons, task rows with tick buttons and task links), the connect
// and empty states, the stalled-sync notice and the page bar. Pure: no I/O
// beyond checking which icon files exist. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "widgetkit/display_list.h"
#include "widgetkit/family.h"
#include "widgetkit/text_metrics.h"
#include "widgets/entry.h"

namespace ow::widgets {

struct ViewEnvironment {
  const widgetkit::TextMetrics* metrics = nullptr;  // an approximation when null
  std::filesystem::path resource_dir;               // holds icons/category-<name>.png
  // Whether ViewResult::pages gets every page (for dumps); without it only
  // the shown page's rows are made. An entry read for its shown page only
  // (EntryView without all_pages) holds no other page's tasks.
  bool all_pages = true;
};

struct ViewResult {
  widgetkit::DisplayList display;
  std::vector<Page> pages;  // every page; empty unless ViewEnvironment::all_pages
  size_t page_count = 0;
  int64_t shown_page = 0;
};

// `content_height` 0 means the family's height minus the padding.
ViewResult TaskWidgetView(const TaskEntry& entry, widgetkit::Family family, double content_height,
                          const ViewEnvironment& env);

// How many of the entry's shown tasks (in the order shown) the view can need
// for the page it shows at this size: (stored page + 1) x the task rows of a
// page. With a stored page past the last one the view shows the last page,
// whose tasks lie within that bound too.
size_t TasksForShownPage(const TaskEntry& entry, widgetkit::Family family, double content_height);

// "ostrelo-widgets://task?id=<percent-encoded id>".
std::string TaskURL(std::string_view id);
// The short date of a "yyyy-MM-dd" text in `locale`; the text unchanged when
// it does not parse.
std::string FormattedDate(std::string_view text, std::string_view locale);
// The tag colour of a text such as "#3877B8"; 0x3877B8 when absent or unparsable.
widgetkit::Color CategoryColor(const std::optional<std::string>& text);
// The icon file for a tag: icons/category-<icon>.png (icon "tag" when absent
// or not matching ^[a-z][a-z0-9_]*$), falling back to icons/category-tag.png;
// absent when neither exists.
std::optional<std::filesystem::path> CategoryIconPath(const std::optional<std::string>& icon,
                                                      const std::filesystem::path& resource_dir);

}  // namespace ow::widgets
