/*
 * Builds the ordered list of plug-in directories, scans them for libraries whose embedded metadata
 * names the plug-in interface, and loads a chosen one. DiscoverPlugins runs Inspect on each
 * candidate and keeps the first of each id, so directory order decides precedence. The resulting
 * PluginInfo is what LoadedPlugin::Load takes to bring the code in.
 */
#include "widgetkit/qt/plugin_loader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cstdlib>
#include <set>

#include "widgetkit/files.h"

namespace ow::widgetkit::qt {

std::vector<std::filesystem::path> PluginDirectories(
    const std::vector<std::filesystem::path>& extra) {
  std::vector<std::filesystem::path> out;
  if (const char* env = std::getenv("OW_WIDGET_PLUGIN_PATH")) {
    std::string s(env);
    size_t start = 0;
    // Splits on colons and skips empty entries, so "/a::/b" gives /a and /b.
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) out.emplace_back(s.substr(start, end - start));
      start = end + 1;
    }
  }
  if (auto data = XdgDataHome()) out.push_back(*data / "ostrelo-widget-host" / "plugins");
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

namespace {

std::optional<PluginInfo> Inspect(const std::filesystem::path& library) {
  QPluginLoader loader(QString::fromStdString(library.string()));
  QJsonObject meta = loader.metaData();
  if (meta.value("IID").toString() != QStringLiteral(OW_WIDGET_PLUGIN_IID)) return std::nullopt;
  QJsonObject data = meta.value("MetaData").toObject();
  PluginInfo info;
  // Absent or non-string fields read as empty text. Of these fields only the id is required, since
  // duplicates are told apart by it.
  info.id = data.value("id").toString().toStdString();
  if (info.id.empty()) return std::nullopt;
  info.name = data.value("name").toString().toStdString();
  for (const auto& k : data.value("kinds").toArray())
    info.kinds.push_back(k.toString().toStdString());
  info.library = library;
  std::string res = data.value("resources").toString().toStdString();
  // The resource directory must stay beside the library.
  if (!res.empty() && res.find('/') == std::string::npos && res != "." && res != "..") {
    // For /opt/w/liba.so and "assets" this is /opt/w/assets; a refused or absent name leaves
    // resource_dir empty.
    info.resource_dir = library.parent_path() / res;
  }
  return info;
}

}  // namespace

std::vector<PluginInfo> DiscoverPlugins(const std::vector<std::filesystem::path>& dirs) {
  std::vector<PluginInfo> out;
  std::set<std::string> ids;
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<std::filesystem::path> libs;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const auto& p = e.path();
      if (p.extension() == ".so") {
        libs.push_back(p);
      } else if (p.extension() == ".plugin") {
        // A registration file holds one absolute library path, with trailing line ends dropped.
        // Unreadable files, those over 4096 bytes and relative paths are skipped.
        auto text = ReadWholeFile(p, 4096);
        if (!text.ok()) continue;
        std::string path = *text;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        if (!path.empty() && path[0] == '/') libs.emplace_back(path);
      }
    }
    // Directory order is unspecified; sorting makes the winner among equal ids in one directory
    // the same on each run.
    std::sort(libs.begin(), libs.end());
    for (const auto& lib : libs) {
      auto info = Inspect(lib);
      if (info && ids.insert(info->id).second) out.push_back(std::move(*info));
    }
  }
  return out;
}

Result<std::unique_ptr<LoadedPlugin>> LoadedPlugin::Load(const PluginInfo& info) {
  auto lp = std::unique_ptr<LoadedPlugin>(new LoadedPlugin());
  lp->info_ = info;
  lp->loader_ = std::make_unique<QPluginLoader>(QString::fromStdString(info.library.string()));
  QObject* instance = lp->loader_->instance();
  // instance() loads the library and returns null on failure; the cast also gives null when the
  // root object is not a WidgetPlugin.
  lp->plugin_ = instance ? qobject_cast<WidgetPlugin*>(instance) : nullptr;
  if (!lp->plugin_) {
    return Error::Coded("plugin_load_failed",
                        Error::Plain(lp->loader_->errorString().toStdString()));
  }
  return lp;
}

}  // namespace ow::widgetkit::qt
