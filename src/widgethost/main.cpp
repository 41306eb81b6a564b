// ostrelo-widget-host: our stand-in for the desktop's widget host.
//
//   ostrelo-widget-host [run]                         show the placed widgets
//   ostrelo-widget-host add --family F [--config J] [--kind K] [--x N --y N]
//   ostrelo-widget-host list | remove <id>
//   ostrelo-widget-host gallery --out-dir D [--dark] [--widget-dir D] [--now T]
//                              previews of every family and collection
//   ostrelo-widget-host render --family F --config J [--now T] [--height H] [--dark]
//                              [--widget-dir D] --out widget.png [--dump entry.json]
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QUuid>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "widgethost/host.h"
#include "widgethost/host_bus.h"
#include "widgethost/placed_widgets.h"
#include "widgethost/render_command.h"
#include "widgetkit/reload.h"

namespace {

using namespace ow;

std::vector<std::filesystem::path> BuiltInPluginDirs(const char* argv0) {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) {
    dirs.push_back(exe.parent_path().parent_path() / "lib" / "ostrelo-widget-host" / "plugins");
    // Inside an application directory (libexec/): its own plug-ins.
    dirs.push_back(exe.parent_path().parent_path() / "plugins" / "PanvyWidgets");
  }
#ifdef OW_BUILD_PLUGIN_DIR
  dirs.emplace_back(OW_BUILD_PLUGIN_DIR);
#endif
  (void)argv0;
  return dirs;
}

// Returns the exit status, so a caller can report and leave in one statement. Messages go to
// stderr, which keeps stdout for ids and listings.
int Fail(const Error& e) {
  std::fprintf(stderr, "ostrelo-widget-host: %s\n", e.message().c_str());
  return 1;
}

int Add(const std::vector<std::string>& args) {
  widgethost::PlacedWidget w;
  w.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  w.kind = "studio.zarvik.ostrelo.preview.tasks";
  bool moved = false;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& a = args[i];
    const std::string& v = args[i + 1];
    if (a == "--family") {
      auto f = widgetkit::ParseFamily(v);
      if (!f) return Fail(Error::Coded("invalid_arguments", Error::Plain("unknown family " + v)));
      w.family = *f;
    } else if (a == "--config") {
      auto c = widgetkit::DecodeConfigValues(v);
      if (!c.ok()) return Fail(c.error());
      w.config = *c;
    } else if (a == "--kind") {
      w.kind = v;
    } else if (a == "--x") {
      w.x = std::atoi(v.c_str());
      moved = true;
    } else if (a == "--y") {
      w.y = std::atoi(v.c_str());
      moved = true;
    } else {
      return Fail(Error::Coded("invalid_arguments", Error::Plain("unknown option " + a)));
    }
  }
  // A running host places it itself (and shows it at once).
  if (w.kind == "studio.zarvik.ostrelo.preview.tasks" && !moved) {
    const std::string family(widgetkit::FamilyShortName(w.family));
    if (auto placed =
            widgethost::AddThroughRunningHost(family, widgetkit::EncodeConfigValues(w.config))) {
      if (!placed->ok()) return Fail(placed->error());
      std::printf("%s\n", (*placed)->c_str());
      return 0;
    }
  }
  auto file = widgethost::DefaultWidgetsFile();
  auto all = widgethost::LoadPlacedWidgets(file);
  if (!all.ok()) return Fail(all.error());
  all->push_back(w);
  auto r = widgethost::SavePlacedWidgets(file, *all);
  if (!r.ok()) return Fail(r.error());
  std::printf("%s\n", w.id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string cmd = args.empty() ? "run" : args[0];
  if (!args.empty()) args.erase(args.begin());

  if (cmd == "render") {
    auto req = widgethost::ParseRenderArgs(args);
    if (!req.ok()) return Fail(req.error());
    // Headless: no display is needed.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    auto dirs = BuiltInPluginDirs(argv[0]);
    req->plugin_dirs.insert(req->plugin_dirs.end(), dirs.begin(), dirs.end());
    auto r = widgethost::RunRender(*req);
    if (!r.ok()) return Fail(r.error());
    return 0;
  }
  if (cmd == "add") {
    QCoreApplication app(argc, argv);  // for the session bus
    return Add(args);
  }
  if (cmd == "gallery") {
    auto req = widgethost::ParseGalleryArgs(args);
    if (!req.ok()) return Fail(req.error());
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    auto dirs = BuiltInPluginDirs(argv[0]);
    req->plugin_dirs.insert(req->plugin_dirs.end(), dirs.begin(), dirs.end());
    auto r = widgethost::RunGallery(*req);
    if (!r.ok()) return Fail(r.error());
    return 0;
  }
  if (cmd == "list" || cmd == "remove") {
    auto file = widgethost::DefaultWidgetsFile();
    auto all = widgethost::LoadPlacedWidgets(file);
    if (!all.ok()) return Fail(all.error());
    if (cmd == "list") {
      for (const auto& w : *all) {
        std::printf("%s %s %s %s\n", w.id.c_str(), w.kind.c_str(),
                    std::string(widgetkit::FamilyShortName(w.family)).c_str(),
                    widgetkit::EncodeConfigValues(w.config).c_str());
      }
      return 0;
    }
    if (args.empty()) return Fail(Error::Coded("invalid_arguments", Error::Plain("remove <id>")));
    std::erase_if(*all, [&](const auto& w) { return w.id == args[0]; });
    auto r = widgethost::SavePlacedWidgets(file, *all);
    return r.ok() ? 0 : Fail(r.error());
  }
  if (cmd != "run") {
    return Fail(Error::Coded("invalid_arguments", Error::Plain("unknown command " + cmd)));
  }
  // Widgets are placed at fixed positions and kept below other windows,
  // which Wayland leaves to the compositor: on a Wayland session the host
  // runs through XWayland, where both hold.
  if (std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  widgethost::Host::Options opt;
  opt.widgets_file = widgethost::DefaultWidgetsFile();
  opt.plugin_dirs = BuiltInPluginDirs(argv[0]);
  // OW_WIDGET_DARK=1 or 0 forces dark or light; otherwise the desktop decides.
  if (const char* forced = std::getenv("OW_WIDGET_DARK")) opt.dark = std::string(forced) != "0";
  widgethost::Host host(opt);
  auto r = host.Start();
  if (!r.ok()) return Fail(r.error());
  return app.exec();
}
