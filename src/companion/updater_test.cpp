/*
 * Drives an Updater against a local HTTP server, a temporary directory and a clock that the tests
 * move by hand. A typical test publishes a catalogue and an archive, builds the updater, runs
 * check() and then install() or prepare(), and looks at the state, the stored settings, the
 * server's request list and the files on disk. The updater and the test share the settings, the
 * clock and the quit counter, so a test can change one between two calls and see the effect. One
 * test outside the fixture covers building a release with unusable keys.
 */
#include "companion/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QProcess>

#include "companion/localization.h"
#include "companion/qt_http_client.h"
#include "companion/qt_test_support.h"
#include "companion/release.h"
#include "companion/update_test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

using ow::testing::HasCode;
using ow::testing::IsOk;
using testing::WaitFor;
using Kind = UpdaterState::Kind;

// The installed app and the candidates carry the same identifier. The "other identifier" case
// below shows that an update with a different one is refused.
constexpr char kId[] = "studio.zarvik.ostrelo.widgets";

// A dead process id for the install script to wait on.
qint64 DeadPid() {
  QProcess p;
  p.start("/bin/true", {});
  p.waitForFinished();
  return p.processId() ? p.processId() : 999999;
}

// Gives each test its own directory with version 1.0 installed in it, so a published version above
// 1.0 counts as an update.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the application object comes before the network objects, and settings_
  // exists before Localization is given a pointer to it.
  void SetUp() override {
    testing::EnsureApp();
    server_holder_ = std::make_unique<testing::HttpServer>();
    http_holder_ = std::make_unique<QtHttpClient>();
    settings_ = testing::SettingsAt(Path("defaults.ini"));
    // The language is fixed to English, so texts compared through L() do not depend on the
    // machine's locale.
    Localization::Instance().Configure(settings_.get(), [] { return QStringList{"en"}; });
    app_ = Path("apps/OstreloWidgets");
    marker_ = Path("relaunched.txt");
    testing::MakeApp(app_, "1.0", kId, marker_);
  }
  // The updater goes first because it was given raw pointers to settings_ and the HTTP client.
  // Localization is one instance shared by all tests, so its pointer to this test's settings must
  // be cleared before they are destroyed.
  void TearDown() override {
    updater_.reset();
    Localization::Instance().Configure(nullptr, nullptr);
  }

  QString Path(const std::string& rel) { return QString::fromStdString((dir_ / rel).string()); }
  testing::HttpServer& server() { return *server_holder_; }
  QtHttpClient& http() { return *http_holder_; }

  // Builds a new updater over the same settings, app and server, as a restart of the companion
  // would. The previous updater is destroyed, so a reference from an earlier call must not be used
  // any more.
  Updater& Make(std::chrono::seconds leftover_age = std::chrono::seconds(60)) {
    UpdaterOptions o;
    o.leftover_age = leftover_age;
    o.server = server().origin();
    o.app_path = app_;
    o.data_directory = Path("data");
    o.public_key = key_.PublicKeyText();
    o.tool = COMPANION_TOOL;
    o.defaults = settings_.get();
    o.http = &http();
    // These callbacks read the fixture at call time: adding to now_ moves the updater's clock at
    // once, and a quit is counted instead of ending the test process.
    o.now = [this] { return now_; };
    o.pid = [] { return DeadPid(); };
    o.quit = [this] { ++quits_; };
    updater_ = std::make_unique<Updater>(o);
    return *updater_;
  }

  // Publishes one release whose archive holds `entries`.
  void Publish(const QByteArray& version, const QByteArray& zip, qint64 size = -1,
               QByteArray sha = QByteArray()) {
    // An empty sha stands for the real digest and a negative size for the real length, so a case
    // can falsify one of them while the other stays right. The bytes need not be a real archive
    // when the test stops before the download.
    if (sha.isEmpty()) sha = QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex();
    server().routes["/files/u.zip"] = {200, zip};
    server().routes["/api/v1/ostrelo-widgets.json"] = {
        200, "{\"releases\":[{\"id\":\"r\",\"version\":\"" + version +
                 "\",\"assets\":[{\"platform\":\"linux\",\"channel\":\"release\",\"primary\":true,"
                 "\"size\":" +
                 QByteArray::number(size < 0 ? zip.size() : size) + ",\"sha256\":\"" + sha +
                 "\",\"url\":\"/files/u.zip\"}]}]}"};
  }

  // A signed candidate app of `version`, as an archive.
  QByteArray Candidate(const QByteArray& version, const QByteArray& identifier = kId) {
    // The app stays in this directory after it is zipped. Tests use that to alter the signed files
    // and pack them again.
    const QString build = Path("build/OstreloWidgets");
    testing::MakeApp(build, version, identifier, marker_);
    testing::SignApp(build, key_);
    return testing::Zip(testing::EntriesOf(build, "OstreloWidgets"));
  }

  // Only kChecking keeps the wait going. A check that decides to do nothing leaves the state
  // alone, and the earlier state is returned.
  UpdaterState CheckAndWait(bool manual) {
    updater_->check(manual);
    EXPECT_TRUE(WaitFor([&] { return updater_->state().kind != Kind::kChecking; }, 60000));
    return updater_->state();
  }

  // A failed install leaves kDownloading, while a successful one ends by calling quit and may
  // never leave it. The wait therefore accepts either sign.
  UpdaterState InstallAndWait() {
    updater_->install();
    EXPECT_TRUE(
        WaitFor([&] { return updater_->state().kind != Kind::kDownloading || quits_ > 0; }, 20000));
    return updater_->state();
  }

  // Returns the whole text of the installed Info.json, not just the version, so callers search in
  // it.
  std::string AppVersion() { return ow::testing::ReadFile((app_ + "/Info.json").toStdString()); }

  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
  // Signs the candidates, and its public half is what Make() gives the updater.
  testing::ReleaseKey key_;
  // Created in SetUp: network objects need the application object first.
  std::unique_ptr<testing::HttpServer> server_holder_;
  std::unique_ptr<QtHttpClient> http_holder_;
  // Seconds. The tests depend on differences only, such as 86400 for a day.
  double now_ = 1'765'000'000;
  int quits_ = 0;
  // marker_ is the file the test app writes when it is launched, which is how a relaunch is
  // noticed.
  QString app_, marker_;
  // Declared last and so destroyed first, while the settings and the HTTP client it points to
  // still exist.
  std::unique_ptr<Updater> updater_;
};

// A killed install leaves its ".incoming" copy beside the app, a rejected
// update its extract in the staging directory: both go at start once old,
// and stay while young (an install may be under way).
TEST_F(UpdaterTest, LeftoversOfInterruptedUpdatesGoAtStart) {
  const QString incoming = Path("apps/.OstreloWidgets.incoming");
  const QString staging = Path("data/Update");
  const QString previous = Path("apps/.OstreloWidgets.previous");
  for (const QString& d : {incoming, staging, previous}) {
    ASSERT_TRUE(QDir().mkpath(d + "/OstreloWidgets"));
    ow::testing::WriteFile((d + "/OstreloWidgets/Info.json").toStdString(), "{}");
  }
  // The directories were made a moment ago, well under the 60 seconds Make() sets by default, so
  // nothing may be removed yet.
  Make().removeLeftovers();
  EXPECT_TRUE(QFileInfo::exists(incoming));
  EXPECT_TRUE(QFileInfo::exists(staging));
  // With a limit of zero seconds the same directories already count as old.
  Make(std::chrono::seconds(0)).removeLeftovers();
  EXPECT_FALSE(QFileInfo::exists(incoming));
  EXPECT_FALSE(QFileInfo::exists(staging));
  EXPECT_TRUE(QFileInfo::exists(previous));  // the install script's own
  EXPECT_TRUE(QFileInfo::exists(app_ + "/Info.json"));
}

TEST_F(UpdaterTest, StagingDirectoryIsOwnerOnly) {
  ow::testing::WriteFile((dir_ / "bad.zip").string(), "not an archive");
  // The archive is refused, but the staging directory has been made by then and stays behind,
  // which lets its mode be read.
  ASSERT_THAT(Make().prepare(Path("bad.zip"), "2.0"), HasCode("update_rejected"));
  struct stat st {};
  ASSERT_EQ(::stat(Path("data/Update").toStdString().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so an extra bit of any kind
  // fails the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(UpdaterTest, CurrentVersionAndCatalogueAddress) {
  Updater& u = Make();
  EXPECT_EQ(u.current(), "1.0");
  EXPECT_EQ(u.catalogue(), server().origin() + "/api/v1/ostrelo-widgets.json");
  // The version is now a number instead of a string, and current() falls back to "0". The same
  // updater gives the new answer, so the file is read on each call and not remembered from
  // construction.
  testing::Write(app_ + "/Info.json", "{\"version\":3}");
  EXPECT_EQ(u.current(), "0");
}

TEST_F(UpdaterTest, DailyLimitAndManualChecks) {
  // The archive is never fetched here, since 1.0 is not newer than the installed version. The
  // request count therefore counts catalogue requests.
  Publish("1.0", "zip");
  Updater& u = Make();
  EXPECT_EQ(CheckAndWait(false).kind, Kind::kUpToDate);
  EXPECT_EQ(settings_->value("updateCheckedAt").toDouble(), now_);
  EXPECT_EQ(server().requests.size(), 1);
  // One second short of a day. With the first check at T, the automatic check at T+86399 is
  // skipped, and the manual one at that same moment goes through and becomes the new starting
  // point.
  now_ += 86399;
  u.check(false);  // within a day: nothing
  EXPECT_EQ(u.state().kind, Kind::kUpToDate);
  EXPECT_EQ(CheckAndWait(true).kind, Kind::kUpToDate);  // manual: always
  EXPECT_EQ(server().requests.size(), 2);
  now_ += 86399;
  u.check(false);  // the manual check counts as the last one
  EXPECT_EQ(server().requests.size(), 2);
  // Now exactly 86400 seconds have passed since the manual check, and that is enough: the limit is
  // reached at a full day, not after it.
  now_ += 1;
  EXPECT_EQ(CheckAndWait(false).kind, Kind::kUpToDate);
  EXPECT_EQ(server().requests.size(), 3);
}

TEST_F(UpdaterTest, FailedChecksKeepTheLastCheckTime) {
  Updater& u = Make();
  // In order: an empty body, JSON that is cut off, a release whose id is a number, and an array
  // where an object is expected.
  const char* bodies[] = {"", "{\"releases\":", "{\"releases\":[{\"id\":1}]}", "[]"};
  for (const char* body : bodies) {
    server().routes["/api/v1/ostrelo-widgets.json"] = {200, body};
    EXPECT_EQ(CheckAndWait(false), (UpdaterState{Kind::kFailed, L("update.failed.check")})) << body;
  }
  // The body is well-formed, so it is the status 500 that has to fail the check.
  server().routes["/api/v1/ostrelo-widgets.json"] = {500, "{\"releases\":[]}"};
  EXPECT_EQ(CheckAndWait(false).kind, Kind::kFailed);
  // Well-formed JSON again, but the padding alone is kMaxCatalogueBytes long, so the text around
  // it takes the body over the limit.
  server().routes["/api/v1/ostrelo-widgets.json"] = {
      200, "{\"releases\":[],\"x\":\"" + QByteArray(kMaxCatalogueBytes, 'x') + "\"}"};
  EXPECT_EQ(CheckAndWait(false).kind, Kind::kFailed);
  // No failure stored a check time, so the day limit does not hold back the next automatic check.
  EXPECT_FALSE(settings_->contains("updateCheckedAt"));
  (void)u;
}

TEST_F(UpdaterTest, UnreachableServerFailsTheCheck) {
  UpdaterOptions o;
  // Port 1 on the loopback address, where a listener is not expected, so the connection fails
  // without leaving the machine. The test stops at the check, so the options for installing stay
  // unset.
  o.server = "http://127.0.0.1:1";
  o.public_key = key_.PublicKeyText();
  o.app_path = app_;
  o.defaults = settings_.get();
  o.http = &http();
  o.now = [this] { return now_; };
  updater_ = std::make_unique<Updater>(o);
  EXPECT_EQ(CheckAndWait(true).kind, Kind::kFailed);
}

// A build without a release catalogue or without a release key never
// contacts anything and says so, without an error.
TEST_F(UpdaterTest, WithoutAnOriginOrAKeyUpdatesAreNotConfigured) {
  Publish("1.5", "zip");
  struct Case {
    const char* name;
    bool origin;
    bool key;
  } cases[] = {{"no origin", false, true}, {"no key", true, false}, {"neither", false, false}};
  for (const Case& c : cases) {
    UpdaterOptions o;
    o.server = c.origin ? server().origin() : QString();
    o.public_key = c.key ? key_.PublicKeyText() : QByteArray();
    o.app_path = app_;
    o.defaults = settings_.get();
    o.http = &http();
    o.now = [this] { return now_; };
    // A local updater rather than updater_, so each case starts from a new object and ends with
    // it.
    Updater u(o);
    EXPECT_FALSE(u.configured()) << c.name;
    EXPECT_EQ(u.state().kind, Kind::kNotConfigured) << c.name;
    u.check(true);
    u.install();
    // Gives the event loop time to send a request, if one had been queued, before the server's
    // list is found empty at the end.
    testing::Spin(100);
    EXPECT_EQ(u.state().kind, Kind::kNotConfigured) << c.name;
  }
  EXPECT_TRUE(server().requests.isEmpty());
}

TEST_F(UpdaterTest, PostponementHoldsForADayAgainstAutomaticChecks) {
  Publish("1.5", "zip");
  Updater& u = Make();
  // This check stores its time T, and later() below then postpones 1.5 until T+86400.
  EXPECT_EQ(CheckAndWait(false), (UpdaterState{Kind::kAvailable, "1.5"}));
  u.later();
  EXPECT_EQ(u.state().kind, Kind::kIdle);
  EXPECT_EQ(settings_->value("updateSnoozedVersion").toString(), "1.5");
  EXPECT_EQ(settings_->value("updateSnoozedUntil").toDouble(), now_ + 86400);
  // T+86410 is past the day limit, so the next check does run. The end of the postponement is
  // moved on to T+86510 to show that this alone holds the offer back.
  now_ += 86400 + 10;
  settings_->setValue("updateSnoozedUntil", now_ + 100);  // still postponed
  EXPECT_EQ(CheckAndWait(false).kind, Kind::kIdle);
  EXPECT_TRUE(u.release());  // the earlier offer stays
  // A manual check ignores the postponement and offers the same version again.
  EXPECT_EQ(CheckAndWait(true), (UpdaterState{Kind::kAvailable, "1.5"}));
  // The postponement names 1.5, so 1.6 is offered although the time has not run out.
  Publish("1.6", "zip");
  now_ += 86400;
  settings_->setValue("updateSnoozedUntil", now_ + 100);
  EXPECT_EQ(CheckAndWait(false), (UpdaterState{Kind::kAvailable, "1.6"}));
  // The postponement ended 100 seconds after the previous check and a day has passed since, so 1.5
  // may be offered once more.
  now_ += 86400;
  Publish("1.5", "zip");
  EXPECT_EQ(CheckAndWait(false), (UpdaterState{Kind::kAvailable, "1.5"}));  // postponement over
  u.later();
  u.later();  // not available: nothing
  EXPECT_EQ(u.state().kind, Kind::kIdle);
}

TEST_F(UpdaterTest, InstallReplacesTheAppAndRelaunchesIt) {
  Publish("2.0", Candidate("2.0"), -1, QByteArray());
  // Upper-case digests are accepted.
  const QByteArray zip = server().routes["/files/u.zip"].body;
  Publish("2.0", zip, -1,
          QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex().toUpper());
  Make();
  ASSERT_EQ(CheckAndWait(true), (UpdaterState{Kind::kAvailable, "2.0"}));
  InstallAndWait();
  // When the install fails instead, the payload holds the message shown to the user, so it is
  // printed here.
  ASSERT_EQ(quits_, 1) << updater_->state().payload.toStdString();
  // The files are replaced by the install script while this process goes on, so each result has to
  // be waited for rather than checked at once.
  ASSERT_TRUE(WaitFor([&] { return AppVersion().find("2.0") != std::string::npos; }, 20000));
  // The relaunched app's shell creates the marker before it writes the line.
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(marker_); }, 10000));
  EXPECT_TRUE(
      WaitFor([&] { return ow::testing::ReadFile(marker_.toStdString()) == "2.0\n"; }, 10000));
  // Once the staging directory is gone, the two working copies beside the app are expected to be
  // gone as well, so they are checked without a wait.
  ASSERT_TRUE(WaitFor([&] { return !QFile::exists(Path("data/Update")); }, 5000));
  EXPECT_FALSE(QFile::exists(Path("apps/.OstreloWidgets.previous")));
  EXPECT_FALSE(QFile::exists(Path("apps/.OstreloWidgets.incoming")));
  EXPECT_THAT(VerifyBundle(app_, key_.PublicKeyText()), IsOk());
}

// A self-hoster's release: keygen and release from the tool, the archive and
// the catalogue entry served as they are, and the updater installs it.
TEST_F(UpdaterTest, TheToolsReleaseIsAcceptedByTheUpdater) {
  // Returns the exit code, or -1 when the tool crashed, so a crash cannot pass for the expected
  // exit code 1.
  auto tool = [](const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    p.start(COMPANION_TOOL, args);
    p.waitForFinished(60000);
    if (out) *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  };
  ASSERT_EQ(tool({"keygen", Path("release.key"), Path("release.pub")}), 0);
  // Qt gives each class of user one hex digit, with group and others in the last two. A file of
  // mode 0600 reads as 0x6600 for its owner, and masked with 0x0077 that is 0.
  EXPECT_EQ(QFileInfo(Path("release.key")).permissions() & 0x0077, 0);
  // An existing key is never overwritten.
  EXPECT_EQ(tool({"keygen", Path("release.key"), Path("other.pub")}), 1);

  const QString build = Path("build/OstreloWidgets");
  testing::MakeApp(build, "2.0", kId, marker_);
  QByteArray printed;
  // The last argument is the path prefix written into the catalogue entry. It has to match the
  // route below under which the archive is served.
  ASSERT_EQ(tool({"release", build, Path("release.key"), Path("out"), "/files"}, &printed), 0);
  const QString archive = Path("out/OstreloWidgets-2.0-linux.zip");
  EXPECT_TRUE(printed.startsWith(archive.toUtf8() + "\n")) << printed.toStdString();
  QFile entry_file(Path("out/catalogue-entry.json"));
  ASSERT_TRUE(entry_file.open(QIODevice::ReadOnly));
  const QByteArray entry = entry_file.readAll();
  QFile zip(archive);
  ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
  server().routes["/files/OstreloWidgets-2.0-linux.zip"] = {200, zip.readAll()};
  // The tool's entry is put in unchanged as the only element of the list, so it must be a complete
  // release object.
  server().routes["/api/v1/ostrelo-widgets.json"] = {200, "{\"releases\":[" + entry + "]}"};

  UpdaterOptions o;
  o.server = server().origin();
  o.app_path = app_;
  o.data_directory = Path("data");
  // The tool signed with its own new key pair, so the updater needs release.pub here and not the
  // fixture's key_.
  QFile pub(Path("release.pub"));
  ASSERT_TRUE(pub.open(QIODevice::ReadOnly));
  o.public_key = pub.readAll();
  o.tool = COMPANION_TOOL;
  o.defaults = settings_.get();
  o.http = &http();
  o.now = [this] { return now_; };
  updater_ = std::make_unique<Updater>(o);
  ASSERT_EQ(CheckAndWait(true), (UpdaterState{Kind::kAvailable, "2.0"}));
  // prepare() takes the archive from disk, without a download, and returns the path of the
  // unpacked app.
  Result<QString> candidate = updater_->prepare(archive, "2.0");
  ASSERT_TRUE(candidate.ok()) << candidate.error().message();
  EXPECT_THAT(VerifyBundle(*candidate, o.public_key), IsOk());

  // Signed by another key: refused.
  testing::ReleaseKey other;
  // Only the key differs from the accepted run above, so the refusal can come from nothing else.
  o.public_key = other.PublicKeyText();
  updater_ = std::make_unique<Updater>(o);
  Result<QString> refused = updater_->prepare(archive, "2.0");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(FirstCoded(refused.error())->code(), "update_rejected");
}

TEST(ReleaseTest, RefusesKeysItCannotUse) {
  ow::testing::TempDir dir;
  const QString root = QString::fromStdString(dir.path().string());
  testing::MakeApp(root + "/OstreloWidgets", "2.0", "id");
  const ReleaseKeyPair pair = GenerateReleaseKey();
  QByteArray encrypted = pair.secret_key_text;
  {
    // The same key marked as scrypt-encrypted.
    const QList<QByteArray> lines = encrypted.split('\n');
    // The first line of the key text is a comment and the second the key in base64. Bytes 2 and 3
    // name the key derivation, and "Sc" stands for scrypt.
    QByteArray raw = QByteArray::fromBase64(lines[1]);
    raw.replace(2, 2, "Sc");
    encrypted = lines[0] + "\n" + raw.toBase64() + "\n";
  }
  QByteArray damaged = QByteArray::fromBase64(pair.secret_key_text.split('\n')[1]);
  // One flipped bit keeps the length and the leading algorithm marks intact, so only the checksum
  // can reveal the damage.
  damaged[60] = static_cast<char>(damaged[60] ^ 1);
  struct Case {
    const char* name;
    QByteArray key;
    const char* message;
  } cases[] = {
      {"encrypted", encrypted,
       "invalid_release: the secret key is encrypted: write it unencrypted (minisign -G -W)"},
      {"damaged", "c\n" + damaged.toBase64() + "\n",
       "invalid_release: the secret key file is damaged (checksum)"},
      {"a public key", pair.public_key_text,
       "invalid_release: the secret key file is not a minisign secret key"},
  };
  for (const Case& c : cases) {
    QFile f(root + "/key");
    // Truncating matters because all cases use the same file, and a shorter key would otherwise
    // keep the tail of the one before.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.key);
    f.close();
    ReleaseRequest r;
    r.app_dir = root + "/OstreloWidgets";
    r.secret_key_file = root + "/key";
    r.out_dir = root + "/out";
    Result<ReleaseOutput> out = BuildRelease(r);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
}

// Every way a download can be refused; the installed app is never touched.
TEST_F(UpdaterTest, RejectionsLeaveTheAppAlone) {
  const QByteArray good = Candidate("2.0");
  const QString build = Path("build/OstreloWidgets");
  // Reads the build directory at the time of the call, so a case first calls Candidate() for a
  // signed app, then changes the files, then packs them.
  auto entries = [&] { return testing::EntriesOf(build, "OstreloWidgets"); };
  testing::ReleaseKey other;

  struct Case {
    const char* name;
    std::function<void()> publish;
    TextKey want_key;
  };
  std::vector<Case> cases = {
      {"one byte longer than announced",
       [&] {
         // The digest matches the longer body, so only the announced size can give the extra byte
         // away.
         Publish("2.0", good + "x", good.size(),
                 QCryptographicHash::hash(good + "x", QCryptographicHash::Sha256).toHex());
       },
       "update.failed.verify"},
      {"digest mismatch", [&] { Publish("2.0", good, -1, QByteArray(64, 'a')); },
       "update.failed.verify"},
      {"other version", [&] { Publish("2.1", Candidate("2.0")); }, "update.failed.verify"},
      {"not newer", [&] { Publish("1.0.0.1", Candidate("0.9")); }, "update.failed.verify"},
      {"other identifier", [&] { Publish("2.0", Candidate("2.0", "studio.zarvik.other")); },
       "update.failed.verify"},
      {"no application in the archive",
       [&] {
         Publish("2.0", testing::Zip({{"Other/Info.json", "{}", 0644, "", false}}));
       },
       "update.failed.verify"},
      {"not a zip", [&] { Publish("2.0", "garbage bytes"); }, "update.failed.verify"},
      {"missing signature",
       [&] {
         Candidate("2.0");
         QFile::remove(build + "/MANIFEST.minisig");
         Publish("2.0", testing::Zip(entries()));
       },
       "update.failed.verify"},
      {"signed by another key",
       [&] {
         Candidate("2.0");
         testing::SignApp(build, other);
         Publish("2.0", testing::Zip(entries()));
       },
       "update.failed.verify"},
      {"file changed after signing",
       [&] {
         Candidate("2.0");
         testing::Write(build + "/resources/ostrelo-widget-helper", "#!/bin/sh\nevil\n", true);
         Publish("2.0", testing::Zip(entries()));
       },
       "update.failed.verify"},
      {"file added after signing",
       [&] {
         Candidate("2.0");
         testing::Write(build + "/plugins/extra.so", "x");
         Publish("2.0", testing::Zip(entries()));
       },
       "update.failed.verify"},
      {"entry with ..",
       [&] {
         // The comma expression runs Candidate() to rebuild the signed app and then yields its
         // directory.
         auto e = testing::EntriesOf((Candidate("2.0"), build), "OstreloWidgets");
         e.push_back({"OstreloWidgets/../../escaped.txt", "pwned", 0644, "", false});
         Publish("2.0", testing::Zip(e));
       },
       "update.failed.verify"},
      {"absolute entry",
       [&] {
         auto e = testing::EntriesOf((Candidate("2.0"), build), "OstreloWidgets");
         e.push_back({Path("abs-escaped.txt").toStdString(), "pwned", 0644, "", false});
         Publish("2.0", testing::Zip(e));
       },
       "update.failed.verify"},
      {"symlink escaping the staging directory",
       [&] {
         auto e = testing::EntriesOf((Candidate("2.0"), build), "OstreloWidgets");
         // The link comes first and the next entry writes through it. An extractor that followed
         // the link would put the file into the outside directory.
         e.push_back({"OstreloWidgets/lib", "", 0777, Path("outside").toStdString(), false});
         e.push_back({"OstreloWidgets/lib/escaped.txt", "pwned", 0644, "", false});
         Publish("2.0", testing::Zip(e));
       },
       "update.failed.verify"},
      {"symlink inside the app",
       [&] {
         auto e = testing::EntriesOf((Candidate("2.0"), build), "OstreloWidgets");
         // The target stays inside the app, yet the update must be refused all the same.
         e.push_back({"OstreloWidgets/link", "", 0777, "Info.json", false});
         Publish("2.0", testing::Zip(e));
       },
       "update.failed.verify"},
      {"download not found",
       [&] {
         Publish("2.0", good);
         // The catalogue still lists the archive, so the check succeeds and the download fails.
         // That is why this case expects the install message and not the verify one.
         server().routes.remove("/files/u.zip");
       },
       "update.failed.install"},
  };
  // The directory must exist, or a write through the link would fail for lack of a target and
  // prove nothing.
  QDir().mkpath(Path("outside"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing comes before the check that reads it. Each case gets a new updater, so the last
    // failure does not carry over, and a manual check, since now_ stands still and the day limit
    // would stop an automatic one.
    c.publish();
    Make();
    ASSERT_EQ(CheckAndWait(true).kind, Kind::kAvailable);
    EXPECT_EQ(InstallAndWait(), (UpdaterState{Kind::kFailed, L(c.want_key)}));
    EXPECT_EQ(quits_, 0);
    EXPECT_NE(AppVersion().find("\"1.0\""), std::string::npos);
    EXPECT_FALSE(QFile::exists(Path("escaped.txt")));
    EXPECT_FALSE(QFile::exists(Path("abs-escaped.txt")));
    EXPECT_FALSE(QFile::exists(Path("outside/escaped.txt")));
    // The downloaded archive is removed after a refusal too.
    EXPECT_FALSE(QFile::exists(Path("data/Update.zip")));
  }
}

TEST_F(UpdaterTest, EmptyReleaseKeyRejectsEverything) {
  testing::MakeApp(Path("c/OstreloWidgets"), "2.0", kId);
  testing::SignApp(Path("c/OstreloWidgets"), key_);
  EXPECT_THAT(VerifyBundle(Path("c/OstreloWidgets"), ""), HasCode("update_rejected"));
  // The same bundle passes with the matching key, so the refusal above is due to the key argument
  // alone.
  EXPECT_THAT(VerifyBundle(Path("c/OstreloWidgets"), key_.PublicKeyText()), IsOk());
  // Signed again in the form that is not hashed first, which VerifyBundle() accepts as well.
  testing::SignApp(Path("c/OstreloWidgets"), key_, /*hashed=*/false);
  EXPECT_THAT(VerifyBundle(Path("c/OstreloWidgets"), key_.PublicKeyText()), IsOk());
}

TEST_F(UpdaterTest, AssetPathMustStayOnTheServer) {
  Publish("2.0", "zip");
  server().routes["/api/v1/ostrelo-widgets.json"].body.replace("\"/files/u.zip\"",
                                                               "\"@evil.example/u.zip\"");
  Make();
  ASSERT_EQ(CheckAndWait(true).kind, Kind::kAvailable);
  updater_->install();
  // install() does not start a download, and the offer stays as it was.
  EXPECT_EQ(updater_->state().kind, Kind::kAvailable);
}

}  // namespace
}  // namespace ow::companion
