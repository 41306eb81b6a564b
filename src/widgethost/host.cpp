/*
 * Puts each placed widget into a window of its own and keeps its picture current. Start finds the
 * plug-ins, loads the list and settles the colour scheme, then Place builds a window and a timer
 * per entry. Refresh asks the widget's extension for a timeline, shows the first entry and sets
 * the timer for the next round. Window callbacks and timers carry a widget id that is looked up
 * afresh in widgets_, so one that arrives after a removal does nothing. Changes to the list are
 * written out by Save.
 */
#include "widgethost/host.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QUuid>

#include "widgethost/config_editor.h"
#include "widgethost/widget_accessible.h"
#include "widgethost/widget_window.h"
#include "widgetkit/reload.h"

namespace ow::widgethost {

// Reloads requested by intents run inside the host are queued so that an
// intent never rebuilds the widget it was clicked in while still running.
class Host::Reloader : public widgetkit::TimelineReloader {
 public:
  explicit Reloader(Host* host) : host_(host) {}
  void ReloadAllTimelines(std::string_view kind) override {
    QString k = QString::fromUtf8(kind.data(), static_cast<qsizetype>(kind.size()));
    // host_ is also the context object of the call, so Qt drops a queued reload if the host is
    // destroyed first. The kind is copied into k because the view need not outlive this call.
    QMetaObject::invokeMethod(
        host_, [h = host_, k] { h->ReloadKind(k); }, Qt::QueuedConnection);
  }

 private:
  Host* host_;
};

Host::Host(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), reloader_(std::make_unique<Reloader>(this)) {
  if (!options_.open_url) {
    options_.open_url = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  }
}

Host::~Host() { Close(); }

// A second call, such as the destructor's after an explicit Close, returns at once. The reload
// service and the bus object go first so that no new requests come in, then the windows, then the
// extensions. All extension objects are destroyed before the first plug-in is released, because
// plug-in code created them.
void Host::Close() {
  if (closed_) return;
  closed_ = true;
  if (reload_service_) reload_service_->Close();
  bus_.reset();
  hint_.reset();
  widgets_.clear();
  for (auto& [id, e] : extensions_) e.extension.reset();
  extensions_.clear();
}

// The order matters: plugins_ must be filled and dark_ settled before Place, which draws through
// an extension and hands dark_ to the window. A list that cannot be loaded ends the start before
// any window, bus object or reload service exists.
Result<void> Host::Start() {
  InstallWidgetAccessibility();
  plugins_ = widgetkit::qt::DiscoverPlugins(widgetkit::qt::PluginDirectories(options_.plugin_dirs));
  auto placed = LoadPlacedWidgets(options_.widgets_file);
  if (!placed.ok()) return std::move(placed).error();
  if (auto dir = widgetkit::ReloadRequestDir()) {
    reload_service_ = std::make_unique<widgetkit::qt::ReloadService>(*dir);
    connect(reload_service_.get(), &widgetkit::qt::ReloadService::reloadRequested, this,
            &Host::ReloadKind);
  }
  bus_ = std::make_unique<HostBus>(
      [this](const std::string& family, const std::string& config) { return Add(family, config); });
  if (options_.dark) {
    dark_ = *options_.dark;
  } else {
    scheme_ = std::make_unique<widgetkit::qt::ColorScheme>();
    dark_ = scheme_->dark();
    connect(scheme_.get(), &widgetkit::qt::ColorScheme::changed, this, &Host::SetDark);
  }
  for (auto& p : *placed) Place(p);
  UpdateHint();
  return Ok();
}

void Host::Place(const PlacedWidget& p) {
  Live& live = widgets_[p.id];
  live.placed = p;
  const std::string id = p.id;
  live.window = std::make_unique<WidgetWindow>(
      WidgetWindow::Callbacks{[this, id](double x, double y) { Click(id, x, y); },
                              [this, id] { Edit(id); }, [this, id] { Remove(id); },
                              [this, id](int x, int y) { Moved(id, x, y); }},
      dark_);
  live.window->move(p.x, p.y);
  live.window->setWindowTitle(
      QStringLiteral("Ostrelo widget ") +
      QString::fromStdString(std::string(widgetkit::FamilyShortName(p.family))));
  // The timer must exist before the Refresh below, which may start it. It fires once, and each
  // Refresh decides whether to set it again.
  live.timer = std::make_unique<QTimer>();
  live.timer->setSingleShot(true);
  connect(live.timer.get(), &QTimer::timeout, this, [this, id] {
    auto it = widgets_.find(id);
    if (it != widgets_.end()) Refresh(it->second);
  });
  Refresh(live);
  live.window->show();
}

// A bad family or configuration returns before anything is placed or saved. Empty configuration
// text counts as an empty object.
Result<std::string> Host::Add(const std::string& family, const std::string& config_json) {
  auto f = widgetkit::ParseFamily(family);
  if (!f) return Error::Coded("invalid_arguments", Error::Plain("unknown family " + family));
  OW_ASSIGN_OR_RETURN(widgetkit::ConfigValues config,
                      widgetkit::DecodeConfigValues(config_json.empty() ? "{}" : config_json));
  PlacedWidget w;
  w.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  w.kind = "studio.zarvik.ostrelo.preview.tasks";
  w.family = *f;
  w.config = std::move(config);
  // New widgets cascade from the top-left so that none hides another.
  const int n = static_cast<int>(widgets_.size());
  // The offset runs from 0 to 360: with 3 widgets placed the next one opens at 220, 220, and with
  // 12 at 180, 180.
  w.x = 100 + 40 * (n % 10);
  w.y = 100 + 40 * (n % 10);
  Place(w);
  Save();
  UpdateHint();
  return w.id;
}

QWidget* Host::windowOf(const std::string& widget_id) const {
  auto it = widgets_.find(widget_id);
  return it == widgets_.end() ? nullptr : it->second.window.get();
}

void Host::SetDark(bool dark) {
  // The value is kept as well as passed on, for windows that are placed later.
  dark_ = dark;
  for (auto& [id, live] : widgets_) live.window->SetDark(dark);
}

void Host::UpdateHint() {
  if (!widgets_.empty()) {
    hint_.reset();
    return;
  }
  // Close empties widgets_, so without the closed_ test a later call would bring the hint up
  // again.
  if (hint_ || closed_) return;
  const bool fr = QLocale().name().startsWith(QLatin1String("fr"));
  auto* label = new QLabel(
      fr ? QStringLiteral("Aucun widget pour l\u2019instant.\nChoisissez \u00ab\u00a0Ajouter un "
                          "widget\u2026\u00a0\u00bb dans le menu d\u2019Ostrelo Widgets pour en "
                          "placer un.")
         : QStringLiteral("No widgets yet.\nChoose \u201cAdd Widget\u2026\u201d in the Ostrelo "
                          "Widgets menu to place one."));
  label->setWordWrap(true);
  label->setMargin(16);
  hint_.reset(label);
  hint_->setWindowTitle(QStringLiteral("Ostrelo Widgets"));
  hint_->setMinimumWidth(320);
  hint_->show();
}

// Returns null when no plug-in fits or the fitting one fails to load; a failure is logged and no
// further plug-in is tried. Callers then leave the widget as it is.
Host::Extension* Host::ExtensionFor(const PlacedWidget& w) {
  auto it = extensions_.find(w.plugin);
  if (it != extensions_.end()) return &it->second;
  for (const auto& info : plugins_) {
    // A widget that names no plug-in takes the first one that lists its kind; otherwise only the
    // id counts.
    bool match = w.plugin.empty()
                     ? std::find(info.kinds.begin(), info.kinds.end(), w.kind) != info.kinds.end()
                     : info.id == w.plugin;
    if (!match) continue;
    auto loaded = widgetkit::qt::LoadedPlugin::Load(info);
    if (!loaded.ok()) {
      log_.Write(widgetkit::LogLevel::kError, "ostrelo-widget-host", "plugins",
                 loaded.error().message());
      return nullptr;
    }
    Extension e;
    e.plugin = std::move(loaded).value();
    auto file = widgetkit::DefaultsFileFor(info.id);
    if (file) {
      e.defaults = std::make_unique<widgetkit::FileUserDefaults>(*file);
    } else {
      e.defaults = std::make_unique<widgetkit::MemoryUserDefaults>();
    }
    widgetkit::ExtensionEnvironment env;
    // This pointer survives the move of e into extensions_, since moving a unique_ptr leaves the
    // object it owns in place.
    env.defaults = e.defaults.get();
    env.reloader = reloader_.get();
    env.log = &log_;
    env.metrics = &metrics_;
    env.resource_dir = info.resource_dir;
    e.extension = e.plugin->plugin()->CreateExtension(env);
    return &(extensions_[w.plugin.empty() ? info.id : w.plugin] = std::move(e));
  }
  return nullptr;
}

// Without an extension or with an empty timeline, the window keeps what it showed before and the
// timer is not touched. Only the first entry is drawn.
void Host::Refresh(Live& live) {
  Extension* ext = ExtensionFor(live.placed);
  if (!ext) return;
  widgetkit::Timeline t = ext->extension->GetTimeline(live.placed.config, {live.placed.family, 0});
  if (t.entries.empty()) return;
  live.display = t.entries.front().display;
  live.window->SetDisplay(live.display);
  if (t.policy.kind == widgetkit::ReloadPolicy::Kind::kAfter) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        t.policy.after - std::chrono::system_clock::now());
    // A time already past gives 0 and fires on the next pass of the event loop. A long wait is cut
    // to one hour, so a reload due in five hours is reached by way of hourly refreshes; the limit
    // also keeps the count within the timer's int. Starting a running timer restarts it.
    live.timer->start(static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 3'600'000)));
  }
}

void Host::ReloadKind(const QString& kind) {
  const std::string k = kind.toStdString();
  for (auto& [id, live] : widgets_) {
    if (live.placed.kind == k) Refresh(live);
  }
}

// A point that hits no element does nothing. A link is opened here, while any other element runs
// its intent through the extension.
void Host::Click(const std::string& widget_id, double x, double y) {
  auto it = widgets_.find(widget_id);
  if (it == widgets_.end()) return;
  const widgetkit::Element* hit = it->second.display.HitTest(x, y);
  if (!hit) return;
  if (hit->kind == widgetkit::ElementKind::kLink) {
    QUrl url(QString::fromStdString(hit->url));
    // Widgets may only open the companion's links.
    if (url.scheme() == QStringLiteral("ostrelo-widgets")) options_.open_url(url);
    return;
  }
  Extension* ext = ExtensionFor(it->second.placed);
  if (!ext) return;
  widgetkit::IntentCall call = hit->intent;  // the display list is rebuilt by the reload
  auto r = ext->extension->Perform(call);
  if (!r.ok()) {
    // The cause, where there is one, is shown in place of the outer error's message.
    std::string msg = r.error().cause() ? r.error().cause()->message() : r.error().message();
    QMessageBox::warning(it->second.window.get(), QStringLiteral("Ostrelo Widgets"),
                         QString::fromStdString(msg));
  }
}

void Host::Edit(const std::string& widget_id) {
  auto it = widgets_.find(widget_id);
  if (it == widgets_.end()) return;
  Extension* ext = ExtensionFor(it->second.placed);
  if (!ext) return;
  auto edited =
      EditConfiguration(it->second.window.get(), ext->extension->Describe().configuration,
                        it->second.placed.config, *ext->extension, QLocale().name().toStdString());
  // Cancelling leaves both the configuration and the saved list as they were.
  if (!edited) return;
  it->second.placed.config = *edited;
  Save();
  Refresh(it->second);
}

void Host::Remove(const std::string& widget_id) {
  auto it = widgets_.find(widget_id);
  if (it == widgets_.end()) return;
  it->second.window->hide();
  // The removal comes from a callback of this very window, so deleting it at once would destroy
  // code that is still running, along with the id string it passed in. deleteLater puts that off
  // to the event loop, while erase drops the timer now.
  it->second.window.release()->deleteLater();
  widgets_.erase(it);
  Save();
  UpdateHint();
}

void Host::Moved(const std::string& widget_id, int x, int y) {
  auto it = widgets_.find(widget_id);
  if (it == widgets_.end()) return;
  it->second.placed.x = x;
  it->second.placed.y = y;
  Save();
}

// Writes the whole list each time, in order of widget id. A failure is only logged: the widgets on
// screen keep their new state, and the next change tries again.
void Host::Save() {
  std::vector<PlacedWidget> all;
  for (const auto& [id, live] : widgets_) all.push_back(live.placed);
  auto r = SavePlacedWidgets(options_.widgets_file, all);
  if (!r.ok()) {
    log_.Write(widgetkit::LogLevel::kError, "ostrelo-widget-host", "widgets", r.error().message());
  }
}

}  // namespace ow::widgethost
