/*
 * Checks the widget list file through real files in a temporary directory: a saved list reads back
 * with the same values, a missing file is empty, and malformed content gives one error code.
 */
#include "widgethost/placed_widgets.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::widgethost {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;

TEST(PlacedWidgetsTest, RoundTripsAndStartsEmpty) {
  TempDir dir;
  // The "host" directory doesn't exist yet, so the load meets a missing file and the save has to
  // create the parent.
  auto file = dir / "host" / "widgets.json";
  auto none = LoadPlacedWidgets(file);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  PlacedWidget w{"w1",
                 "studio.zarvik.ostrelo.widgets",
                 "studio.zarvik.ostrelo.preview.tasks",
                 widgetkit::Family::kLarge,
                 40,
                 60,
                 {{"collection", std::string("today")}, {"tags", std::vector<std::string>{"a"}}}};
  ASSERT_THAT(SavePlacedWidgets(file, {w}), IsOk());
  auto back = LoadPlacedWidgets(file);
  ASSERT_THAT(back, IsOk());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].id, "w1");
  EXPECT_EQ((*back)[0].family, widgetkit::Family::kLarge);
  EXPECT_EQ((*back)[0].x, 40);
  EXPECT_EQ((*back)[0].config, w.config);
}

TEST(PlacedWidgetsTest, GarbledFileIsAnError) {
  TempDir dir;
  // Three stages of failure: text that doesn't parse, valid JSON without a widget list, and a
  // complete entry whose family is unknown.
  for (const char* text : {"{", "[]", R"({"widgets":[{"id":"a","family":"huge"}]})"}) {
    WriteFile(dir / "widgets.json", text);
    EXPECT_THAT(LoadPlacedWidgets(dir / "widgets.json"), HasCode("invalid_widgets_file")) << text;
  }
}

}  // namespace
}  // namespace ow::widgethost
