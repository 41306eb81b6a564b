/*
 * Checks hit testing and JSON encoding on small hand-built lists. The hit test stacks overlapping
 * regions and probes points inside, on and outside their edges; the encoding test parses the
 * output again and inspects members, so it does not depend on the exact text.
 */
#include "widgetkit/display_list.h"

#include <gtest/gtest.h>

#include "json/value.h"

namespace ow::widgetkit {
namespace {

// Members not set here keep their defaults, so a region starts enabled and without accessibility.
Element Region(ElementKind kind, Rect r, std::string url = "") {
  Element e;
  e.kind = kind;
  e.frame = r;
  e.url = std::move(url);
  return e;
}

TEST(DisplayListTest, HitTestFindsTheTopmostEnabledControl) {
  DisplayList list;
  // Insertion order is stacking order: the text covers the first link entirely, and the small link
  // and the disabled button lie above both.
  list.elements.push_back(Region(ElementKind::kLink, {0, 0, 100, 50}, "under"));
  list.elements.push_back(Region(ElementKind::kText, {0, 0, 100, 50}));
  list.elements.push_back(Region(ElementKind::kLink, {10, 10, 20, 20}, "over"));
  Element disabled = Region(ElementKind::kButton, {60, 10, 20, 20});
  disabled.disabled = true;
  list.elements.push_back(disabled);

  // (15, 15) lies in both links and the upper one wins. (5, 5) passes through the text and (65,
  // 15) through the disabled button, both down to "under". The right edge is exclusive, so 99.9
  // hits and 100 misses.
  struct Case {
    double x, y;
    const char* want;  // url, or nullptr for no hit
  } cases[] = {{15, 15, "over"},      {5, 5, "under"},    {65, 15, "under"},
               {99.9, 49.9, "under"}, {100, 10, nullptr}, {-1, 0, nullptr}};
  for (const auto& c : cases) {
    const Element* hit = list.HitTest(c.x, c.y);
    if (!c.want) {
      EXPECT_EQ(hit, nullptr) << c.x << "," << c.y;
    } else {
      ASSERT_NE(hit, nullptr) << c.x << "," << c.y;
      EXPECT_EQ(hit->url, c.want);
    }
  }
}

TEST(DisplayListTest, EncodesKindsTextsControlsAndAccessibility) {
  DisplayList list;
  list.size = {170, 170};
  Element t = Region(ElementKind::kText, {1, 2, 3, 4});
  t.text = "Hello";
  t.accessibility.label = "Hello";
  t.accessibility.traits = kTraitHeader;
  list.elements.push_back(t);
  Element b = Region(ElementKind::kButton, {0, 0, 30, 30});
  b.intent = {"CompleteTaskIntent", {{"taskID", std::string("x")}, {"completed", true}}};
  list.elements.push_back(b);
  auto v = json::Value::Parse(EncodeDisplayList(list));
  ASSERT_TRUE(v.ok());
  const auto& els = v->Find("elements")->as_array();
  // Stops the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0].Find("kind")->as_string(), "text");
  EXPECT_EQ(els[0].Find("text")->as_string(), "Hello");
  EXPECT_EQ(els[0].Find("accessibility")->Find("traits")->as_int(), kTraitHeader);
  EXPECT_EQ(els[1].Find("intent")->as_string(), "CompleteTaskIntent");
  EXPECT_TRUE(els[1].Find("parameters")->Find("completed")->as_bool());
  // The button adds nothing, as only text elements are collected.
  EXPECT_EQ(list.Texts(), std::vector<std::string>{"Hello"});
}

}  // namespace
}  // namespace ow::widgetkit
