/*
 * Turns command-line arguments into render requests and carries them out. A parser fills a
 * request; the runner then finds a plug-in that offers the wanted kind, asks its extension for a
 * timeline and paints the first entry to a PNG. The gallery is a loop over that single render, so
 * each picture goes through discovery and setup again and shares no extension with the others.
 * Errors travel back as coded Results, and the first one ends the run. Parsing needs no Qt
 * application, but one must exist before a render starts.
 */
#include "widgethost/render_command.h"

#include <QImage>

#include "json/writer.h"
#include "widgetkit/files.h"
#include "widgetkit/qt/plugin_loader.h"
#include "widgetkit/qt/renderer.h"

namespace ow::widgethost {

namespace {
Error Bad(std::string why) {
  return Error::Coded("invalid_arguments", Error::Plain(std::move(why)));
}
}  // namespace

// Scans the fixed date and time, then reads the tail by hand: an optional fraction followed by a
// required Z or offset. The result is in UTC: 14:00:00+02:00 becomes 12:00:00Z.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view t) {
  int y, mo, d, h, mi, s;
  int n = 0;
  std::string text(t);
  // %n stores how many characters were read and does not count as a conversion, so 6 means that
  // all fields matched, and n is where the tail begins.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6) {
    return Bad("bad time \"" + text + "\"");
  }
  std::string_view rest = std::string_view(text).substr(static_cast<size_t>(n));
  int64_t ms = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    // The first digit is worth 100 ms, the next 10, then 1. After that the integer division makes
    // scale 0, so further digits are consumed without effect: .5 gives 500 and .1239 gives 123.
    int64_t scale = 100;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      ms += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    rest = rest.substr(i);
  }
  int offset_min = 0;
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) {
      return Bad("bad time offset");
    }
    // The sign applies to hours and minutes together: -05:30 gives -330.
    offset_min = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return Bad("time needs Z or an offset");
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ymd.ok() turns down dates that don't exist, such as 30 February. A seconds value of 60 is let
  // through for leap seconds and rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return Bad("bad time \"" + text + "\"");
  // The offset says how far local time is ahead of UTC, so it is subtracted.
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(s) + std::chrono::milliseconds(ms) -
            std::chrono::minutes(offset_min);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp);
}

// Options may come in any order; a repeated one replaces the earlier value, except --plugin-dir,
// which adds up. The configuration is kept as text here, and RunRender reports it if it doesn't
// decode.
Result<RenderRequest> ParseRenderArgs(const std::vector<std::string>& args) {
  RenderRequest r;
  bool have_out = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves the loop's own index onto the value, so the loop's ++i then lands on the next option.
    // The value is taken as it stands, even with a leading dash: "--height -3" reaches the range
    // check as -3.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Bad(a + " needs a value");
      return args[++i];
    };
    if (a == "--family") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      auto f = widgetkit::ParseFamily(v);
      if (!f) return Bad("unknown family \"" + v + "\"");
      r.family = *f;
    } else if (a == "--config") {
      OW_ASSIGN_OR_RETURN(r.config_json, value());
    } else if (a == "--now") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      OW_ASSIGN_OR_RETURN(r.now, ParseTime(v));
    } else if (a == "--height") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      char* end = nullptr;
      r.height = std::strtod(v.c_str(), &end);
      // A non-empty rest rejects input such as "120px", and an empty value parses as 0 and fails
      // the lower bound. The 0 that stands for the family's own height therefore comes only from
      // leaving the option out.
      if (!end || *end || r.height < 1 || r.height > 4000) return Bad("bad height \"" + v + "\"");
    } else if (a == "--dark") {
      r.dark = true;
    } else if (a == "--kind") {
      OW_ASSIGN_OR_RETURN(r.kind, value());
    } else if (a == "--widget-dir") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      r.widget_dir = v;
    } else if (a == "--plugin-dir") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      r.plugin_dirs.emplace_back(v);
    } else if (a == "--out") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      r.out = v;
      have_out = true;
    } else if (a == "--dump") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      r.dump = v;
    } else {
      return Bad("unknown option \"" + a + "\"");
    }
  }
  if (!have_out) return Bad("--out is required");
  return r;
}

Result<void> RunRender(const RenderRequest& req) {
  OW_ASSIGN_OR_RETURN(widgetkit::ConfigValues config,
                      widgetkit::DecodeConfigValues(req.config_json));
  auto plugins = widgetkit::qt::DiscoverPlugins(widgetkit::qt::PluginDirectories(req.plugin_dirs));
  // Points into plugins, which must stay unchanged while info is in use. The first plug-in that
  // lists the kind wins.
  const widgetkit::qt::PluginInfo* info = nullptr;
  for (const auto& p : plugins) {
    if (std::find(p.kinds.begin(), p.kinds.end(), req.kind) != p.kinds.end()) {
      info = &p;
      break;
    }
  }
  if (!info) return Error::Coded("no_plugin", Error::Plain("no plug-in offers " + req.kind));
  // Declared before the extension and so destroyed after it: the plug-in that created the
  // extension outlives it.
  OW_ASSIGN_OR_RETURN(auto loaded, widgetkit::qt::LoadedPlugin::Load(*info));

  widgetkit::qt::QtTextMetrics metrics;
  widgetkit::SystemLog log(false);
  // A render is a look at the widget, not a use of it: the extension's state
  // (pending ticks, paging) lives in the host's defaults file, which the
  // running host owns and which a render must neither read nor prune.
  auto defaults = std::make_unique<widgetkit::MemoryUserDefaults>();
  // Holds plain pointers to the locals above, which must outlive the extension; their order of
  // declaration sees to that.
  widgetkit::ExtensionEnvironment env;
  env.defaults = defaults.get();
  env.log = &log;
  env.metrics = &metrics;
  env.resource_dir = info->resource_dir;
  if (req.now) {
    auto fixed = *req.now;
    // Captures the time by value, so every reading of the clock gives the same instant. Without
    // --now the environment keeps its default clock.
    env.clock = [fixed] { return fixed; };
  }
  env.group_container = req.widget_dir;
  auto ext = loaded->plugin()->CreateExtension(env);
  // The last value tells the extension whether a dump was requested, since the entry's JSON is
  // used only there.
  widgetkit::WidgetContext ctx{req.family, req.height, req.dump.has_value()};
  widgetkit::Timeline timeline = ext->GetTimeline(config, ctx);
  // Must come before front(), which is undefined on an empty vector.
  if (timeline.entries.empty())
    return Error::Coded("render_failed", Error::Plain("empty timeline"));
  const widgetkit::TimelineEntry& entry = timeline.entries.front();

  QImage img = widgetkit::qt::RenderImage(entry.display, {req.dark, 2, true});
  // A bare name like "x.png" has no parent to create. The error code is dropped here because a
  // directory that couldn't be made shows up as a failed save.
  if (!req.out.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(req.out.parent_path(), ec);
  }
  if (!img.save(QString::fromStdString(req.out.string()), "PNG")) {
    return Error::Coded("write_failed", Error::Plain(req.out.string()));
  }
  if (req.dump) {
    std::string out;
    json::Writer w(&out);
    w.BeginObject();
    w.Key("entry");
    // Raw, because the entry and the display list are already encoded as JSON; writing them as
    // strings would quote them.
    w.Raw(entry.entry_json);
    w.Key("displayList");
    w.Raw(widgetkit::EncodeDisplayList(entry.display));
    w.Key("reloadAfter");
    // Milliseconds since the Unix epoch.
    w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(
              timeline.policy.after.time_since_epoch())
              .count());
    w.EndObject();
    std::filesystem::path dump = *req.dump;
    if (!dump.parent_path().empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dump.parent_path(), ec);
    }
    // Written after the picture, so an error here leaves the PNG in place.
    OW_RETURN_IF_ERROR(widgetkit::WriteFileAtomic(dump, out, 0644));
  }
  return Ok();
}

Result<GalleryRequest> ParseGalleryArgs(const std::vector<std::string>& args) {
  GalleryRequest g;
  bool have_out = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Bad(a + " needs a value");
      return args[++i];
    };
    if (a == "--out-dir") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      g.out_dir = v;
      have_out = true;
    } else if (a == "--dark") {
      g.dark = true;
    } else if (a == "--widget-dir") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      g.widget_dir = v;
    } else if (a == "--now") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      OW_ASSIGN_OR_RETURN(g.now, ParseTime(v));
    } else if (a == "--plugin-dir") {
      OW_ASSIGN_OR_RETURN(std::string v, value());
      g.plugin_dirs.emplace_back(v);
    } else {
      return Bad("unknown option \"" + a + "\"");
    }
  }
  if (!have_out) return Bad("--out-dir is required");
  return g;
}

// Renders 3 families by 5 collections, 15 pictures, and stops at the first failure; pictures
// already written stay.
Result<void> RunGallery(const GalleryRequest& g) {
  for (widgetkit::Family family :
       {widgetkit::Family::kSmall, widgetkit::Family::kMedium, widgetkit::Family::kLarge}) {
    for (const char* collection : kGalleryCollections) {
      RenderRequest r;
      r.family = family;
      // The name goes in without escaping, which holds as long as kGalleryCollections contains
      // only plain words.
      r.config_json = std::string("{\"collection\":\"") + collection + "\"}";
      // When no time was given, each render reads the clock for itself.
      r.now = g.now;
      r.dark = g.dark;
      r.widget_dir = g.widget_dir;
      r.plugin_dirs = g.plugin_dirs;
      // For example "medium-today.png".
      r.out =
          g.out_dir / (std::string(widgetkit::FamilyShortName(family)) + "-" + collection + ".png");
      OW_RETURN_IF_ERROR(RunRender(r));
    }
  }
  return Ok();
}

}  // namespace ow::widgethost
