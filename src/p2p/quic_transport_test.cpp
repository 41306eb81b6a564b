/*
 * Runs real transports against each other over loopback UDP and checks what callers see: peer
 * identity, stream data, half-close, reset, limits and shutdown. In the fixture a listener's
 * handler pushes accepted connections into a queue guarded by mu_, and the test thread takes them
 * out with NextAccepted. A typical test calls Connect, opens a stream on one side, writes to it
 * and then accepts it on the other, in that order, because a QUIC peer learns of a stream from its
 * first frame. Where datagrams must be counted or dropped, a relay with its own thread stands
 * between dialler and listener. Tests that need unusual timing or settings build their nodes
 * directly instead of using the fixture.
 */
#include "p2p/quic_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "objecttree/account_keys.h"
#include "platform/log.h"
#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

// Returns a view into the string without copying, so the string must outlive the use of the span.
std::span<const std::byte> Bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Hands the whole text to one Write under a context without a deadline. A write short of credit
// therefore stays blocked until the reader, a reset, a close or the transport's own write time
// limit ends it; several tests rely on that.
Result<void> WriteAll(Stream& s, const std::string& text) {
  return s.Write(Context::Background(), Bytes(text));
}

// Reads until end of stream.
Result<std::string> ReadAll(Stream& s, const Context& ctx = Context::Background()) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    // A read error returns from here and drops what was gathered so far, so a caller gets either
    // the complete stream or the error.
    OW_ASSIGN_OR_RETURN(size_t n, s.Read(ctx, buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

// Reads exactly n bytes and leaves later ones in the stream, which lets a test read one message
// while the sender keeps its side open. For n = 20000 the first read asks for at most 16384 bytes
// and, if that is filled, the next for at most 3616.
Result<std::string> ReadN(Stream& s, size_t n) {
  std::string out;
  std::byte buf[16384];
  while (out.size() < n) {
    OW_ASSIGN_OR_RETURN(size_t got, s.Read(Context::Background(),
                                           std::span(buf, std::min(sizeof buf, n - out.size()))));
    // End of stream keeps returning zero, so without this check a stream shorter than n would loop
    // here forever.
    if (got == 0) return Error::Plain("early end");
    out.append(reinterpret_cast<const char*>(buf), got);
  }
  return out;
}

// One side: its own keys and a transport with the real credential handshake
// unless a test gives another exchange.
struct Node {
  // Makes fresh keys per node, so two nodes have different peer ids. The default member
  // initialisers run before this body, which is why log can already be passed to the transport.
  // The versions matter to the real handshake: sides with none in common refuse each other.
  explicit Node(QuicConfig config = {}, QuicCredentialExchange exchange = nullptr,
                std::vector<uint32_t> versions = {1}) {
    identity.peer_key = objecttree::PrivKey::Generate();
    identity.account_key = objecttree::PrivKey::Generate();
    identity.versions = std::move(versions);
    id = objecttree::PeerIdFromKey(identity.peer_key.GetPublic());
    transport = std::make_unique<QuicTransport>(identity, config, log, std::move(exchange));
  }
  // Shared with the transport, so a test can read the records while the transport is still
  // running.
  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  Identity identity;
  std::string id;
  std::unique_ptr<QuicTransport> transport;
};

// Port 0 is for Listen, which picks a free port and returns it; dials use that returned number.
Address Quic(uint16_t port) { return Address{Address::Scheme::kQuic, "127.0.0.1", port}; }

// A listener that queues the connections it accepts.
class QuicPair : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // Replaces both nodes, so a test can call it again after SetUp to get other settings. The config
  // goes to both sides, but server_versions goes to the listener alone; the client keeps {1}, so
  // passing {2} leaves no common version.
  void Start(QuicConfig config, std::vector<uint32_t> server_versions = {1}) {
    if (server_) server_->transport->Close();
    if (client_) client_->transport->Close();
    // Drops connections of the previous pair, which NextAccepted would otherwise hand out as if
    // they belonged to the new one.
    accepted_.clear();
    server_ = std::make_unique<Node>(config, nullptr, server_versions);
    client_ = std::make_unique<Node>(config);
    // The handler runs on a thread of the transport, not on the test's, hence the lock and the
    // notification.
    Result<uint16_t> port =
        server_->transport->Listen(Quic(0), [this](std::shared_ptr<MuxedConn> c) {
          std::lock_guard lock(mu_);
          accepted_.push_back(std::move(c));
          cv_.notify_all();
        });
    ASSERT_THAT(port, IsOk());
    port_ = *port;
  }

  // Returns null when nothing arrives in time. Refusal tests use that as their expected result
  // with a short wait, while the long default just bounds a failing run. The predicate also covers
  // a connection queued before the call.
  std::shared_ptr<MuxedConn> NextAccepted(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !accepted_.empty(); })) return nullptr;
    auto c = accepted_.front();
    accepted_.pop_front();
    return c;
  }

  // Dials and waits for the server's side.
  void Connect() {
    Result<std::shared_ptr<MuxedConn>> c =
        client_->transport->Dial(Context::Background(), Quic(port_), server_->id);
    ASSERT_THAT(c, IsOk());
    cconn_ = *c;
    // Dial can return before the listener's handler has run, so the server's side has to be waited
    // for.
    sconn_ = NextAccepted();
    ASSERT_NE(sconn_, nullptr);
  }

  std::unique_ptr<Node> server_, client_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<MuxedConn>> accepted_;
  // Set by Connect; another Connect replaces both.
  std::shared_ptr<MuxedConn> cconn_, sconn_;
};

TEST_F(QuicPair, DialsAndBothSidesKnowTheirPeer) {
  Connect();
  EXPECT_EQ(cconn_->Peer().peer_id, server_->id);
  EXPECT_EQ(sconn_->Peer().peer_id, client_->id);
  // The account belongs to a second key, apart from the one behind the peer id, so this checks
  // that the result of the credential exchange reaches Peer().
  EXPECT_EQ(cconn_->Peer().account, server_->identity.account_key.GetPublic().Account());
  EXPECT_EQ(sconn_->Peer().account, client_->identity.account_key.GetPublic().Account());
  EXPECT_EQ(cconn_->Peer().remote_address, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(sconn_->Peer().protocol_version, 1u);
}

TEST_F(QuicPair, StreamsBothWaysCarryDataAndHalfClose) {
  Connect();
  // Client to server.
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(WriteAll(**a, "ping"), IsOk());
  ASSERT_THAT((*a)->CloseWrite(), IsOk());
  // Accepting comes after the write: opening alone sends nothing that would tell the peer about
  // the stream.
  auto b = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(ReadAll(**b).value(), "ping");
  ASSERT_THAT(WriteAll(**b, "pong"), IsOk());
  ASSERT_THAT((*b)->CloseWrite(), IsOk());
  // The client closed its own sending direction earlier; its receiving direction must still
  // deliver the answer and then the end.
  EXPECT_EQ(ReadAll(**a).value(), "pong");
  // Server to client.
  auto c = sconn_->OpenStream(Context::Background());
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(WriteAll(**c, "hello"), IsOk());
  auto d = cconn_->AcceptStream(Context::Background());
  ASSERT_THAT(d, IsOk());
  // Reads a fixed length because the server has not half-closed this stream; ReadAll would wait
  // for an end that does not come.
  EXPECT_EQ(ReadN(**d, 5).value(), "hello");
  // The two low bits of a QUIC stream id give the initiator and the direction, so ids of this kind
  // run 1, 5, 9 and so on.
  EXPECT_EQ((*d)->Id() % 4, 1u);  // a server-initiated bidirectional stream
}

// A pattern that shows reordering or loss: byte i is (i * 31 + i / 7) mod 251.
std::string Pattern(size_t n, size_t salt = 0) {
  std::string out(n, '\0');
  // With salt 0, byte 8 is (248 + 1) % 251 = 249 and byte 9 is (279 + 1) % 251 = 29. The sequence
  // repeats after 7 * 251 = 1757 bytes, an odd number, so a block displaced by a power-of-two
  // offset does not match. The salt shifts the values, which tells streams apart.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + i / 7 + salt) % 251);
  return out;
}

TEST_F(QuicPair, SeveralMiBBothWaysAtOnceUnderFlowControl) {
  Connect();
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  // Different sizes and salts, so data looped back to its sender would fail the comparison.
  const std::string up = Pattern(6 << 20, 1), down = Pattern(5 << 20, 2);
  // Far more than the windows and the send buffer: both writers must wait for
  // the readers.
  std::thread client_writer([&] {
    EXPECT_THAT(WriteAll(**a, up), IsOk());
    EXPECT_THAT((*a)->CloseWrite(), IsOk());
  });
  auto b = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(b, IsOk());
  std::thread server_writer([&] {
    EXPECT_THAT(WriteAll(**b, down), IsOk());
    EXPECT_THAT((*b)->CloseWrite(), IsOk());
  });
  // The upload is drained to its end before the download is read. Meanwhile server_writer can run
  // out of credit and block, which must not hold up the opposite direction.
  Result<std::string> at_server = ReadAll(**b);
  Result<std::string> at_client = ReadAll(**a);
  // Both threads are joined before the fatal assertions below: an assertion that returned with a
  // joinable std::thread in scope would terminate the process.
  client_writer.join();
  server_writer.join();
  ASSERT_THAT(at_server, IsOk());
  ASSERT_THAT(at_client, IsOk());
  // Compared as a bool so that a failure does not print megabytes of data.
  EXPECT_TRUE(*at_server == up);
  EXPECT_TRUE(*at_client == down);
}

TEST_F(QuicPair, SlowReaderStallsOnlyItsOwnStream) {
  Connect();
  auto stalled = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(stalled, IsOk());
  std::thread writer([&] {
    // Nobody reads: this write waits until the stream is reset below.
    EXPECT_THAT(WriteAll(**stalled, Pattern(8 << 20)), HasMessage("stream reset"));
  });
  // Taken before the loop, so that the AcceptStream calls inside it return the loop's own streams.
  auto stalled_peer = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(stalled_peer, IsOk());
  // The 20 rounds move 20 * 64 KiB = 1.25 MiB past the stalled stream. They finish only if its
  // unread bytes leave enough connection-wide credit for the others.
  for (int i = 0; i < 20; ++i) {
    auto s = cconn_->OpenStream(Context::Background());
    ASSERT_THAT(s, IsOk());
    ASSERT_THAT(WriteAll(**s, Pattern(64 << 10, i)), IsOk());
    ASSERT_THAT((*s)->CloseWrite(), IsOk());
    auto p = sconn_->AcceptStream(Context::Background());
    ASSERT_THAT(p, IsOk());
    EXPECT_TRUE(ReadAll(**p).value() == Pattern(64 << 10, i));
  }
  (*stalled_peer)->Reset();
  // The reset from the reading side is what wakes the blocked write, so the join has to come after
  // it.
  writer.join();
}

TEST_F(QuicPair, HalfCloseEndsOneDirectionOnly) {
  Connect();
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(WriteAll(**a, "request"), IsOk());
  ASSERT_THAT((*a)->CloseWrite(), IsOk());
  ASSERT_THAT((*a)->CloseWrite(), IsOk());  // idempotent
  // The error names the local half-close, which distinguishes it from a write on a reset stream.
  EXPECT_THAT(WriteAll(**a, "more"), HasMessage("stream closed for writing"));
  auto b = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(ReadAll(**b).value(), "request");
  std::byte buf[8];
  EXPECT_EQ((*b)->Read(Context::Background(), buf).value(), 0u);  // end stays end
  // The other direction still works after the half-close.
  ASSERT_THAT(WriteAll(**b, "answer"), IsOk());
  (*b)->Close();
  // The server had read the request to its end before calling Close, so Close ends the stream
  // cleanly and the answer arrives. Had the end not been read, the client would see a reset, as
  // ClosingAStreamUnreadResetsIt shows.
  EXPECT_EQ(ReadAll(**a).value(), "answer");
}

TEST_F(QuicPair, ResetFailsBothDirectionsOnBothSides) {
  Connect();
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(WriteAll(**a, "x"), IsOk());
  auto b = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(ReadN(**b, 1).value(), "x");
  // The reset may arrive before or after this thread enters Read; both orders must give the same
  // error.
  std::thread blocked_reader([&] {
    std::byte buf[8];
    EXPECT_THAT((*b)->Read(Context::Background(), buf), HasMessage("stream reset"));
  });
  (*a)->Reset();
  (*a)->Reset();  // idempotent
  // Once the reader has failed, the server is known to have processed the reset. The checks on b
  // further down depend on that, while those on a see the local reset at once.
  blocked_reader.join();
  std::byte buf[8];
  EXPECT_THAT((*a)->Read(Context::Background(), buf), HasMessage("stream reset"));
  EXPECT_THAT(WriteAll(**a, "y"), HasMessage("stream reset"));
  EXPECT_THAT(WriteAll(**b, "y"), HasMessage("stream reset"));
  EXPECT_THAT((*b)->CloseWrite(), HasMessage("stream reset"));
  // The connection is unharmed.
  auto c = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(WriteAll(**c, "still here"), IsOk());
  ASSERT_THAT((*c)->CloseWrite(), IsOk());
  auto d = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(ReadAll(**d).value(), "still here");
}

TEST_F(QuicPair, ClosingAStreamUnreadResetsIt) {
  Connect();
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(WriteAll(**a, "unread"), IsOk());
  auto b = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(b, IsOk());
  // Having all six bytes is not the same as having read the end: the client has sent no FIN, so
  // the Close that follows still counts as leaving the stream unread.
  EXPECT_EQ(ReadN(**b, 6).value(), "unread");
  (*b)->Close();  // the client never half-closed: not read to the end
  (*b)->Close();
  std::byte buf[8];
  EXPECT_THAT((*a)->Read(Context::Background(), buf), HasMessage("stream reset"));
}

TEST_F(QuicPair, ManyStreamsAtOnceBothWays) {
  Connect();
  constexpr int kStreams = 100;
  // Each side echoes whatever the other opens.
  auto echo = [](std::shared_ptr<MuxedConn> conn) {
    // Starts one thread that accepts and one detached thread per stream, so an echo still waiting
    // for its data does not delay the next accept. The connection is captured by value to keep it
    // alive for the thread.
    return std::thread([conn] {
      for (int i = 0; i < kStreams; ++i) {
        auto s = conn->AcceptStream(Context::Background());
        if (!s.ok()) return;
        // The stream becomes shared because the detached thread's lambda must keep it alive after
        // this iteration ends.
        std::shared_ptr<Stream> st(std::move(*s));
        std::thread([st] {
          Result<std::string> got = ReadAll(*st);
          if (got.ok()) (void)WriteAll(*st, *got);
          // Ends the echo after the input was read to its end; the opener's ReadAll returns on
          // that end.
          st->Close();
        }).detach();
      }
    });
  };
  std::thread server_echo = echo(sconn_), client_echo = echo(cconn_);
  auto run = [](std::shared_ptr<MuxedConn> conn, int salt) {
    // Streams are kept open here, and the first is read back after the last has been written, so
    // many are in flight together. Lengths run from 4096 to 4195, so an echo that came back on the
    // wrong stream would differ.
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
      auto s = conn->OpenStream(Context::Background());
      EXPECT_THAT(s, IsOk());
      if (!s.ok()) return;
      EXPECT_THAT(WriteAll(**s, Pattern(4096 + i, salt + i)), IsOk());
      EXPECT_THAT((*s)->CloseWrite(), IsOk());
      streams.push_back(std::move(*s));
    }
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_TRUE(ReadAll(*streams[i]).value() == Pattern(4096 + i, salt + i)) << i;
    }
  };
  std::thread from_client([&] { run(cconn_, 0); });
  // The i-th messages of the two sides have equal length, but 1000 % 251 = 247 shifts the pattern,
  // so they still differ.
  std::thread from_server([&] { run(sconn_, 1000); });
  from_client.join();
  from_server.join();
  server_echo.join();
  client_echo.join();
}

// A UDP relay on 127.0.0.1 between one client and a server port that counts
// the datagrams it passes each way.
class CountingRelay {
 public:
  // The front socket faces the client and the back one the server. The thread starts last, when
  // both sockets and port_ are set.
  explicit CountingRelay(uint16_t server_port) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind above left the port at 0, so the system chose one; this reads back which.
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Reuses the loopback address with the server's port. Connecting the back socket to it allows
    // plain send and recv, and the server sees one fixed source address.
    a.sin_port = htons(server_port);
    ::connect(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingRelay() {
    stop_ = true;
    // Run notices stop_ within one 20 ms poll. The sockets are closed after the join, so the
    // thread does not poll descriptors that are already gone.
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t port() const { return port_; }
  int Total() const { return to_server_ + to_client_; }
  void Reset() { to_server_ = to_client_ = 0; }

 private:
  void Run() {
    sockaddr_storage client{};
    socklen_t client_len = 0;
    uint8_t buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      // The short timeout exists so that the loop looks at stop_ again when no traffic arrives.
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        // recvfrom overwrites the length with the real address size, so the full capacity has to
        // be set again before the call.
        client_len = sizeof client;
        ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client),
                               &client_len);
        // A datagram counts once it was passed on whole; one that failed to send is left out.
        if (n > 0 && ::send(back_, buf, static_cast<size_t>(n), 0) == n) ++to_server_;
      }
      // Until the client has sent something there is no address to answer to, which a length of 0
      // marks.
      if ((fds[1].revents & POLLIN) && client_len != 0) {
        ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n > 0 && ::sendto(front_, buf, static_cast<size_t>(n), 0,
                              reinterpret_cast<sockaddr*>(&client), client_len) == n) {
          ++to_client_;
        }
      }
    }
  }
  int front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the relay's thread counts while the test's thread reads and resets.
  std::atomic<int> to_server_{0}, to_client_{0};
  std::thread thread_;
};

TEST_F(QuicPair, AnAnswerCarriesTheAckOfItsRequest) {
  // Without that each side's loop acknowledges the request and the answer in
  // a datagram of its own: four a round trip instead of two.
  CountingRelay relay(port_);
  Result<std::shared_ptr<MuxedConn>> c =
      client_->transport->Dial(Context::Background(), Quic(relay.port()), server_->id);
  ASSERT_THAT(c, IsOk());
  std::shared_ptr<MuxedConn> server_side = NextAccepted();
  ASSERT_NE(server_side, nullptr);
  // The first 20 round trips are left out of the count, so that datagrams trailing the handshake
  // do not blur it.
  constexpr int kWarmUp = 20, kTrips = 200;
  std::thread echo([&] {
    auto s = server_side->AcceptStream(Context::Background());
    ASSERT_THAT(s, IsOk());
    for (int i = 0; i < kWarmUp + kTrips; ++i) {
      auto got = ReadN(**s, 64);
      ASSERT_THAT(got, IsOk());
      ASSERT_THAT(WriteAll(**s, *got), IsOk());
    }
    EXPECT_EQ(ReadAll(**s).value(), "");  // the stream ends after the last answer
  });
  auto s = (*c)->OpenStream(Context::Background());
  ASSERT_THAT(s, IsOk());
  const std::string message(64, 'q');
  for (int i = 0; i < kWarmUp + kTrips; ++i) {
    if (i == kWarmUp) relay.Reset();
    ASSERT_THAT(WriteAll(**s, message), IsOk());
    ASSERT_EQ(ReadN(**s, message.size()).value(), message);
  }
  // Taken before CloseWrite, whose own datagrams would otherwise be counted.
  const int datagrams = relay.Total();
  ASSERT_THAT((*s)->CloseWrite(), IsOk());
  echo.join();
  // Two a round trip; a margin for the odd handler slower than the hold.
  EXPECT_LE(datagrams, kTrips * 5 / 2);
  EXPECT_GE(datagrams, kTrips * 2);
}

TEST_F(QuicPair, TheStreamLimitRefusesAndFreesAgain) {
  QuicConfig config;
  config.max_streams = 3;
  Start(config);
  Connect();
  std::vector<std::unique_ptr<Stream>> open;
  // The loop below stops after four successes, so a limit that did not hold would end it with s
  // still ok and fail the assertion after it.
  Result<std::unique_ptr<Stream>> s = cconn_->OpenStream(Context::Background());
  // The credential stream may still count; at most three are open at once.
  while (s.ok() && open.size() < 4) {
    open.push_back(std::move(*s));
    s = cconn_->OpenStream(Context::Background());
  }
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s, HasMessage("stream limit reached"));
  // Three streams if the credential stream's place has already been given back, two if it still
  // counts.
  EXPECT_LE(open.size(), 3u);
  EXPECT_GE(open.size(), 2u);
  // Finish one stream on both sides: the peer grants another.
  ASSERT_THAT(WriteAll(*open[0], "done"), IsOk());
  ASSERT_THAT(open[0]->CloseWrite(), IsOk());
  // Nothing was written on the other open streams, so the one accepted here is open[0].
  auto peer = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(peer, IsOk());
  EXPECT_EQ(ReadAll(**peer).value(), "done");
  (*peer)->Close();
  // Reads the server's end of stream, so both directions are finished before the client closes its
  // side.
  EXPECT_EQ(ReadAll(*open[0]).value(), "");
  open[0]->Close();
  Result<std::unique_ptr<Stream>> again = Error::Plain("not yet");
  // OpenStream fails at once at the limit instead of waiting, so the test polls: 200 tries 10 ms
  // apart, about 2 s.
  for (int i = 0; i < 200 && !again.ok(); ++i) {
    again = cconn_->OpenStream(Context::Background());
    if (!again.ok()) std::this_thread::sleep_for(10ms);  // the grant travels
  }
  EXPECT_THAT(again, IsOk());
}

TEST_F(QuicPair, CloseDeliversWrittenDataThenEndsBothSides) {
  Connect();
  std::atomic<int> closed_calls{0};
  std::mutex m;
  std::condition_variable cv;
  sconn_->OnClose([&] {
    std::lock_guard lock(m);
    closed_calls++;
    cv.notify_all();
  });
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  // More than the peer's stream window: Close must wait for the reader.
  const std::string data = Pattern(2 << 20);
  // Starts as an error, so a reader that never stored a result cannot pass for success.
  Result<std::string> got = Error::Plain("not read");
  std::thread reader([&] {
    auto b = sconn_->AcceptStream(Context::Background());
    got = b.ok() ? ReadAll(**b) : Result<std::string>(b.error());
  });
  std::thread writer([&] {
    EXPECT_THAT(WriteAll(**a, data), IsOk());
    EXPECT_THAT((*a)->CloseWrite(), IsOk());
  });
  // The writer returning means the stream took the bytes, not that they reached the peer. Close
  // has to deliver whatever is still on its way.
  writer.join();
  cconn_->Close();
  cconn_->Close();  // idempotent
  EXPECT_TRUE(cconn_->IsClosed());
  // The side that closed reports a plain close; the other side's message further down names the
  // peer.
  EXPECT_THAT(cconn_->OpenStream(Context::Background()), HasMessage("connection closed"));
  // The join also makes it valid to read got, which the reader thread writes without a lock.
  reader.join();
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(*got == data);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return closed_calls.load() == 1; }));
  }
  EXPECT_TRUE(sconn_->IsClosed());
  EXPECT_THAT(sconn_->AcceptStream(Context::Background()),
              HasMessage("connection closed by the peer"));
  // A plain bool is enough, because on a closed connection the callback runs on this thread before
  // OnClose returns.
  bool late = false;
  sconn_->OnClose([&] { late = true; });  // runs at once on a closed connection
  EXPECT_TRUE(late);
}

TEST_F(QuicPair, TransportCloseEndsConnectionsAndIsIdempotent) {
  Connect();
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  client_->transport->Close();
  client_->transport->Close();
  EXPECT_TRUE(cconn_->IsClosed());
  std::byte buf[4];
  EXPECT_THAT((*a)->Read(Context::Background(), buf), HasMessage("connection closed"));
  EXPECT_THAT(client_->transport->Dial(Context::Background(), Quic(port_), server_->id),
              HasMessage("transport closed"));
  // The server learns of the close from the network, so this call may block until the closing
  // packet arrives.
  EXPECT_THAT(sconn_->AcceptStream(Context::Background()),
              HasMessage("connection closed by the peer"));
  server_->transport->Close();
  EXPECT_THAT(server_->transport->Listen(Quic(0), nullptr), HasMessage("transport closed"));
}

TEST_F(QuicPair, ReadAndAcceptEndWithTheirContext) {
  Connect();
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::byte buf[4];
  EXPECT_THAT((*a)->Read(ctx, buf), HasMessage("context deadline exceeded"));
  // Uses the context that has just expired in the Read above, so this checks an accept that starts
  // past its deadline.
  EXPECT_THAT(sconn_->AcceptStream(ctx), HasMessage("context deadline exceeded"));
}

TEST_F(QuicPair, WriteGivesUpAfterTheWriteTimeLimit) {
  QuicConfig config;
  config.write_timeout = 200ms;
  Start(config);
  Connect();
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  // The peer never reads, so credit never comes back.
  EXPECT_THAT(WriteAll(**a, Pattern(4 << 20)), HasMessage("write time limit exceeded"));
  // A timed-out write may have sent part of its data, so the stream cannot be resumed and is
  // reset.
  EXPECT_THAT(WriteAll(**a, "x"), HasMessage("stream reset"));
}

TEST_F(QuicPair, DialerRefusesAnotherPeerThanTheDialledOne) {
  // A well-formed peer id of a key that neither node holds, so the refusal comes from the
  // comparison and not from parsing.
  std::string other = objecttree::PeerIdFromKey(objecttree::PrivKey::Generate().GetPublic());
  EXPECT_THAT(client_->transport->Dial(Context::Background(), Quic(port_), other),
              HasMessage("peer id mismatch"));
  // The dialler refused before the credential exchange could finish, so the listener must hand
  // nothing to its handler.
  EXPECT_EQ(NextAccepted(300ms), nullptr);
}

TEST_F(QuicPair, ListenerRefusesAClientWithoutCertificate) {
  client_->transport->SetTestOptions({.present_certificate = false});
  Result<std::shared_ptr<MuxedConn>> c =
      client_->transport->Dial(Context::Background(), Quic(port_), server_->id);
  // TLS finished on the client's side before the listener refused its
  // missing certificate: the dialler learns it from the close.
  EXPECT_THAT(c, HasMessage("handshake read failed: connection closed by the peer: "
                            "tls alert: Certificate is required"));
  EXPECT_EQ(NextAccepted(300ms), nullptr);
}

TEST_F(QuicPair, ARefusedCredentialHandshakeHandsOutNothing) {
  // The listener speaks only version 2 and the client only version 1, so TLS succeeds and the
  // credential handshake refuses.
  Start({}, /*server_versions=*/{2});
  Result<std::shared_ptr<MuxedConn>> c =
      client_->transport->Dial(Context::Background(), Quic(port_), server_->id);
  // The dialler read the listener's refusal before the connection closed.
  EXPECT_THAT(c, HasCode("incompatible_version"));
  EXPECT_EQ(NextAccepted(300ms), nullptr);
  // Logged once on the listener, with the peer id.
  int mentions = 0;
  // Counts records by the client's peer id instead of exact wording, so both a missing and a
  // repeated report are caught.
  for (const auto& r : server_->log->records()) {
    if (r.message.find(client_->id) != std::string::npos) ++mentions;
  }
  EXPECT_EQ(mentions, 1);
}

// With an exchange that sends nothing, the first user stream's data may reach
// the listener before the credential stream's FIN; the listener once took it
// for the credential stream (seen in the benchmark, pinned to one core; this
// test passes either way on an idle machine, it guards the path).
TEST_F(QuicPair, TheCredentialStreamIsStreamZeroWhateverArrivesFirst) {
  // Accepts whatever peer id TLS proved and exchanges no bytes, so the credential stream carries
  // nothing but its end.
  auto silent = [](const Context&, Stream&, bool, const std::string& remote) -> Result<PeerInfo> {
    PeerInfo info;
    info.peer_id = remote;
    return info;
  };
  // Builds the nodes by hand, since Start passes no exchange and would bring the real handshake
  // back.
  server_ = std::make_unique<Node>(QuicConfig{}, silent);
  client_ = std::make_unique<Node>(QuicConfig{}, silent);
  port_ = server_->transport
              ->Listen(Quic(0),
                       [this](std::shared_ptr<MuxedConn> c) {
                         std::lock_guard lock(mu_);
                         accepted_.push_back(std::move(c));
                         cv_.notify_all();
                       })
              .value();
  for (int i = 0; i < 5; ++i) {
    Connect();
    auto a = cconn_->OpenStream(Context::Background());
    ASSERT_THAT(a, IsOk());
    const std::string data = Pattern(256 << 10, i);
    ASSERT_THAT(WriteAll(**a, data), IsOk());
    ASSERT_THAT((*a)->CloseWrite(), IsOk());
    auto b = sconn_->AcceptStream(Context::Background());
    ASSERT_THAT(b, IsOk());
    // Client-initiated bidirectional ids run 0, 4, 8. The credential exchange takes 0, so the
    // first user stream must be 4; getting 0 here would mean the streams were mixed up.
    EXPECT_EQ((*b)->Id(), 4u);
    EXPECT_TRUE(ReadAll(**b).value() == data);
  }
}

TEST(QuicListen, BoundsTheConnectionsInTheirHandshakes) {
  // The listener's exchange holds the first connection until the test lets
  // it go, so that one stays unproven; later ones pass at once.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  std::atomic<int> calls{0};
  // Blocks its first call and lets later ones through. Waiting on cv releases mu, so the test can
  // set release and the listener's handler can take the lock meanwhile.
  auto held = [&](const Context&, Stream&, bool, const std::string& remote) -> Result<PeerInfo> {
    if (calls++ == 0) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    PeerInfo info;
    info.peer_id = remote;
    return info;
  };
  auto quick = [](const Context&, Stream&, bool, const std::string& remote) -> Result<PeerInfo> {
    PeerInfo info;
    info.peer_id = remote;
    return info;
  };
  QuicConfig config;
  // One place for unproven connections, which the held one occupies until its exchange returns.
  config.max_handshakes = 1;
  QuicConfig impatient;
  // Keeps the expected failure of the second dial short; the first client keeps the default time
  // limit.
  impatient.dial_timeout = 300ms;
  Node server(config, held);
  int handed_out = 0;
  uint16_t port = server.transport
                      ->Listen(Quic(0),
                               [&](std::shared_ptr<MuxedConn>) {
                                 std::lock_guard lock(mu);
                                 ++handed_out;
                                 cv.notify_all();
                               })
                      .value();
  Node first(config, quick), second(impatient, quick);
  // The first dial gets through TLS and waits for the listener's verdict...
  std::thread first_dial(
      [&] { (void)first.transport->Dial(Context::Background(), Quic(port), server.id); });
  {
    std::unique_lock lock(mu);
    // Dialling the second client before the first has entered its exchange could let it take the
    // single place instead.
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  // ...while a second client is not even answered.
  EXPECT_THAT(second.transport->Dial(Context::Background(), Quic(port), server.id),
              HasMessage("dial time limit exceeded"));
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    // Once the first is through, its slot is free.
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return handed_out == 1; }));
  }
  first_dial.join();
  // The client that timed out before now gets in, and its exchange passes at once because calls is
  // past zero.
  EXPECT_THAT(second.transport->Dial(Context::Background(), Quic(port), server.id), IsOk());
}

TEST(QuicDial, NobodyListeningFailsWithinTheDialTimeLimit) {
  // A port that was bound a moment ago and is free now.
  uint16_t port;
  {
    Node probe;
    port = probe.transport->Listen(Quic(0), nullptr).value();
  }
  QuicConfig config;
  config.dial_timeout = 300ms;
  Node client(config);
  auto start = std::chrono::steady_clock::now();
  // The expected id has to be non-empty to get past the argument check; nobody answers, so it is
  // not compared with anything.
  Result<std::shared_ptr<MuxedConn>> c =
      client.transport->Dial(Context::Background(), Quic(port), client.id);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(c, HasMessage("dial time limit exceeded"));
  // The system may report a port without a listener as unreachable straight away. The lower bound,
  // with 50 ms of slack, shows that the dial still waits out its limit.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(QuicDial, RefusesOtherSchemesAndAnEmptyPeerId) {
  Node n;
  EXPECT_THAT(n.transport->Dial(Context::Background(),
                                Address{Address::Scheme::kYamux, "127.0.0.1", 1}, n.id),
              HasMessage("not a quic address"));
  // Without an expected id there would be nothing to check the listener's certificate against. The
  // port number does not matter, since the argument is refused.
  EXPECT_THAT(n.transport->Dial(Context::Background(), Quic(1), ""),
              HasMessage("a peer id to dial is required"));
  EXPECT_THAT(n.transport->Listen(Address{Address::Scheme::kYamux, "127.0.0.1", 0}, nullptr),
              HasMessage("not a quic address"));
}

TEST(QuicDial, InitialPacketSizeIsChecked) {
  struct Case {
    uint32_t size;
    bool ok;
  };
  // 1200 is the smallest datagram size QUIC requires a path to carry, and 1199 lies just below it.
  // Zero is accepted as a special case although it is smaller.
  for (Case c :
       {Case{0, true}, Case{1200, true}, Case{1452, true}, Case{1199, false}, Case{65528, false}}) {
    QuicConfig config;
    config.initial_packet_size = c.size;
    Node server(config), client(config);
    // Listen succeeds with the refused sizes too; the error shows when dialling.
    uint16_t port = server.transport->Listen(Quic(0), nullptr).value();
    Result<std::shared_ptr<MuxedConn>> conn =
        client.transport->Dial(Context::Background(), Quic(port), server.id);
    if (c.ok) {
      EXPECT_THAT(conn, IsOk()) << c.size;
    } else {
      EXPECT_THAT(conn, HasMessage("initial packet size out of range")) << c.size;
    }
  }
}

// A UDP relay on loopback between one client and a server port; Silence()
// drops every datagram from then on, as a peer that vanished would.
class UdpRelay {
 public:
  // One socket serves both directions. After getsockname the variable a holds the relay's own
  // loopback address, so the server's address is that copy with the port swapped.
  explicit UdpRelay(uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = a;
    server_.sin_port = htons(server_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void Silence() { silent_ = true; }

 private:
  void Run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The datagram is read before it is dropped, so the socket stays drained and poll goes on
      // waiting instead of returning at once.
      if (n < 0 || silent_) continue;
      // With one socket, the source port tells the direction; both values are in network byte
      // order, so they compare directly. Whatever does not come from the server's port is taken
      // for the client, whose address is remembered for the way back.
      const bool from_server = from.sin_port == server_.sin_port;
      if (!from_server) client_ = from;
      const sockaddr_in& to = from_server ? client_ : server_;
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in server_{}, client_{};
  // Set by the test's thread and read by the relay's.
  std::atomic<bool> stop_{false}, silent_{false};
  std::thread thread_;
};

// Data written to a peer that has gone silent is never acknowledged: the
// graceful close gives up after a few probe timeouts instead of waiting out
// close_timeout (5 s by default).
TEST_F(QuicPair, CloseDoesNotWaitOutItsTimeLimitForASilentPeer) {
  UdpRelay relay(port_);
  auto c = client_->transport->Dial(Context::Background(), Quic(relay.port()), server_->id);
  ASSERT_THAT(c, IsOk());
  ASSERT_NE(NextAccepted(), nullptr);
  auto out = (*c)->OpenStream(Context::Background());
  ASSERT_THAT(out, IsOk());
  // Written while the relay still forwards, so the path works before it goes quiet.
  ASSERT_THAT(WriteAll(**out, "heard"), IsOk());
  relay.Silence();
  // Succeeds although nothing gets through: the write returns once the stream has taken the data,
  // without waiting for an acknowledgement.
  ASSERT_THAT(WriteAll(**out, "never acknowledged"), IsOk());
  auto started = std::chrono::steady_clock::now();
  (*c)->Close();
  // Three seconds lies below the default close limit, so a close that waited it out would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE((*c)->IsClosed());
}

}  // namespace
}  // namespace ow::p2p
