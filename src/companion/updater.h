// Updater: keeps the app current from the download server's release
// catalogue. Checks (daily unless manual, with a one-day postponement of an
// offered version), downloads the archive, checks its size and SHA-256,
// unpacks it into a staging directory, checks the unpacked app's identity,
// version and signed manifest, then hands it to the install script and quits.
//
// Main thread only; the slow steps (digest, unpacking, verification) run on a
// worker thread and report back to the main thread.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/result.h"
#include "companion/catalogue.h"
#include "companion/http_client.h"
#include "companion/localization.h"

namespace ow::companion {

struct UpdaterState {
  // kNotConfigured: the build names no release catalogue or no release key;
  // the updater then never contacts anything.
  enum class Kind {
    kIdle,
    kChecking,
    kUpToDate,
    kAvailable,
    kDownloading,
    kFailed,
    kNotConfigured
  };
  Kind kind = Kind::kIdle;
  QString payload;  // the version (kAvailable) or the localized message (kFailed)

  bool operator==(const UpdaterState&) const = default;
};

struct UpdaterOptions {
  // The download server's origin (scheme and host, no trailing slash).
  // Empty, or an empty `public_key`: updates are not configured.
  QString server;
  // The running application directory and where its data lives (the staging
  // directory "Update" goes there).
  QString app_path;
  QString data_directory;
  // The release key (minisign public key text). Empty: no update verifies.
  QByteArray public_key;
  // ostrelo-widgets-tool, which unpacks archives and swaps directories.
  QString tool;
  // The catalogue's platform name for this build.
  QString platform = QStringLiteral("linux");
  QSettings* defaults = nullptr;  // not owned
  HttpClient* http = nullptr;     // not owned
  // Seconds since 1970.
  std::function<double()> now;
  // The process the install script waits for (this app's id by default).
  std::function<qint64()> pid;
  // Asks the app to quit once the install script runs.
  std::function<void()> quit;
  // How long leftovers of an interrupted update stay untouched before
  // removeLeftovers() takes them for abandoned.
  std::chrono::seconds leftover_age{60};
};

class Updater : public QObject {
  Q_OBJECT

 public:
  static constexpr double kDay = 86400;
  static constexpr int kCatalogueTimeoutMs = 60000;

  explicit Updater(UpdaterOptions options, QObject* parent = nullptr);

  const UpdaterState& state() const { return state_; }
  // Whether this build names both a release catalogue and a release key.
  bool configured() const;
  const std::optional<std::pair<Release, Asset>>& release() const { return release_; }
  // The running app's version ("0" when its Info.json has none).
  QString current() const;
  QString catalogue() const;

  // Removes what an update cut short left behind, once older than
  // leftover_age: the install script's ".<app>.incoming" copy beside the
  // app (a killed install) and the staging directory (a rejected or
  // abandoned extract). Called at start, before any update runs.
  void removeLeftovers() const;

  void check(bool manual);
  void later();
  void install();

  // The unpack-and-verify step on its own (runs on the calling thread):
  // returns the candidate application directory or an error ("update_rejected"
  // for anything the verification refuses).
  Result<QString> prepare(const QString& archive, const QString& version) const;
  // Starts the install script for `candidate` and asks the app to quit.
  Result<void> swap(const QString& candidate);

 signals:
  void stateChanged();

 private:
  void setState(UpdaterState::Kind kind, QString payload = QString());
  void fail(const Error& error, TextKey fallback_key);
  QString stagingDirectory() const;

  UpdaterOptions options_;
  UpdaterState state_;
  std::optional<std::pair<Release, Asset>> release_;
};

}  // namespace ow::companion
