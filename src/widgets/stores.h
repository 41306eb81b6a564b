// Widget state kept in the extension's user defaults between timelines:
// WidgetToggleStore (pending tick overrides, waiting command files) and
// WidgetPageStore (stored page and collapsed sections per configuration).
// Unreadable or malformed stored values count as empty, never as errors.
// Thread-safe as far as the UserDefaults given is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "widgetkit/user_defaults.h"

namespace ow::widgets {

using TimePoint = std::chrono::system_clock::time_point;

class WidgetToggleStore {
 public:
  static constexpr char kKey[] = "widget-toggles";
  static constexpr double kWindow = 600;  // seconds an override lives
  static constexpr double kStallAfter =
      20;  // seconds a command may wait before sync counts as stalled

  // Records an override for `task_id` made at `now`.
  static Result<void> Record(std::string_view task_id, bool completed,
                             widgetkit::UserDefaults& defaults, TimePoint now);

  struct Overrides {
    std::map<std::string, bool> values;
    std::optional<TimePoint> next_expiry;
  };
  // The live overrides; expired entries are pruned from storage.
  static Overrides GetOverrides(TimePoint now, widgetkit::UserDefaults& defaults);

  // Seconds since the oldest waiting command file in <widget_dir>/commands
  // was modified; absent without a directory or a waiting file.
  static std::optional<double> PendingAge(TimePoint now,
                                          const std::optional<std::filesystem::path>& widget_dir);
};

class WidgetPageStore {
 public:
  static constexpr char kPrefix[] = "widget-page-";
  static constexpr size_t kKeyLength = 76;

  // "widget-page-" + SHA-256 hex of the parts as a compact JSON array.
  static std::string Key(const std::vector<std::string>& parts);
  static bool ValidKey(std::string_view key);
  static int64_t Read(std::string_view key, widgetkit::UserDefaults& defaults);
  // Stores max(index, 0) under a valid key; ignores invalid keys.
  static Result<void> Write(int64_t index, std::string_view key, widgetkit::UserDefaults& defaults);
  static int64_t Clamped(int64_t index, int64_t count);
  static std::set<std::string> CollapsedGroups(std::string_view key,
                                               widgetkit::UserDefaults& defaults);
  // Adds or removes `group` in the collapse set and resets the page to 0.
  static Result<void> SetCollapsed(bool collapsed, std::string_view group, std::string_view key,
                                   widgetkit::UserDefaults& defaults);
};

// The compact JSON array of strings as the platform's default encoder writes
// it ("/" escaped as "\/", no "<>&" escapes). Used for page keys.
std::string PlatformJSONArray(const std::vector<std::string>& parts);

}  // namespace ow::widgets
