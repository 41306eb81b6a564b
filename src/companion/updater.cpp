/*
 * Moves an update through its states, each step leaving what the next one needs. A check fetches
 * the catalogue and keeps a newer release in `release_`; installing downloads that release's
 * archive, verifies and unpacks it on a pool thread, then returns to the main thread to start the
 * install script and ask the app to quit. `state_` and `release_` are changed on the main thread,
 * and callbacks there test a QPointer first, so a result arriving after the updater is gone is
 * dropped. The time of the last check and a postponed version live in the settings and so survive
 * a restart.
 */
#include "companion/updater.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QThreadPool>

#include "companion/app_paths.h"
#include "companion/install_script.h"
#include "companion/localization.h"
#include "companion/update_verify.h"

namespace ow::companion {

namespace {

// These keys persist between runs; renaming one forgets the stored value. Both times are in
// seconds as given by `options_.now`, and the snooze time is a deadline, not a start.
constexpr char kCheckedAt[] = "updateCheckedAt";
constexpr char kSnoozedVersion[] = "updateSnoozedVersion";
constexpr char kSnoozedUntil[] = "updateSnoozedUntil";

// The outer code is what fail() looks for to choose the verification message; the reason travels
// along as the cause.
Error Rejected(const char* why) { return Error::Coded("update_rejected", Error::Plain(why)); }

}  // namespace

Updater::Updater(UpdaterOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (!options_.now) {
    options_.now = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
  }
  if (!options_.pid) options_.pid = [] { return QCoreApplication::applicationPid(); };
  // Assigned directly, without a signal: nobody can be connected while the constructor runs.
  if (!configured()) state_ = {UpdaterState::Kind::kNotConfigured, {}};
}

bool Updater::configured() const {
  return !options_.server.isEmpty() && !options_.public_key.trimmed().isEmpty();
}

QString Updater::current() const {
  // Read from disk on each call, so the answer follows the application directory as it is now.
  Result<BundleInfo> info = ReadBundleInfo(options_.app_path);
  if (info.ok() && info->version) return *info->version;
  return QStringLiteral("0");
}

QString Updater::catalogue() const {
  return options_.server + QStringLiteral("/api/v1/ostrelo-widgets.json");
}

void Updater::removeLeftovers() const {
  const QString app = StandardizePath(options_.app_path);
  const QFileInfo app_info(app);
  // The name must match the copy the install script makes: for an app at /opt/App this is
  // /opt/.App.incoming.
  const QString incoming =
      app_info.path() + QStringLiteral("/.") + app_info.fileName() + QStringLiteral(".incoming");
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (const QString& path : {incoming, stagingDirectory()}) {
    const QFileInfo info(path);
    // A symbolic link is left alone, so the removal below cannot reach through it into another
    // directory.
    if (!info.exists() || info.isSymLink() || !info.isDir()) continue;
    // The copy keeps its files' times (cp -a): the status change time says
    // when it was made.
    const QDateTime touched = std::max(info.lastModified(), info.metadataChangeTime()).toUTC();
    // With the default of 60 seconds, a directory touched 45 seconds ago stays, since an install
    // may still be using it, and one touched 60 seconds ago goes. A time in the future gives a
    // negative age and stays too.
    if (touched.secsTo(now) < options_.leftover_age.count()) continue;
    QDir(path).removeRecursively();
  }
}

QString Updater::stagingDirectory() const {
  return QDir(options_.data_directory).filePath(QStringLiteral("Update"));
}

void Updater::setState(UpdaterState::Kind kind, QString payload) {
  UpdaterState next{kind, std::move(payload)};
  // The payload is part of the comparison: going from available 2.0 to available 2.1 still
  // notifies, while repeating the same state does not.
  if (next == state_) return;
  state_ = std::move(next);
  emit stateChanged();
}

void Updater::fail(const Error& error, TextKey fallback_key) {
  // The code may sit deeper in the chain of causes, so the first coded error decides. A rejection
  // overrides the caller's fallback text.
  const Error* coded = FirstCoded(error);
  if (coded && coded->code() == "update_rejected") {
    setState(UpdaterState::Kind::kFailed, L("update.failed.verify"));
  } else {
    setState(UpdaterState::Kind::kFailed, L(fallback_key));
  }
}

void Updater::check(bool manual) {
  if (!configured()) return;
  const double now = options_.now();
  QSettings* d = options_.defaults;
  // If the last check was at 1,000,000, an automatic one at 1,086,399 is skipped (86,399 < 86,400)
  // and one at 1,086,400 runs. A missing value reads as 0, so the first check runs at once.
  if (!manual && d && now - d->value(kCheckedAt, 0.0).toDouble() < kDay) return;
  // Applies to manual checks too: a second request would overlap the first, or replace the state
  // of a running download.
  if (state_.kind == UpdaterState::Kind::kChecking ||
      state_.kind == UpdaterState::Kind::kDownloading) {
    return;
  }
  setState(UpdaterState::Kind::kChecking);
  if (!options_.http) {
    setState(UpdaterState::Kind::kFailed, L("update.failed.check"));
    return;
  }
  QPointer<Updater> self(this);
  options_.http->Get(QUrl(catalogue()), kCatalogueTimeoutMs, kMaxCatalogueBytes,
                     [self, manual, now](Result<HttpClient::Response> response) {
                       if (!self) return;
                       Updater& u = *self;
                       if (!response.ok() || response->status != 200) {
                         u.setState(UpdaterState::Kind::kFailed, L("update.failed.check"));
                         return;
                       }
                       Result<Catalogue> catalogue = ParseCatalogue(response->body);
                       if (!catalogue.ok()) {
                         u.setState(UpdaterState::Kind::kFailed, L("update.failed.check"));
                         return;
                       }
                       QSettings* d = u.options_.defaults;
                       if (d) {
                         // Stored only once a catalogue has been parsed, so a failed check does
                         // not use up the day. The value is the time the request started.
                         d->setValue(kCheckedAt, now);
                         d->sync();
                       }
                       std::optional<std::pair<Release, Asset>> pick =
                           PickNewest(*catalogue, u.options_.platform);
                       if (!pick || !Newer(pick->first.version, u.current())) {
                         // Forgets an earlier offer, so that install() cannot act on a release
                         // that is no longer newer.
                         u.release_.reset();
                         u.setState(UpdaterState::Kind::kUpToDate);
                         return;
                       }
                       const QString version = pick->first.version;
                       // A postponement covers one version and automatic checks only: with 2.0
                       // postponed, 2.1 is still offered, and a manual check shows 2.0 itself.
                       if (!manual && d && d->value(kSnoozedVersion).toString() == version &&
                           now < d->value(kSnoozedUntil, 0.0).toDouble()) {
                         u.setState(UpdaterState::Kind::kIdle);
                         return;
                       }
                       // Set before the state changes, because a slot on stateChanged may read
                       // release() straight away. The version was copied earlier since `pick` is
                       // moved from here.
                       u.release_ = std::move(pick);
                       u.setState(UpdaterState::Kind::kAvailable, version);
                     });
}

void Updater::later() {
  // Only in this state is the payload a version; after a failure it is a message, which must not
  // be stored as the postponed version.
  if (state_.kind != UpdaterState::Kind::kAvailable) return;
  if (QSettings* d = options_.defaults) {
    d->setValue(kSnoozedVersion, state_.payload);
    d->setValue(kSnoozedUntil, options_.now() + kDay);
    d->sync();
  }
  setState(UpdaterState::Kind::kIdle);
}

void Updater::install() {
  if (!configured() || !release_ || !options_.http) return;
  if (state_.kind == UpdaterState::Kind::kDownloading) return;
  // The asset's path is appended to the server's origin; it must stay on that
  // server (a path not starting with "/" could name another host).
  const Asset asset = release_->second;
  const QString version = release_->first.version;
  const QUrl server(options_.server);
  // For an origin ending in "a.test", the path ".b/x" would yield the host "a.test.b". Strict
  // parsing makes a malformed address invalid instead of repairing it.
  const QUrl url(options_.server + asset.url, QUrl::StrictMode);
  if (!asset.url.startsWith(QLatin1Char('/')) || !url.isValid() || url.host() != server.host() ||
      url.scheme() != server.scheme() || url.port() != server.port()) {
    return;
  }
  setState(UpdaterState::Kind::kDownloading);
  if (!QDir().mkpath(options_.data_directory)) {
    setState(UpdaterState::Kind::kFailed, L("update.failed.install"));
    return;
  }
  const QString archive = QDir(options_.data_directory).filePath(QStringLiteral("Update.zip"));
  QPointer<Updater> self(this);
  // The limit is one byte above the announced size: 1,001 for an archive of 1,000. It only stops
  // oversized downloads early; VerifyDownload later demands the exact size.
  options_.http->Download(
      url, archive, kCatalogueTimeoutMs, asset.size + 1,
      [self, archive, asset, version](Result<int> status) {
        if (!self) return;
        if (!status.ok()) {
          QFile::remove(archive);
          const Error* coded = FirstCoded(status.error());
          // An oversized download counts as a rejected update, so the user sees the verification
          // message and not the general install failure.
          self->fail(coded && coded->code() == "response_too_large"
                         ? Rejected("the download is larger than announced")
                         : status.error(),
                     "update.failed.install");
          return;
        }
        if (*status != 200) {
          QFile::remove(archive);
          self->fail(Error::Plain("bad server response"), "update.failed.install");
          return;
        }
        // Digest, unpacking and verification take a while: off the main thread.
        QThreadPool::globalInstance()->start([self, archive, asset, version,
                                              updater = self.data()] {
          // The archive is unpacked only after its size and digest match; otherwise prepare() is
          // not called at all.
          Result<QString> candidate = VerifyDownload(archive, asset.size, asset.sha256).ok()
                                          ? updater->prepare(archive, version)
                                          : Result<QString>(Rejected("digest or size mismatch"));
          QFile::remove(archive);
          // Posted to the application object, which lives on the main thread, so that `self` is
          // tested and used on the updater's own thread.
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [self, candidate = std::move(candidate)]() mutable {
                if (!self) return;
                if (!candidate.ok()) {
                  self->fail(candidate.error(), "update.failed.install");
                  return;
                }
                // Success sets no new state: it stays kDownloading, which blocks further checks
                // and installs until the app has quit.
                if (Result<void> r = self->swap(*candidate); !r.ok()) {
                  self->fail(r.error(), "update.failed.install");
                }
              },
              Qt::QueuedConnection);
        });
      });
}

Result<QString> Updater::prepare(const QString& archive, const QString& version) const {
  const QString staging = stagingDirectory();
  // Files left from an earlier attempt would mix with the new ones, and VerifyBundle refuses a
  // directory holding anything unlisted.
  QDir(staging).removeRecursively();
  if (!QDir().mkpath(staging)) return Error::Plain("cannot create the staging directory");
  // The unpacked app is run from here: nobody else may write into it.
  if (!QFile::setPermissions(
          staging, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    return Error::Plain("cannot restrict the staging directory");
  }

  QProcess unpack;
  unpack.setStandardOutputFile(QProcess::nullDevice());
  unpack.setStandardErrorFile(QProcess::nullDevice());
  unpack.start(options_.tool, {QStringLiteral("extract"), archive, staging});
  // Allows 10 seconds to start and 10 minutes to finish. A crash, a timeout and a non-zero exit
  // code all count as a rejected archive.
  if (!unpack.waitForStarted(10000) || !unpack.waitForFinished(10 * 60 * 1000) ||
      unpack.exitStatus() != QProcess::NormalExit || unpack.exitCode() != 0) {
    return Rejected("the archive could not be unpacked");
  }

  // The archive must contain a directory with the same name as the installed one, at its top
  // level.
  const QString candidate =
      QDir(staging).filePath(QFileInfo(StandardizePath(options_.app_path)).fileName());
  const QFileInfo candidate_info(candidate);
  // isDir() follows links, so the link test is needed to keep the candidate inside the staging
  // directory.
  if (candidate_info.isSymLink() || !candidate_info.isDir()) return Rejected("no application");
  Result<BundleInfo> info = ReadBundleInfo(candidate);
  if (!info.ok()) return Rejected("no application");
  Result<BundleInfo> running = ReadBundleInfo(options_.app_path);
  const std::optional<QString> running_id =
      running.ok() ? running->identifier : std::optional<QString>();
  if (info->identifier != running_id) return Rejected("another application");
  if (!info->version || *info->version != version) return Rejected("another version");
  // Compared again with the version on disk, which may have changed since the catalogue was read.
  // An equal version is refused as well.
  if (!Newer(*info->version, current())) return Rejected("not newer");
  // The path is returned only if the signed manifest matches, which also covers the files whose
  // identity and version were read above.
  OW_RETURN_IF_ERROR(VerifyBundle(candidate, options_.public_key));
  return candidate;
}

Result<void> Updater::swap(const QString& candidate) {
  const QString app = StandardizePath(options_.app_path);
  const QFileInfo app_info(app);
  const QString backup =
      app_info.path() + QStringLiteral("/.") + app_info.fileName() + QStringLiteral(".previous");
  QProcess script;
  script.setProgram(QStringLiteral("/bin/sh"));
  // With `sh -c`, the first argument after the script becomes $0. The "sh" fills that place, so
  // the process id is $1, followed by app, backup, candidate and tool as $2 to $5; the script
  // depends on this order.
  script.setArguments({QStringLiteral("-c"), InstallScript(), QStringLiteral("sh"),
                       QString::number(options_.pid()), app, backup, candidate, options_.tool});
  script.setStandardInputFile(QProcess::nullDevice());
  script.setStandardOutputFile(QProcess::nullDevice());
  script.setStandardErrorFile(QProcess::nullDevice());
  // Detached because the script has to outlive this process, whose exit it waits for. If it cannot
  // start, the app keeps running.
  if (!script.startDetached()) return Error::Plain("cannot start the install script");
  if (options_.quit) options_.quit();
  return Ok();
}

}  // namespace ow::companion
