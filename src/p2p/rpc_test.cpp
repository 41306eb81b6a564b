// RPC calls end to end over an in-memory connection pair: the four call
// kinds, statuses, deadlines, cancellation, the 4 MiB bound and peers that
// break the framing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "p2p/memory_conn.h"
#include "p2p/rpc_client.h"
#include "p2p/rpc_frame.h"
#include "p2p/rpc_server.h"
#include "p2p/rpc_stream.h"
#include "rpc_test.pb.h"
#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using testpb::Echo;
using namespace std::chrono_literals;

PeerInfo Peer(std::string id) {
  PeerInfo p;
  p.peer_id = std::move(id);
  return p;
}

Echo Msg(int64_t n, std::string data = {}) {
  Echo e;
  e.set_n(n);
  e.set_data(std::move(data));
  return e;
}

// A latch a handler opens and the test waits on (in real time, bounded).
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and not reset, so an Open that comes before WaitOpen is not lost: the predicate
  // finds it set and the wait returns at once.
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // False when nothing opened the latch within 10 seconds, so a handler that hangs fails the
  // test's assertion instead of blocking it for good.
  bool WaitOpen() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return open; });
  }
};

class RpcTest : public ::testing::Test {
 protected:
  // Registers the handlers and serves one end of the pair before the client uses the other. Server
  // and client log to the same log_sink_, so Warnings() shows what either side reported.
  void SetUp() override {
    log_sink_ = std::make_shared<platform::CapturingSink>();
    server_ = std::make_unique<RpcServer>(platform::Logger(log_sink_, "test", "rpc"));
    RpcMethods methods;
    // Replies with n + 1 and the data unchanged (41 with "x" gives 42 with "x"), and leaves traces
    // in calls_ and seen_peer_ that show whether it ran and for whom.
    methods["Echo"] = UnaryHandler<Echo, Echo>([this](const Context& ctx, const Echo& req) {
      ++calls_;
      const PeerInfo* peer = PeerFromContext(ctx);
      seen_peer_ = peer ? peer->peer_id : "";
      Echo out = req;
      out.set_n(req.n() + 1);
      return Result<Echo>(out);
    });
    methods["Sum"] = [](ServerCall& call) -> Result<void> {
      int64_t sum = 0;
      Echo m;
      for (;;) {
        OW_ASSIGN_OR_RETURN(bool got, call.Recv(&m));
        if (!got) break;
        sum += m.n();
      }
      return call.SendLast(Msg(sum));
    };
    methods["Count"] =
        ServerStreamHandler<Echo>([](const Echo& req, ServerCall& call) -> Result<void> {
          for (int64_t i = 0; i < req.n(); ++i) OW_RETURN_IF_ERROR(call.Send(Msg(i)));
          return Ok();
        });
    methods["Chat"] = [](ServerCall& call) -> Result<void> {
      Echo m;
      for (;;) {
        OW_ASSIGN_OR_RETURN(bool got, call.Recv(&m));
        if (!got) return Ok();
        m.set_n(m.n() * 10);
        OW_RETURN_IF_ERROR(call.Send(m));
      }
    };
    // Blocks until its Context ends. The plain fields are written before the latch that announces
    // them (handler_deadline_ before started_, handler_end_ before ended_), so a test that has
    // waited on the latch may read them without a race.
    methods["Wait"] = UnaryHandler<Echo, Echo>([this](const Context& ctx, const Echo&) {
      had_deadline_ = ctx.Deadline().has_value();
      if (ctx.Deadline()) handler_deadline_ = *ctx.Deadline();
      started_.Open();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate stays false and nothing notifies the local cv, so this returns through the
      // end of ctx, and ctx.Err() below then holds an error to read.
      ctx.Wait(cv, lock, [] { return false; });
      handler_end_ = ctx.Err().error().message();
      ended_.Open();
      return Result<Echo>(ctx.Err().error());
    });
    methods["Big"] = UnaryHandler<Echo, Echo>([](const Context&, const Echo& req) {
      return Result<Echo>(Msg(0, std::string(static_cast<size_t>(req.n()), 'b')));
    });
    // Reports the data's length rather than sending it back, which keeps the reply small while the
    // request is at the limit; calls_ tells whether the request got as far as the handler.
    methods["Size"] = UnaryHandler<Echo, Echo>([this](const Context&, const Echo& req) {
      ++calls_;
      return Result<Echo>(Msg(static_cast<int64_t>(req.data().size())));
    });
    methods["Fail"] = UnaryHandler<Echo, Echo>([](const Context&, const Echo&) {
      return Result<Echo>(RpcError(RpcCode::kNotFound, "no such space"));
    });
    ASSERT_THAT(server_->Register("test", std::move(methods)), IsOk());
    // Each PeerInfo names its own end, and the other end sees it: handlers served on b find
    // "client-peer" in their Context.
    auto [a, b] = MakeMemoryConnPair(PeerInfo{"client-peer", "", 1, "a"},
                                     PeerInfo{"server-peer", "", 1, "b"});
    client_conn_ = a;
    server_conn_ = b;
    server_->Serve(server_conn_);
    client_ = std::make_unique<RpcClient>(client_conn_,
                                          platform::Logger(log_sink_, "test", "rpc-client"));
  }

  // Handlers capture this, so the server is closed before the fixture's members go away. In
  // ServerCloseCancelsRunningHandlers this is the second Close, which has to succeed as well.
  void TearDown() override {
    ASSERT_THAT(server_->Close(Context::Background()), IsOk());
    client_conn_->Close();
  }

  // A unary Echo on the same connection still works.
  void ExpectConnectionWorks() {
    Echo reply;
    ASSERT_THAT(client_->Call(Context::Background(), "test", "Echo", Msg(7), &reply), IsOk());
    EXPECT_EQ(reply.n(), 8);
  }

  std::vector<platform::LogRecord> Warnings() {
    std::vector<platform::LogRecord> out;
    for (auto& r : log_sink_->records()) {
      if (r.level == platform::LogLevel::kWarning) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<platform::CapturingSink> log_sink_;
  std::unique_ptr<RpcServer> server_;
  std::shared_ptr<MuxedConn> client_conn_, server_conn_;
  std::unique_ptr<RpcClient> client_;
  std::atomic<int> calls_{0};
  std::string seen_peer_;
  Latch started_, ended_;
  std::atomic<bool> had_deadline_{false};
  Context::TimePoint handler_deadline_;
  std::string handler_end_;
};

TEST_F(RpcTest, UnaryCarriesThePeerToTheHandler) {
  Echo reply;
  ASSERT_THAT(client_->Call(Context::Background(), "test", "Echo", Msg(41, "x"), &reply), IsOk());
  EXPECT_EQ(reply.n(), 42);
  EXPECT_EQ(reply.data(), "x");
  EXPECT_EQ(seen_peer_, "client-peer");
}

TEST_F(RpcTest, ClientStreaming) {
  auto call = client_->Open(Context::Background(), "test", "Sum");
  ASSERT_THAT(call, IsOk());
  for (int i = 1; i <= 100; ++i) ASSERT_THAT((*call)->Send(Msg(i)), IsOk());
  // Sum replies after it sees the end of the input, so without this the Recv below would wait for
  // good.
  ASSERT_THAT((*call)->CloseSend(), IsOk());
  Echo reply;
  auto got = (*call)->Recv(&reply);
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(*got);
  EXPECT_EQ(reply.n(), 5050);
  EXPECT_THAT((*call)->Finish(), IsOk());
}

TEST_F(RpcTest, ServerStreaming) {
  auto call = client_->Open(Context::Background(), "test", "Count");
  ASSERT_THAT(call, IsOk());
  ASSERT_THAT((*call)->Send(Msg(5)), IsOk());
  ASSERT_THAT((*call)->CloseSend(), IsOk());
  std::vector<int64_t> seen;
  Echo m;
  for (;;) {
    auto got = (*call)->Recv(&m);
    ASSERT_THAT(got, IsOk());
    if (!*got) break;
    seen.push_back(m.n());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(RpcTest, Bidirectional) {
  auto call = client_->Open(Context::Background(), "test", "Chat");
  ASSERT_THAT(call, IsOk());
  Echo m;
  // Each reply is awaited before the next send, so a side that held messages back until the
  // half-close would hang here.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_THAT((*call)->Send(Msg(i)), IsOk());
    auto got = (*call)->Recv(&m);
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(*got);
    EXPECT_EQ(m.n(), i * 10);
  }
  ASSERT_THAT((*call)->CloseSend(), IsOk());
  auto got = (*call)->Recv(&m);
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(*got);
}

TEST_F(RpcTest, StatusesReachTheCaller) {
  struct Case {
    std::string service, method, error;
  };
  std::vector<Case> cases = {
      {"test", "Missing", "unimplemented: Unimplemented"},
      {"nosuch", "Echo", "unimplemented: Unimplemented"},
      {"test", "Fail", "not_found: no such space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "/" + c.method);
    Echo reply;
    EXPECT_THAT(client_->Call(Context::Background(), c.service, c.method, Msg(1), &reply),
                HasMessage(c.error));
  }
  // A streaming call to an unknown method learns it at its first Recv.
  auto call = client_->Open(Context::Background(), "test", "Missing");
  ASSERT_THAT(call, IsOk());
  Echo m;
  EXPECT_THAT((*call)->Recv(&m), HasMessage("unimplemented: Unimplemented"));
  ExpectConnectionWorks();
  // Error statuses are ordinary answers, not broken framing, so neither side may log a warning for
  // them.
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(RpcTest, DeadlineEndsTheCallOnBothSides) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  Echo reply;
  EXPECT_THAT(client_->Call(ctx, "test", "Wait", Msg(1), &reply),
              HasMessage("deadline_exceeded: context deadline exceeded"));
  cancel();
  // The handler's Context ended too (by its own deadline or by the caller's
  // reset, whichever came first), and its deadline was the caller's.
  ASSERT_TRUE(ended_.WaitOpen());
  ASSERT_TRUE(had_deadline_);
  // The header frame takes the deadline as a duration, so the server's absolute time is rebuilt
  // from its own clock reading and may differ a little; 50 ms either way is allowed.
  auto skew = handler_deadline_ - *ctx.Deadline();
  EXPECT_LT(skew, 50ms);
  EXPECT_GT(skew, -50ms);
  ExpectConnectionWorks();
}

TEST_F(RpcTest, CancellationReachesTheHandler) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto call = client_->Open(ctx, "test", "Wait");
  ASSERT_THAT(call, IsOk());
  ASSERT_THAT((*call)->Send(Msg(1)), IsOk());
  ASSERT_THAT((*call)->CloseSend(), IsOk());
  // Cancelling before the handler runs could end the call without it, and ended_ would then not
  // open.
  ASSERT_TRUE(started_.WaitOpen());
  EXPECT_FALSE(had_deadline_);
  cancel();
  ASSERT_TRUE(ended_.WaitOpen());
  EXPECT_EQ(handler_end_, "context canceled");
  Echo m;
  EXPECT_THAT((*call)->Recv(&m), HasMessage("cancelled: context canceled"));
  ExpectConnectionWorks();
}

TEST_F(RpcTest, ServerCloseCancelsRunningHandlers) {
  auto call = client_->Open(Context::Background(), "test", "Wait");
  ASSERT_THAT(call, IsOk());
  ASSERT_THAT((*call)->Send(Msg(1)), IsOk());
  ASSERT_THAT((*call)->CloseSend(), IsOk());
  ASSERT_TRUE(started_.WaitOpen());
  // Close has no deadline here, so it must cancel Wait itself; handler_end_ is read with no latch
  // in between, which relies on Close returning after the handler has finished.
  ASSERT_THAT(server_->Close(Context::Background()), IsOk());
  EXPECT_EQ(handler_end_, "context canceled");
  Echo m;
  EXPECT_THAT((*call)->Recv(&m), HasMessage("unavailable: stream reset"));
}

TEST_F(RpcTest, MessagesOverFourMiBAreRefusedBothWays) {
  // A protobuf bytes field of n bytes costs n + 5 once n needs a 4-byte length.
  const size_t at_limit = kMaxRpcMessageSize - 5;
  // Worked out: 4194304 - 5 = 4194299 data bytes, plus 1 tag byte and a 4-byte length, is the
  // bound exactly; n = 0 adds nothing.
  ASSERT_EQ(Msg(0, std::string(at_limit, 'a')).ByteSizeLong(), kMaxRpcMessageSize);
  Echo reply;
  ASSERT_THAT(client_->Call(Context::Background(), "test", "Size",
                            Msg(0, std::string(at_limit, 'a')), &reply),
              IsOk());
  EXPECT_EQ(reply.n(), static_cast<int64_t>(at_limit));
  ASSERT_THAT(client_->Call(Context::Background(), "test", "Big",
                            Msg(static_cast<int64_t>(at_limit)), &reply),
              IsOk());
  EXPECT_EQ(reply.data().size(), at_limit);

  int before = calls_;
  EXPECT_THAT(client_->Call(Context::Background(), "test", "Size",
                            Msg(0, std::string(at_limit + 1, 'a')), &reply),
              HasMessage("resource_exhausted: message larger than 4194304 bytes"));
  EXPECT_EQ(calls_, before);  // refused before it was sent
  // This request is small and passes; it is the handler's reply that is one byte too large, and
  // the caller gets the same status as for its own oversized request.
  EXPECT_THAT(client_->Call(Context::Background(), "test", "Big",
                            Msg(static_cast<int64_t>(at_limit + 1)), &reply),
              HasMessage("resource_exhausted: message larger than 4194304 bytes"));
  ExpectConnectionWorks();
}

std::string Raw(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Writes `wire` on a raw stream and reads what comes back until the stream
// ends: the bytes, and whether it ended in a reset.
struct RawOutcome {
  std::string bytes;
  // Set just for the error text "stream reset"; a timeout or other read error ends the loop with
  // it still false.
  bool reset = false;
};
// Bypasses RpcClient so that malformed frames reach the server. The 10-second Context covers
// opening, writing and reading, so a server that neither answers nor resets ends the loop with an
// error.
RawOutcome SendRaw(MuxedConn& conn, const std::string& wire, bool close_write) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto s = conn.OpenStream(ctx);
  EXPECT_THAT(s, IsOk());
  EXPECT_THAT((*s)->Write(ctx, std::as_bytes(std::span(wire.data(), wire.size()))), IsOk());
  // Without the half-close the server has to end the stream from the frames alone, as it sees no
  // end of input.
  if (close_write) {
    EXPECT_THAT((*s)->CloseWrite(), IsOk());
  }
  RawOutcome out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = (*s)->Read(ctx, buf);
    if (!n.ok()) {
      out.reset = n.error().message() == "stream reset";
      break;
    }
    if (*n == 0) break;
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  cancel();
  return out;
}

TEST_F(RpcTest, GarbageFramesResetOnlyTheirStream) {
  std::string header = *EncodeRpcHeaderFrame({"test", "Echo", std::nullopt});
  std::string message;
  ASSERT_THAT(AppendRpcMessageFrame(message, Msg(1)), IsOk());
  struct Case {
    std::string name;
    std::string wire;
    bool close_write;
  };
  // A frame starts with a type byte and a big-endian four-byte length. So {1, 0, 1, 0, 0} is a
  // header announcing 65536 bytes; the bad name's length of 12 is 2 + 2 + 8, with a blank as the
  // method; and {2, 0, 0, 0, 9, 1} promises 9 bytes but brings 1, which is an error once the
  // half-close comes.
  std::vector<Case> cases = {
      {"message before the header", message, false},
      {"unknown frame type", Raw({9, 0, 0, 0, 0}), false},
      {"header over its bound", Raw({1, 0, 1, 0, 0}), false},
      {"bad method name", Raw({1, 0, 0, 0, 12, 1, 's', 1, ' ', 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"two headers", header + header, false},
      {"status from the caller", header + EncodeRpcStatusFrame({RpcCode::kOk, ""}), false},
      {"message after the end", header + message + EncodeRpcEndFrame() + message, false},
      {"half-close inside a frame", header + Raw({2, 0, 0, 0, 9, 1}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must count its own warning, not those of earlier cases.
    log_sink_->Clear();
    RawOutcome out = SendRaw(*client_conn_, c.wire, c.close_write);
    EXPECT_TRUE(out.reset);
    auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("peer client-peer broke the rpc framing"), std::string::npos)
        << warnings[0].message;
    ExpectConnectionWorks();
  }
}

TEST_F(RpcTest, AnOversizedFrameFromTheCallerGetsStatusEight) {
  std::string wire = *EncodeRpcHeaderFrame({"test", "Echo", std::nullopt});
  // 0x00400001 is 4194305, one over the bound. The head alone settles it, so the server answers
  // with a status and an orderly end, unlike the framing errors above, which reset the stream.
  wire += Raw({2, 0, 0x40, 0, 1});  // 4 MiB + 1, payload never sent
  RawOutcome out = SendRaw(*client_conn_, wire, true);
  EXPECT_FALSE(out.reset);
  EXPECT_EQ(out.bytes, EncodeRpcStatusFrame({RpcCode::kResourceExhausted, kTooLargeMessage}));
  EXPECT_EQ(calls_, 0);
  ExpectConnectionWorks();
}

TEST_F(RpcTest, TheServerEnforcesTheCallersDeadline) {
  // A caller that sends its deadline but never resets: the handler's own
  // deadline ends it, and the status says so.
  auto wire = *EncodeRpcHeaderFrame({"test", "Wait", std::chrono::microseconds(30'000)});
  ASSERT_THAT(AppendRpcMessageFrame(wire, Msg(1)), IsOk());
  wire += EncodeRpcEndFrame();
  RawOutcome out = SendRaw(*client_conn_, wire, false);
  EXPECT_FALSE(out.reset);
  // Comparing all the bytes also shows that no message frame precedes the status.
  EXPECT_EQ(out.bytes,
            EncodeRpcStatusFrame({RpcCode::kDeadlineExceeded, "context deadline exceeded"}));
  EXPECT_EQ(handler_end_, "context deadline exceeded");
}

TEST_F(RpcTest, AServerThatBreaksTheFramingFailsTheCall) {
  // A second pair whose far end answers with garbage.
  auto [a, b] = MakeMemoryConnPair(Peer("client-peer"), Peer("rogue-peer"));
  std::thread rogue([b = b] {
    auto s = b->AcceptStream(Context::Background());
    if (!s.ok()) return;
    std::string junk = Raw({7, 0, 0, 0, 0});
    (void)(*s)->Write(Context::Background(), std::as_bytes(std::span(junk.data(), junk.size())));
    std::array<std::byte, 64> buf;
    // Reads on until the client ends or resets the stream, which keeps it open while the client
    // meets the junk; the loop's end is also what lets join() return.
    while (true) {
      auto n = (*s)->Read(Context::Background(), buf);
      if (!n.ok() || *n == 0) break;
    }
  });
  RpcClient client(a, platform::Logger(log_sink_, "test", "rpc-client"));
  Echo reply;
  EXPECT_THAT(client.Call(Context::Background(), "test", "Echo", Msg(1), &reply),
              HasMessage("internal: rpc protocol violation"));
  rogue.join();
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("peer rogue-peer broke the rpc framing"), std::string::npos);
  a->Close();
}

// SetUp has already registered "test"; the empty method map shows that the name alone causes the
// refusal.
TEST_F(RpcTest, RegisteringAServiceTwiceFails) {
  EXPECT_THAT(server_->Register("test", {}), HasMessage("rpc service test is already registered"));
}

}  // namespace
}  // namespace ow::p2p
