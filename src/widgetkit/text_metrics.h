// TextMetrics: how wide a line of text is in a given style, so that layout can
// run without a drawing library. The Qt renderer supplies one backed by real
// font metrics; ApproximateTextMetrics is a fixed-pitch estimate for tests and
// headless use. Implementations must be safe to call from any thread.
#pragma once

#include <string_view>

#include "widgetkit/display_list.h"

namespace ow::widgetkit {

class TextMetrics {
 public:
  virtual ~TextMetrics() = default;
  // Width in points of `utf8` on one line in `style`.
  virtual double Width(std::string_view utf8, TextStyle style) const = 0;
  // Height of one line in `style`.
  virtual double LineHeight(TextStyle style) const;
};

class ApproximateTextMetrics : public TextMetrics {
 public:
  // Every code point counts 0.6 of the font size.
  double Width(std::string_view utf8, TextStyle style) const override;
};

}  // namespace ow::widgetkit
