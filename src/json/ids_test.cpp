/*
 * Checks name-based UUIDs against fixed text, and random identifiers by their shape and by not
 * repeating.
 */
#include "json/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace ow::json {
namespace {

TEST(IdsTest, NameUUID) {
  EXPECT_EQ(NameUUID("abc"), "90015098-3cd2-3fb0-9696-3f7d28e17f72");
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e, with version and variant bits set.
  EXPECT_EQ(NameUUID(""), "d41d8cd9-8f00-3204-a980-0998ecf8427e");
  EXPECT_EQ(NameUUID("task-1:2025-01-04"), NameUUID("task-1:2025-01-04"));
  EXPECT_NE(NameUUID("task-1:2025-01-04"), NameUUID("task-1:2025-01-05"));
}

TEST(IdsTest, NewUUIDIsVersion4) {
  // The third group starts with the version digit 4; the fourth starts with 8, 9, a or b because
  // the top two bits of byte 8 are fixed at 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a size of 200 means that every draw was different.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdsTest, RandomHexID) {
  const std::regex form("^[0-9a-f]{48}$");
  const std::string a = RandomHexID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, RandomHexID());
  EXPECT_EQ(RandomHexID(16).size(), 32u);
  EXPECT_EQ(RandomHexID(0), "");
}

}  // namespace
}  // namespace ow::json
