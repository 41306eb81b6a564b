#include "json/ids.h"

#include <gtest/gtest.h>

namespace ow::json {
namespace {
TEST(IdsTest, NameUUIDOfAbc) { EXPECT_EQ(NameUUID("abc"), "90015098-3cd2-3fb0-9696-3f7d28e17f72"); }
}  // namespace
}  // namespace ow::json
