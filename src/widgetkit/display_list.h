// DisplayList: the laid-out content of one widget entry. The extension builds
// it without any drawing library (text widths come from TextMetrics); a
// renderer paints it and the host hit-tests clicks against it. Every element
// carries its accessibility label, value, hint and traits. Plain values;
// thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "widgetkit/configuration.h"
#include "widgetkit/family.h"

namespace ow::widgetkit {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool Contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// sRGB colour, components 0..1.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;
};

// Text styles of the platform: sizes and weights are resolved by TextMetrics
// and the renderer alike (see StyleFont).
enum class TextStyle {
  kHeadline,         // 13 bold
  kCaption,          // 10 regular
  kCaptionSemibold,  // 10 semibold
  kCaption2,         // 9 regular
  kBody13Medium,     // 13 medium
  kSymbol9Semibold,  // symbol size for small chevrons
};

struct FontFace {
  double size = 13;
  int weight = 400;  // CSS-like: 400 regular, 500 medium, 600 semibold, 700 bold
};
FontFace StyleFont(TextStyle s);

// Where a colour comes from: one of the platform's hierarchy levels, the
// accent colour, or an explicit sRGB colour.
enum class Tone { kPrimary, kSecondary, kTertiary, kAccent, kCustom };

enum class ElementKind {
  kText,     // text in frame, wrapped to max_lines, elided
  kSymbol,   // a named system symbol fitted into frame
  kImage,    // a PNG file (path in `image`), fitted into frame; falls back to `symbol`
  kRule,     // a filled line (frame is the line)
  kCircle,   // a circle outline (line_width) or fill (line_width == 0) in frame
  kArc,      // part of a circle outline from arc_from to arc_to (fractions, clockwise from top)
  kCapsule,  // a filled capsule in frame
  kLink,     // an interactive region opening `url`
  kButton,   // an interactive region running `intent`
  kGroup,    // nothing drawn; carries the accessibility of the elements it covers
};

// Accessibility traits (bit set).
enum Trait : uint32_t {
  kTraitNone = 0,
  kTraitHeader = 1,
  kTraitButton = 2,
  kTraitLink = 4,
  kTraitNotEnabled = 8,
  kTraitImage = 16,
  kTraitStaticText = 32,
};

struct Accessibility {
  std::string label;
  std::string value;
  std::string hint;
  uint32_t traits = kTraitNone;
  bool hidden = false;
};

// An intent run by a button: its type name and parameter values.
struct IntentCall {
  std::string intent;
  ConfigValues parameters;
};

struct Element {
  ElementKind kind = ElementKind::kText;
  Rect frame;
  // Text.
  std::string text;
  TextStyle style = TextStyle::kCaption;
  int max_lines = 1;
  bool strikethrough = false;
  bool monospaced_digits = false;
  // Colour of text, symbol, rule, circle, arc, capsule.
  Tone tone = Tone::kPrimary;
  Color color;         // when tone is kCustom
  double opacity = 1;  // multiplies the colour's alpha
  // Symbol name (kSymbol; the fallback of kImage) and image path (kImage).
  std::string symbol;
  std::string image;
  Color backdrop;             // kImage: circle drawn behind the image
  bool has_backdrop = false;  // kImage
  double inset = 0;           // kImage: inset of the picture inside frame
  // Circles and arcs.
  double line_width = 0;
  double arc_from = 0, arc_to = 1;
  // Interaction.
  std::string url;    // kLink
  IntentCall intent;  // kButton
  bool disabled = false;
  Accessibility accessibility;
};

struct DisplayList {
  Size size;                      // outer size of the widget in points
  std::vector<Element> elements;  // painted in order

  // The interactive element (enabled link or button) on top at the point,
  // or nullptr.
  const Element* HitTest(double x, double y) const;
  // All texts in order (for tests and dumps).
  std::vector<std::string> Texts() const;
};

// The list as JSON: {"width":..,"height":..,"elements":[{...}]} with only the
// members that matter for each kind.
std::string EncodeDisplayList(const DisplayList& list);
std::string_view ElementKindName(ElementKind k);

}  // namespace ow::widgetkit
