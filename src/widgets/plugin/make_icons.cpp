// Draws the category icons of PanvyWidgets ("category-<name>.png", 96x96,
// transparent) into the directory given as the only argument.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>
#include <map>

namespace {

constexpr int kSize = 96;
// The one colour of the whole set: the brush of filled icons and the pen of outlined ones.
const QColor kInk(74, 52, 28);

using Draw = std::function<void(QPainter&, QPainterPath&)>;

// Maps fractions of the canvas to pixels, origin at the top left and y downwards: P(0.5, 0.54) is
// (48, 51.84).
QPointF P(double x, double y) { return QPointF(x * kSize, y * kSize); }

// Walks points * 2 corners, alternating outer and inner radius. The angle starts at -90 degrees,
// which is straight up as y grows downwards; with five points each step is 36 degrees. Radii are
// in pixels, not fractions.
void Star(QPainterPath& path, QPointF c, double outer, double inner, int points) {
  for (int i = 0; i < points * 2; ++i) {
    double r = i % 2 ? inner : outer;
    double a = -M_PI / 2 + i * M_PI / points;
    QPointF q(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
    if (i == 0) {
      path.moveTo(q);
    } else {
      path.lineTo(q);
    }
  }
  path.closeSubpath();
}

// Each key becomes part of a file name. The drawing only adds to the path; the flag tells main
// whether to fill it or stroke its outline. The map is built on first use and returned by
// reference.
const std::map<std::string, std::pair<Draw, bool>>& Icons() {
  // name -> (drawing, filled)
  static const std::map<std::string, std::pair<Draw, bool>> icons = {
      {"tag",
       {[](QPainter&, QPainterPath& p) {
          p.moveTo(P(0.14, 0.2));
          p.lineTo(P(0.5, 0.2));
          p.lineTo(P(0.86, 0.56));
          p.lineTo(P(0.56, 0.86));
          p.lineTo(P(0.14, 0.44));
          p.closeSubpath();
          // The hole is a subpath of its own with a radius of 5.76 pixels, stroked as a ring.
          p.addEllipse(P(0.31, 0.36), kSize * 0.06, kSize * 0.06);
        },
        false}},
      {"work",
       {[](QPainter&, QPainterPath& p) {
          p.addRoundedRect(QRectF(P(0.12, 0.32), P(0.88, 0.82)), 8, 8);
          // moveTo starts a new subpath, so the handle is not joined to the case by a stray line.
          // It stays open at the bottom, where the case's top edge closes it.
          p.moveTo(P(0.36, 0.32));
          p.lineTo(P(0.36, 0.2));
          p.lineTo(P(0.64, 0.2));
          p.lineTo(P(0.64, 0.32));
          p.moveTo(P(0.12, 0.52));
          p.lineTo(P(0.88, 0.52));
        },
        false}},
      {"home",
       {[](QPainter&, QPainterPath& p) {
          p.moveTo(P(0.1, 0.5));
          p.lineTo(P(0.5, 0.14));
          p.lineTo(P(0.9, 0.5));
          // The walls start at y 0.42, just under the roof line, which passes x 0.22 at about
          // 0.39; the 7-pixel stroke covers the gap.
          p.moveTo(P(0.22, 0.42));
          p.lineTo(P(0.22, 0.86));
          p.lineTo(P(0.78, 0.86));
          p.lineTo(P(0.78, 0.42));
          p.moveTo(P(0.42, 0.86));
          p.lineTo(P(0.42, 0.62));
          p.lineTo(P(0.58, 0.62));
          p.lineTo(P(0.58, 0.86));
        },
        false}},
      {"star", {[](QPainter&, QPainterPath& p) { Star(p, P(0.5, 0.54), 38, 16, 5); }, true}},
      {"heart",
       {[](QPainter&, QPainterPath& p) {
          // Runs from the bottom tip up the left side, through the notch and down the right. The
          // control points mirror each other about x 0.5, so a change on one side needs its twin:
          // 0.04 pairs with 0.96.
          p.moveTo(P(0.5, 0.86));
          p.cubicTo(P(0.1, 0.58), P(0.04, 0.3), P(0.28, 0.2));
          p.cubicTo(P(0.4, 0.16), P(0.48, 0.24), P(0.5, 0.32));
          p.cubicTo(P(0.52, 0.24), P(0.6, 0.16), P(0.72, 0.2));
          p.cubicTo(P(0.96, 0.3), P(0.9, 0.58), P(0.5, 0.86));
          p.closeSubpath();
        },
        true}},
      {"book",
       {[](QPainter&, QPainterPath& p) {
          p.moveTo(P(0.5, 0.26));
          p.cubicTo(P(0.38, 0.18), P(0.22, 0.18), P(0.12, 0.22));
          p.lineTo(P(0.12, 0.8));
          p.cubicTo(P(0.22, 0.76), P(0.38, 0.76), P(0.5, 0.84));
          p.cubicTo(P(0.62, 0.76), P(0.78, 0.76), P(0.88, 0.8));
          p.lineTo(P(0.88, 0.22));
          p.cubicTo(P(0.78, 0.18), P(0.62, 0.18), P(0.5, 0.26));
          // The outline has returned to the top of the spine, so this line draws the spine down to
          // the bottom edge.
          p.lineTo(P(0.5, 0.84));
        },
        false}},
      {"cart",
       {[](QPainter&, QPainterPath& p) {
          p.moveTo(P(0.08, 0.18));
          p.lineTo(P(0.22, 0.18));
          p.lineTo(P(0.32, 0.64));
          p.lineTo(P(0.8, 0.64));
          p.lineTo(P(0.9, 0.32));
          // Ends about a pixel from the slanted side, which closes the basket without
          // closeSubpath, as that would draw a line back to the handle.
          p.lineTo(P(0.26, 0.32));
          p.addEllipse(P(0.38, 0.8), kSize * 0.06, kSize * 0.06);
          p.addEllipse(P(0.74, 0.8), kSize * 0.06, kSize * 0.06);
        },
        false}},
      {"flag",
       {[](QPainter&, QPainterPath& p) {
          p.moveTo(P(0.22, 0.9));
          p.lineTo(P(0.22, 0.12));
          p.cubicTo(P(0.4, 0.04), P(0.56, 0.24), P(0.82, 0.14));
          p.lineTo(P(0.82, 0.52));
          // The cloth ends on the pole at half height, so pole and cloth are one continuous
          // stroke.
          p.cubicTo(P(0.56, 0.62), P(0.4, 0.42), P(0.22, 0.5));
        },
        false}},
      {"bell",
       {[](QPainter&, QPainterPath& p) {
          p.moveTo(P(0.18, 0.72));
          p.cubicTo(P(0.3, 0.6), P(0.24, 0.22), P(0.5, 0.18));
          p.cubicTo(P(0.76, 0.22), P(0.7, 0.6), P(0.82, 0.72));
          p.closeSubpath();
          p.addEllipse(P(0.5, 0.82), kSize * 0.07, kSize * 0.07);
        },
        false}},
      {"calendar",
       {[](QPainter&, QPainterPath& p) {
          p.addRoundedRect(QRectF(P(0.14, 0.2), P(0.86, 0.86)), 8, 8);
          p.moveTo(P(0.14, 0.38));
          p.lineTo(P(0.86, 0.38));
          // The two rings cross the top edge at y 0.2, reaching from 0.12 to 0.26.
          p.moveTo(P(0.34, 0.12));
          p.lineTo(P(0.34, 0.26));
          p.moveTo(P(0.66, 0.12));
          p.lineTo(P(0.66, 0.26));
        },
        false}},
  };
  return icons;
}

}  // namespace

int main(int argc, char** argv) {
  // Built before the argument check because Qt removes the options it recognises from argc and
  // argv, leaving the directory as the only argument.
  QGuiApplication app(argc, argv);
  if (argc != 2) return 2;
  for (const auto& [name, icon] : Icons()) {
    QImage img(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be cleared before drawing.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    icon.first(p, path);
    if (icon.second) {
      p.setPen(Qt::NoPen);
      p.setBrush(kInk);
    } else {
      p.setPen(QPen(kInk, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
    }
    p.drawPath(path);
    // Painting must be finished before the image is saved.
    p.end();
    // QImage::save does not create directories, so a missing one ends the run with 1. Icons
    // written earlier in the loop stay on disk.
    if (!img.save(QString("%1/category-%2.png").arg(argv[1], QString::fromStdString(name))))
      return 1;
  }
  return 0;
}
