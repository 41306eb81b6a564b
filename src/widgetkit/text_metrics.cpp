/*
 * Estimates text size from the font size alone.
 */
#include "widgetkit/text_metrics.h"

namespace ow::widgetkit {

double TextMetrics::LineHeight(TextStyle style) const { return StyleFont(style).size * 1.25; }

double ApproximateTextMetrics::Width(std::string_view utf8, TextStyle style) const {
  size_t points = 0;
  for (unsigned char c : utf8) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts once.
    if ((c & 0xC0) != 0x80) ++points;
  }
  return static_cast<double>(points) * StyleFont(style).size * 0.6;
}

}  // namespace ow::widgetkit
