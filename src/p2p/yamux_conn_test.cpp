// YamuxConn over real TCP connections on 127.0.0.1.
#include "p2p/yamux_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include "p2p/tcp_conn.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::FakeClock;
using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;
using yamux::FrameHeader;
using yamux::FrameType;

// Nobody cancels this context, so a call that gets no data blocks the test instead of failing it.
const Context kBg = Context::Background();

PeerInfo PeerNamed(std::string id) {
  PeerInfo p;
  p.peer_id = std::move(id);
  return p;
}

// The i / 977 term breaks the 256-byte period that i * 31 alone would have, so blocks swapped at
// such a distance are noticed. With seed 1, byte 0 is 1, byte 1 is 32 and byte 977 is 81 instead
// of 80.
std::vector<std::byte> Pattern(size_t n, uint8_t seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(i * 31 + seed + i / 977));
  return v;
}

// The span points into the caller's text, which must outlive the call that uses it.
std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// Reads until end of stream (or error), up to `limit` bytes.
Result<std::vector<std::byte>> ReadToEnd(Stream& s, size_t limit = size_t{1} << 30) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(64 * 1024);
  while (out.size() < limit) {
    OW_ASSIGN_OR_RETURN(size_t n, s.Read(kBg, buf));
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

Result<std::vector<std::byte>> ReadExactly(Stream& s, size_t n) {
  std::vector<std::byte> out(n);
  size_t got = 0;
  while (got < n) {
    // The remaining span is never empty inside the loop, so a count of zero can only mean that the
    // stream ended.
    OW_ASSIGN_OR_RETURN(size_t k, s.Read(kBg, std::span(out).subspan(got)));
    if (k == 0) return Error::Plain("early end of stream");
    got += k;
  }
  return out;
}

// A peer that speaks raw frames, for what a real session would never send.
class RawPeer {
 public:
  // No session and no threads stand behind this peer. Window updates and ping answers go out only
  // when a test sends them, which is what lets tests starve or ignore the other side.
  explicit RawPeer(std::unique_ptr<TcpConn> c) : conn_(std::move(c)) {}
  // The length in the header and the body are independent, so a test can announce 2 MiB and send
  // three bytes. A failed ASSERT leaves only this helper, not the test that called it.
  void Send(FrameType t, uint16_t flags, uint32_t id, uint32_t len, std::string_view body = "") {
    auto h = yamux::EncodeHeader({t, flags, id, len});
    ASSERT_THAT(conn_->WriteAll(h, 5s), IsOk());
    if (!body.empty()) {
      ASSERT_THAT(conn_->WriteAll(AsBytes(body), 5s), IsOk());
    }
  }
  void SendRaw(std::string_view bytes) { ASSERT_THAT(conn_->WriteAll(AsBytes(bytes), 5s), IsOk()); }
  // The next frame header (payloads are skipped); nullopt at end of stream.
  std::optional<FrameHeader> Next() {
    std::array<std::byte, yamux::kHeaderSize> h;
    if (!ReadFull(h)) return std::nullopt;
    // The generous length limit keeps this helper from refusing large frames itself.
    auto d = yamux::DecodeHeader(h, 1 << 30);
    if (!d.ok()) return std::nullopt;
    // Only Data frames carry a body. In the other types the length field is itself the value: a
    // credit, a ping id or a GoAway code.
    if (d->type == FrameType::kData) {
      std::vector<std::byte> skip(d->length);
      if (!ReadFull(skip)) return std::nullopt;
    }
    return *d;
  }
  // The next frame of type `t`, skipping others.
  std::optional<FrameHeader> NextOf(FrameType t) {
    for (;;) {
      auto f = Next();
      if (!f || f->type == t) return f;
    }
  }
  TcpConn& conn() { return *conn_; }

 private:
  bool ReadFull(std::span<std::byte> b) {
    size_t got = 0;
    while (got < b.size()) {
      auto n = conn_->ReadSome(b.subspan(got));
      // An end of stream in the middle of a frame counts the same as one between frames, and the
      // bytes read so far are dropped.
      if (!n.ok() || *n == 0) return false;
      got += *n;
    }
    return true;
  }
  std::unique_ptr<TcpConn> conn_;
};

class YamuxConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_THAT(l, IsOk());
    listener_ = std::move(*l);
  }

  // A connected pair: the client dials, the server accepts.
  std::pair<std::shared_ptr<YamuxConn>, std::shared_ptr<YamuxConn>> Pair(
      YamuxOptions client_opts = {}, YamuxOptions server_opts = {}) {
    // Accept runs on its own thread while this one dials. Its result is collected before the
    // checks, so a failed dial does not leave the future unread.
    auto accepted = std::async(std::launch::async, [&] { return listener_->Accept(kBg); });
    auto dialled = DialTcp(kBg, "127.0.0.1", listener_->port(), 5s);
    auto acc = accepted.get();
    EXPECT_THAT(dialled, IsOk());
    EXPECT_THAT(acc, IsOk());
    // Yields two null pointers, which is why each test asserts both ends before using them.
    if (!dialled.ok() || !acc.ok()) return {};
    auto client = YamuxConn::Start(std::move(*dialled), yamux::Role::kClient,
                                   PeerNamed("server-peer"), client_opts);
    auto server = YamuxConn::Start(std::move(*acc), yamux::Role::kServer, PeerNamed("client-peer"),
                                   server_opts);
    return {client, server};
  }

  // A raw client against a session server.
  std::pair<std::unique_ptr<RawPeer>, std::shared_ptr<YamuxConn>> RawClient(
      YamuxOptions server_opts = {}, std::string peer_id = "raw-peer") {
    auto accepted = std::async(std::launch::async, [&] { return listener_->Accept(kBg); });
    auto dialled = DialTcp(kBg, "127.0.0.1", listener_->port(), 5s);
    auto acc = accepted.get();
    EXPECT_THAT(dialled, IsOk());
    EXPECT_THAT(acc, IsOk());
    if (!dialled.ok() || !acc.ok()) return {};
    // The session takes the server role, so the raw side acts as the client and opens streams with
    // odd ids, such as the 1 used in the tests.
    auto server = YamuxConn::Start(std::move(*acc), yamux::Role::kServer,
                                   PeerNamed(std::move(peer_id)), server_opts);
    return {std::make_unique<RawPeer>(std::move(*dialled)), server};
  }

  // Waits (in real time, bounded) until `pred` holds.
  template <typename P>
  static bool Eventually(P pred) {
    // At 5 ms a try this allows about five seconds, and the check after the loop gives the
    // condition one last chance.
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  std::unique_ptr<TcpListener> listener_;
};

TEST_F(YamuxConnTest, StreamsBothWaysCarryDataBothWays) {
  auto client_server = Pair();
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  // Runs the same exchange twice, once with each side opening the stream, since the two roles
  // number their streams differently.
  for (auto [opener, acceptor] : {std::pair{client, server}, std::pair{server, client}}) {
    auto out = opener->OpenStream(kBg);
    ASSERT_THAT(out, IsOk());
    ASSERT_THAT((*out)->Write(kBg, AsBytes("question")), IsOk());
    auto in = acceptor->AcceptStream(kBg);
    ASSERT_THAT(in, IsOk());
    // The id travels in the frames, so both ends must report the same one.
    EXPECT_EQ((*in)->Id(), (*out)->Id());
    auto got = ReadExactly(**in, 8);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), 8), "question");
    ASSERT_THAT((*in)->Write(kBg, AsBytes("answer")), IsOk());
    auto back = ReadExactly(**out, 6);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->data()), 6), "answer");
  }
  EXPECT_EQ(client->Peer().peer_id, "server-peer");
}

TEST_F(YamuxConnTest, TransfersFarMoreThanTheWindowBothWaysAtOnce) {
  auto client_server = Pair();
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  // Both sizes are far above the 256 KiB starting window, so neither writer can finish unless the
  // far side reads and grants more credit. The odd extra bytes keep the total from being a whole
  // number of windows.
  const auto up = Pattern(5 * 1024 * 1024 + 7, 1);
  const auto down = Pattern(3 * 1024 * 1024 + 3, 2);
  auto out = *client->OpenStream(kBg);
  auto writer = std::async(std::launch::async, [&] {
    auto r = out->Write(kBg, up);
    // Ends the sending direction so that ReadToEnd sees an end of stream instead of waiting for
    // more.
    return r.ok() ? out->CloseWrite() : r;
  });
  auto in = *server->AcceptStream(kBg);
  auto server_writer = std::async(std::launch::async, [&] {
    auto r = in->Write(kBg, down);
    return r.ok() ? in->CloseWrite() : r;
  });
  // While this read runs nobody empties the other direction, so its writer may stall at its
  // window. That must not hold up this stream's upload.
  auto got_up = ReadToEnd(*in);
  auto got_down = ReadToEnd(*out);
  ASSERT_THAT(writer.get(), IsOk());
  ASSERT_THAT(server_writer.get(), IsOk());
  ASSERT_THAT(got_up, IsOk());
  ASSERT_THAT(got_down, IsOk());
  EXPECT_TRUE(*got_up == up);
  EXPECT_TRUE(*got_down == down);
}

TEST_F(YamuxConnTest, SlowReaderStallsOnlyItsOwnStream) {
  auto client_server = Pair();
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  auto slow = *client->OpenStream(kBg);
  auto fast = *client->OpenStream(kBg);
  // The test relies on streams being accepted in the order they were opened; otherwise slow_in
  // would be the fast stream.
  auto slow_in = *server->AcceptStream(kBg);
  auto fast_in = *server->AcceptStream(kBg);
  const auto big = Pattern(2 * 1024 * 1024, 3);
  std::atomic<bool> slow_done{false};
  // Blocks in StreamWrite once the window is used up. It waits on the real clock, so the fast
  // transfer has to finish before the 15 s write limit ends this write.
  auto slow_writer = std::async(std::launch::async, [&] {
    auto r = slow->Write(kBg, big);
    slow_done = true;
    return r;
  });
  // Nobody reads the slow stream; the fast one carries 8 MiB meanwhile.
  const auto lots = Pattern(8 * 1024 * 1024, 4);
  auto fast_writer = std::async(std::launch::async, [&] {
    auto r = fast->Write(kBg, lots);
    return r.ok() ? fast->CloseWrite() : r;
  });
  auto got = ReadToEnd(*fast_in);
  ASSERT_THAT(fast_writer.get(), IsOk());
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(*got == lots);
  // The 2 MiB write is still pending although 8 MiB went through the same connection, so the stall
  // belongs to the stream alone.
  EXPECT_FALSE(slow_done.load());
  // The slow stream's sender is held at one window.
  auto first = ReadExactly(*slow_in, 256 * 1024);
  ASSERT_THAT(first, IsOk());
  // The remaining 1835008 bytes can arrive only because reading the first 262144 gave credit back
  // to the sender.
  auto rest = ReadExactly(*slow_in, big.size() - 256 * 1024);
  ASSERT_THAT(rest, IsOk());
  ASSERT_THAT(slow_writer.get(), IsOk());
  first->insert(first->end(), rest->begin(), rest->end());
  EXPECT_TRUE(*first == big);
}

TEST_F(YamuxConnTest, HalfCloseLetsTheOtherDirectionFinish) {
  auto client_server = Pair();
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  auto out = *client->OpenStream(kBg);
  ASSERT_THAT(out->Write(kBg, AsBytes("request")), IsOk());
  ASSERT_THAT(out->CloseWrite(), IsOk());
  ASSERT_THAT(out->CloseWrite(), IsOk());  // idempotent
  // The refusal is local: the session knows its own sending side is closed, and no answer from the
  // peer is needed.
  EXPECT_THAT(out->Write(kBg, AsBytes("more")), HasMessage(yamux::kWriteClosed));
  auto in = *server->AcceptStream(kBg);
  auto req = ReadToEnd(*in);
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->size(), 7u);
  ASSERT_THAT(in->Write(kBg, AsBytes("response")), IsOk());
  // Closing right after the write must not lose the response: the client still reads all 8 bytes
  // and then a normal end of stream.
  in->Close();
  auto resp = ReadToEnd(*out);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->size(), 8u);
  out->Close();
  // Polled, because each side drops the stream only after the closing frames have crossed the
  // connection.
  EXPECT_TRUE(Eventually([&] { return client->OpenStreams() == 0 && server->OpenStreams() == 0; }));
}

TEST_F(YamuxConnTest, ResetWakesAndFailsTheOtherSide) {
  auto client_server = Pair();
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  auto out = *client->OpenStream(kBg);
  ASSERT_THAT(out->Write(kBg, AsBytes("x")), IsOk());
  auto in = *server->AcceptStream(kBg);
  auto blocked = std::async(std::launch::async, [&] {
    std::vector<std::byte> buf(16);
    (void)out->Read(kBg, buf);  // nothing comes: waits for the reset
    // The second read checks that the reset is permanent and not reported just once.
    return out->Read(kBg, buf);
  });
  in->Reset();
  // A repeated reset must be harmless.
  in->Reset();
  EXPECT_THAT(blocked.get(), HasMessage(yamux::kStreamReset));
  EXPECT_TRUE(Eventually([&] {
    auto r = out->Write(kBg, AsBytes("y"));
    return !r.ok() && r.error().message() == yamux::kStreamReset;
  }));
  std::vector<std::byte> buf(4);
  // The side that reset the stream gets the same error on its own reads.
  EXPECT_THAT(in->Read(kBg, buf), HasMessage(yamux::kStreamReset));
  // The connection itself carries on.
  auto again = client->OpenStream(kBg);
  ASSERT_THAT(again, IsOk());
  ASSERT_THAT((*again)->Write(kBg, AsBytes("z")), IsOk());
  auto in2 = server->AcceptStream(kBg);
  ASSERT_THAT(in2, IsOk());
  EXPECT_THAT(ReadExactly(**in2, 1), IsOk());
}

TEST_F(YamuxConnTest, CloseSendsGoAwayAndFailsEverything) {
  auto client_server = Pair();
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  auto out = *client->OpenStream(kBg);
  ASSERT_THAT(out->Write(kBg, AsBytes("x")), IsOk());
  auto in = *server->AcceptStream(kBg);
  std::promise<void> closed;
  // Registered while the connection is open, so it runs later, on whichever server thread ends up
  // in Shutdown.
  server->OnClose([&] { closed.set_value(); });
  auto pending_read = std::async(std::launch::async, [&] {
    std::vector<std::byte> buf(16);
    (void)in->Read(kBg, buf);
    // The first read takes the "x"; this one has nothing left to read and waits until the session
    // closes.
    return in->Read(kBg, buf);
  });
  auto pending_accept = std::async(std::launch::async, [&] { return server->AcceptStream(kBg); });
  auto pending_local = std::async(std::launch::async, [&] {
    std::vector<std::byte> buf(16);
    // Blocks on the closing side itself. Whether it starts before or after Close, the error is the
    // same.
    return out->Read(kBg, buf);
  });
  client->Close();
  // The second call finds shut_ set and has nothing left to do.
  client->Close();
  EXPECT_TRUE(client->IsClosed());
  EXPECT_THAT(pending_local.get(), HasMessage(yamux::kSessionClosed));
  // Once the callback has run, the server has finished reading. The GoAway was sent ahead of the
  // end of the connection, so PeerWentAway can be checked without polling.
  ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(server->PeerWentAway());
  EXPECT_THAT(pending_read.get(), HasMessage(yamux::kSessionClosed));
  EXPECT_THAT(pending_accept.get(), HasMessage(yamux::kSessionClosed));
  EXPECT_THAT(client->OpenStream(kBg), HasMessage(yamux::kSessionClosed));
  EXPECT_THAT(out->Write(kBg, AsBytes("y")), HasMessage(yamux::kSessionClosed));
  bool ran = false;
  client->OnClose([&] { ran = true; });
  // A handler added after the close runs inside OnClose itself, so a plain bool needs no
  // synchronisation.
  EXPECT_TRUE(ran);
}

TEST_F(YamuxConnTest, GoAwayFromThePeerStopsNewStreamsOnly) {
  auto raw_server = RawClient();
  auto& raw = raw_server.first;
  auto& server = raw_server.second;
  ASSERT_TRUE(raw && server);
  // A window update with the SYN flag and length 0 opens stream 1 without granting credit beyond
  // the starting window.
  raw->Send(FrameType::kWindowUpdate, yamux::kFlagSyn, 1, 0);
  auto in = *server->AcceptStream(kBg);
  raw->Send(FrameType::kGoAway, 0, 0, 0);
  EXPECT_TRUE(Eventually([&] { return server->PeerWentAway(); }));
  EXPECT_THAT(server->OpenStream(kBg), HasMessage(yamux::kGoingAway));
  // The GoAway blocks new streams, but the one already open must still deliver data.
  raw->Send(FrameType::kData, 0, 1, 2, "ok");
  EXPECT_THAT(ReadExactly(*in, 2), IsOk());
  EXPECT_FALSE(server->IsClosed());
}

TEST_F(YamuxConnTest, StreamsBeyondThePeersLimitAreRefused) {
  YamuxOptions limited;
  // Only the server has the limit. The client does not know about it, so all three opens succeed
  // locally.
  limited.config.max_streams = 2;
  auto client_server = Pair({}, limited);
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(*client->OpenStream(kBg));
  std::vector<std::byte> buf(4);
  // The third stream learns of the refusal when it is first read, since OpenStream does not wait
  // for the peer.
  EXPECT_THAT(streams[2]->Read(kBg, buf), HasMessage(yamux::kStreamRefused));
  auto a = server->AcceptStream(kBg);
  auto b = server->AcceptStream(kBg);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Closing one makes room for a new one.
  streams[0]->Reset();
  // Two streams were accepted and one was reset, which leaves one. Waiting for this count makes
  // sure the server has room before the next stream is opened.
  EXPECT_TRUE(Eventually([&] { return server->OpenStreams() == 1; }));
  auto c = client->OpenStream(kBg);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Write(kBg, AsBytes("ok")), IsOk());
  auto c_in = server->AcceptStream(kBg);
  ASSERT_THAT(c_in, IsOk());
  EXPECT_THAT(ReadExactly(**c_in, 2), IsOk());
}

// Each case sends one kind of violation and checks what the peer is told, the stored reason and
// the log. A second, well-behaved connection is used after each case to show that the harm stays
// local.
TEST_F(YamuxConnTest, PeerBreakingTheProtocolIsDisconnectedAndLoggedOnce) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    const char* reason;
  };
  const Case cases[] = {
      {"garbage", [](RawPeer& p) { p.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); },
       "yamux_protocol_error: unsupported version 71"},
      {"frame over the window",
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, yamux::kFlagSyn, 1, 0);
         // 300 * 1024 is 307200 bytes, more than the 262144 that a new stream may receive.
         p.Send(FrameType::kData, 0, 1, 300 * 1024, std::string(300 * 1024, 'a'));
       },
       "yamux_protocol_error: data frame of 307200 bytes on stream 1 exceeds its window of "
       "262144"},
      {"frame over the largest window",
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, yamux::kFlagSyn, 1, 0);
         // 2 << 20 is 2097152 bytes, above the 1048576 maximum. The header alone is enough for the
         // refusal, so the body can stay short.
         p.Send(FrameType::kData, 0, 1, 2 << 20, "abc");
       },
       "yamux_protocol_error: data frame of 2097152 bytes exceeds the largest window of 1048576"},
      {"data past the stream's window",
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, yamux::kFlagSyn, 1, 0);
         p.Send(FrameType::kData, 0, 1, 200 * 1024, std::string(200 * 1024, 'a'));
         // The first frame fits and leaves 262144 - 204800 = 57344 bytes of window. Nobody reads
         // the stream on the server, so no credit comes back and the 102400 bytes are too many.
         p.Send(FrameType::kData, 0, 1, 100 * 1024, std::string(100 * 1024, 'b'));
       },
       "yamux_protocol_error: data frame of 102400 bytes on stream 1 exceeds its window of "
       "57344"},
  };
  // A well-behaved connection to the same listener lives through all of it.
  auto good_client_good_server = Pair();
  auto& good_client = good_client_good_server.first;
  auto& good_server = good_client_good_server.second;
  ASSERT_TRUE(good_client && good_server);
  auto good = *good_client->OpenStream(kBg);
  auto good_in = *good_server->AcceptStream(kBg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each case, so that the count below covers this connection only.
    auto sink = std::make_shared<platform::CapturingSink>();
    YamuxOptions opts;
    opts.logger = platform::Logger(sink, "test", "yamux");
    auto raw_server = RawClient(opts, "bad-peer-id");
    auto& raw = raw_server.first;
    auto& server = raw_server.second;
    ASSERT_TRUE(raw && server);
    c.send(*raw);
    // The peer is told why (GoAway, protocol error), then the connection ends.
    auto go = raw->NextOf(FrameType::kGoAway);
    ASSERT_TRUE(go.has_value());
    // GoAway carries its code in the length field.
    EXPECT_EQ(go->length, static_cast<uint32_t>(yamux::GoAwayCode::kProtocolError));
    EXPECT_FALSE(raw->Next().has_value());
    EXPECT_TRUE(Eventually([&] { return server->IsClosed(); }));
    auto reason = server->CloseReason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->message(), c.reason);
    auto records = sink->records();
    // Shutdown logs before it flushes the GoAway and closes the connection, so by the time the
    // peer has seen the end the record exists. Later calls to Shutdown return early and add none.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find("bad-peer-id"), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find(c.reason), std::string::npos) << records[0].message;

    ASSERT_THAT(good->Write(kBg, AsBytes("still here")), IsOk());
    EXPECT_THAT(ReadExactly(*good_in, 10), IsOk());
  }
  EXPECT_FALSE(good_client->IsClosed());
  EXPECT_FALSE(good_server->IsClosed());
}

TEST_F(YamuxConnTest, PeerEndingTheConnectionFailsPendingWrites) {
  YamuxOptions small;
  // Zero turns the keep-alive off, so no ping can end the connection before the peer does.
  small.config.keepalive = 0ms;
  auto raw_server = RawClient(small);
  auto& raw = raw_server.first;
  auto& server = raw_server.second;
  ASSERT_TRUE(raw && server);
  raw->Send(FrameType::kWindowUpdate, yamux::kFlagSyn, 1, 0);
  auto in = *server->AcceptStream(kBg);
  // More than the window: the write waits for credit that never comes.
  auto writer = std::async(std::launch::async, [&] { return in->Write(kBg, Pattern(1 << 20, 5)); });
  // NextOf reads the whole frame, so the write is known to be under way before the connection is
  // cut. No credit is ever sent back, and the 1 MiB write cannot complete.
  ASSERT_TRUE(raw->NextOf(FrameType::kData).has_value());
  raw->conn().Close();
  EXPECT_THAT(writer.get(), HasMessage(yamux::kSessionClosed));
  EXPECT_TRUE(Eventually([&] { return server->IsClosed(); }));
}

// Steps through the timer on a fake clock: a ping at 30 s that is answered, another at 60 s that
// is not, and the close at 75 s.
TEST_F(YamuxConnTest, KeepAlivePingsAndClosesASilentPeer) {
  FakeClock clock;
  auto sink = std::make_shared<platform::CapturingSink>();
  YamuxOptions opts;
  opts.clock = &clock;
  opts.logger = platform::Logger(sink, "test", "yamux");
  auto raw_server = RawClient(opts, "silent-peer");
  auto& raw = raw_server.first;
  auto& server = raw_server.second;
  ASSERT_TRUE(raw && server);

  // The one sleeper is TimerLoop. Waiting for it first ensures that its ping schedule was set
  // before the clock moves.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.LastSleep(), 30s);
  clock.Advance(30s);
  auto ping = raw->Next();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->type, FrameType::kPing);
  EXPECT_EQ(ping->flags, yamux::kFlagSyn);
  // An answer repeats the ping's id, which travels in the length field.
  raw->Send(FrameType::kPing, yamux::kFlagAck, 0, ping->length);
  ASSERT_TRUE(Eventually([&] { return server->PongsReceived() == 1; }));

  // Answered: still open after the write time limit, and the next ping comes 30 s after the first.
  ASSERT_TRUE(Eventually([&] { return clock.sleepers() == 1 && clock.LastSleep() == 15s; }));
  clock.Advance(15s);
  // At 45 s the answer is noticed and the deadline dropped. The next ping is due at 60 s, so the
  // sleep is 15 s again.
  ASSERT_TRUE(Eventually([&] { return clock.sleepers() == 1 && clock.LastSleep() == 15s; }));
  EXPECT_FALSE(server->IsClosed());
  clock.Advance(15s);
  auto second = raw->Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->type, FrameType::kPing);
  // ping_id grows with every ping, so a late answer to the first cannot pass for an answer to the
  // second.
  EXPECT_NE(second->length, ping->length);

  // Not answered: closed once the write time limit passes, not before.
  ASSERT_TRUE(Eventually([&] { return clock.sleepers() == 1 && clock.LastSleep() == 15s; }));
  clock.Advance(14s);
  // The clock stands at 74 s, one second before the deadline. The short real pause gives the timer
  // thread time to act too early if it were going to.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_FALSE(server->IsClosed());
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return server->IsClosed(); }));
  EXPECT_THAT(Result<void>(*server->CloseReason()), HasMessage(yamux::kKeepaliveTimeout));
  auto records = sink->records();
  // The single record comes from TimerLoop. It calls Shutdown with protocol set to false, so no
  // second warning is added.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].message.find("silent-peer"), std::string::npos);
}

TEST_F(YamuxConnTest, KeepAliveIsAnsweredByARealPeer) {
  FakeClock clock;
  YamuxOptions opts;
  opts.clock = &clock;
  // Only the client uses the fake clock, so the one sleeper counted below is its timer and not the
  // server's.
  auto client_server = Pair(opts, {});
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(Eventually([&] { return clock.sleepers() == 1; }));
    // Pings go out at 30, 75 and 120 s. Each round moves the clock 45 s in total, and next_ping is
    // counted from the moment of the last ping.
    clock.Advance(30s);
    ASSERT_TRUE(Eventually([&] { return clock.sleepers() == 1 && clock.LastSleep() == 15s; }));
    // The answer must be in before the clock reaches the deadline, or the client would close the
    // connection.
    ASSERT_TRUE(Eventually([&] { return client->PongsReceived() == uint64_t(round + 1); }));
    clock.Advance(15s);
  }
  EXPECT_FALSE(client->IsClosed());
}

TEST_F(YamuxConnTest, WriteWaitingForCreditEndsAtTheWriteTimeLimit) {
  FakeClock clock;
  YamuxOptions opts;
  opts.clock = &clock;
  // Without a keep-alive the timer's only deadline is the write's, so the sleeps seen here belong
  // to the waiting write.
  opts.config.keepalive = 0ms;
  auto client_server = Pair(opts, {});
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  auto out = *client->OpenStream(kBg);
  auto writer =
      std::async(std::launch::async, [&] { return out->Write(kBg, Pattern(1 << 20, 6)); });
  // The timer first sleeps a day with nothing to do. A 15 s sleep shows that the write has used up
  // its credit, registered its deadline and woken the timer.
  ASSERT_TRUE(Eventually([&] { return clock.sleepers() == 1 && clock.LastSleep() == 15s; }));
  clock.Advance(14s);
  // At 14 s the write must still be waiting, and the timer must still be in the same sleep.
  EXPECT_EQ(writer.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.Advance(1s);
  EXPECT_THAT(writer.get(), HasMessage(yamux::kWriteTimeout));
  // Running out of time fails this one write, not the connection.
  EXPECT_FALSE(client->IsClosed());
}

TEST_F(YamuxConnTest, ContextEndsAPendingRead) {
  auto client_server = Pair();
  auto& client = client_server.first;
  auto& server = client_server.second;
  ASSERT_TRUE(client && server);
  auto out = *client->OpenStream(kBg);
  auto ctx_cancel = Context::WithCancel(kBg);
  auto& ctx = ctx_cancel.first;
  auto& cancel = ctx_cancel.second;
  auto reader = std::async(std::launch::async, [&, c = ctx] {
    std::vector<std::byte> buf(4);
    return out->Read(c, buf);
  });
  // The cancel may come before or during the read; both give the same error, so the test needs no
  // synchronisation.
  cancel();
  EXPECT_THAT(reader.get(), HasMessage(kContextCanceled));
}

}  // namespace
}  // namespace ow::p2p
