/*
 * Turns a companion link into an Action, and opens the to-do service for an Action. Parsing
 * accepts a fixed set of hosts and, for a task, one checked identifier. Opening runs down a chain
 * of desktop app, web-protocol handler and website, moving on when a step is unavailable or fails.
 * The desktop work goes through the functions in RouterPlatform, and an empty function counts as
 * that step being unavailable.
 */
#include "companion/router.h"

#include <QDir>
#include <QUrlQuery>

#include "companion/app_paths.h"
#include "companion/open_target.h"

namespace ow::companion {

namespace {

// Compares UTF-16 units with ASCII ranges, so a letter such as é is refused. Lengths 16 and 128
// both pass; 15 and 129 do not.
bool ValidTaskId(const QString& id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (QChar c : id) {
    const char16_t u = c.unicode();
    const bool ok =
        (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Router::Router(QString web_origin, QSettings* defaults, RouterPlatform platform)
    : web_origin_(std::move(web_origin)), defaults_(defaults), platform_(std::move(platform)) {}

std::optional<Action> Router::action(const QString& link) {
  // Checked before parsing, so overlong text never reaches QUrl. 4096 UTF-16 units pass, 4097 do
  // not.
  if (link.size() > kMaxLinkLength) return std::nullopt;
  // The scheme is compared on the text as given: QUrl would lower-case it.
  if (!link.startsWith(QLatin1String("ostrelo-widgets:"))) return std::nullopt;
  // Strict mode makes a stray character, such as a space in the host, an error instead of
  // correcting it.
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  // A link without "//", such as "ostrelo-widgets:open", has an empty host and matches nothing
  // below. Path and query are ignored for hosts other than "task".
  const QString host = url.host();
  if (host == QLatin1String("open")) return Action{Action::Kind::kOpen, {}};
  if (host == QLatin1String("add")) return Action{Action::Kind::kAdd, {}};
  if (host == QLatin1String("settings")) return Action{Action::Kind::kSettings, {}};
  if (host == QLatin1String("sync")) return Action{Action::Kind::kSync, {}};
  if (host != QLatin1String("task")) return std::nullopt;
  // Values are decoded before the check, so "%61" counts as "a" and "%20" is refused as a space.
  // With several ids the first decides, even if a later one is valid.
  const QStringList ids =
      QUrlQuery(url).allQueryItemValues(QStringLiteral("id"), QUrl::FullyDecoded);
  const QString id = ids.isEmpty() ? QString() : ids.first();
  if (!ValidTaskId(id)) return std::nullopt;
  return Action{Action::Kind::kTask, id};
}

QUrl Router::webLink(const Action& action) {
  switch (action.kind) {
    case Action::Kind::kAdd:
      return QUrl(QStringLiteral("web+ostrelo://add"));
    case Action::Kind::kTask:
      return QUrl(QStringLiteral("web+ostrelo://task?id=") +
                      QString::fromLatin1(QUrl::toPercentEncoding(action.task)),
                  QUrl::StrictMode);
    // Settings and sync have no web link of their own and open the start page.
    default:
      return QUrl(QStringLiteral("web+ostrelo://open"));
  }
}

QUrl Router::websiteLink(const QString& web_origin, const Action& action) {
  // Each optional parameter brings its own "&", because "widget=1" always follows. The origin must
  // come without a trailing slash.
  QString text = web_origin + QStringLiteral("/?");
  switch (action.kind) {
    case Action::Kind::kAdd:
      text += QStringLiteral("new=1&");
      break;
    case Action::Kind::kTask:
      text += QStringLiteral("task=") + QString::fromLatin1(QUrl::toPercentEncoding(action.task)) +
              QLatin1Char('&');
      break;
    default:
      break;
  }
  text += QStringLiteral("widget=1");
  return QUrl(text, QUrl::StrictMode);
}

std::optional<QString> Router::installedPakeApp() const {
  const QString id = QString::fromLatin1(kPakeBundleID);
  // The trailing slash keeps a root such as "/opt" from matching "/optional/Ostrelo.app".
  const QStringList roots = {StandardizePath(platform_.system_applications) + QLatin1Char('/'),
                             StandardizePath(platform_.user_applications) + QLatin1Char('/')};
  QStringList candidates;
  if (platform_.app_locations) candidates = platform_.app_locations(id);
  // The fixed names come last, so a location reported by the system wins.
  candidates << QDir(platform_.system_applications).filePath(QString::fromLatin1(kPakeAppName))
             << QDir(platform_.user_applications).filePath(QString::fromLatin1(kPakeAppName));
  for (const QString& candidate : candidates) {
    const QString path = StandardizePath(candidate);
    if (!path.startsWith(roots[0]) && !path.startsWith(roots[1])) continue;
    if (!platform_.app_identifier) continue;
    const std::optional<QString> found = platform_.app_identifier(path);
    if (found && *found == id) return path;
  }
  return std::nullopt;
}

void Router::open(const Action& action) {
  // Without settings the desktop app is tried, as for a choice other than web.
  if (!defaults_ || CurrentOpenTarget(*defaults_) != OpenTarget::kWeb) {
    if (const std::optional<QString> app = installedPakeApp()) {
      if (platform_.launch_app && platform_.launch_app(*app).ok()) return;
    }
  }
  openWeb(action);
}

void Router::openWeb(const Action& action) {
  const QUrl web = webLink(action);
  const QUrl site = websiteLink(web_origin_, action);
  if (!platform_.open_url) return;
  if (!platform_.has_handler || !platform_.has_handler(web.scheme())) {
    (void)platform_.open_url(site);
    return;
  }
  if (!platform_.open_url(web).ok()) (void)platform_.open_url(site);
}

}  // namespace ow::companion
