/*
 * Drives CurlClient over real loopback sockets against an in-process HTTP stub and checks what
 * comes back and, where it matters, what reached the server. A test first queues the replies it
 * needs, then calls Do for a whole answer or Stream for one delivered through callbacks. Errors
 * are told apart by text: transport failures and the client's own timeout start with "http
 * exchange failed: ", an ended context gives its own message, and an oversized body has its own
 * code. The stub belongs to the fixture, so queued replies and recorded requests don't carry over
 * between tests.
 */
#include "synccore/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/http_stub.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::HttpStub;
using ::ow::testing::IsOk;
using ::ow::testing::StubReply;
using namespace std::chrono_literals;

// A loopback port on which nothing listens.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which asks the kernel to choose a free port;
  // getsockname then overwrites addr with the number it chose. Closing the socket is what leaves
  // the port without a listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket API keeps the port in network byte order, while the URL needs the host's number.
  return ntohs(addr.sin_port);
}

// False for a successful result too, so an exchange that unexpectedly succeeds fails the
// expectation without its error being read.
bool StartsWith(const Result<HttpResponse>& r, std::string_view prefix) {
  return !r.ok() && r.error().message().starts_with(prefix);
}

class CurlClientTest : public ::testing::Test {
 protected:
  // Sets only the URL; the method, headers and body keep HttpRequest's defaults.
  HttpRequest Get(std::string path = "/x") {
    HttpRequest r;
    r.url = stub_.origin() + path;
    return r;
  }
  HttpStub stub_;
};

TEST_F(CurlClientTest, PostSendsHeadersAndBodyAndReturnsAnswer) {
  StubReply reply = StubReply::Status(200, R"({"ok":true})");
  reply.headers.emplace_back("X-Extra", "1");
  stub_.Push(reply);
  CurlClient http;
  HttpRequest req{"POST", stub_.origin() + "/api/v1/sync", {{"X-Sync-Namespace", "ns"}}, "{}"};
  Result<HttpResponse> got = http.Do(Context::Background(), req);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"ok":true})");
  // Look-ups differ in case from the names as sent ("X-Extra" is asked for as "X-EXTRA"), and a
  // header that is not there reads as empty text.
  EXPECT_EQ(got->Header("content-type"), "application/json");
  EXPECT_EQ(got->Header("X-EXTRA"), "1");
  EXPECT_EQ(got->Header("missing"), "");
  auto seen = stub_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/sync");
  EXPECT_EQ(seen[0].Header("X-Sync-Namespace"), "ns");
  // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for an interim
  // answer; none may reach the server.
  EXPECT_EQ(seen[0].Header("Expect"), "");
  EXPECT_EQ(seen[0].body, "{}");
}

TEST_F(CurlClientTest, PostWithEmptyBodySendsZeroLength) {
  stub_.Push(StubReply::Status(204, ""));
  CurlClient http;
  Result<HttpResponse> got =
      http.Do(Context::Background(), {"POST", stub_.origin() + "/p", {}, ""});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 204);
  // The header must be there with the value "0"; leaving it out for an empty body would fail here.
  EXPECT_EQ(stub_.requests()[0].Header("Content-Length"), "0");
}

TEST_F(CurlClientTest, RedirectIsReturnedNotFollowed) {
  StubReply reply = StubReply::Status(302, "");
  reply.headers.emplace_back("Location", stub_.origin() + "/elsewhere");
  stub_.Push(reply);
  // Bait: a client that followed the redirect would take this reply and return 200 instead of 302.
  stub_.Push(StubReply::Status(200, "followed"));
  CurlClient http;
  Result<HttpResponse> got = http.Do(Context::Background(), Get());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->Header("Location"), stub_.origin() + "/elsewhere");
  EXPECT_EQ(stub_.request_count(), 1u);
}

TEST_F(CurlClientTest, BodyCapIsInclusive) {
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    bool ok;
  };
  for (const Case& c :
       {Case{"at cap", 1000, false, true}, Case{"one over", 1001, false, false},
        Case{"at cap chunked", 1000, true, true}, Case{"one over chunked", 1001, true, false}}) {
    SCOPED_TRACE(c.name);
    StubReply reply = StubReply::Status(200, "");
    if (c.chunked) {
      // Splits the body so that only the sum can break the cap: 999 + 1 = 1000 bytes pass, 1000 +
      // 1 = 1001 fail on the last byte. A chunked answer announces no length, so the client has to
      // count as it receives.
      reply.chunks = {std::string(c.size - 1, 'a'), "b"};
    } else {
      reply.body = std::string(c.size, 'a');
    }
    stub_.Push(reply);
    CurlClient http({.max_body = 1000});
    Result<HttpResponse> got = http.Do(Context::Background(), Get());
    if (c.ok) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->body.size(), c.size);
    } else {
      EXPECT_THAT(got, HasCode("response_too_large"));
    }
  }
}

TEST_F(CurlClientTest, OverallTimeoutFailsTheExchange) {
  stub_.Push(StubReply::NeverAnswer());
  CurlClient http({.timeout = 200ms});
  Result<HttpResponse> got = http.Do(Context::Background(), Get());
  // The client's own limit counts as a transport failure, unlike the context deadline in the next
  // test.
  EXPECT_TRUE(StartsWith(got, "http exchange failed: ")) << testing::DescribeResult(got);
}

TEST_F(CurlClientTest, ContextDeadlineEndsTheExchange) {
  stub_.Push(StubReply::NeverAnswer());
  // A timeout of 0ms must not expire at once, so the context's 200 ms deadline is what ends this
  // exchange.
  CurlClient http({.timeout = 0ms});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  EXPECT_THAT(http.Do(ctx, Get()), HasMessage("context deadline exceeded"));
  cancel();
}

TEST_F(CurlClientTest, CancellingTheContextEndsTheExchange) {
  stub_.Push(StubReply::NeverAnswer());
  CurlClient http({.timeout = 0ms});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waits until the stub has the request, so that the cancel lands in the middle of the
    // exchange. Cancelling earlier would only repeat the case of a context that ended before the
    // call.
    stub_.WaitForRequests(1, 10s);
    cancel();
  });
  EXPECT_THAT(http.Do(ctx, Get()), HasMessage("context canceled"));
  // Destroying a std::thread that is still joinable terminates the process.
  canceller.join();
}

TEST_F(CurlClientTest, EndedContextSendsNothing) {
  CurlClient http;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(http.Do(ctx, Get()), HasMessage("context canceled"));
  // The error alone would not show this: the context has to be checked before anything is sent.
  EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(CurlClientTest, TransportFailuresAreHttpExchangeFailed) {
  CurlClient http;
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  EXPECT_TRUE(StartsWith(http.Do(Context::Background(), refused), "http exchange failed: "));

  stub_.Push(StubReply::CloseAtOnce());
  EXPECT_TRUE(StartsWith(http.Do(Context::Background(), Get()), "http exchange failed: "));

  // libcurl itself can read file URLs, so the client has to refuse the scheme rather than return a
  // local file's content.
  HttpRequest other_scheme;
  other_scheme.url = "file:///etc/passwd";
  EXPECT_TRUE(StartsWith(http.Do(Context::Background(), other_scheme), "http exchange failed: "));
}

TEST_F(CurlClientTest, StreamDeliversChunksAsTheyArrive) {
  StubReply reply = StubReply::Status(200, "", "text/event-stream");
  reply.chunks = {"event: change\n", "\n", "data: x\n\n"};
  // The pause keeps the chunks apart on the wire; sent back to back they could arrive as one
  // piece.
  reply.pause = 20ms;
  stub_.Push(reply);
  CurlClient http({.timeout = 0ms});
  long head_status = 0;
  std::string received;
  int pieces = 0;
  Result<HttpResponse> got = http.Stream(
      Context::Background(), Get("/api/v1/events"),
      [&](const HttpResponse& head) {
        head_status = head.status;
        EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
        return true;
      },
      [&](std::string_view bytes) {
        received += bytes;
        ++pieces;
        return true;
      });
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(received, "event: change\n\ndata: x\n\n");
  // Not exactly 3, because the transport may still merge neighbouring chunks; at least 2 proves
  // that the body was not collected first.
  EXPECT_GE(pieces, 2);
}

TEST_F(CurlClientTest, StreamStopsWhenACallbackSaysSo) {
  StubReply open = StubReply::Status(200, "", "text/event-stream");
  open.chunks = {"first"};
  // The server never ends this answer, so Stream can return only because the data callback said
  // false. Such a stop is a success, not an error.
  open.hold_open = true;
  stub_.Push(open);
  stub_.Push(StubReply::Status(403, "denied"));
  CurlClient http({.timeout = 0ms});

  std::string received;
  Result<HttpResponse> by_data = http.Stream(
      Context::Background(), Get(), [](const HttpResponse&) { return true; },
      [&](std::string_view bytes) {
        received += bytes;
        return false;
      });
  ASSERT_THAT(by_data, IsOk());
  EXPECT_EQ(received, "first");

  bool data_seen = false;
  // Refusing at the head: 403 makes the callback return false, so "denied" must never reach the
  // data callback, yet the status is still in the result.
  Result<HttpResponse> by_head = http.Stream(
      Context::Background(), Get(), [](const HttpResponse& head) { return head.status == 200; },
      [&](std::string_view) {
        data_seen = true;
        return true;
      });
  ASSERT_THAT(by_head, IsOk());
  EXPECT_EQ(by_head->status, 403);
  EXPECT_FALSE(data_seen);
}

TEST_F(CurlClientTest, StreamBrokenMidBodyIsAnError) {
  StubReply reply = StubReply::Status(200, "", "text/event-stream");
  reply.chunks = {"event: change\n"};
  reply.break_stream = true;
  stub_.Push(reply);
  CurlClient http({.timeout = 0ms});
  std::string received;
  Result<HttpResponse> got =
      http.Stream(Context::Background(), Get(), nullptr, [&](std::string_view bytes) {
        received += bytes;
        return true;
      });
  EXPECT_TRUE(StartsWith(got, "http exchange failed: ")) << testing::DescribeResult(got);
  EXPECT_EQ(received, "event: change\n");
}

TEST_F(CurlClientTest, CancellingAStreamEndsIt) {
  StubReply reply = StubReply::Status(200, "", "text/event-stream");
  reply.chunks = {": hello\n"};
  reply.hold_open = true;
  stub_.Push(reply);
  CurlClient http({.timeout = 0ms});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<HttpResponse> got =
      http.Stream(ctx, Get(), nullptr, [&, cancel = cancel](std::string_view) {
        cancel();
        return true;
      });
  EXPECT_THAT(got, HasMessage("context canceled"));
}

TEST_F(CurlClientTest, CloseTwiceAndReuse) {
  // A default reply serves both requests, before and after Close. Closing twice must do no harm,
  // and the next Do has to work again.
  stub_.SetDefault(StubReply::Status(200, "again"));
  CurlClient http;
  ASSERT_THAT(http.Do(Context::Background(), Get()), IsOk());
  http.Close();
  http.Close();
  Result<HttpResponse> got = http.Do(Context::Background(), Get());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->body, "again");
}

}  // namespace
}  // namespace ow::synccore
