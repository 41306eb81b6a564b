// The gallery over the real widget host program: previews of the current
// snapshot for every family and collection, localised, and Add places the
// widget, which then renders the snapshot.
#include <gtest/gtest.h>

#include <QProcess>

#include "companion/localization.h"
#include "companion/qt_test_support.h"
#include "testing/temp_dir.h"
#include "ui/gallery_window.h"
#include "ui/ui_fakes.h"

namespace ow::companion {
namespace {

using testing::WaitFor;

// Runs the gallery against the built host program, with settings, data and snapshot in a temporary
// directory of each test's own.
class GalleryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureWidgetsApp("companion_ui_test");
    // Set before any host process starts, since child processes inherit the environment. The
    // host's list of placed widgets therefore lives in the temporary directory, and the tests'
    // later host runs find it there.
    qputenv("XDG_CONFIG_HOME", (dir_ / "config").c_str());
    qputenv("XDG_DATA_HOME", (dir_ / "data").c_str());
    // Keeps the snapshot's dates from being read in the time zone of the machine.
    qputenv("TZ", "UTC");
    std::filesystem::create_directories(dir_ / "widgets");
    ow::testing::WriteFile(dir_ / "widgets" / "snapshot.json",
                           ow::testing::ReadFile(OW_WIDGET_FIXTURE));
    settings_ = testing::SettingsAt(QString::fromStdString((dir_ / "d.ini").string()));
    // Localization gets a plain pointer to settings_, which the fixture owns.
    Localization::Instance().Configure(settings_.get(), [] { return QStringList{"en"}; });
    Localization::Instance().setLanguage(Language::kEn);
  }
  // Drops that pointer before settings_ is destroyed with the fixture, because the Localization
  // instance outlives each test.
  void TearDown() override { Localization::Instance().Configure(nullptr, nullptr); }
  GalleryBackend Backend() {
    GalleryBackend b;
    b.host = OW_HOST_BINARY;
    b.widget_directory = QString::fromStdString((dir_ / "widgets").string());
    // A fixed answer keeps the desktop's palette from adding --dark to the host's arguments.
    b.dark = [] { return false; };
    return b;
  }
  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
};

TEST_F(GalleryTest, PreviewsEveryFamilyAndCollectionAndPlacesTheChosenOne) {
  GalleryWindow gallery(Backend());
  gallery.Refresh();
  // Refresh() only starts the host, so the label already shows the loading text, while the
  // previews arrive once WaitFor lets events run.
  EXPECT_EQ(gallery.statusLabel()->text(), QString::fromUtf8("Drawing previews\u2026"));
  ASSERT_TRUE(WaitFor([&] { return gallery.previewsReady(); }, 30000))
      << gallery.statusLabel()->text().toStdString();
  struct Family {
    const char* name;
    QSize points;  // the family's size as drawn
    double shown;  // the scale it is shown at
  } families[] = {
      {"small", {170, 170}, 1.0}, {"medium", {364, 170}, 0.75}, {"large", {364, 382}, 0.75}};
  for (const Family& f : families) {
    for (const char* c : GalleryWindow::kCollections) {
      QLabel* preview = gallery.preview(f.name, c);
      ASSERT_NE(preview, nullptr);
      const QPixmap pm = preview->pixmap();
      ASSERT_FALSE(pm.isNull()) << f.name << " " << c;
      // The host draws two pixels per point, so medium is 728 by 340 pixels.
      EXPECT_EQ(pm.size(), f.points * 2) << f.name << " " << c;
      // Shown at 0.75, medium is 273 points wide (364 * 0.75). The pixel ratio of 2 / 0.75 gives
      // the same: 728 / 2.667.
      EXPECT_NEAR(pm.deviceIndependentSize().width(), f.points.width() * f.shown, 0.5);
    }
  }
  EXPECT_EQ(gallery.tabs()->tabText(1), "Medium");
  EXPECT_EQ(gallery.addButton("medium", "today")->text(), "Add");

  QString placed;
  QObject::connect(&gallery, &GalleryWindow::placed, [&](const QString& id) { placed = id; });
  // The click starts a process and returns. The id comes later with the placed signal, hence the
  // wait.
  gallery.addButton("medium", "all")->click();
  ASSERT_TRUE(WaitFor([&] { return !placed.isEmpty(); }, 20000))
      << gallery.statusLabel()->text().toStdString();
  EXPECT_EQ(gallery.statusLabel()->text(), "Placed on your desktop.");

  // No host was running: the widget is in the host's list, and the host
  // draws it from the snapshot.
  QProcess list;
  // A separate host process lists the widget, which shows that the placement was stored and not
  // just reported. The line holds the id, kind, family and the configuration exactly as Add passed
  // it.
  list.start(OW_HOST_BINARY, {"list"});
  ASSERT_TRUE(list.waitForFinished(20000));
  EXPECT_EQ(QString::fromUtf8(list.readAllStandardOutput()).trimmed(),
            placed + " studio.zarvik.ostrelo.preview.tasks medium {\"collection\":\"all\"}");
  QProcess render;
  const QString dump = QString::fromStdString((dir_ / "dump.json").string());
  // Takes the same family and configuration as the placed widget. The dump is searched for a task
  // title from the snapshot, which a readable image alone would not prove.
  render.start(OW_HOST_BINARY,
               {"render", "--family", "medium", "--config", "{\"collection\":\"all\"}",
                "--widget-dir", QString::fromStdString((dir_ / "widgets").string()), "--out",
                QString::fromStdString((dir_ / "w.png").string()), "--dump", dump});
  ASSERT_TRUE(render.waitForFinished(20000));
  ASSERT_EQ(render.exitCode(), 0);
  EXPECT_NE(ow::testing::ReadFile(dump.toStdString()).find("Send the quarterly report"),
            std::string::npos);
}

TEST_F(GalleryTest, FollowsTheLanguageAndSaysWhenTheHostIsMissing) {
  GalleryBackend b = Backend();
  // Nothing creates this path, so the process fails to start and the window gets errorOccurred
  // instead of finished.
  b.host = QString::fromStdString((dir_ / "no-host").string());
  GalleryWindow gallery(b);
  Localization::Instance().setLanguage(Language::kFr);
  // The texts are set only in Retranslate(), so it has to be called after the language changes.
  gallery.Retranslate();
  EXPECT_EQ(gallery.windowTitle(), "Ajouter un widget");
  EXPECT_EQ(gallery.tabs()->tabText(0), "Petit");
  EXPECT_EQ(gallery.addButton("large", "overdue")->text(), "Ajouter");
  gallery.Refresh();
  // Waits only for the start of the message, so that the comparison below can print the full text
  // if it differs.
  ASSERT_TRUE(WaitFor([&] { return gallery.statusLabel()->text().startsWith("L\u2019"); }));
  EXPECT_EQ(gallery.statusLabel()->text(),
            QString::fromUtf8("L\u2019h\u00f4te des widgets n\u2019a pas pu dessiner les "
                              "aper\u00e7us."));
}

}  // namespace
}  // namespace ow::companion
