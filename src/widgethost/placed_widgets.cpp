/*
 * Converts between the list of placed widgets and its JSON file. Loading is strict about the
 * file's shape and about each widget's id and family, where one bad entry rejects the whole file,
 * and lenient about the other fields, which fall back to the defaults of PlacedWidget. Saving
 * writes the complete list, so callers load, change and save it as a whole.
 */
#include "widgethost/placed_widgets.h"

#include "json/value.h"
#include "json/writer.h"
#include "widgetkit/files.h"

namespace ow::widgethost {

namespace {
Error Invalid(std::string why) {
  return Error::Coded("invalid_widgets_file", Error::Plain(std::move(why)));
}
}  // namespace

Result<std::vector<PlacedWidget>> LoadPlacedWidgets(const std::filesystem::path& file) {
  auto text = widgetkit::ReadWholeFile(file, 4 << 20);
  if (!text.ok()) {
    // Only a missing file counts as empty. Other read errors are reported, so that a caller
    // doesn't take them for an empty list and save over the file.
    if (CodeOr(text.error(), "") == "no_such_file") return std::vector<PlacedWidget>();
    return Invalid(text.error().message());
  }
  auto v = json::Value::Parse(*text);
  if (!v.ok()) return Invalid(v.error().message());
  const json::Value* list = v->Find("widgets");
  if (!list || !list->is_array()) return Invalid("no widget list");
  std::vector<PlacedWidget> out;
  for (const auto& w : list->as_array()) {
    PlacedWidget p;
    const json::Value* id = w.Find("id");
    const json::Value* family = w.Find("family");
    if (!id || !id->is_string() || !family || !family->is_string()) return Invalid("bad widget");
    auto f = widgetkit::ParseFamily(family->as_string());
    if (!f) return Invalid("unknown family " + family->as_string());
    p.id = id->as_string();
    p.family = *f;
    if (const auto* s = w.Find("plugin"); s && s->is_string()) p.plugin = s->as_string();
    if (const auto* s = w.Find("kind"); s && s->is_string()) p.kind = s->as_string();
    // A value of another type is ignored: "x":"40" leaves x at 100.
    if (const auto* n = w.Find("x"); n && n->is_int()) p.x = static_cast<int>(n->as_int());
    if (const auto* n = w.Find("y"); n && n->is_int()) p.y = static_cast<int>(n->as_int());
    if (const auto* c = w.Find("config"); c && c->is_object()) {
      auto values = widgetkit::DecodeConfigValues(json::ToJSON(*c));
      // A configuration that can't be decoded is dropped, but its widget is kept with empty
      // values.
      if (values.ok()) p.config = std::move(values).value();
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<void> SavePlacedWidgets(const std::filesystem::path& file,
                               const std::vector<PlacedWidget>& widgets) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("widgets");
  w.BeginArray();
  for (const auto& p : widgets) {
    w.BeginObject();
    w.Key("id");
    w.String(p.id);
    w.Key("plugin");
    w.String(p.plugin);
    w.Key("kind");
    w.String(p.kind);
    w.Key("family");
    w.String(widgetkit::FamilyShortName(p.family));
    w.Key("x");
    w.Int(p.x);
    w.Key("y");
    w.Int(p.y);
    w.Key("config");
    // Already JSON, so it goes in unquoted; as a string it would fail the is_object check on
    // loading.
    w.Raw(widgetkit::EncodeConfigValues(p.config));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  OW_RETURN_IF_ERROR(widgetkit::MakeDirectories(file.parent_path()));
  return widgetkit::WriteFileAtomic(file, out, 0600);
}

std::filesystem::path DefaultWidgetsFile() {
  auto base = widgetkit::XdgConfigHome();
  // Without a config home the path is relative to the current directory.
  return (base ? *base : std::filesystem::path(".")) / "ostrelo-widget-host" / "widgets.json";
}

}  // namespace ow::widgethost
