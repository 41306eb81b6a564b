/*
 * Exercises Config's checks and IsBlank through gtest, plus the way a coded error renders its
 * cause. The tests start from a configuration and an operation that both pass, then change one
 * thing, so a failure points at the rule under test. Size and character limits run through a
 * parameterized table that calls ValidateOperation on a freshly mutated operation for each row.
 * Separate tests swap the hooks to show when they run and that their errors come back untouched.
 * No state is shared between tests, so they can run in any order.
 */
#include "synccore/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synccore/errors.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

// The result is n times the byte length of unit, which lets a case set byte size and code point
// count apart: 64 copies of a two-byte letter give 128 bytes but 64 code points.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The baseline has to pass all the generic checks under TestConfig(): its three ids are over the
// 16-byte minimum and "linux" is in the platform list. The source must stay set, because table
// rows dereference op.source without testing it.
Operation ValidOperation() {
  Operation op;
  op.id = "op-0000000000000001";
  op.record = "rec-000000000000001";
  op.kind = "task";
  op.field = "title";
  op.value = "Buy milk";
  op.source = Source{"device-00000000001", "Anna's laptop", "linux"};
  return op;
}

// The operation hook accepts everything, so any error from ValidateOperation with this
// configuration comes from a generic check. validate_records stays unset, which ValidateRecords
// treats as success.
Config TestConfig() {
  Config config;
  config.namespace_name = "studio.zarvik.ostrelo.task.v1";
  config.platforms = {"android", "macos", "windows", "linux"};
  config.validate_operation = [](const Operation&) -> Result<void> { return Ok(); };
  return config;
}

TEST(ConfigValidateTest, AcceptsNamespaceAndHook) { EXPECT_THAT(TestConfig().Validate(), IsOk()); }

TEST(ConfigValidateTest, RejectsBlankNamespaceOrMissingHook) {
  // The last entry is U+00A0 followed by U+3000, so a check for ASCII spaces alone would let it
  // through. The empty string is blank because IsBlank's loop never finds a non-space character.
  for (const char* ns : {"", "   ", "\t\n", "\xc2\xa0\xe3\x80\x80"}) {
    Config config = TestConfig();
    config.namespace_name = ns;
    EXPECT_THAT(config.Validate(), HasMessage("invalid_config")) << "namespace " << ns;
  }
  // A fresh configuration brings back the good namespace, leaving the missing hook as the sole
  // reason for the error.
  Config config = TestConfig();
  config.validate_operation = nullptr;
  EXPECT_THAT(config.Validate(), HasMessage("invalid_config"));
}

// IsBlank returns false as soon as it reaches the x, and Validate neither trims nor rejects the
// padding around it.
TEST(ConfigValidateTest, NamespaceWithSurroundingSpaceIsAccepted) {
  Config config = TestConfig();
  config.namespace_name = "  x  ";
  EXPECT_THAT(config.Validate(), IsOk());
}

// mutate is a plain function pointer, so the lambdas in the table cannot capture anything. name
// becomes part of the gtest test name, which limits it to letters, digits and underscores.
struct OperationCase {
  std::string name;
  void (*mutate)(Operation&);
  std::string code;  // empty: accepted
};

class ValidateOperationTest : public ::testing::TestWithParam<OperationCase> {};

TEST_P(ValidateOperationTest, ChecksInOrder) {
  const OperationCase& c = GetParam();
  Operation op = ValidOperation();
  c.mutate(op);
  auto result = TestConfig().ValidateOperation(op);
  if (c.code.empty()) {
    EXPECT_THAT(result, IsOk());
  } else {
    // Generic failures carry no cause: the message is the code alone.
    EXPECT_THAT(result, HasMessage(c.code));
  }
}

// Limits are tested on both sides, so changing a constant in config.h means changing its rows
// here. ValueMultibyteAtLimit lands exactly on the byte limit: 42666 three-byte characters are
// 127998 bytes, and "vv" makes 128000. The malformed values each break a different UTF-8 rule:
// ValueOverlong spells U+002F in two bytes, ValueSurrogate encodes U+D800 and ValueAboveUnicode
// encodes U+110000. SourceNameNul passes an explicit length because a plain literal would end at
// the NUL.
const std::vector<OperationCase> kOperationCases = {
    {"Valid", [](Operation&) {}, ""},
    {"Id15", [](Operation& op) { op.id = std::string(15, 'a'); }, kInvalidOperation},
    {"Id16", [](Operation& op) { op.id = std::string(16, 'a'); }, ""},
    {"Id128", [](Operation& op) { op.id = std::string(128, 'a'); }, ""},
    {"Id129", [](Operation& op) { op.id = std::string(129, 'a'); }, kInvalidOperation},
    {"IdEmpty", [](Operation& op) { op.id.clear(); }, kInvalidOperation},
    {"Record15", [](Operation& op) { op.record = std::string(15, 'r'); }, kInvalidOperation},
    {"Record16", [](Operation& op) { op.record = std::string(16, 'r'); }, ""},
    {"Record128", [](Operation& op) { op.record = std::string(128, 'r'); }, ""},
    {"Record129", [](Operation& op) { op.record = std::string(129, 'r'); }, kInvalidOperation},
    {"ReplacesAbsent", [](Operation& op) { op.replaces.reset(); }, ""},
    {"ReplacesEmpty", [](Operation& op) { op.replaces.emplace(); }, ""},
    {"Replaces1000", [](Operation& op) { op.replaces = std::vector<SharedText>(1000, "x"); }, ""},
    {"Replaces1001", [](Operation& op) { op.replaces = std::vector<SharedText>(1001, "x"); },
     kInvalidOperation},
    {"ValueEmpty", [](Operation& op) { op.value.clear(); }, ""},
    {"Value128000", [](Operation& op) { op.value = std::string(128000, 'v'); }, ""},
    {"Value128001", [](Operation& op) { op.value = std::string(128001, 'v'); }, kInvalidValue},
    {"ValueMultibyteAtLimit",
     [](Operation& op) { op.value = Repeat("\xe2\x82\xac", 42666) + "vv"; }, ""},
    {"ValueStrayByte", [](Operation& op) { op.value = "ok\xff"; }, kInvalidValue},
    {"ValueTruncatedSequence", [](Operation& op) { op.value = "\xe2\x82"; }, kInvalidValue},
    {"ValueOverlong", [](Operation& op) { op.value = "\xc0\xaf"; }, kInvalidValue},
    {"ValueSurrogate", [](Operation& op) { op.value = "\xed\xa0\x80"; }, kInvalidValue},
    {"ValueAboveUnicode", [](Operation& op) { op.value = "\xf4\x90\x80\x80"; }, kInvalidValue},
    {"ValueControlCharactersAllowed", [](Operation& op) { op.value = "a\tb\n\x01"; }, ""},
    {"SourceAbsent", [](Operation& op) { op.source.reset(); }, ""},
    {"SourceUnknownPlatform", [](Operation& op) { op.source->platform = "ios"; }, kInvalidSource},
    {"SourcePlatformCase", [](Operation& op) { op.source->platform = "Linux"; }, kInvalidSource},
    {"SourcePlatformEmpty", [](Operation& op) { op.source->platform.clear(); }, kInvalidSource},
    {"SourceId15", [](Operation& op) { op.source->id = std::string(15, 's'); }, kInvalidSource},
    {"SourceId16", [](Operation& op) { op.source->id = std::string(16, 's'); }, ""},
    {"SourceId128", [](Operation& op) { op.source->id = std::string(128, 's'); }, ""},
    {"SourceId129", [](Operation& op) { op.source->id = std::string(129, 's'); }, kInvalidSource},
    {"SourceName64Ascii", [](Operation& op) { op.source->name = std::string(64, 'n'); }, ""},
    {"SourceName65Ascii", [](Operation& op) { op.source->name = std::string(65, 'n'); },
     kInvalidSource},
    // 64 two-byte letters are 128 bytes: the limit counts code points.
    {"SourceName64NonAscii", [](Operation& op) { op.source->name = Repeat("\xc3\xa9", 64); }, ""},
    {"SourceName65NonAscii", [](Operation& op) { op.source->name = Repeat("\xc3\xa9", 65); },
     kInvalidSource},
    {"SourceName64FourByte",
     [](Operation& op) { op.source->name = Repeat("\xf0\x9f\x98\x80", 64); }, ""},
    {"SourceNameEmpty", [](Operation& op) { op.source->name.clear(); }, kInvalidSource},
    {"SourceNameSpaces", [](Operation& op) { op.source->name = "    "; }, kInvalidSource},
    {"SourceNameNoBreakSpaces", [](Operation& op) { op.source->name = "\xc2\xa0\xe2\x80\x83"; },
     kInvalidSource},
    {"SourceNamePadded", [](Operation& op) { op.source->name = "  Mac  "; }, ""},
    {"SourceNameTab", [](Operation& op) { op.source->name = "My\tMac"; }, kInvalidSource},
    {"SourceNameNewline", [](Operation& op) { op.source->name = "My\nMac"; }, kInvalidSource},
    {"SourceNameNul", [](Operation& op) { op.source->name = std::string("My\0Mac", 6); },
     kInvalidSource},
    {"SourceNameDelete", [](Operation& op) { op.source->name = "My\x7fMac"; }, kInvalidSource},
    {"SourceNameNextLine", [](Operation& op) { op.source->name = "My\xc2\x85Mac"; },
     kInvalidSource},
    {"SourceNameU009F", [](Operation& op) { op.source->name = "My\xc2\x9fMac"; }, kInvalidSource},
    {"SourceNameU00A0Inside", [](Operation& op) { op.source->name = "My\xc2\xa0Mac"; }, ""},
    {"SourceNameInvalidUtf8", [](Operation& op) { op.source->name = "My\xffMac"; }, kInvalidSource},
    // The first failing check decides.
    {"BadIdBeatsBadValue",
     [](Operation& op) {
       // Both fields are bad: five bytes is under the id minimum and 0xFF never occurs in UTF-8.
       // Getting kInvalidValue here would mean the value is checked before the ids.
       op.id = "short";
       op.value = "\xff";
     },
     kInvalidOperation},
    {"BadValueBeatsBadSource",
     [](Operation& op) {
       // One byte over the limit, together with a platform missing from the list, pins the value
       // check ahead of the source check.
       op.value = std::string(128001, 'v');
       op.source->platform = "ios";
     },
     kInvalidValue},
};

// The generator names each test after its row, so a failure shows the case instead of an index.
// gtest requires these names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateOperationTest, ::testing::ValuesIn(kOperationCases),
                         [](const auto& info) { return info.param.name; });

TEST(ConfigHookTest, HookRunsLastAndItsErrorPassesUnchanged) {
  int calls = 0;
  Config config = TestConfig();
  // The hook counts its calls and picks its error by field, so one configuration covers both a
  // coded error and a plain one with no code. calls is captured by reference and must outlive
  // config's use of the hook.
  config.validate_operation = [&calls](const Operation& op) -> Result<void> {
    ++calls;
    if (op.field == "plain") return Error::Plain("field is not known");
    return Error::Coded(kInvalidTask);
  };
  Operation op = ValidOperation();
  EXPECT_THAT(config.ValidateOperation(op), HasMessage("invalid_task"));
  op.field = "plain";
  EXPECT_THAT(config.ValidateOperation(op), HasMessage("field is not known"));
  EXPECT_EQ(calls, 2);

  // The field is still "plain", so if the hook ran it would return its own message and raise calls
  // to 3. The source check has to return first.
  op.source->platform = "ios";
  EXPECT_THAT(config.ValidateOperation(op), HasCode(kInvalidSource));
  EXPECT_EQ(calls, 2) << "the hook must not see operations that failed the generic checks";
}

// The operation itself is valid, so it passes the generic checks and reaches the test for an unset
// hook. Without that test, calling an empty std::function would throw std::bad_function_call.
TEST(ConfigHookTest, MissingHookRefusesOperations) {
  Config config = TestConfig();
  config.validate_operation = nullptr;
  EXPECT_THAT(config.ValidateOperation(ValidOperation()), HasCode(kInvalidConfig));
}

TEST(ConfigHookTest, ValidateRecordsUsesOptionalHook) {
  Config config = TestConfig();
  View view;
  EXPECT_THAT(config.ValidateRecords(view), IsOk());
  // The hook's answer depends on the view's contents: the same view fails while empty and passes
  // once a record is added, which shows that ValidateRecords hands its argument on and returns the
  // hook's result.
  config.validate_records = [](const View& v) -> Result<void> {
    if (v.records.empty()) return Error::Coded(kInvalidTask);
    return Ok();
  };
  EXPECT_THAT(config.ValidateRecords(view), HasMessage("invalid_task"));
  view.records.push_back(Record{"rec-000000000000001", "task", {}});
  EXPECT_THAT(config.ValidateRecords(view), IsOk());
}

TEST(IsBlankTest, UnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  };
  // U+200A ends the range of spaces that IsSpaceRune accepts from U+2000, so U+200B falls just
  // outside it. The NUL case needs its explicit length, since otherwise the string would be empty
  // and count as blank.
  const std::vector<Case> cases = {
      {"", true},
      {" \t\n\v\f\r", true},
      {"\xc2\x85\xc2\xa0", true},                      // U+0085, U+00A0
      {"\xe1\x9a\x80\xe2\x80\x8a\xe3\x80\x80", true},  // U+1680, U+200A, U+3000
      {"\xe2\x80\xa8\xe2\x80\xa9", true},              // U+2028, U+2029
      {"\xe2\x80\x8b", false},                         // U+200B zero width space is not white space
      {" x ", false},
      {"\xff", false},
      {std::string("\0", 1), false},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all the failing texts.
  for (const Case& c : cases) EXPECT_EQ(IsBlank(c.text), c.blank) << "text " << c.text;
}

TEST(ErrorCodesTest, CodedErrorWithCauseReadsCodeColonCause) {
  // The error has a code of its own, so CodeOr returns "offline" and the "sync_failed" fallback
  // goes unused.
  const Error e = Error::Coded(kOffline, Error::Plain("timeout"));
  EXPECT_EQ(e.message(), "offline: timeout");
  EXPECT_EQ(CodeOr(e, "sync_failed"), "offline");
}

}  // namespace
}  // namespace ow::synccore
