#include "widgetkit/qt/renderer.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

namespace ow::widgetkit::qt {
namespace {

void EnsureApp() {
  static int argc = 1;
  static char name[] = "widgetkit_qt_test";
  static char* argv[] = {name, nullptr};
  if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
}

TEST(QtTextMetricsTest, MeasuresWithTheStyleFonts) {
  EnsureApp();
  QtTextMetrics m;
  EXPECT_GT(m.Width("Tasks", TextStyle::kHeadline), m.Width("Tasks", TextStyle::kCaption2));
  EXPECT_GT(m.Width("WWWW", TextStyle::kCaption), m.Width("iiii", TextStyle::kCaption));
  EXPECT_EQ(m.Width("", TextStyle::kCaption), 0);
  EXPECT_GT(m.LineHeight(TextStyle::kBody13Medium), 13);
  EXPECT_EQ(FontFor(TextStyle::kHeadline).family(), "DejaVu Sans");
}

TEST(RendererTest, PaintsEveryKindIntoAnImageOfTheScaledSize) {
  EnsureApp();
  DisplayList list;
  list.size = {170, 170};
  auto add = [&](ElementKind k, Rect r) -> Element& {
    Element e;
    e.kind = k;
    e.frame = r;
    list.elements.push_back(e);
    return list.elements.back();
  };
  add(ElementKind::kText, {16, 16, 100, 20}).text = "A long title that wraps onto two lines";
  list.elements.back().max_lines = 2;
  for (const char* s : {"arrow.clockwise", "plus", "chevron.left", "chevron.right", "chevron.down",
                        "checkmark.circle.fill", "arrow.triangle.2.circlepath", "tag", "unknown"}) {
    add(ElementKind::kSymbol, {16, 60, 16, 16}).symbol = s;
  }
  Element& img = add(ElementKind::kImage, {40, 60, 24, 24});
  img.image = "/nonexistent/category-work.png";
  img.symbol = "tag";
  add(ElementKind::kArc, {80, 80, 20, 20}).line_width = 2;
  add(ElementKind::kCircle, {80, 80, 20, 20}).line_width = 4;
  add(ElementKind::kRule, {16, 120, 100, 1});
  add(ElementKind::kCapsule, {16, 130, 60, 20});
  for (bool dark : {false, true}) {
    QImage out = RenderImage(list, {dark, 2, true});
    EXPECT_EQ(out.width(), 340);
    EXPECT_EQ(out.height(), 340);
    // The background follows the appearance.
    QColor centre = out.pixelColor(170, 300);
    EXPECT_EQ(centre.lightness() > 128, !dark);
  }
  EXPECT_TRUE(KnownSymbol("checkmark.circle.fill"));
  EXPECT_FALSE(KnownSymbol("unknown"));
}

}  // namespace
}  // namespace ow::widgetkit::qt
