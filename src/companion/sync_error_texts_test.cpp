// Every code the companion may show has its text in English and in French
// under "error.<code>": the helper's own codes that it sends, the codes it
// passes on as it found them (the sync core's, the sync server's on the sync
// API, the credential store's), and the companion's own "helper_stopped".
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "companion/helper_supervisor.h"
#include "companion/localization.h"
#include "helper/error_codes.h"
#include "platform/credentials.h"
#include "server/error_codes.h"
#include "synccore/errors.h"

namespace ow::companion {
namespace {

TEST(SyncErrorTextsTest, EverySyncCodeHasItsEnglishAndFrenchText) {
  std::set<std::string> codes(std::begin(synccore::kAllCodes), std::end(synccore::kAllCodes));
  for (const server::CodeStatus& c : server::kErrorCodes) {
    if (c.sync_api) codes.emplace(c.code);
  }
  for (const helper::HelperCode& c : helper::kHelperCodes) {
    if (c.shown) codes.emplace(c.code);
  }
  codes.emplace(platform::kCredentialStoreUnavailable);
  codes.emplace(kHelperStopped);
  for (const std::string& code : codes) {
    // A key of the catalogue has both its texts (texts.h asserts it).
    EXPECT_TRUE(TextKey::Find("error." + code)) << "error." << code << " is not a key of the app";
  }
}

}  // namespace
}  // namespace ow::companion
