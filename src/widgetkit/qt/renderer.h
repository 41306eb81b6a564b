// Paints a DisplayList with QPainter (widget background, texts, the symbol
// set, images, rules, circles, arcs, capsules) and measures text with the
// same fonts, so layout and painting agree. Fonts: DejaVu Sans at the sizes
// of widgetkit::StyleFont, one point per device-independent pixel.
// Render functions may run on any thread (QImage painting is thread-safe);
// QtTextMetrics is safe to share between threads.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>

#include "widgetkit/display_list.h"
#include "widgetkit/text_metrics.h"

namespace ow::widgetkit::qt {

struct RenderOptions {
  bool dark = false;
  double scale = 2;  // device pixels per point of the PNG
  bool background = true;
};

QFont FontFor(TextStyle style);

class QtTextMetrics : public TextMetrics {
 public:
  double Width(std::string_view utf8, TextStyle style) const override;
  double LineHeight(TextStyle style) const override;
};

// Paints `list` with its origin at the painter's origin, in points.
void Paint(QPainter& painter, const DisplayList& list, const RenderOptions& options);
// Paints into a new image of list.size * scale.
QImage RenderImage(const DisplayList& list, const RenderOptions& options);

// Draws a named symbol into `box` in `color`; unknown names draw a small
// circle. Known: arrow.clockwise, plus, chevron.left, chevron.right,
// chevron.down, checkmark.circle.fill, arrow.triangle.2.circlepath, tag.
void DrawSymbol(QPainter& painter, const std::string& name, const QRectF& box, const QColor& color);
bool KnownSymbol(const std::string& name);

}  // namespace ow::widgetkit::qt
