// companion_screenshots <dir> [<widget host> <widget dir> [<French widget dir>]]:
// renders the tray
// menu and the settings window in English and French into PNG files under
// <dir>; given the widget host and a widget directory with a snapshot, also
// the gallery with its previews.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QTimer>

#include "companion/localization.h"
#include "companion/menu_model.h"
#include "ui/gallery_window.h"
#include "ui/settings_window.h"
#include "ui/tray.h"
#include "ui/ui_fakes.h"

using namespace ow::companion;

// Each language pass builds its own windows on fake backend state and destroys them when the pass
// ends, so texts made in English never reach the French pictures. Without arguments the files go
// to the current directory.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  QDir().mkpath(out);
  // A scratch INI file keeps the settings written here out of the user's own configuration.
  QSettings defaults(QDir(out).filePath(QStringLiteral(".screenshots.ini")), QSettings::IniFormat);
  Localization::Instance().Configure(&defaults, [] { return QStringList{"en"}; });

  for (Language language : {Language::kEn, Language::kFr}) {
    Localization::Instance().setLanguage(language);
    // The resolved code goes into the file names, so the second language does not overwrite the
    // first.
    const QString code = Localization::Instance().resolved();

    FakeBackendState connected;
    connected.status = {true,         "ws", "https://sync.ostrelo.com", true, 1765890000000, false,
                        std::nullopt, 42};
    connected.update = {UpdaterState::Kind::kAvailable, QStringLiteral("1.5.0")};
    SettingsWindow a(FakeBackend(&connected, &defaults));
    a.show();
    // A grab right after show() could come before pending layout and style events, so they are
    // delivered first.
    app.processEvents();
    a.grab().save(QDir(out).filePath("settings-connected-" + code + ".png"));

    FakeBackendState signed_out;
    signed_out.update = {UpdaterState::Kind::kUpToDate, {}};
    SettingsWindow b(FakeBackend(&signed_out, &defaults));
    b.show();
    app.processEvents();
    b.grab().save(QDir(out).filePath("settings-connect-" + code + ".png"));

    Tray tray([](MenuItemId) {});
    tray.Update(BuildMenu(true, connected.status, connected.update), true);
    // popup() returns at once, whereas exec() would block until someone closed the menu.
    tray.menu()->popup(QPoint(20, 20));
    app.processEvents();
    tray.menu()->grab().save(QDir(out).filePath("menu-" + code + ".png"));
    tray.menu()->hide();

    FakeBackendState unconfigured;
    unconfigured.status = connected.status;
    unconfigured.update = {UpdaterState::Kind::kNotConfigured, {}};
    SettingsWindow n(FakeBackend(&unconfigured, &defaults));
    n.show();
    app.processEvents();
    n.grab().save(QDir(out).filePath("settings-" + code + ".png"));

    // Host and widget directory are needed together: with just one of them argc is 3 and the
    // gallery is skipped.
    if (argc > 3) {
      GalleryBackend g;
      g.host = QString::fromLocal8Bit(argv[2]);
      // A French snapshot for the French gallery when one is given.
      g.widget_directory =
          QString::fromLocal8Bit(argc > 4 && language == Language::kFr ? argv[4] : argv[3]);
      GalleryWindow gallery(g);
      gallery.resize(1040, 470);
      gallery.Retranslate();
      gallery.Refresh();
      gallery.show();
      // The previews arrive through the event loop, so it is pumped until they are ready. After 60
      // seconds the gallery is saved as it stands.
      QDeadlineTimer deadline(60000);
      while (!gallery.previewsReady() && !deadline.hasExpired()) {
        app.processEvents(QEventLoop::AllEvents, 50);
      }
      gallery.tabs()->setCurrentIndex(1);
      app.processEvents();
      gallery.grab().save(QDir(out).filePath("gallery-" + code + ".png"));
    }
    // These names carry no language code, so the second pass writes the same two files again.
    MenuIcon(true).pixmap(64, 64).save(QDir(out).filePath("icon-update.png"));
    MenuIcon(false).pixmap(64, 64).save(QDir(out).filePath("icon.png"));
  }
  QFile::remove(QDir(out).filePath(QStringLiteral(".screenshots.ini")));
  return 0;
}
