/*
 * Runs request() through a real CurlClient against a local HTTP stub, covering the wire format,
 * the mapping of failures to codes, the size limit and broken connections. A test pushes its
 * replies first, and the stub serves them in the order pushed. Call() then makes the request with
 * the fixture's client and leaves the decoded result in answer_. Where it matters, the requests
 * recorded by the stub are inspected afterwards.
 */
#include "synccore/request.h"

#include <gtest/gtest.h>

#include <tuple>

#include "testing/http_stub.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

struct LoginBody {
  std::string code;
};
struct LoginAnswer {
  std::string token;
  bool native = false;
  uint64_t cursor = 0;
};

}  // namespace
}  // namespace ow::synccore

// Both bindings must be declared before request() is instantiated with these types, since encoding
// and decoding look them up.
template <>
struct ow::json::Binding<ow::synccore::LoginBody> {
  static constexpr auto fields = std::make_tuple(Member("code", &ow::synccore::LoginBody::code));
};
template <>
struct ow::json::Binding<ow::synccore::LoginAnswer> {
  static constexpr auto fields =
      std::make_tuple(Member("token", &ow::synccore::LoginAnswer::token),
                      Member("native", &ow::synccore::LoginAnswer::native),
                      Member("cursor", &ow::synccore::LoginAnswer::cursor));
};

namespace ow::synccore {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::HttpStub;
using ::ow::testing::IsOk;
using ::ow::testing::StubReply;
using namespace std::chrono_literals;

class RequestTest : public ::testing::Test {
 protected:
  // The body's code contains "<" and "&", characters that the canonical writer escapes, so the
  // first test can check the escaping on the wire.
  Result<void> Call(std::string token = "tok", const Context& ctx = Context::Background()) {
    ApiTarget target{stub_.origin(), std::move(token), "studio.test.v1"};
    return request(ctx, http_, target, "login", LoginBody{"a<b&c"}, &answer_);
  }

  HttpStub stub_;
  CurlClient http_;
  // Shared by successive calls in a test and not reset between them.
  LoginAnswer answer_;
};

TEST_F(RequestTest, PostsCanonicalJsonWithHeadersAndDecodesTheAnswer) {
  // The answer also probes the lenient reading: "Token" must match the field "token" despite its
  // capital, and the unknown "extra" must be ignored.
  stub_.Push(StubReply::Status(200, R"({"Token":"t-1","native":true,"cursor":42,"extra":[1]})"));
  ASSERT_THAT(Call(), IsOk());
  EXPECT_EQ(answer_.token, "t-1");
  EXPECT_TRUE(answer_.native);
  EXPECT_EQ(answer_.cursor, 42u);
  auto seen = stub_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/login");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("X-Sync-Namespace"), "studio.test.v1");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].body, R"({"code":"a\u003cb\u0026c"})");
}

TEST_F(RequestTest, EmptyTokenSendsNoAuthorization) {
  stub_.Push(StubReply::Status(200, R"({"token":"t"})"));
  ASSERT_THAT(Call(""), IsOk());
  auto seen = stub_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Searches the raw header list by name, so that a header sent with an empty value would count as
  // present too.
  bool has_authorization = false;
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Authorization") has_authorization = true;
  }
  EXPECT_FALSE(has_authorization);
}

struct StatusCase {
  const char* name;
  int status;
  const char* body;
  const char* message;  // the whole error message
};

class RequestStatusTable : public RequestTest, public ::testing::WithParamInterface<StatusCase> {};

// The queued 200 reply is bait. A client that followed the redirect or retried would receive it
// and succeed, and the request count would be 2 instead of 1.
TEST_P(RequestStatusTable, MapsToError) {
  StubReply reply = StubReply::Status(GetParam().status, GetParam().body);
  // Only the redirect case needs a target; it points back at the stub so that a followed redirect
  // would be noticed.
  if (GetParam().status == 302) reply.headers.emplace_back("Location", stub_.origin() + "/other");
  stub_.Push(reply);
  stub_.Push(StubReply::Status(200, R"({"token":"followed"})"));
  EXPECT_THAT(Call(), HasMessage(GetParam().message));
  EXPECT_EQ(stub_.request_count(), 1u);
}

// The rows show which source of the code wins. A non-empty text code beats the status, even when
// spelled "Code". An empty code, a number or a body that is not JSON falls back to the status. 204
// counts as a failure because only 200 is success.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestStatusTable,
    ::testing::Values(StatusCase{"RedirectNotFollowed", 302, "", "server_error"},
                      StatusCase{"Unauthorized", 401, "", "sign_in_required"},
                      StatusCase{"ForbiddenNoBody", 403, "", "sign_in_required"},
                      StatusCase{"ForbiddenEmptyCode", 403, R"({"code":""})", "sign_in_required"},
                      StatusCase{"ForbiddenWithCode", 403, R"({"code":"workspace_revoked"})",
                                 "workspace_revoked"},
                      StatusCase{"NotFound", 404, "", "not_found"},
                      StatusCase{"NotFoundWithCode", 404, R"({"code":"unknown_change"})",
                                 "unknown_change"},
                      StatusCase{"RateLimited", 429, "", "rate_limited"},
                      StatusCase{"ServerError", 500, "", "server_error"},
                      StatusCase{"ServerErrorWithCode", 500, R"({"Code":"quota_exceeded","x":1})",
                                 "quota_exceeded"},
                      StatusCase{"GarbageBody", 503, "<html>busy</html>", "server_error"},
                      StatusCase{"CodeOfWrongType", 400, R"({"code":5})", "server_error"},
                      StatusCase{"NoContent", 204, "", "server_error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cause's wording is the json module's.
TEST_F(RequestTest, UndecodableAnswerIsInvalidResponseWithCause) {
  // In order: not JSON, an empty body, a wrong type for a known field, and a valid object followed
  // by extra text, which shows that the whole body must decode.
  for (const char* body : {"<html>", "", R"({"cursor":"x"})", R"({"token":"a"} trailing)"}) {
    SCOPED_TRACE(body);
    stub_.Push(StubReply::Status(200, body));
    Result<void> got = Call();
    EXPECT_THAT(got, HasCode("invalid_response"));
    ASSERT_FALSE(got.ok());
    ASSERT_NE(got.error().cause(), nullptr);
  }
}

TEST_F(RequestTest, ResponseSizeLimitIsJudgedBeforeTheStatus) {
  // {"token":"xxx...x"} of exactly the limit.
  std::string exact = R"({"token":")" + std::string(kMaxResponseBytes - 12, 'x') + R"("})";
  // The JSON around the value takes 12 bytes, 10 before the x's and 2 after. With a limit of
  // 8388608 the token is 8388596 characters long, and a body of exactly the limit is still
  // accepted.
  ASSERT_EQ(exact.size(), kMaxResponseBytes);
  stub_.Push(StubReply::Status(200, exact));
  ASSERT_THAT(Call(), IsOk());
  EXPECT_EQ(answer_.token.size(), kMaxResponseBytes - 12);

  // One trailing space is legal JSON whitespace, so only the size can cause the failure.
  std::string over = exact + " ";
  // Status 500 would otherwise give "server_error"; getting the size error for both shows that the
  // limit is applied first.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    stub_.Push(StubReply::Status(status, over));
    EXPECT_THAT(Call(), HasMessage("response_too_large"));
    StubReply chunked = StubReply::Status(status, "");
    // Sent in pieces, the body passes the limit only with its last one-byte chunk.
    chunked.chunks = {exact, " "};
    stub_.Push(chunked);
    EXPECT_THAT(Call(), HasMessage("response_too_large"));
  }
}

TEST_F(RequestTest, UnreachableOrSilentServerIsOffline) {
  // A server that never answers, bounded by the context's deadline.
  stub_.Push(StubReply::NeverAnswer());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  // The message is the code followed by its cause, here the context's own error.
  EXPECT_THAT(Call("tok", ctx), HasMessage("offline: context deadline exceeded"));
  cancel();

  // The same, bounded by the client's own time-out.
  stub_.Push(StubReply::NeverAnswer());
  // The context has no deadline here, so only the client's 200 ms can end the wait.
  CurlClient quick({.timeout = 200ms});
  LoginAnswer answer;
  Result<void> timed_out = request(Context::Background(), quick, {stub_.origin(), "tok", "ns"},
                                   "sync", LoginBody{}, &answer);
  EXPECT_THAT(timed_out, HasCode("offline"));
  // Only the prefix is compared; the text after it is left open.
  EXPECT_TRUE(timed_out.error().message().starts_with("offline: http exchange failed: "));

  // Closed without an answer, and broken in the middle of the body.
  stub_.Push(StubReply::CloseAtOnce());
  EXPECT_THAT(Call(), HasCode("offline"));
  StubReply broken = StubReply::Status(200, "");
  broken.chunks = {R"({"token":)"};
  // Status 200 has already been sent when the stream breaks, yet the result is "offline" and not
  // "invalid_response", because the partial body never reaches the decoder.
  broken.break_stream = true;
  stub_.Push(broken);
  EXPECT_THAT(Call(), HasCode("offline"));
}

TEST(Request, ConnectionRefusedIsOffline) {
  std::string origin;
  {
    // The stub is destroyed at the closing brace, so nothing listens at the copied origin when the
    // request is made.
    HttpStub gone;
    origin = gone.origin();
  }
  CurlClient http;
  LoginAnswer answer;
  Result<void> got =
      request(Context::Background(), http, {origin, "tok", "ns"}, "login", LoginBody{}, &answer);
  EXPECT_THAT(got, HasCode("offline"));
  EXPECT_TRUE(got.error().message().starts_with("offline: http exchange failed: "))
      << got.error().message();
}

}  // namespace
}  // namespace ow::synccore
