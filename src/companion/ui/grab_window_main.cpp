// ow_grab_window <X window id> <out.png>: saves what a window of the X
// display shows, as the display draws it (docs/make-screenshots.sh).
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ow_grab_window <window id> <out.png>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  bool ok = false;
  const WId id = QByteArray(argv[1]).toULongLong(&ok, 0);
  if (!ok) return 2;
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(id);
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "ow_grab_window: cannot grab window %s\n", argv[1]);
    return 1;
  }
  return 0;
}
