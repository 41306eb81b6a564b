/*
 * Paints a display list with QPainter and supplies text measurements in the same fonts.
 * RenderImage makes a transparent image, scales the painter and calls Paint, which walks the
 * elements in order, so later ones cover earlier ones. Measuring and drawing both get their font
 * from FontFor, which keeps measured and painted widths in step. Font metrics are cached per
 * thread, decoded icons in one map behind a mutex.
 */
#include "widgetkit/qt/renderer.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QTextLayout>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ow::widgetkit::qt {

QFont FontFor(TextStyle style) {
  FontFace face = StyleFont(style);
  QFont f(QStringLiteral("DejaVu Sans"));
  // Qt takes pixel sizes as whole numbers above zero, so 12.5 becomes 13 and 0.3 becomes 1.
  // Weights round down to the next step: 650 is DemiBold.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(face.size))));
  f.setWeight(face.weight >= 700   ? QFont::Bold
              : face.weight >= 600 ? QFont::DemiBold
              : face.weight >= 500 ? QFont::Medium
                                   : QFont::Normal);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

namespace {

// Sizes the metrics cache, so kSymbol9Semibold has to stay the enumerator with the highest value;
// a style added after it would index past the end.
constexpr size_t kStyleCount = static_cast<size_t>(TextStyle::kSymbol9Semibold) + 1;

// Font metrics of each style, made once per thread: QFontMetricsF is
// reentrant, not thread-safe, and resolving a font costs more than measuring
// a line with it.
const QFontMetricsF& MetricsFor(TextStyle style) {
  thread_local std::array<std::optional<QFontMetricsF>, kStyleCount> cache;
  auto& m = cache[static_cast<size_t>(style)];
  if (!m) m.emplace(FontFor(style));
  return *m;
}

// Decoded icon files by path. The icons are a small fixed set, decoded once
// per process instead of once per painted element; QImage copies share
// their pixels.
QImage LoadImage(const std::string& path) {
  static std::mutex mu;
  static std::unordered_map<std::string, QImage> cache;  // GUARDED_BY(mu)
  constexpr size_t kMaxImages = 256;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
  }
  // Decoding runs without the lock so that one slow file does not hold up other threads. Two
  // threads may then decode the same path; emplace keeps the first.
  QImage img;
  img.load(QString::fromStdString(path));
  if (img.isNull()) return img;  // a file that appears later is still picked up
  std::lock_guard lock(mu);
  if (cache.size() >= kMaxImages) cache.clear();
  cache.emplace(path, img);
  return img;
}

}  // namespace

double QtTextMetrics::Width(std::string_view utf8, TextStyle style) const {
  return MetricsFor(style).horizontalAdvance(
      QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

double QtTextMetrics::LineHeight(TextStyle style) const { return MetricsFor(style).height(); }

namespace {

QColor ToneColor(const Element& e, bool dark) {
  QColor c;
  switch (e.tone) {
    case Tone::kPrimary:
      c = dark ? QColor(242, 242, 247) : QColor(28, 28, 30);
      break;
    case Tone::kSecondary:
      c = dark ? QColor(152, 152, 160) : QColor(110, 110, 118);
      break;
    case Tone::kTertiary:
      c = dark ? QColor(92, 92, 98) : QColor(180, 180, 186);
      break;
    case Tone::kAccent:
      c = dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
      break;
    case Tone::kCustom:
      c = QColor::fromRgbF(static_cast<float>(e.color.r), static_cast<float>(e.color.g),
                           static_cast<float>(e.color.b), static_cast<float>(e.color.a));
      break;
  }
  // Opacity multiplies the colour's own alpha: a custom alpha of 0.5 at opacity 0.5 paints at
  // 0.25.
  c.setAlphaF(static_cast<float>(c.alphaF() * e.opacity));
  return c;
}

QRectF ToQ(const Rect& r) { return QRectF(r.x, r.y, r.width, r.height); }

// Uses QTextLayout just to find the break positions, then draws the lines itself as a vertically
// centred block.
void DrawText(QPainter& p, const Element& e, const QColor& color) {
  QFont font = FontFor(e.style);
  font.setStrikeOut(e.strikethrough);
  QFontMetricsF fm(font);
  const QString text = QString::fromStdString(e.text);
  const QRectF box = ToQ(e.frame);
  const double width = std::max(box.width(), 1.0);
  QTextLayout layout(text, font);
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  std::vector<std::pair<int, int>> lines;  // start, length
  bool more = false;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // One line more than allowed is requested to learn whether text is left over. With max_lines 2
    // and text needing three lines, the third is valid, sets more and is not stored.
    if (static_cast<int>(lines.size()) == std::max(e.max_lines, 1)) {
      more = true;
      break;
    }
    lines.emplace_back(line.textStart(), line.textLength());
  }
  layout.endLayout();
  const double lh = fm.height();
  const double block = lh * static_cast<double>(lines.size());
  // A block taller than the box starts at its top edge. For a box height of 40 and one line of 15,
  // the offset is 12.5.
  double y = box.y() + std::max((box.height() - block) / 2, 0.0);
  p.setFont(font);
  p.setPen(color);
  for (size_t i = 0; i < lines.size(); ++i) {
    QString s = text.mid(lines[i].first, lines[i].second);
    if (i + 1 == lines.size()) {
      // The last line is given all the remaining text, not just its own piece, so that it
      // overflows and elidedText ends it with an ellipsis.
      if (more) s = text.mid(lines[i].first);
      s = fm.elidedText(s.trimmed(), Qt::ElideRight, width);
    }
    p.drawText(QPointF(box.x(), y + fm.ascent()), s.trimmed());
    y += lh;
  }
}

// Adds an open V whose point is tip, heading along angle_deg, counted counterclockwise from the
// right; the sine is negated because y grows downwards. At angle 0 and size 10 the arms end at
// (-10, 8) and (-10, -8) from the tip.
void Arrowhead(QPainterPath& path, QPointF tip, double angle_deg, double size) {
  const double a = angle_deg * M_PI / 180;
  QPointF back(std::cos(a) * size, -std::sin(a) * size);
  QPointF side(-back.y() * 0.8, back.x() * 0.8);
  path.moveTo(tip - back + side);
  path.lineTo(tip);
  path.lineTo(tip - back - side);
}

}  // namespace

// Has to list the same names as the branches of DrawSymbol, which draws a small circle for a name
// it does not know.
bool KnownSymbol(const std::string& n) {
  return n == "arrow.clockwise" || n == "plus" || n == "chevron.left" || n == "chevron.right" ||
         n == "chevron.down" || n == "checkmark.circle.fill" ||
         n == "arrow.triangle.2.circlepath" || n == "tag";
}

void DrawSymbol(QPainter& p, const std::string& name, const QRectF& r, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Symbols are drawn in the largest centred square of the box, with at() mapping fractions from 0
  // to 1 onto it.
  const double s = std::min(r.width(), r.height());
  const QRectF b(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
  QPen pen(color, std::max(1.2, s * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto at = [&](double fx, double fy) { return QPointF(b.x() + fx * s, b.y() + fy * s); };
  QPainterPath path;
  if (name == "plus") {
    path.moveTo(at(0.5, 0.12));
    path.lineTo(at(0.5, 0.88));
    path.moveTo(at(0.12, 0.5));
    path.lineTo(at(0.88, 0.5));
  } else if (name == "chevron.left") {
    path.moveTo(at(0.65, 0.12));
    path.lineTo(at(0.3, 0.5));
    path.lineTo(at(0.65, 0.88));
  } else if (name == "chevron.right") {
    path.moveTo(at(0.35, 0.12));
    path.lineTo(at(0.7, 0.5));
    path.lineTo(at(0.35, 0.88));
  } else if (name == "chevron.down") {
    path.moveTo(at(0.12, 0.35));
    path.lineTo(at(0.5, 0.7));
    path.lineTo(at(0.88, 0.35));
  } else if (name == "arrow.clockwise") {
    QRectF c = b.adjusted(s * 0.15, s * 0.15, -s * 0.15, -s * 0.15);
    // Angles count counterclockwise from the right and a negative sweep runs clockwise, so this
    // goes from 60 round to 120 degrees and leaves a gap at the top.
    path.arcMoveTo(c, 60);
    path.arcTo(c, 60, -300);
    Arrowhead(path, path.currentPosition(), path.angleAtPercent(1.0), s * 0.22);
  } else if (name == "arrow.triangle.2.circlepath") {
    QRectF c = b.adjusted(s * 0.12, s * 0.18, -s * 0.12, -s * 0.18);
    path.arcMoveTo(c, 160);
    path.arcTo(c, 160, -150);
    Arrowhead(path, path.currentPosition(), path.angleAtPercent(1.0), s * 0.2);
    QPainterPath second;
    // The first arc runs from 160 to 10 degrees over the top; this one starts half a turn away, at
    // -20, and runs under the bottom to -170.
    second.arcMoveTo(c, -20);
    second.arcTo(c, -20, -150);
    Arrowhead(second, second.currentPosition(), second.angleAtPercent(1.0), s * 0.2);
    path.addPath(second);
  } else if (name == "checkmark.circle.fill") {
    // The disc is drawn at once, beneath the white tick that the drawPath at the end adds.
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(b);
    QPen white(QColor(255, 255, 255), std::max(1.2, s * 0.1), Qt::SolidLine, Qt::RoundCap,
               Qt::RoundJoin);
    p.setPen(white);
    p.setBrush(Qt::NoBrush);
    path.moveTo(at(0.28, 0.52));
    path.lineTo(at(0.44, 0.68));
    path.lineTo(at(0.73, 0.34));
  } else if (name == "tag") {
    pen.setWidthF(std::max(1.0, s * 0.09));
    p.setPen(pen);
    path.moveTo(at(0.12, 0.18));
    path.lineTo(at(0.5, 0.18));
    path.lineTo(at(0.88, 0.56));
    path.lineTo(at(0.56, 0.88));
    path.lineTo(at(0.12, 0.44));
    path.closeSubpath();
    path.addEllipse(at(0.3, 0.36), s * 0.06, s * 0.06);
  } else {
    path.addEllipse(b.center(), s * 0.25, s * 0.25);
  }
  p.drawPath(path);
  p.restore();
}

void Paint(QPainter& p, const DisplayList& list, const RenderOptions& options) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (options.background) {
    QRectF all(0, 0, list.size.width, list.size.height);
    p.setPen(Qt::NoPen);
    p.setBrush(options.dark ? QColor(30, 30, 32) : QColor(255, 255, 255));
    p.drawRoundedRect(all, 22, 22);
  }
  for (const Element& e : list.elements) {
    const QColor color = ToneColor(e, options.dark);
    const QRectF r = ToQ(e.frame);
    switch (e.kind) {
      case ElementKind::kText:
        DrawText(p, e, color);
        break;
      case ElementKind::kSymbol:
        DrawSymbol(p, e.symbol, r, color);
        break;
      case ElementKind::kImage: {
        QImage img;
        if (!e.image.empty()) img = LoadImage(e.image);
        // An empty path or a file that cannot be decoded falls back to the element's symbol, or to
        // "tag" without one.
        if (img.isNull()) {
          DrawSymbol(p, e.symbol.empty() ? "tag" : e.symbol, r, color);
          break;
        }
        if (e.has_backdrop) {
          p.setPen(Qt::NoPen);
          p.setBrush(QColor::fromRgbF(static_cast<float>(e.backdrop.r),
                                      static_cast<float>(e.backdrop.g),
                                      static_cast<float>(e.backdrop.b)));
          p.drawEllipse(r);
        }
        p.drawImage(r.adjusted(e.inset, e.inset, -e.inset, -e.inset), img);
        break;
      }
      case ElementKind::kRule:
        p.fillRect(r, color);
        break;
      case ElementKind::kCircle: {
        if (e.line_width <= 0) {
          p.setPen(Qt::NoPen);
          p.setBrush(color);
          p.drawEllipse(r);
        } else {
          // A pen straddles its outline, so the box shrinks by half the line width on each side: a
          // 20 wide box with line width 4 gets a 16 wide outline and still paints 20.
          const double h = e.line_width / 2;
          p.setPen(QPen(color, e.line_width));
          p.setBrush(Qt::NoBrush);
          p.drawEllipse(r.adjusted(h, h, -h, -h));
        }
        break;
      }
      case ElementKind::kArc: {
        const double h = e.line_width / 2;
        p.setPen(QPen(color, e.line_width, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        // drawArc counts sixteenths of a degree counterclockwise from the right, while the
        // element's fractions run clockwise from the top. From 0 to 0.25 gives start 1440 and span
        // -1440, a quarter turn from the top to the right.
        const int start = static_cast<int>(std::lround((90 - e.arc_from * 360) * 16));
        const int span = static_cast<int>(std::lround(-(e.arc_to - e.arc_from) * 360 * 16));
        p.drawArc(r.adjusted(h, h, -h, -h), start, span);
        break;
      }
      case ElementKind::kCapsule:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        break;
      case ElementKind::kLink:
      case ElementKind::kButton:
      case ElementKind::kGroup:
        break;  // interaction and accessibility only
    }
  }
  p.restore();
}

QImage RenderImage(const DisplayList& list, const RenderOptions& options) {
  // Rounding up keeps a partial last pixel: 170 at scale 1.25 is 212.5, so 213.
  QImage img(static_cast<int>(std::ceil(list.size.width * options.scale)),
             static_cast<int>(std::ceil(list.size.height * options.scale)),
             QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, and the corners outside the rounded background must
  // stay clear.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.scale(options.scale, options.scale);
  Paint(p, list, options);
  p.end();
  return img;
}

}  // namespace ow::widgetkit::qt
