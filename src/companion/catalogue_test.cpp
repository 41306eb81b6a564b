/*
 * Checks version ordering, catalogue decoding and the choice of a release without any network or
 * files. Two small builders assemble JSON text for assets and releases, which the tests join into
 * bodies and pass through ParseCatalogue and then PickNewest. Malformed, oversized and deeply
 * nested bodies must all end in the same error message.
 */
#include "companion/catalogue.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ow::companion {
namespace {

using ow::testing::HasMessage;
using ow::testing::IsOk;

// Each row is one ordered pair, so equality needs a false result in both directions, as for "1.2"
// and "1.2.0". "2.0-beta" splits into "2" and "0-beta"; the second is no integer and counts as 0,
// which makes it equal to "2.0".
TEST(NewerTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {"2.0-beta", "2.0", false},
      {"2.0-beta", "1.9", true},
      {"+2", "1", true},
      {"-1", "0", false},
      {"1..2", "1.2", false},
      {"1.2", "1..1", true},
      {"", "0", false},
      {"0.1", "", true},
      {"99999999999999999999", "1", false},  // overflow counts as 0
      {"9223372036854775807", "9223372036854775806", true},
      {"1.x", "1.0", false},
      {"-9223372036854775808", "0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// `size` is text pasted in unquoted, so a caller chooses the exact JSON number.
QByteArray Asset(const char* platform, const char* channel, bool primary, const char* size = "10") {
  return QByteArray("{\"platform\":\"") + platform + "\",\"channel\":\"" + channel +
         "\",\"primary\":" + (primary ? "true" : "false") + ",\"size\":" + size +
         ",\"sha256\":\"AB\",\"url\":\"/a.zip\"}";
}

QByteArray Release(const char* id, const char* version, QByteArray assets) {
  return QByteArray("{\"id\":\"") + id + "\",\"version\":\"" + version + "\",\"assets\":[" +
         assets + "]}";
}

// For macos, "a" (1.5) is kept first, "b" has no asset meeting all conditions at once, and "c" is
// for another platform. "d" (1.6.0) then replaces "a", and "e" (1.6) only ties with it. The
// unknown key "extra" must not disturb decoding.
TEST(CatalogueTest, ParsesAndPicks) {
  const QByteArray body =
      "{\"extra\":1,\"releases\":[" + Release("a", "1.5", Asset("macos", "release", true)) + "," +
      Release("b", "2.0", Asset("macos", "beta", true) + "," + Asset("macos", "release", false)) +
      "," + Release("c", "1.6", Asset("linux", "release", true)) + "," +
      Release("d", "1.6.0", Asset("macos", "release", true, "123")) + "," +
      Release("e", "1.6", Asset("macos", "release", true)) + "]}";
  Result<Catalogue> c = ParseCatalogue(body);
  ASSERT_THAT(c, IsOk());
  ASSERT_EQ(c->releases.size(), 5u);
  auto pick = PickNewest(*c);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->first.id, "d");  // first of the equal versions
  // Only the asset of "d" has this size, so the asset must come from the chosen release.
  EXPECT_EQ(pick->second.size, 123);
  auto linux_pick = PickNewest(*c, "linux");
  ASSERT_TRUE(linux_pick);
  EXPECT_EQ(linux_pick->first.id, "c");
}

// The higher version number does not help: one asset fails on the channel, the other on the
// primary flag.
TEST(CatalogueTest, NoEligibleAsset) {
  Result<Catalogue> c = ParseCatalogue(
      "{\"releases\":[" +
      Release("a", "9", Asset("macos", "beta", true) + "," + Asset("macos", "release", false)) +
      "]}");
  ASSERT_THAT(c, IsOk());
  EXPECT_FALSE(PickNewest(*c));
}

// The rows go from the outside in: the document, the release list, a release's fields, then an
// asset's. The last three complete assets each have just one value of the wrong kind.
TEST(CatalogueTest, RejectsMalformed) {
  const char* bad[] = {
      "",
      "[]",
      "{}",
      "{\"releases\":{}}",
      "{\"releases\":[1]}",
      "{\"releases\":[{\"id\":\"a\",\"version\":1,\"assets\":[]}]}",
      "{\"releases\":[{\"id\":\"a\",\"version\":\"1\"}]}",
      "{\"releases\":[{\"id\":\"a\",\"version\":\"1\",\"assets\":[{\"platform\":\"macos\"}]}]}",
      "{\"releases\":[{\"id\":\"a\",\"version\":\"1\",\"assets\":[{\"platform\":\"macos\","
      "\"channel\":\"release\",\"primary\":1,\"size\":1,\"sha256\":\"\",\"url\":\"/\"}]}]}",
      "{\"releases\":[{\"id\":\"a\",\"version\":\"1\",\"assets\":[{\"platform\":\"macos\","
      "\"channel\":\"release\",\"primary\":true,\"size\":1.5,\"sha256\":\"\",\"url\":\"/\"}]}]}",
      "{\"releases\":[{\"id\":\"a\",\"version\":\"1\",\"assets\":[{\"platform\":\"macos\","
      "\"channel\":\"release\",\"primary\":true,\"size\":\"1\",\"sha256\":\"\",\"url\":\"/\"}]}]}",
      "{\"releases\":[",
  };
  for (const char* b : bad) EXPECT_THAT(ParseCatalogue(b), HasMessage("invalid catalogue")) << b;
  // Apart from its length this body is valid, so only the size check can refuse it.
  QByteArray huge = "{\"releases\":[],\"pad\":\"" + QByteArray(kMaxCatalogueBytes, 'x') + "\"}";
  EXPECT_THAT(ParseCatalogue(huge), HasMessage("invalid catalogue"));
  // 200,000 bytes stay under the size limit, so this reaches the JSON parser, which must return
  // rather than exhaust the stack.
  QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
  EXPECT_THAT(ParseCatalogue(deep), HasMessage("invalid catalogue"));
}

}  // namespace
}  // namespace ow::companion
