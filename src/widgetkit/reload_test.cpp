/*
 * Checks which kinds are accepted as file names, and that a request ends up in the right directory
 * or nowhere.
 */
#include "widgetkit/reload.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::widgetkit {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;
using ::ow::testing::TempDir;

TEST(ReloadTest, KindNamesThatMayNameAFile) {
  struct Case {
    const char* kind;
    bool valid;
  } cases[] = {{"studio.zarvik.ostrelo.preview.tasks", true},
               {"a_b-C9", true},
               {"", false},
               {".hidden", false},
               {"../escape", false},
               {"a/b", false},
               {"sp ace", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidKind(c.kind), c.valid) << c.kind;
  // One character over the limit of 200.
  EXPECT_FALSE(ValidKind(std::string(201, 'a')));
}

TEST(ReloadTest, WritesARequestFileNamedAfterTheKind) {
  TempDir dir;
  // Neither directory exists yet, so the write has to create both.
  auto reload = dir / "rt" / "reload";
  ASSERT_THAT(WriteReloadRequest(reload, "studio.zarvik.ostrelo.preview.tasks"), IsOk());
  EXPECT_TRUE(std::filesystem::is_regular_file(reload / "studio.zarvik.ostrelo.preview.tasks"));
  EXPECT_THAT(WriteReloadRequest(reload, "../x"), HasCode("invalid_kind"));
  // "../x" would resolve to this path, so its absence shows that nothing was written outside the
  // directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "rt" / "x"));
}

}  // namespace
}  // namespace ow::widgetkit
