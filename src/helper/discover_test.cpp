/*
 * Tests discovery from its parts up to the whole exchange. HttpsOrigin and FirstJSONValue are
 * tried on plain strings, then Discover runs against a local HTTP stub that plays back prepared
 * replies. The main rule under test is that a flawed answer yields the web origin exactly as it
 * was passed in.
 */
#include "helper/discover.h"

#include <gtest/gtest.h>

#include "testing/http_stub.h"

namespace ow::helper {
namespace {

using ::ow::testing::HttpStub;
using ::ow::testing::StubReply;

TEST(DiscoverTest, HttpsOriginAcceptsOnlyBareHttpsOrigins) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: rejected
  };
  // The accepted rows also fix the normal form: the scheme is lowered and a final "/" dropped,
  // while the host's capitals and the port stay.
  const Case cases[] = {
      {"https://sync.example.com", "https://sync.example.com"},
      {"HTTPS://Sync.Example.com/", "https://Sync.Example.com"},
      {"https://sync.example.com:8443", "https://sync.example.com:8443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"http://sync.example.com", nullptr},
      {"https://sync.example.com/api", nullptr},
      {"https://sync.example.com?x=1", nullptr},
      {"https://sync.example.com/#f", nullptr},
      {"https://user@sync.example.com", nullptr},
      {"https://", nullptr},
      {"https://:443", nullptr},
      {"https://host:port", nullptr},
      {"", nullptr},
      {"sync.example.com", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = HttpsOrigin(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      EXPECT_EQ(got.value_or("<rejected>"), c.want) << c.text;
    }
  }
}

TEST(DiscoverTest, FirstJSONValue) {
  // The brace inside the string must not close the object.
  EXPECT_EQ(FirstJSONValue(R"(  {"a":"}"} trailing)").value_or("-"), R"({"a":"}"})");
  // Here an escaped quote precedes the brace, so the string goes on; the second object is left out
  // of the result.
  EXPECT_EQ(FirstJSONValue(R"({"a":"\"}"}{})").value_or("-"), R"({"a":"\"}"})");
  EXPECT_FALSE(FirstJSONValue(R"({"a":1)").has_value());
  EXPECT_FALSE(FirstJSONValue("   ").has_value());
}

TEST(DiscoverTest, UsesACleanAnswerAndFallsBackOtherwise) {
  struct Case {
    std::string name;
    StubReply reply;
    std::string want;  // "web" for the web origin
  };
  // Longer than the 4096 bytes Discover keeps, so the object loses its closing brace. The origin
  // lies within the kept part, yet it must not be used.
  std::string big =
      R"({"syncOrigin":"https://sync.example.com","pad":")" + std::string(5000, 'x') + R"("})";
  // The first row also shows that the member name matches in another case and that the origin
  // loses its final "/".
  const Case cases[] = {
      {"clean", StubReply::Status(200, R"({"SyncOrigin":"https://sync.example.com/"})"),
       "https://sync.example.com"},
      {"trailing data", StubReply::Status(200, R"({"syncOrigin":"https://a.example"} junk)"),
       "https://a.example"},
      {"http", StubReply::Status(200, R"({"syncOrigin":"http://sync.example.com"})"), "web"},
      {"path", StubReply::Status(200, R"({"syncOrigin":"https://sync.example.com/x"})"), "web"},
      {"query", StubReply::Status(200, R"({"syncOrigin":"https://s.example?q"})"), "web"},
      {"userinfo", StubReply::Status(200, R"({"syncOrigin":"https://u@s.example"})"), "web"},
      {"wrong type", StubReply::Status(200, R"({"syncOrigin":5})"), "web"},
      {"not json", StubReply::Status(200, "hello"), "web"},
      {"404", StubReply::Status(404), "web"},
      {"too long", StubReply::Status(200, big), "web"},
      {"closed", StubReply::CloseAtOnce(), "web"},
  };
  for (const Case& c : cases) {
    HttpStub stub;
    stub.Push(c.reply);
    // The added "/" checks two things: the request path must not get a double slash, and the
    // fallback must return the slash unchanged.
    std::string got = Discover(Context::Background(), stub.origin() + "/");
    // The stub's origin is known only at run time, so it is mapped to "web" for comparison with
    // the table.
    EXPECT_EQ(got == stub.origin() + "/" ? "web" : got, c.want) << c.name;
    if (stub.request_count() > 0) {
      EXPECT_EQ(stub.requests()[0].target, "/.well-known/ostrelo-sync") << c.name;
      EXPECT_EQ(stub.requests()[0].method, "GET") << c.name;
    }
  }
}

TEST(DiscoverTest, FollowsRedirects) {
  HttpStub stub;
  StubReply moved = StubReply::Status(302);
  // A path without a host is resolved against the origin that sent the redirect.
  moved.headers.push_back({"Location", "/elsewhere"});
  stub.Push(moved);
  stub.Push(StubReply::Status(200, R"({"syncOrigin":"https://moved.example"})"));
  EXPECT_EQ(Discover(Context::Background(), stub.origin()), "https://moved.example");
  // Must stop the test on failure, because the next line reads the second request.
  ASSERT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(stub.requests()[1].target, "/elsewhere");
}

}  // namespace
}  // namespace ow::helper
