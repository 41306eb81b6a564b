#include "widgetkit/configuration.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ow::widgetkit {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;

TEST(ConfigValuesTest, DecodesEveryKindAndReducesEntitiesToIDs) {
  auto v = DecodeConfigValues(
      R"({"collection":"today","showTagIcons":false,"page":3,"tag":{"id":"t1","name":"Work"},)"
      R"("tags":["a",{"id":"b"}],"gone":null})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(*GetString(*v, "collection"), "today");
  EXPECT_FALSE(*GetBool(*v, "showTagIcons"));
  EXPECT_EQ(*GetInt(*v, "page"), 3);
  EXPECT_EQ(*GetString(*v, "tag"), "t1");
  EXPECT_EQ(*GetList(*v, "tags"), (std::vector<std::string>{"a", "b"}));
  // The null member is present but holds monostate, so it looks the same here as the absent one
  // below.
  EXPECT_EQ(GetString(*v, "gone"), nullptr);
  EXPECT_EQ(GetString(*v, "missing"), nullptr);
  EXPECT_EQ(GetBool(*v, "collection"), nullptr);
}

TEST(ConfigValuesTest, RejectsWhatItCannotCarry) {
  for (const char* text : {"[1]", "{\"a\":1.5}", "{\"a\":[1]}", "{\"a\":{\"name\":\"x\"}}", "{"}) {
    EXPECT_THAT(DecodeConfigValues(text), HasCode("invalid_widget_config")) << text;
  }
}

TEST(ConfigValuesTest, EncodeRoundTrips) {
  ConfigValues v{{"a", true},
                 {"b", int64_t{-4}},
                 {"c", std::string("x<y")},
                 {"d", std::vector<std::string>{"p", "q"}},
                 {"e", std::monostate{}}};
  std::string text = EncodeConfigValues(v);
  EXPECT_EQ(text, R"({"a":true,"b":-4,"c":"x\u003cy","d":["p","q"],"e":null})");
  auto back = DecodeConfigValues(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace ow::widgetkit
