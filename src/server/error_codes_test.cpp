#include "server/error_codes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace ow::server {
namespace {

// Every code the server's sources answer with (Error::Coded("...") and the
// helpers that take a code first) has its status in the catalogue, and the
// catalogue names each code once with a status of an error.
TEST(ErrorCodesTest, EveryCodeOfTheSourcesHasItsStatus) {
  std::set<std::string_view> known;
  for (const CodeStatus& c : kErrorCodes) {
    EXPECT_TRUE(known.insert(c.code).second) << c.code << " twice";
    EXPECT_GE(c.status, 400) << c.code;
    EXPECT_LE(c.status, 599) << c.code;
  }
  const std::regex coded(R"re(Coded\("([a-z_]+)")re");
  size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OW_SERVER_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".cpp" || name.ends_with("_test.cpp")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator m(source.begin(), source.end(), coded), end; m != end; ++m) {
      ++found;
      EXPECT_TRUE(known.contains((*m)[1].str())) << (*m)[1].str() << " in " << name;
    }
  }
  EXPECT_GT(found, 10u);  // the scan read the sources
}

TEST(ErrorCodesTest, StatusOfACode) {
  const struct {
    const char* code;
    int status;
  } cases[] = {
      {"invalid_request", 400}, {"invalid_task", 400},      {"sign_in_required", 401},
      {"forbidden", 403},       {"unknown_workspace", 404}, {"payload_too_large", 413},
      {"server_error", 500},    {"no_such_code", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusForCode(c.code), c.status) << c.code;
}

}  // namespace
}  // namespace ow::server
