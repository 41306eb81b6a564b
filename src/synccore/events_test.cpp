/*
 * Checks the parser on plain strings and the watcher against a stub HTTP server with a fake clock.
 * The watcher tests queue replies in stub_, call Start to run WatchEvents on a second thread, step
 * it through its waits with ExpectWait, and collect its result with Finish. Back-off times pass
 * only when a test advances clock_, so waits of up to 30 s cost no real time and can be compared
 * exactly. The two threads meet in stub_, clock_ and the atomic calls_.
 */
#include "synccore/events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/http_stub.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ::ow::testing::FakeClock;
using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::HttpStub;
using ::ow::testing::IsOk;
using ::ow::testing::StubReply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// ---- The parser ----

struct ParseCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::vector<std::string> pieces;  // fed one after another
  std::vector<std::string> events;
};

class EventStreamParserTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EventStreamParserTable, YieldsEvents) {
  const ParseCase& c = GetParam();
  EventStreamParser parser;
  std::vector<std::string> events;
  // One parser takes all pieces in turn, so a line or block may be cut anywhere between them, as
  // in "BlockSplitAcrossPieces", where even "\r" and "\n" arrive apart.
  for (const std::string& piece : c.pieces) ASSERT_THAT(parser.Feed(piece, &events), IsOk());
  EXPECT_EQ(events, c.events);

  // Byte by byte gives the same.
  EventStreamParser bytewise;
  std::vector<std::string> again;
  for (const std::string& piece : c.pieces) {
    // Single bytes force each line through the parser's stored partial line, while the run above
    // mostly takes the path that reads a line straight from the input.
    for (char ch : piece) ASSERT_THAT(bytewise.Feed(std::string_view(&ch, 1), &again), IsOk());
  }
  EXPECT_EQ(again, c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventStreamParserTable,
    ::testing::Values(
        ParseCase{"ChangeWithSpaceAndData", {"event: change\ndata: {}\n\n"}, {"change"}},
        ParseCase{"NoSpaceAfterColon", {"event:change\n\n"}, {"change"}},
        ParseCase{"CrLfLines", {"event: change\r\ndata: x\r\n\r\n"}, {"change"}},
        ParseCase{"WhiteSpaceTrimmed", {"event: \t change \t\r\n\n"}, {"change"}},
        ParseCase{"LastEventLineWins", {"event: other\nevent: change\n\n"}, {"change"}},
        ParseCase{"LastEventLineWinsOther", {"event: change\nevent: other\n\n"}, {"other"}},
        ParseCase{"EmptyEventName", {"event:\n\n"}, {""}},
        ParseCase{"BlockWithoutEventLine", {"data: change\n\n"}, {}},
        ParseCase{"CommentIgnored", {": event: change\n\n"}, {}},
        ParseCase{"FieldNameIsCaseSensitive", {"Event: change\n\n"}, {}},
        ParseCase{"OtherFieldWithEventPrefix", {"events: change\n\n"}, {}},
        ParseCase{"UnfinishedBlockYieldsNothing", {"event: change\n"}, {}},
        ParseCase{"BareCarriageReturnIsNotALineEnd", {"event: change\rx\n\n"}, {"change\rx"}},
        ParseCase{"EmptyLinesAlone", {"\n\n\r\n"}, {}},
        ParseCase{"SeveralBlocks",
                  {"event: change\n\n: keep-alive\n\nevent: revoked\n\n"},
                  {"change", "revoked"}},
        ParseCase{
            "BlockSplitAcrossPieces", {"eve", "nt: cha", "nge\r", "\n", "\r", "\n"}, {"change"}},
        ParseCase{"EventResetsBetweenBlocks", {"event: change\n\ndata: x\n\n"}, {"change"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventStreamParser, LineLimitIs65536BytesWithoutLineEnd) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The text without line end is 65536 bytes here and 65537 in `over`. The last case appends one
  // more and has no "\n": at 65538 bytes even a trailing "\r" could not bring the line back within
  // the limit, so it must fail without waiting for the end.
  std::string at_limit(kMaxEventLine, 'x');
  std::string over = at_limit + "x";
  for (const Case& c :
       {Case{"at limit", at_limit + "\n", true}, Case{"at limit with CR", at_limit + "\r\n", true},
        Case{"over", over + "\n", false}, Case{"over with CR", over + "\r\n", false},
        Case{"over without line end yet", over + "x", false}}) {
    SCOPED_TRACE(c.name);
    for (bool whole : {true, false}) {
      EventStreamParser parser;
      std::vector<std::string> events;
      Result<void> result = Ok();
      if (whole) {
        result = parser.Feed(c.text, &events);
      } else {
        // Pieces of 1000 bytes make the limit apply to the stored part and the new piece together,
        // since no single piece comes near it. The loop stops at the first failure because the
        // parser is unusable from then on.
        for (size_t i = 0; i < c.text.size() && result.ok(); i += 1000) {
          result = parser.Feed(std::string_view(c.text).substr(i, 1000), &events);
        }
      }
      if (c.ok) {
        EXPECT_THAT(result, IsOk());
      } else {
        EXPECT_THAT(result, HasMessage("event stream line too long"));
      }
    }
  }
}

TEST(EventStreamParser, EventsBeforeAnOverlongLineAreKept) {
  EventStreamParser parser;
  std::vector<std::string> events;
  // The over-long line is followed by a well-formed block in the same input. Its name must not
  // appear, which shows that parsing stops at the failure, and the second Feed shows that the
  // failure sticks.
  std::string text = "event: change\n\n" + std::string(kMaxEventLine + 5, 'x') + "\nevent: x\n\n";
  EXPECT_THAT(parser.Feed(text, &events), HasMessage("event stream line too long"));
  EXPECT_THAT(events, ElementsAre("change"));
  EXPECT_THAT(parser.Feed("event: change\n\n", &events), HasMessage("event stream line too long"));
}

// ---- The watcher ----

StubReply EventStream(std::vector<std::string> chunks) {
  StubReply r = StubReply::Status(200, "", "text/event-stream");
  r.chunks = std::move(chunks);
  return r;
}

// Runs WatchEvents on its own thread against the stub, with a fake clock.
class WatchEventsTest : public ::testing::Test {
 protected:
  // An empty origin stands for the stub's own. A test may call Start again once Finish has
  // collected the previous result, as the tests with several statuses or origins do.
  void Start(std::string origin = "") {
    if (origin.empty()) origin = stub_.origin();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // std::launch::async forces a thread of its own; a deferred call would run only inside Finish,
    // and ExpectWait would find no sleeper. The context is copied into the lambda because Start
    // returns while the watcher still runs.
    result_ = std::async(std::launch::async, [this, ctx = ctx, origin] {
      return WatchEvents(
          ctx, origin, "tok-1", "studio.test.v1", [this] { OnEvent(); }, clock_);
    });
  }
  Result<void> Finish() { return result_.get(); }
  void Cancel() { cancel_(); }
  // Waits until the watcher sleeps, checks the wait and lets it run on.
  void ExpectWait(platform::Clock::Duration d) {
    // The wait must come first: until the watcher sleeps, LastSleep does not yet speak of the
    // current back-off.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(clock_.LastSleep(), d);
    clock_.Advance(d);
  }

  // Runs on the watcher's thread, inside the open connection. LongConnectionTest overrides it to
  // make time pass there.
  virtual void OnEvent() { ++calls_; }

  // Cancels before waiting, so that a test that stopped at a failed assertion does not hang on a
  // watcher that would retry forever. After Finish the future is no longer valid and there is
  // nothing left to wait for.
  void TearDown() override {
    if (cancel_) cancel_();
    if (result_.valid()) (void)result_.get();
  }

  HttpStub stub_;
  FakeClock clock_;
  std::atomic<int> calls_{0};
  CancelFunc cancel_;
  std::future<Result<void>> result_;
};

TEST_F(WatchEventsTest, SendsTheStreamRequestAndEndsAfterRevoked) {
  StubReply reply = EventStream(
      {"event: change\ndata: 1\n\n", ": ping\n\n", "event: revoked\n\n", "event: change\n\n"});
  // The server side keeps the stream open, so Finish can return only because the watcher itself
  // ends at "revoked". The count is 2, for the first "change" and "revoked"; the "change" after it
  // is not reported.
  reply.hold_open = true;
  stub_.Push(reply);
  Start();
  EXPECT_THAT(Finish(), IsOk());
  EXPECT_EQ(calls_, 2);
  EXPECT_TRUE(clock_.sleeps().empty());
  auto seen = stub_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/events");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].Header("X-Sync-Namespace"), "studio.test.v1");
  EXPECT_EQ(seen[0].Header("Accept"), "text/event-stream");
}

TEST_F(WatchEventsTest, RefusedTokenEndsWithoutRetry) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    stub_.Push(StubReply::Status(status, "", ""));
    Start();
    EXPECT_THAT(Finish(), HasCode("sign_in_required"));
  }
  // One request for each of the two statuses, so neither was tried again.
  EXPECT_EQ(stub_.request_count(), 2u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(WatchEventsTest, RefusedTokenWinsOverAServerCode) {
  // The head callback stops the exchange on the status alone, before the body is looked at, so the
  // code in the body has no influence.
  stub_.Push(StubReply::Status(403, R"({"code":"workspace_gone"})"));
  Start();
  EXPECT_THAT(Finish(), HasMessage("sign_in_required"));
}

TEST_F(WatchEventsTest, WrongContentTypeBacksOffExponentially) {
  stub_.SetDefault(StubReply::Status(200, "{}", "application/json"));
  Start();
  // Doubling 16 s would give 32 s, which is cut to 30 s and stays there.
  for (auto d : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) ExpectWait(d);
  // Seven waits have passed, so the eighth attempt has failed once the watcher sleeps again.
  // Counting requests before that could miss the last one.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(stub_.request_count(), 8u);
  Cancel();
  EXPECT_THAT(Finish(), HasMessage("context canceled"));
  EXPECT_EQ(calls_, 0);
}

TEST_F(WatchEventsTest, FailedAttemptsOfEveryKindAreRetried) {
  // The second block is cut off in the middle of its name, so it must not be reported, neither now
  // nor joined to the next connection's data.
  StubReply broken = EventStream({"event: change\n\n", "event: cha"});
  broken.break_stream = true;
  StubReply overlong = EventStream({std::string(kMaxEventLine + 1, 'x') + "\nevent: change\n\n"});
  overlong.hold_open = true;
  // Seven replies with six waits between them. The 204 has the right content type and is still a
  // failed attempt, since only status 200 counts. The clock stands still during the connections,
  // so even those that delivered an event do not reset the back-off.
  stub_.Script({StubReply::Status(500, "", ""), StubReply::CloseAtOnce(), broken, overlong,
                EventStream({"event: change\n\n"}), StubReply::Status(204, "", "text/event-stream"),
                EventStream({"event: revoked\n\n"})});
  Start();
  for (auto d : {1s, 2s, 4s, 8s, 16s, 30s}) ExpectWait(d);
  EXPECT_THAT(Finish(), IsOk());
  EXPECT_EQ(calls_, 3);  // the broken stream's block, the ended stream's, "revoked"
  EXPECT_EQ(stub_.request_count(), 7u);
}

TEST_F(WatchEventsTest, UnreachableServerIsRetried) {
  // Binding to port 0 lets the system pick a free port. The socket never listens and is closed
  // before the watcher starts, so connections to that port should be refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  Start("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ExpectWait(1s);
  ExpectWait(2s);
  Cancel();
  EXPECT_THAT(Finish(), HasMessage("context canceled"));
}

// A connection that lasted longer than 30 s resets the back-off; one of
// exactly 30 s does not.
class LongConnectionTest : public WatchEventsTest,
                           public ::testing::WithParamInterface<std::pair<int, int>> {
 protected:
  void OnEvent() override {
    ++calls_;
    // Advancing the clock from within the callback makes the connection seem to last this long
    // without any real delay.
    clock_.Advance(std::chrono::seconds(GetParam().first));
  }
};

TEST_P(LongConnectionTest, ResetsBackoffOnlyAfterMoreThan30s) {
  StubReply stream = EventStream({"event: change\n\n"});
  stream.break_stream = true;
  // The two 500 answers first raise the back-off to 4 s, so that the third wait tells a reset (1
  // s) from none (4 s).
  stub_.Script({StubReply::Status(500, "", ""), StubReply::Status(500, "", ""), stream});
  stub_.SetDefault(StubReply::Status(500, "", ""));
  Start();
  ExpectWait(1s);
  ExpectWait(2s);
  ExpectWait(std::chrono::seconds(GetParam().second));
  Cancel();
  EXPECT_THAT(Finish(), HasMessage("context canceled"));
  EXPECT_EQ(calls_, 1);
}

// Each pair is the seconds the connection lasts and the seconds of the wait that follows: 31
// resets to 1, while 30 is not more than the threshold and keeps 4.
INSTANTIATE_TEST_SUITE_P(Durations, LongConnectionTest,
                         ::testing::Values(std::pair{31, 1}, std::pair{30, 4}));

TEST_F(WatchEventsTest, CancelDuringAWaitEndsAtOnce) {
  stub_.SetDefault(StubReply::Status(503, "", ""));
  Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Cancel();
  EXPECT_THAT(Finish(), HasMessage("context canceled"));
  EXPECT_EQ(stub_.request_count(), 1u);
  // The clock is never advanced, so only the cancellation can have ended this single wait of 1 s.
  EXPECT_THAT(clock_.sleeps(), ElementsAreArray({platform::Clock::Duration(1s)}));
}

TEST_F(WatchEventsTest, CancelDuringAnOpenStreamEndsAtOnce) {
  StubReply stream = EventStream({"event: change\n\n"});
  stream.hold_open = true;
  stub_.Push(stream);
  Start();
  // A request alone does not show that the stream is being read; the loop below also waits for the
  // first callback, so the cancellation is sure to hit an open stream.
  ASSERT_TRUE(stub_.WaitForRequests(1, 10s));
  while (calls_ == 0) std::this_thread::sleep_for(1ms);
  Cancel();
  EXPECT_THAT(Finish(), HasMessage("context canceled"));
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(WatchEventsTest, BadOriginFailsBeforeAnyRequest) {
  Start("http://sync.example.com");
  // Plain http is refused here because the host is not a loopback one; the stub's own origin
  // passes. The second origin has the right scheme but carries a path.
  EXPECT_THAT(Finish(), HasCode("https_required"));
  Start("https://sync.example.com/path");
  EXPECT_THAT(Finish(), HasCode("invalid_origin"));
  EXPECT_EQ(stub_.request_count(), 0u);
}

}  // namespace
}  // namespace ow::synccore
