// Router: the companion's link scheme "ostrelo-widgets" and the opening of the
// to-do service for an action, in the desktop app or on the web.
//
// `RouterPlatform` carries the desktop operations (app lookup, launching,
// handler lookup, URL opening) so tests can fake them. Main thread only.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "base/result.h"

namespace ow::companion {

struct Action {
  enum class Kind { kOpen, kAdd, kSettings, kSync, kTask };
  Kind kind = Kind::kOpen;
  QString task;  // the task identifier, for kTask

  bool operator==(const Action&) const = default;
};

// The desktop operations the router needs.
struct RouterPlatform {
  // Locations the system knows for an application identifier.
  std::function<QStringList(const QString& identifier)> app_locations;
  // The identifier of an application directory (its Info.json), if any.
  std::function<std::optional<QString>(const QString& app_dir)> app_identifier;
  // Launches an application directory.
  std::function<Result<void>(const QString& app_dir)> launch_app;
  // Whether some application handles links of this scheme.
  std::function<bool(const QString& scheme)> has_handler;
  // Opens a link with its handler (or the default browser for http/https).
  std::function<Result<void>(const QUrl& url)> open_url;
  // The two Applications folders.
  QString system_applications;
  QString user_applications;
};

class Router {
 public:
  static constexpr char kPakeBundleID[] = "studio.zarvik.pake.ostrelo";
  static constexpr char kPakeAppName[] = "Ostrelo.app";
  static constexpr int kMaxLinkLength = 4096;

  // `defaults` holds the open-target choice (not owned).
  Router(QString web_origin, QSettings* defaults, RouterPlatform platform);

  // The action of a companion link, or nothing for a link that breaks a rule.
  static std::optional<Action> action(const QString& link);
  // The service's web-protocol link and website link for an action.
  static QUrl webLink(const Action& action);
  static QUrl websiteLink(const QString& web_origin, const Action& action);

  // Opens the service for `action`: the installed desktop app unless the
  // choice is "web" (the action is not passed to it), else the web.
  void open(const Action& action);
  // The installed desktop app, when one lives in an Applications folder and
  // carries the desktop app's identifier.
  std::optional<QString> installedPakeApp() const;
  void openWeb(const Action& action);

  const QString& webOrigin() const { return web_origin_; }

 private:
  QString web_origin_;
  QSettings* defaults_;
  RouterPlatform platform_;
};

}  // namespace ow::companion
