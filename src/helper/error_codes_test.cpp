#include "helper/error_codes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ow::helper {
namespace {

// The string literals `source` hands out as an error code: the first
// argument of Coded(...), the fallback of CodeOr(...), the last member of a
// Response{...}, and any literal assigned to an error or failure member.
// Empty literals (a cleared code) are left out.
std::vector<std::string> CodeLiterals(const std::string& source) {
  static const std::regex kLiteral(R"re("([^"\\]*)")re");
  static const std::regex kContexts[] = {
      std::regex(R"re(Coded\(\s*("[^"\\]*"))re"),
      std::regex(R"re(CodeOr\(([^;]*))re"),
      std::regex(R"re(Response\{[^}]*,\s*("[^"\\]*")\s*\})re"),
      std::regex(R"re((?:\berror|\bfailure_)\s*=(?!=)([^;]*))re"),
  };
  std::vector<std::string> out;
  for (const std::regex& context : kContexts) {
    for (std::sregex_iterator m(source.begin(), source.end(), context), end; m != end; ++m) {
      const std::string part = (*m)[1].str();
      for (std::sregex_iterator l(part.begin(), part.end(), kLiteral); l != end; ++l) {
        if (!(*l)[1].str().empty()) out.push_back((*l)[1].str());
      }
    }
  }
  return out;
}

TEST(ErrorCodesTest, FindsTheCodeLiteralsOfASource) {
  const struct {
    const char* source;
    std::vector<std::string> codes;
  } cases[] = {
      {"r.error = kInvalidLocale;", {}},
      {"r.error = \"invalid_locale\";", {"invalid_locale"}},
      {"failure_ = ok ? \"\" : \"sync_failed\";", {"sync_failed"}},
      {"if (s.error == \"sync_failed\") return;", {}},
      {"return Error::Coded(\"task_not_found\", cause);", {"task_not_found"}},
      {"return CodeOr(e, \"sync_failed\");", {"sync_failed"}},
      {"Send(Response{\"\", \"\", std::nullopt, \"invalid_request\"});", {"invalid_request"}},
      {"Send(Response{\"\", \"changed\", StatusLocked(), \"\"});", {}},
      {"w.Key(\"error\");", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeLiterals(c.source), c.codes) << c.source;
}

// Every code the helper's sources write as a literal is in the catalogue, and
// the catalogue lists each code once.
TEST(ErrorCodesTest, EveryCodeOfTheSourcesIsInTheCatalogue) {
  std::set<std::string_view> known;
  for (const HelperCode& c : kHelperCodes) EXPECT_TRUE(known.insert(c.code).second) << c.code;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OW_HELPER_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if ((ext != ".cpp" && ext != ".h") || name.ends_with("_test.cpp") || name == "error_codes.h") {
      continue;
    }
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string& code : CodeLiterals(text.str())) {
      EXPECT_TRUE(known.contains(code)) << code << " in " << name << " is not in error_codes.h";
    }
  }
  EXPECT_GT(files, 10u);  // the scan read the sources
}

}  // namespace
}  // namespace ow::helper
