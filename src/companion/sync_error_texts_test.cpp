// Every code the sync core hands the helper, and every code the sync server
// answers on the sync API (passed on as it came), has its text in English and
// in French under "error.<code>": the companion shows them.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "companion/localization.h"
#include "server/error_codes.h"
#include "synccore/errors.h"

namespace ow::companion {
namespace {

TEST(SyncErrorTextsTest, EverySyncCodeHasItsEnglishAndFrenchText) {
  std::set<std::string> codes(std::begin(synccore::kAllCodes), std::end(synccore::kAllCodes));
  for (const server::CodeStatus& c : server::kErrorCodes) {
    if (c.sync_api) codes.emplace(c.code);
  }
  for (const std::string& code : codes) {
    // A key of the catalogue has both its texts (texts.h asserts it).
    EXPECT_TRUE(TextKey::Find("error." + code)) << "error." << code << " is not a key of the app";
  }
}

}  // namespace
}  // namespace ow::companion
