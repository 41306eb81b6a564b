// AppDelegate: owns the helper supervisor and the updater, runs the launch
// sequence, handles the app's links and shows the settings window and the
// tray menu. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "companion/helper_supervisor.h"
#include "companion/mover.h"
#include "companion/qt_http_client.h"
#include "companion/router.h"
#include "companion/updater.h"
#include "companion/widget_host.h"
#include "ui/desktop_platform.h"
#include "ui/gallery_window.h"
#include "ui/settings_window.h"
#include "ui/tray.h"

namespace ow::companion {

// The desktop operations the delegate uses. Every unset member takes the real
// one; tests replace them.
struct AppPlatform {
  // App lookup and link opening for the router.
  std::optional<RouterPlatform> router;
  // The mover's operations, used as they are (its `quit` included).
  std::optional<MoverPlatform> mover;
  // Reloads every widget timeline (the widget host's D-Bus call).
  std::function<void()> reload_widgets;
  // Where logind announces sleep and wake (the system bus).
  std::optional<QDBusConnection> sleep_bus;
  // Ends the app: the menu's quit item and the updater's install.
  std::function<void()> quit;
  // Asks before disconnecting; unset shows a dialog.
  std::function<bool()> confirm_disconnect;
};

struct AppConfig {
  QString app_path;     // the running application directory
  QString executable;   // this program
  QString helper;       // the helper program
  QString tool;         // ostrelo-widgets-tool
  QString widget_host;  // ostrelo-widget-host; empty: no widget host is started
  QString web_origin;
  QString update_server;
  QByteArray update_key;
  QString update_platform;
  QSettings* defaults = nullptr;
  // The helper's data directory and the shared widget directory; empty:
  // DataDirectory() and WidgetDirectory().
  QString data_directory;
  QString widget_directory;
  AppPlatform platform;
};

class AppDelegate {
 public:
  explicit AppDelegate(AppConfig config);
  ~AppDelegate();

  // The launch sequence; false when the app moved itself and is quitting.
  bool applicationDidFinishLaunching();
  void applicationWillTerminate();
  void applicationShouldHandleReopen();
  void openUrl(const QString& url);
  void showSettings();
  // "Add Widget…": the gallery window.
  void showGallery();

  HelperSupervisor& helper() { return *helper_; }
  Updater& updater() { return *updater_; }
  Tray* tray() { return tray_.get(); }
  SettingsWindow* settingsWindow() { return window_; }
  GalleryWindow* galleryWindow() { return gallery_.get(); }
  WidgetHost* widgetHost() { return widget_host_.get(); }
  // The hourly update check; armed by the launch sequence.
  const QTimer& updateTimer() const { return timer_; }

 private:
  void refreshViews();
  void menuAction(MenuItemId id);
  void quit();

  AppConfig config_;
  QtHttpClient http_;
  std::unique_ptr<HelperSupervisor> helper_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<SleepWatcher> sleep_;
  std::unique_ptr<WidgetHost> widget_host_;
  std::unique_ptr<GalleryWindow> gallery_;
  QTimer timer_;
  SettingsWindow* window_ = nullptr;  // owned; kept after it is closed
};

}  // namespace ow::companion
