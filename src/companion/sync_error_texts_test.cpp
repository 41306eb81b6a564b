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

std::set<std::string> KeysOf(const StringTable& table) {
  std::set<std::string> keys;
  for (const auto& [key, text] : table) keys.insert(key);
  return keys;
}

TEST(SyncErrorTextsTest, EverySyncCodeHasItsEnglishAndFrenchText) {
  const std::set<std::string> en = KeysOf(EnglishTable());
  const std::set<std::string> fr = KeysOf(FrenchTable());
  const std::set<std::string> all(AllKeys().begin(), AllKeys().end());
  std::set<std::string> codes(std::begin(synccore::kAllCodes), std::end(synccore::kAllCodes));
  for (const server::CodeStatus& c : server::kErrorCodes) {
    if (c.sync_api) codes.emplace(c.code);
  }
  for (const std::string& code : codes) {
    const std::string key = "error." + code;
    EXPECT_TRUE(all.contains(key)) << key << " is not a key of the app";
    EXPECT_TRUE(en.contains(key)) << key << " has no English text";
    EXPECT_TRUE(fr.contains(key)) << key << " has no French text";
  }
}

}  // namespace
}  // namespace ow::companion
