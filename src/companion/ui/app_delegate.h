// AppDelegate: owns the helper supervisor and the updater, runs the launch
// sequence, handles the app's links and shows the settings window and the
// tray menu. Main thread only.
#pragma once

#include <QSettings>
#include <QString>
#include <QTimer>
#include <memory>

#include "companion/helper.h"
#include "companion/qt_http_client.h"
#include "companion/router.h"
#include "companion/updater.h"
#include "ui/desktop_platform.h"
#include "ui/settings_window.h"
#include "ui/tray.h"

namespace ow::companion {

struct AppConfig {
  QString app_path;    // the running application directory
  QString executable;  // this program
  QString helper;      // the helper program
  QString tool;        // ostrelo-widgets-tool
  QString web_origin;
  QString update_server;
  QByteArray update_key;
  QString update_platform;
  QSettings* defaults = nullptr;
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

  Helper& helper() { return *helper_; }
  Updater& updater() { return *updater_; }
  Tray* tray() { return tray_.get(); }
  SettingsWindow* settingsWindow() { return window_; }

 private:
  void refreshViews();
  void menuAction(MenuItemId id);

  AppConfig config_;
  QtHttpClient http_;
  std::unique_ptr<Helper> helper_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<SleepWatcher> sleep_;
  QTimer timer_;
  SettingsWindow* window_ = nullptr;  // owned; kept after it is closed
};

}  // namespace ow::companion
