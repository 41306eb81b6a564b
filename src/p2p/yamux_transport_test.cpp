/*
 * Runs real client and server transports against each other over loopback and checks what both
 * ends see. Accepted gathers the sessions a listener hands to its handler, and Fixture supplies
 * the identities, configurations and captured logs that a test adjusts before it builds its
 * transports. The tests cover a working session, a table of refusals, dials that cannot succeed
 * and shutdown. Two of them also compare the number of open descriptors before and after, so a
 * socket left behind by a failure or by Close shows up.
 */
#include "p2p/yamux_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "objecttree/account_keys.h"
#include "p2p/handshake.h"
#include "p2p/tcp_socket.h"
#include "p2p/tls_testing.h"

namespace ow::p2p {
namespace {

using testing::MakeIdentity;
using testing::OpenFds;
using testing::PeerIdOf;

// Collects what a listener hands out.
struct Accepted {
  // Guards conns, which the handler fills on the transport's worker threads while the test thread
  // waits or counts.
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::shared_ptr<MuxedConn>> conns;

  Transport::ConnHandler Handler() {
    return [this](std::shared_ptr<MuxedConn> c) {
      std::lock_guard lock(mu);
      conns.push_back(std::move(c));
      cv.notify_all();
    };
  }
  // Waits up to 10 s and returns null if nothing came, so a broken listener fails the test instead
  // of hanging it. The session stays in conns, so Count still includes it and a second call
  // returns the same one.
  std::shared_ptr<MuxedConn> WaitOne() {
    std::unique_lock lock(mu);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    ctx.Wait(cv, lock, [&] { return !conns.empty(); });
    cancel();
    return conns.empty() ? nullptr : conns.front();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

// Port 0 suits Listen, where the system picks a free port; dials pass the port that Listen
// returned.
Address Loopback(uint16_t port = 0) { return {Address::Scheme::kYamux, "127.0.0.1", port}; }

// Each side has its own log, so a test can tell which end reported a failure and how often.
struct Fixture {
  Identity client_id = MakeIdentity();
  Identity server_id = MakeIdentity();
  YamuxTransportConfig client_cfg, server_cfg;
  std::shared_ptr<platform::CapturingSink> client_log = std::make_shared<platform::CapturingSink>();
  std::shared_ptr<platform::CapturingSink> server_log = std::make_shared<platform::CapturingSink>();
};

std::string Describe(const Result<std::shared_ptr<MuxedConn>>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST(YamuxTransportTest, DialAndAcceptCarryThePeerInfo) {
  Fixture f;
  // The client offers 1 and 2, the server only 2, so both ends must settle on 2.
  f.client_id.versions = {1, 2};
  f.server_id.versions = {2};
  YamuxTransport server(f.server_id, f.server_cfg, f.server_log);
  YamuxTransport client(f.client_id, f.client_cfg, f.client_log);
  Accepted accepted;
  auto port = server.Listen(Loopback(), accepted.Handler());
  ASSERT_TRUE(port.ok()) << port.error().message();

  auto conn = client.Dial(Context::Background(), Loopback(*port), PeerIdOf(f.server_id));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const PeerInfo& p = (*conn)->Peer();
  EXPECT_EQ(p.peer_id, PeerIdOf(f.server_id));
  EXPECT_EQ(p.account, f.server_id.account_key.GetPublic().Account());
  EXPECT_EQ(p.protocol_version, 2u);
  EXPECT_EQ(p.remote_address, "127.0.0.1:" + std::to_string(*port));

  // Dial can return before the listener's worker has called the handler, hence the wait.
  auto theirs = accepted.WaitOne();
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs->Peer().peer_id, PeerIdOf(f.client_id));
  EXPECT_EQ(theirs->Peer().account, f.client_id.account_key.GetPublic().Account());
  EXPECT_EQ(theirs->Peer().protocol_version, 2u);

  // Streams both ways over the session.
  auto ExchangeOn = [](MuxedConn& opener, MuxedConn& acceptor, std::string text) {
    // Opens a stream on one side, writes the text and ends the writing half; the other side
    // accepts it and reads until a read of 0 bytes marks the end. The ASSERT macros leave only
    // this lambda, not the whole test.
    auto out = opener.OpenStream(Context::Background());
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE((*out)->Write(Context::Background(), std::as_bytes(std::span(text))).ok());
    ASSERT_TRUE((*out)->CloseWrite().ok());
    auto in = acceptor.AcceptStream(Context::Background());
    ASSERT_TRUE(in.ok()) << in.error().message();
    std::string got;
    std::byte buf[64];
    for (;;) {
      auto n = (*in)->Read(Context::Background(), buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, text);
  };
  ExchangeOn(**conn, *theirs, "from the dialler");
  // The listening side opens this one, showing that either end may start a stream.
  ExchangeOn(*theirs, **conn, "from the listener");

  // A refused dial to the same listener leaves this connection alone.
  auto refused = client.Dial(Context::Background(), Loopback(*port), PeerIdOf(MakeIdentity()));
  EXPECT_EQ(Describe(refused), "peer_id_mismatch");
  EXPECT_FALSE((*conn)->IsClosed());
  ExchangeOn(**conn, *theirs, "still here");
  // Still the one from the first dial: the refused connection never got as far as the handler.
  EXPECT_EQ(accepted.Count(), 1u);
}

// Each case spoils one thing, then checks the dialler's exact error, the listener's single log
// line, that no handler ran and that no descriptor stayed open.
TEST(YamuxTransportTest, EachRefusedConnectionIsClosedAndNothingHandedOut) {
  Identity stranger = MakeIdentity();
  auto now = std::chrono::system_clock::now();
  // A certificate valid from an hour ago to an hour ahead whose extension list is empty, so the
  // missing peer extension is its only defect.
  auto no_ext = MakeCustomCertificate({[](auto) { return std::vector<std::vector<uint8_t>>{}; },
                                       now - std::chrono::hours(1), now + std::chrono::hours(1)});
  ASSERT_TRUE(no_ext.ok());

  struct Case {
    const char* name;
    // Edits the fixture, or the peer identifier to be dialled, before either transport exists.
    std::function<void(Fixture&, std::string& expected)> change;
    const char* want_dial;        // the dialler's error
    const char* want_server_log;  // a piece of the listener's single log line
  };
  const Case cases[] = {
      {"dialled another peer",
       [&](Fixture&, std::string& expected) { expected = PeerIdOf(stranger); }, "peer_id_mismatch",
       "Certificate is bad"},
      {"server certificate without extension",
       [&](Fixture& f, std::string&) { f.server_cfg.tls.certificate = *no_ext; },
       "invalid_certificate: no peer extension", "Certificate is bad"},
      {"client certificate with forged extension",
       [&](Fixture& f, std::string&) {
         // The extension names the client's own peer key, but the stranger signed it, so key and
         // signature do not match. In TLS 1.3 the client finishes its side before the server has
         // judged its certificate, so the dialler meets the alert at its first handshake read, not
         // in the TLS step.
         f.client_cfg.tls.certificate =
             *MakeCustomCertificate({[&](auto spki) {
                                       return std::vector<std::vector<uint8_t>>{EncodePeerExtension(
                                           {f.client_id.peer_key.GetPublic(),
                                            stranger.peer_key.Sign(PeerSignedMessage(spki))})};
                                     },
                                     now - std::chrono::hours(1), now + std::chrono::hours(1)});
       },
       "handshake read failed: tls_failed: read: A TLS fatal alert has been received: "
       "Certificate is bad",
       "invalid_certificate: bad peer key signature"},
      {"client speaks TLS 1.2",
       [](Fixture& f, std::string&) {
         // This priority string removes all protocol versions and adds back only 1.2, which leaves
         // nothing in common with the listener.
         f.client_cfg.tls.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
       },
       "tls_failed: handshake: A TLS fatal alert has been received: Handshake failed",
       "No supported cipher suites"},
      {"client without certificate",
       [](Fixture& f, std::string&) { f.client_cfg.tls.present_certificate = false; },
       "handshake read failed: tls_failed: read: A TLS fatal alert has been received: "
       "Certificate is required",
       "Certificate is required"},
      {"no common version",
       [](Fixture& f, std::string&) {
         // {1} and {2, 3} share no version. TLS itself succeeds here; the refusal comes from the
         // credential handshake, and the dialler gets to read it.
         f.client_id.versions = {1};
         f.server_id.versions = {2, 3};
       },
       "incompatible_version: no common protocol version", "incompatible_version"},
      {"no account where one is required",
       [](Fixture& f, std::string&) { f.client_id.account_key = objecttree::PrivKey(); },
       "account_required: refused by the peer", "account_required: no account proven"},
  };
  for (const auto& c : cases) {
    // Counted outside the inner block, whose end destroys both transports and the result, so the
    // two counts compare like with like.
    int before = OpenFds();
    {
      Fixture f;
      std::string expected = PeerIdOf(f.server_id);
      // Has to come before the transports are built, as they take identity and configuration by
      // value.
      c.change(f, expected);
      YamuxTransport server(f.server_id, f.server_cfg, f.server_log);
      YamuxTransport client(f.client_id, f.client_cfg, f.client_log);
      Accepted accepted;
      auto port = server.Listen(Loopback(), accepted.Handler());
      ASSERT_TRUE(port.ok());
      auto conn = client.Dial(Context::Background(), Loopback(*port), expected);
      EXPECT_EQ(Describe(conn), c.want_dial) << c.name;
      // The listener ends its side on its own thread; wait for its verdict.
      for (int i = 0; i < 10000 && f.server_log->records().empty(); ++i) {
        // Up to 10000 naps of at least 1 ms, so about ten seconds or more before the record count
        // below fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Joins the handshake threads, so no late handler call or log line can slip in after the
      // checks that follow.
      server.Close();
      EXPECT_EQ(accepted.Count(), 0u) << c.name;
      auto records = f.server_log->records();
      // Stops the test when the count is wrong, because records[0] is read next.
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_NE(records[0].message.find(c.want_server_log), std::string::npos)
          << c.name << ": " << records[0].message;
      EXPECT_EQ(f.client_log->records().size(), 1u) << c.name;
    }
    EXPECT_EQ(OpenFds(), before) << c.name;
  }
}

TEST(YamuxTransportTest, DialFailsClearlyWithoutAListener) {
  Fixture f;
  YamuxTransport client(f.client_id, f.client_cfg, f.client_log);
  // A port that was just free.
  uint16_t port;
  {
    // Listens only to learn a port number; its destructor closes the listener at the end of the
    // block, so the dial below finds nobody there.
    YamuxTransport probe(f.server_id, f.server_cfg);
    port = *probe.Listen(Loopback(), [](auto) {});
  }
  auto conn = client.Dial(Context::Background(), Loopback(port), PeerIdOf(f.server_id));
  EXPECT_EQ(Describe(conn), "dial_failed: connect: Connection refused");

  // Turned down before any connection attempt, which is why the error is not the refused connect
  // seen above.
  auto bad_id = client.Dial(Context::Background(), Loopback(port), "not-a-peer");
  EXPECT_EQ(Describe(bad_id), "invalid peer identifier");
  // The peer identifier is valid here, so only the scheme can be the cause.
  auto quic = client.Dial(Context::Background(), {Address::Scheme::kQuic, "127.0.0.1", port},
                          PeerIdOf(f.server_id));
  EXPECT_EQ(Describe(quic), "not a yamux address");
}

TEST(YamuxTransportTest, DialHonoursAPassedDeadline) {
  Fixture f;
  // A listener that never speaks; the deadline has passed before the dial.
  auto l = tcp::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  tcp::Fd listener(*l);
  YamuxTransport client(f.client_id, f.client_cfg, f.client_log);
  // Dial takes the earlier of this deadline and its own limit of now plus 10 s, so it starts with
  // no time left.
  auto [ctx, cancel] =
      Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now());
  auto conn = client.Dial(ctx, Loopback(*tcp::LocalPort(listener.get())), PeerIdOf(f.server_id));
  cancel();
  ASSERT_FALSE(conn.ok());
  // Either code is right: the system can complete a loopback connect without anyone accepting it,
  // so the time may be found to be up in the TCP dial or in the step after it.
  EXPECT_TRUE(conn.error().code() == "dial_timeout" || conn.error().code() == kHandshakeTimeout)
      << conn.error().message();
}

TEST(YamuxTransportTest, CloseEndsListenersAndConnections) {
  Fixture f;
  int before = OpenFds();
  {
    YamuxTransport server(f.server_id, f.server_cfg, f.server_log);
    YamuxTransport client(f.client_id, f.client_cfg, f.client_log);
    Accepted accepted;
    auto port = server.Listen(Loopback(), accepted.Handler());
    ASSERT_TRUE(port.ok());
    auto conn = client.Dial(Context::Background(), Loopback(*port), PeerIdOf(f.server_id));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto theirs = accepted.WaitOne();
    ASSERT_NE(theirs, nullptr);
    // The test still holds conn, so it is this Close that ends the session, not the release of the
    // last reference.
    client.Close();
    EXPECT_TRUE((*conn)->IsClosed());
    server.Close();
    // The repeat checks that closing twice does no harm.
    server.Close();
    EXPECT_TRUE(theirs->IsClosed());
    // The listener's port no longer matters: a closed transport answers before it tries to
    // connect.
    auto again = client.Dial(Context::Background(), Loopback(*port), PeerIdOf(f.server_id));
    EXPECT_EQ(Describe(again), "transport closed");
  }
  // The block has also released conn and theirs, so both ends of the connection must have given
  // back their sockets.
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace ow::p2p
