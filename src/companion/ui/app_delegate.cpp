/*
 * Joins the companion's parts and turns menu choices, links and system events into calls on them.
 * The constructor fills gaps in the configuration and builds the helper supervisor, updater,
 * router and tray; applicationDidFinishLaunching then starts the helper, the widget host and the
 * timer, unless the app is being moved. State changes of the helper and updater come back through
 * refreshViews to the tray and the settings window. Both windows are built on first use and kept.
 * Many callbacks capture this, so they must not run after the delegate is gone.
 */
#include "ui/app_delegate.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>

#include "companion/app_paths.h"
#include "companion/localization.h"
#include "companion/menu_model.h"
#include "companion/mover.h"

namespace ow::companion {

AppDelegate::AppDelegate(AppConfig config) : config_(std::move(config)) {
  AppPlatform& platform = config_.platform;
  if (config_.data_directory.isEmpty()) config_.data_directory = DataDirectory();
  if (config_.widget_directory.isEmpty()) config_.widget_directory = WidgetDirectory();
  if (!platform.reload_widgets) {
    platform.reload_widgets = [widgets = config_.widget_directory] { ReloadAllTimelines(widgets); };
  }
  // A new snapshot also redraws the gallery's previews while it is open.
  platform.reload_widgets = [this, reload = platform.reload_widgets] {
    // This is the captured copy of the earlier callback; calling platform.reload_widgets here
    // would make the function call itself without end.
    reload();
    if (gallery_ && gallery_->isVisible()) gallery_->Refresh();
  };
  if (!platform.quit) {
    platform.quit = [] {
      // Queued, so the application quits from the event loop after the current handler has
      // returned, not in the middle of a menu action.
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    };
  }
  if (!platform.router) platform.router = DesktopRouterPlatform();

  HelperSupervisorOptions h;
  h.executable = config_.helper;
  h.data_directory = config_.data_directory;
  h.widget_directory = config_.widget_directory;
  // Taken after the wrapping above; an earlier copy would reload the widgets but leave an open
  // gallery stale.
  h.reload_widgets = platform.reload_widgets;
  h.locale = [] { return Localization::Instance().resolved(); };
  helper_ = std::make_unique<HelperSupervisor>(h);

  UpdaterOptions u;
  u.server = config_.update_server;
  u.app_path = config_.app_path;
  u.data_directory = config_.data_directory;
  u.public_key = config_.update_key;
  u.tool = config_.tool;
  u.platform = config_.update_platform;
  u.defaults = config_.defaults;
  u.http = &http_;
  u.quit = [this] { quit(); };
  updater_ = std::make_unique<Updater>(u);
  updater_->removeLeftovers();

  router_ = std::make_unique<Router>(config_.web_origin, config_.defaults, *platform.router);
  tray_ = std::make_unique<Tray>([this](MenuItemId id) { menuAction(id); });
  QObject::connect(helper_.get(), &HelperSupervisor::stateChanged, helper_.get(),
                   [this] { refreshViews(); });
  QObject::connect(updater_.get(), &Updater::stateChanged, updater_.get(),
                   [this] { refreshViews(); });
  tray_->OnActivated([this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) showSettings();
  });
  // Fills the tray menu once, before any state change has arrived.
  refreshViews();
}

AppDelegate::~AppDelegate() {
  gallery_.reset();
  if (widget_host_) widget_host_->stop();
  // The window's callbacks reach helper_ and updater_ through this, so it goes before both.
  // Deleting null does nothing if the settings were never opened.
  delete window_;
  tray_.reset();
  helper_.reset();  // waits briefly for the helper to end
}

// Returns false when MoveIfNeeded takes over, before the helper, the widget host or the timer has
// been started.
bool AppDelegate::applicationDidFinishLaunching() {
  MoverPlatform mover;
  if (config_.platform.mover) {
    mover = *config_.platform.mover;
  } else {
    mover = DefaultMoverPlatform(config_.app_path);
    mover.register_plugin = [tool = config_.tool](const QString& plugin) {
      QProcess::execute(tool, {QStringLiteral("register-plugin"), plugin});
    };
    // The instance lock makes this the only running copy of the user's: there
    // is no other instance to end (asking "the running instance" to quit
    // would reach this one).
    mover.terminate_other_instances = [] {};
    mover.quit = [this] { quit(); };
  }
  if (MoveIfNeeded(mover)) return false;

  helper_->start();
  if (!config_.widget_host.isEmpty()) {
    WidgetHostOptions w;
    w.program = config_.widget_host;
    widget_host_ = std::make_unique<WidgetHost>(w);
    widget_host_->start();
  }
  updater_->check(false);
  // 3600 * 1000 milliseconds is one hour between automatic checks. These pass false, while checks
  // the user asks for pass true.
  timer_.setInterval(3600 * 1000);
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { updater_->check(false); });
  timer_.start();
  sleep_ = std::make_unique<SleepWatcher>(
      config_.platform.sleep_bus.value_or(QDBusConnection::systemBus()));
  QObject::connect(sleep_.get(), &SleepWatcher::woke, sleep_.get(), [this] {
    helper_->request(QStringLiteral("sync"), {}, [](Result<HelperStatus>) {});
  });

  QSettings* d = config_.defaults;
  if (d && !d->contains(QStringLiteral("onboarded"))) {
    // Becomes null once the supervisor is destroyed, so a late reply returns before it touches
    // this.
    QPointer<HelperSupervisor> helper(helper_.get());
    helper_->request(QStringLiteral("status"), {}, [this, d, helper](Result<HelperStatus> r) {
      if (!helper || !r.ok()) return;
      if (!r->authenticated) {
        // Stored before the window opens, so the settings appear unasked only once. When the
        // helper is already authenticated the flag stays unset, and the next launch asks again.
        d->setValue(QStringLiteral("onboarded"), true);
        d->sync();
        showSettings();
      }
    });
  }
  return true;
}

void AppDelegate::applicationWillTerminate() {
  helper_->stop();
  if (widget_host_) widget_host_->stop();
}

void AppDelegate::showGallery() {
  if (!gallery_) {
    GalleryBackend b;
    b.host = config_.widget_host;
    b.widget_directory = config_.widget_directory;
    gallery_ = std::make_unique<GalleryWindow>(std::move(b));
  }
  // The gallery outlives its closing, so its language and previews may be out of date each time it
  // is shown.
  gallery_->Retranslate();
  gallery_->Refresh();
  gallery_->show();
  gallery_->raise();
  gallery_->activateWindow();
}

void AppDelegate::applicationShouldHandleReopen() { showSettings(); }

void AppDelegate::openUrl(const QString& url) {
  const std::optional<Action> action = Router::action(url);
  if (!action) return;
  switch (action->kind) {
    case Action::Kind::kSync: {
      // Started first so that the status request has a helper to go to. The sync follows only if
      // that reply says authenticated; otherwise the settings window is simply left open.
      helper_->start();
      showSettings();
      QPointer<HelperSupervisor> helper(helper_.get());
      helper_->request(QStringLiteral("status"), {}, [helper](Result<HelperStatus> r) {
        if (!helper || !r.ok() || !r->authenticated) return;
        helper->request(QStringLiteral("sync"), {}, [](Result<HelperStatus>) {});
      });
      break;
    }
    case Action::Kind::kSettings:
      showSettings();
      break;
    default:
      router_->open(*action);
  }
}

void AppDelegate::showSettings() {
  if (!window_) {
    SettingsBackend b;
    b.received_status = [this] { return helper_->receivedStatus(); };
    b.status = [this] { return helper_->status(); };
    b.request = [this](const QString& m, const QMap<QString, QString>& p,
                       HelperSupervisor::Done done) { helper_->request(m, p, std::move(done)); };
    // After a language change the helper is told first, then the tray and settings are redrawn;
    // the gallery needs its own call because refreshViews does not reach it.
    b.set_locale = [this] {
      helper_->setLocale();
      refreshViews();
      if (gallery_) gallery_->Retranslate();
    };
    b.update_state = [this] { return updater_->state(); };
    b.version = [this] { return updater_->current(); };
    b.check_updates = [this] { updater_->check(true); };
    b.install_update = [this] { updater_->install(); };
    b.postpone_update = [this] { updater_->later(); };
    b.login_enabled = [] { return LoginItemEnabled(); };
    b.set_login = [this](bool on) { return SetLoginItem(on, config_.executable); };
    b.confirm_disconnect = config_.platform.confirm_disconnect;
    b.defaults = config_.defaults;
    b.web_origin = config_.web_origin;
    window_ = new SettingsWindow(std::move(b));
  } else {
    window_->setWindowTitle(L("settings.title"));
  }
  window_->show();
  window_->adjustSize();
  if (QScreen* screen = window_->screen()) {
    // Measured after show and adjustSize, since centring needs the final size. A 400 x 300 frame
    // in a free area of 1920 x 1080 at the origin moves to (760, 390).
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
  window_->raise();
  window_->activateWindow();
}

void AppDelegate::refreshViews() {
  const UpdaterState& u = updater_->state();
  tray_->Update(BuildMenu(helper_->running(), helper_->status(), u),
                u.kind == UpdaterState::Kind::kAvailable);
  if (window_) window_->Sync();
}

void AppDelegate::menuAction(MenuItemId id) {
  switch (id) {
    case MenuItemId::kOpen:
      router_->open({Action::Kind::kOpen, {}});
      break;
    case MenuItemId::kAdd:
      router_->open({Action::Kind::kAdd, {}});
      break;
    case MenuItemId::kAddWidget:
      showGallery();
      break;
    case MenuItemId::kSyncOrConnect: {
      // One menu entry serves two states: with a sign-in it opens the settings and syncs, without
      // one it only opens them.
      const bool authenticated = helper_->status().authenticated;
      showSettings();
      if (authenticated) helper_->request(QStringLiteral("sync"), {}, [](Result<HelperStatus>) {});
      break;
    }
    case MenuItemId::kUpdate:
      updater_->install();
      break;
    case MenuItemId::kCheckUpdates:
      updater_->check(true);
      showSettings();
      break;
    case MenuItemId::kSettings:
      showSettings();
      break;
    case MenuItemId::kQuit:
      quit();
      break;
    default:
      break;
  }
}

// The constructor guarantees that this callback is set, so it can be called without a test.
void AppDelegate::quit() { config_.platform.quit(); }

}  // namespace ow::companion
