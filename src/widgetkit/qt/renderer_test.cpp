/*
 * Exercises text measurement and painting through real Qt fonts and images. EnsureApp comes first
 * in each test because Qt's font code needs a QGuiApplication. The tests then measure strings or
 * paint a hand-built DisplayList, and compare sizes, colours or whole images with each other, so
 * no stored reference picture is needed.
 */
#include "widgetkit/qt/renderer.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <thread>

#include "testing/temp_dir.h"

namespace ow::widgetkit::qt {
namespace {

// Creates the application on the first call and reuses it afterwards, as Qt allows one per
// process. The arguments are static because QGuiApplication keeps a reference to argc and needs
// argv for as long as it lives.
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
  // Equal letter counts make this a test of real glyph widths: a fixed-pitch estimate would
  // measure both strings the same.
  EXPECT_GT(m.Width("WWWW", TextStyle::kCaption), m.Width("iiii", TextStyle::kCaption));
  EXPECT_EQ(m.Width("", TextStyle::kCaption), 0);
  EXPECT_GT(m.LineHeight(TextStyle::kBody13Medium), 13);
  EXPECT_EQ(FontFor(TextStyle::kHeadline).family(), "DejaVu Sans");
}

TEST(RendererTest, PaintsEveryKindIntoAnImageOfTheScaledSize) {
  EnsureApp();
  DisplayList list;
  list.size = {170, 170};
  // The returned reference points into the vector and may dangle after the next add, so finish
  // with one element before adding another.
  auto add = [&](ElementKind k, Rect r) -> Element& {
    Element e;
    e.kind = k;
    e.frame = r;
    list.elements.push_back(e);
    return list.elements.back();
  };
  add(ElementKind::kText, {16, 16, 100, 20}).text = "A long title that wraps onto two lines";
  list.elements.back().max_lines = 2;
  // The last name is not a known symbol, so it takes the fallback drawing.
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
    // 170 points at scale 2 give 340 pixels.
    EXPECT_EQ(out.width(), 340);
    EXPECT_EQ(out.height(), 340);
    // The background follows the appearance.
    QColor centre = out.pixelColor(170, 300);
    // Pixel (170, 300) is point (85, 150), outside every element's frame, so it shows the
    // background alone.
    EXPECT_EQ(centre.lightness() > 128, !dark);
  }
  EXPECT_TRUE(KnownSymbol("checkmark.circle.fill"));
  EXPECT_FALSE(KnownSymbol("unknown"));
}

// Fonts and decoded icons are cached across paints; the caches must not
// change what is drawn, nor hide an icon file that appears after a paint
// found it missing.
TEST(RendererTest, CachedFontsAndIconsDrawTheSameAndMissingIconsAreRetried) {
  EnsureApp();
  ::ow::testing::TempDir dir;
  const std::string icon = (dir / "icon.png").string();
  DisplayList list;
  list.size = {60, 40};
  Element image;
  image.kind = ElementKind::kImage;
  image.frame = {4, 4, 24, 24};
  image.symbol = "tag";
  image.image = icon;
  list.elements.push_back(image);
  Element text;
  text.kind = ElementKind::kText;
  text.frame = {30, 4, 30, 20};
  text.text = "Ab";
  text.style = TextStyle::kHeadline;
  list.elements.push_back(text);

  // Painting before the file exists gives any cache the chance to remember the miss.
  const QImage missing = RenderImage(list, {});
  QImage red(8, 8, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0));
  ASSERT_TRUE(red.save(QString::fromStdString(icon), "PNG"));
  const QImage drawn = RenderImage(list, {});
  // The images can differ only if the second paint looked for the file again.
  EXPECT_NE(drawn, missing);
  EXPECT_EQ(RenderImage(list, {}), drawn);

  // Metrics made on another thread agree with this thread's.
  QtTextMetrics m;
  double here = m.Width("Tasks 123", TextStyle::kBody13Medium);
  double there = 0;
  // Joining before the comparison makes the other thread's write to `there` visible here.
  std::thread([&] { there = m.Width("Tasks 123", TextStyle::kBody13Medium); }).join();
  EXPECT_EQ(here, there);
  EXPECT_EQ(m.Width("Tasks 123", TextStyle::kBody13Medium), here);
}

}  // namespace
}  // namespace ow::widgetkit::qt
