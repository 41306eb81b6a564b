/*
 * Checks validOrigin from both sides with two tables, each run through its own parameterised test:
 * one pairs an input with the exact origin expected back, the other pairs an input with the error
 * code expected. Two plain tests follow for what a table row does not express: feeding a result
 * back in, and an input with a NUL inside it.
 */
#include "synccore/origin.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;

struct Accepted {
  const char* input;
  // Compared byte for byte, so a row fixes letter case, port and the missing trailing slash all at
  // once.
  const char* origin;
};

class ValidOriginAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ValidOriginAccepts, ReturnsNormalisedOrigin) {
  Result<std::string> got = validOrigin(GetParam().input);
  // Stops this case on an error, because the next line dereferences the result; the message shows
  // which error came back.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidOriginAccepts,
    ::testing::Values(Accepted{"https://sync.example.com", "https://sync.example.com"},
                      Accepted{"https://sync.example.com/", "https://sync.example.com"},
                      Accepted{"https://sync.example.com:8443/", "https://sync.example.com:8443"},
                      Accepted{"https://sync.example.com:443", "https://sync.example.com:443"},
                      Accepted{"HTTPS://Sync.Example.COM", "https://sync.example.com"},
                      Accepted{"https://10.0.0.5", "https://10.0.0.5"},
                      Accepted{"https://[2001:db8::1]:9000/", "https://[2001:db8::1]:9000"},
                      Accepted{"http://localhost", "http://localhost"},
                      Accepted{"http://localhost:8080/", "http://localhost:8080"},
                      Accepted{"http://LOCALHOST:8080", "http://localhost:8080"},
                      Accepted{"http://127.0.0.1:9/", "http://127.0.0.1:9"},
                      Accepted{"http://[::1]:8080", "http://[::1]:8080"},
                      Accepted{"http://[::1]", "http://[::1]"},
                      Accepted{"HTTP://127.0.0.1", "http://127.0.0.1"},
                      Accepted{"https://localhost:1", "https://localhost:1"}));

struct Refused {
  const char* input;
  const char* code;
};

class ValidOriginRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ValidOriginRefuses, FailsWithCode) {
  EXPECT_THAT(validOrigin(GetParam().input), HasCode(GetParam().code)) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidOriginRefuses,
    ::testing::Values(
        // Not a bare origin.
        Refused{"", "invalid_origin"}, Refused{"sync.example.com", "invalid_origin"},
        Refused{"https://", "invalid_origin"},
        Refused{"https:///sync.example.com", "invalid_origin"},
        Refused{"https:sync.example.com", "invalid_origin"},
        Refused{" https://sync.example.com", "invalid_origin"},
        Refused{"https://sync.example.com/api", "invalid_origin"},
        Refused{"https://sync.example.com//", "invalid_origin"},
        Refused{"https://sync.example.com/a/..", "invalid_origin"},
        Refused{"https://sync.example.com?x=1", "invalid_origin"},
        Refused{"https://sync.example.com/?", "invalid_origin"},
        Refused{"https://sync.example.com#top", "invalid_origin"},
        Refused{"https://sync.example.com/#", "invalid_origin"},
        Refused{"https://user@sync.example.com", "invalid_origin"},
        Refused{"https://user:pw@sync.example.com", "invalid_origin"},
        Refused{"https://@sync.example.com", "invalid_origin"},
        Refused{"https://sync.example.com:99999", "invalid_origin"},
        Refused{"https://sync.example.com:port", "invalid_origin"},
        Refused{"http://:8080", "invalid_origin"},
        Refused{"mailto:someone@example.com", "invalid_origin"},
        Refused{"ftp://sync.example.com/files", "invalid_origin"},
        Refused{"http://user@localhost:8080", "invalid_origin"},
        Refused{"https://%2541.com", "invalid_origin"},
        Refused{"https://%41.com", "invalid_origin"}, Refused{"https://%e5.com", "invalid_origin"},
        Refused{"https://a%2Eb.com", "invalid_origin"},
        Refused{"http://[::1%25eth%30]", "invalid_origin"},
        Refused{"http://[::1%eth0]", "invalid_origin"},
        // Parsed, but not a scheme we may talk to.
        Refused{"http://sync.example.com", "https_required"},
        Refused{"http://192.168.1.10:8080", "https_required"},
        Refused{"http://10.0.0.1", "https_required"}, Refused{"http://[fe80::1]", "https_required"},
        Refused{"http://localhost.example.com", "https_required"},
        Refused{"http://127.0.0.2", "https_required"},
        Refused{"ftp://sync.example.com", "https_required"},
        Refused{"ws://localhost:8080", "https_required"}));

// What the check returns, checked again, comes back unchanged: the event
// stream checks the stored origin once more and must reach the same server.
TEST(ValidOrigin, ResultIsAFixedPoint) {
  // The zone row matters most: libcurl reports "eth0" apart from the host, and validOrigin must
  // put "%25eth0" back before the "]" for the second pass to read the same address.
  for (const char* text :
       {"https://sync.example.com", "HTTPS://Sync.Example.COM:8443/", "https://[2001:db8::1]:9000",
        "https://[fe80::1%25eth0]:8443", "http://[::1]"}) {
    Result<std::string> once = validOrigin(text);
    ASSERT_THAT(once, IsOk()) << text;
    Result<std::string> twice = validOrigin(*once);
    ASSERT_THAT(twice, IsOk()) << *once;
    // Compared with the first result, not with the input, which may still have capitals or a
    // trailing slash.
    EXPECT_EQ(*twice, *once) << text;
  }
}

TEST(ValidOrigin, EmbeddedNulIsInvalid) {
  EXPECT_THAT(validOrigin(std::string_view("https://a.example\0.com", 22)),
              HasCode("invalid_origin"));
}

}  // namespace
}  // namespace ow::synccore
