/*
 * Runs both ends of the TLS channel in one process over connected sockets and checks how each side
 * ends. Most tests go through `Handshake`, which yields a result for the client and one for the
 * server; the deadline and cancel tests run `TlsServer` alone against a socket that stays silent.
 * Failures are compared as whole message texts, and parts of these come from GnuTLS's own strings,
 * so a change in its wording breaks the tests as well.
 */
#include "p2p/tls_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "objecttree/account_keys.h"
#include "p2p/tcp_socket.h"
#include "p2p/tls_testing.h"

namespace ow::p2p {
namespace {

using objecttree::PrivKey;

using testing::MakeIdentity;
using testing::OpenFds;
using testing::PeerIdOf;
using testing::TcpPair;
using Outcome = testing::TlsPair;

// `expected` is what the client demands, independent of `server_id`, so a test can dial one peer
// and reach another.
Outcome Handshake(const Identity& client_id, std::string_view expected, const Identity& server_id,
                  const TlsOptions& client_opts = {}, const TlsOptions& server_opts = {}) {
  return testing::MakeTlsPair(client_id, expected, server_id, client_opts, server_opts);
}

std::string Describe(const Result<TlsSession>& r) { return r.ok() ? "ok" : r.error().message(); }

TEST(TlsConnTest, MutualHandshakeProvesBothPeersAndCarriesData) {
  Identity a = MakeIdentity(), b = MakeIdentity();
  Outcome o = Handshake(a, PeerIdOf(b), b);
  ASSERT_TRUE(o.client.ok()) << Describe(o.client);
  ASSERT_TRUE(o.server.ok()) << Describe(o.server);
  EXPECT_EQ(o.client->peer_id, PeerIdOf(b));
  EXPECT_EQ(o.server->peer_id, PeerIdOf(a));
  // The port differs from run to run, so only the address part is matched.
  EXPECT_NE(o.client->conn->RemoteAddress().find("127.0.0.1:"), std::string::npos);

  // 1 MiB one way, a reply the other, then an orderly end.
  std::vector<std::byte> big(1 << 20);
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. Neighbouring bytes therefore
  // always differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i * 7);
  // Writes on a thread of its own: a zero timeout means no deadline, so once the socket buffers
  // filled, a write on the reading thread would wait forever.
  std::thread writer([&] { ASSERT_TRUE(o.client->conn->WriteAll(big, {}).ok()); });
  std::vector<std::byte> got;
  std::vector<std::byte> buf(70000);
  // One read returns at most one record (16 KiB), so 1 MiB takes at least 64 rounds. Zero would
  // mean the end of the stream, hence the check for more than 0.
  while (got.size() < big.size()) {
    auto n = o.server->conn->ReadSome(buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  writer.join();
  EXPECT_EQ(got, big);
  o.server->conn->Close();
  // `Close` sends close_notify before it shuts the socket down, so the other side reads 0 and not
  // an error.
  auto end = o.client->conn->ReadSome(buf);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, 0u);
  o.server->conn->Close();  // idempotent
}

TEST(TlsConnTest, RefusesEachBadPeerAndLeaksNothing) {
  Identity a = MakeIdentity(), b = MakeIdentity(), stranger = MakeIdentity();
  // Both custom certificates are valid from an hour ago until an hour ahead, so that the peer
  // extension is the one thing wrong with them.
  auto no_ext = MakeCustomCertificate({[](auto) { return std::vector<std::vector<uint8_t>>{}; },
                                       std::chrono::system_clock::now() - std::chrono::hours(1),
                                       std::chrono::system_clock::now() + std::chrono::hours(1)});
  auto forged = MakeCustomCertificate(
      {[&](auto spki) {
         // The peer key of `a`, signed by someone else.
         return std::vector<std::vector<uint8_t>>{EncodePeerExtension(
             {a.peer_key.GetPublic(), stranger.peer_key.Sign(PeerSignedMessage(spki))})};
       },
       std::chrono::system_clock::now() - std::chrono::hours(1),
       std::chrono::system_clock::now() + std::chrono::hours(1)});
  ASSERT_TRUE(no_ext.ok() && forged.ok());

  // The two sides fail with different texts: the refusing side names its own reason, the other the
  // alert it received. A TLS 1.3 client completes its handshake before the server has judged its
  // certificate, so such refusals reach it as "read:" and not "handshake:".
  struct Case {
    const char* name;
    std::string expected;
    TlsOptions client, server;
    std::string want_client, want_server;
  };
  TlsOptions tls12;
  tls12.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
  TlsOptions no_cert;
  no_cert.present_certificate = false;
  TlsOptions no_ext_opts;
  no_ext_opts.certificate = *no_ext;
  TlsOptions forged_opts;
  forged_opts.certificate = *forged;
  TlsOptions other_alpn;
  other_alpn.alpn = "h2";

  // `SessionError` drops the final dot of GnuTLS's text and appends the alert name. This alert is
  // the one `Run` sends whenever `Verify` has set an error.
  const std::string bad_cert = "A TLS fatal alert has been received: Certificate is bad";
  std::vector<Case> cases = {
      {"dialled another peer",
       PeerIdOf(stranger),
       {},
       {},
       "peer_id_mismatch",
       "tls_failed: handshake: " + bad_cert},
      {"server certificate without extension",
       PeerIdOf(b),
       {},
       no_ext_opts,
       "invalid_certificate: no peer extension",
       "tls_failed: handshake: " + bad_cert},
      {"client certificate without extension",
       PeerIdOf(b),
       no_ext_opts,
       {},
       "tls_failed: read: " + bad_cert,
       "invalid_certificate: no peer extension"},
      {"client certificate with forged extension",
       PeerIdOf(b),
       forged_opts,
       {},
       "tls_failed: read: " + bad_cert,
       "invalid_certificate: bad peer key signature"},
      {"client speaks TLS 1.2",
       PeerIdOf(b),
       tls12,
       {},
       "tls_failed: handshake: A TLS fatal alert has been received: Handshake failed",
       "tls_failed: handshake: No supported cipher suites have been found."},
      {"client without certificate",
       PeerIdOf(b),
       no_cert,
       {},
       "tls_failed: read: A TLS fatal alert has been received: Certificate is required",
       "tls_failed: handshake: Certificate is required."},
      {"client names another protocol",
       PeerIdOf(b),
       other_alpn,
       {},
       "tls_failed: handshake: A TLS fatal alert has been received: No supported application "
       "protocol could be negotiated",
       "tls_failed: handshake: No common application protocol could be negotiated."},
  };
  for (const auto& c : cases) {
    // Counted outside the inner block, so that both connections are destroyed before the second
    // count.
    int before = OpenFds();
    {
      Outcome o = Handshake(a, c.expected, b, c.client, c.server);
      EXPECT_FALSE(o.server.ok()) << c.name;
      EXPECT_EQ(Describe(o.server), c.want_server) << c.name;
      EXPECT_EQ(Describe(o.client), c.want_client) << c.name;
    }
    EXPECT_EQ(OpenFds(), before) << c.name;
  }
}

TEST(TlsConnTest, PassedDeadlineEndsTheHandshake) {
  Identity a = MakeIdentity(), b = MakeIdentity();
  auto [c, s] = TcpPair();
  // Only this end needs an owner here; `TlsServer` takes over `s` and closes it on failure.
  tcp::Fd silent(c);  // connected, never speaks
  // `Run` uses the earlier of this deadline and its own time limit. `Millis` turns a past one into
  // 0, so the first wait for the client's data times out at once.
  auto [ctx, cancel] = Context::WithDeadline(
      Context::Background(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto r = TlsServer(s, b, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "handshake_timeout");
  cancel();
}

TEST(TlsConnTest, CancelEndsAWaitingHandshake) {
  Identity b = MakeIdentity();
  auto [c, s] = TcpPair();
  tcp::Fd silent(c);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [&, s = s] { return TlsServer(s, b, ctx); });
  // May run before or after the handshake has begun. A stop callback registered after the stop
  // runs immediately, and the wake-up descriptor stays readable, so both orders give the same
  // error.
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tls_failed: handshake cancelled");
}

TEST(TlsConnTest, CloseWakesABlockedReaderAndWriter) {
  Identity a = MakeIdentity(), b = MakeIdentity();
  Outcome o = Handshake(a, PeerIdOf(b), b);
  ASSERT_TRUE(o.client.ok() && o.server.ok());
  TlsConn& conn = *o.client->conn;
  auto reader = std::async(std::launch::async, [&] {
    std::byte buf[16];
    return conn.ReadSome(buf);
  });
  // The peer never reads: the writer blocks once the socket buffers fill.
  auto writer = std::async(std::launch::async, [&] {
    std::vector<std::byte> chunk(1 << 20);
    // No write has a time limit, so nothing but `Close` ends this loop.
    for (;;) {
      auto r = conn.WriteAll(chunk, {});
      if (!r.ok()) return r;
    }
  });
  // `closed_` is set before the wake-up, so both threads report "connection closed" whether they
  // were blocked in poll or had not started. If the writer holds `write_mu_`, `Close` skips
  // close_notify instead of waiting for it.
  conn.Close();
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection closed");
  auto w = writer.get();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "connection closed");
}

TEST(TlsConnTest, WriteFailsAfterItsTimeLimit) {
  Identity a = MakeIdentity(), b = MakeIdentity();
  Outcome o = Handshake(a, PeerIdOf(b), b);
  ASSERT_TRUE(o.client.ok() && o.server.ok());
  std::vector<std::byte> chunk(1 << 20);
  Result<void> r = Ok();
  // Up to 1000 MiB is offered to a peer that never reads, far more than socket buffers usually
  // hold, so some call has to wait past its 1 ms. The limit starts anew with each call.
  for (int i = 0; i < 1000 && r.ok(); ++i)
    r = o.client->conn->WriteAll(chunk, std::chrono::milliseconds(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "write timed out");
  // A cut-off record leaves the stream unusable for writing.
  auto again = o.client->conn->WriteAll(chunk, {});
  // `write_broken_` is never cleared, so this call returns at once although it has no time limit.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "tls_failed: connection broken");
}

}  // namespace
}  // namespace ow::p2p
