// `ostrelo-widget-host render`: renders one entry of a widget offscreen to a
// PNG and optionally dumps the entry, its pages and its display list as JSON.
// Needs a QGuiApplication. Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "widgetkit/family.h"

namespace ow::widgethost {

struct RenderRequest {
  widgetkit::Family family = widgetkit::Family::kSmall;
  std::string config_json = "{}";
  std::optional<std::chrono::system_clock::time_point> now;
  double height = 0;  // content height in points; 0: the family's
  bool dark = false;
  std::string kind = "studio.zarvik.ostrelo.preview.tasks";
  std::optional<std::filesystem::path> widget_dir;  // the shared directory when absent
  std::filesystem::path out;
  std::optional<std::filesystem::path> dump;
  std::vector<std::filesystem::path> plugin_dirs;  // extra directories to scan
};

// Parses the arguments after "render". Errors: "invalid_arguments" with the reason.
Result<RenderRequest> ParseRenderArgs(const std::vector<std::string>& args);
// "2024-05-10T12:00:00Z" (also with milliseconds, or an offset like +02:00).
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

Result<void> RunRender(const RenderRequest& req);

// `ostrelo-widget-host gallery`: a preview of every family (small, medium,
// large) with every collection, written as <out_dir>/<family>-<collection>.png.
struct GalleryRequest {
  std::filesystem::path out_dir;
  bool dark = false;
  std::optional<std::filesystem::path> widget_dir;
  std::optional<std::chrono::system_clock::time_point> now;
  std::vector<std::filesystem::path> plugin_dirs;
};
inline constexpr const char* kGalleryCollections[] = {"all", "today", "upcoming", "overdue",
                                                      "undated"};
Result<GalleryRequest> ParseGalleryArgs(const std::vector<std::string>& args);
Result<void> RunGallery(const GalleryRequest& req);

}  // namespace ow::widgethost
