/*
 * Checks the codec and version choice as plain functions on bytes and lists, then whole exchanges
 * in which both ends must reach the expected result. RunBoth sets up a TLS pair for the two
 * identities in Parties, runs the server on a second thread and the client on the caller's, and
 * returns both results in Sides. The second thread is needed because each end blocks until the
 * other's messages arrive. The last two tests do without RunBoth, one to use an in-memory stream
 * and one to send raw bytes.
 */
#include "p2p/handshake.h"

#include <gtest/gtest.h>

#include <future>

#include "objecttree/account_keys.h"
#include "p2p/memory_conn.h"
#include "p2p/tls_testing.h"

namespace ow::p2p {
namespace {

using objecttree::PrivKey;
using testing::MakeIdentity;
using testing::PeerIdOf;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

std::string Describe(const Result<PeerInfo>& r) { return r.ok() ? "ok" : r.error().message(); }

// The message structs have no operator==, so a decoded message is compared by its variant index
// and by encoding it again; a field lost in decoding shows up as a byte difference.
TEST(HandshakeCodecTest, EachMessageRoundTrips) {
  PrivKey account = PrivKey::Generate();
  AuthMsg with_account{7, account.GetPublic(), account.Sign(Bytes({1}))};
  const HandshakeMsg msgs[] = {
      HelloMsg{{1}}, HelloMsg{{3, 1, 0xffffffff}},       with_account, AuthMsg{2, std::nullopt, {}},
      AcceptMsg{},   RefusalMsg{"incompatible_version"},
  };
  for (const auto& m : msgs) {
    auto frame = EncodeHandshakeMsg(m);
    auto back = DecodeHandshakeMsg(frame);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->index(), m.index());
    EXPECT_EQ(EncodeHandshakeMsg(*back), frame);
  }
  // The layout itself.
  EXPECT_EQ(EncodeHandshakeMsg(HelloMsg{{1, 2}}), Bytes({1, 0, 9, 2, 0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(EncodeHandshakeMsg(AuthMsg{1, std::nullopt, {}}), Bytes({2, 0, 5, 0, 0, 0, 1, 0}));
  EXPECT_EQ(EncodeHandshakeMsg(AcceptMsg{}), Bytes({3, 0, 0}));
  EXPECT_EQ(EncodeHandshakeMsg(RefusalMsg{"ab"}), Bytes({4, 0, 3, 2, 'a', 'b'}));
  // 101 is 4 version bytes, 1 flag byte, a 32-byte Ed25519 public key and a 64-byte signature.
  EXPECT_EQ(EncodeHandshakeMsg(with_account).size(), 3u + 101u);
}

TEST(HandshakeCodecTest, RefusesMalformedFrames) {
  // The announced length 0x0401 is 1025, one above kMaxBodySize, and the frame really is that
  // long, so only the bound can refuse it.
  std::vector<uint8_t> too_long(3 + 1025, 0);
  too_long[0] = 1;
  too_long[1] = 0x04;
  too_long[2] = 0x01;
  // 69 is one count byte plus 17 times 4. The versions 1 to 17 are distinct and non-zero, so only
  // the kMaxVersions limit of 16 is broken.
  std::vector<uint8_t> seventeen = {1, 0, 69, 17};
  for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), {0, 0, 0, uint8_t(i + 1)});
  std::vector<uint8_t> auth_account_short = {2, 0, 100, 0, 0, 0, 1, 1};
  auth_account_short.resize(3 + 100);

  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    const char* want;
  };
  // A body is judged only after its length fits the frame: {3, 0, 1} announces a byte that is not
  // there and is a length mismatch, while {3, 0, 1, 0} is consistent and fails as a malformed
  // accept.
  const Case cases[] = {
      {"empty", {}, "protocol_violation: short handshake header"},
      {"unknown type", Bytes({9, 0, 0}), "protocol_violation: unknown handshake message"},
      {"type zero", Bytes({0, 0, 0}), "protocol_violation: unknown handshake message"},
      {"length beyond the bound", too_long, "protocol_violation: handshake message too large"},
      {"length mismatch", Bytes({3, 0, 1}), "protocol_violation: handshake length mismatch"},
      {"trailing byte", Bytes({3, 0, 0, 0}), "protocol_violation: handshake length mismatch"},
      {"hello without versions", Bytes({1, 0, 1, 0}), "protocol_violation: malformed hello"},
      {"hello count disagrees", Bytes({1, 0, 5, 2, 0, 0, 0, 1}),
       "protocol_violation: malformed hello"},
      {"hello with version 0", Bytes({1, 0, 5, 1, 0, 0, 0, 0}),
       "protocol_violation: malformed hello"},
      {"hello with a repeat", Bytes({1, 0, 9, 2, 0, 0, 0, 1, 0, 0, 0, 1}),
       "protocol_violation: malformed hello"},
      {"hello with 17 versions", seventeen, "protocol_violation: malformed hello"},
      {"auth with unknown flag", Bytes({2, 0, 5, 0, 0, 0, 1, 2}),
       "protocol_violation: malformed auth"},
      {"auth flag without key", Bytes({2, 0, 5, 0, 0, 0, 1, 1}),
       "protocol_violation: malformed auth"},
      {"auth of odd size", auth_account_short, "protocol_violation: malformed auth"},
      {"auth version 0", Bytes({2, 0, 5, 0, 0, 0, 0, 0}), "protocol_violation: malformed auth"},
      {"accept with a body", Bytes({3, 0, 1, 0}), "protocol_violation: malformed accept"},
      {"empty refusal", Bytes({4, 0, 1, 0}), "protocol_violation: malformed refusal"},
      {"refusal length disagrees", Bytes({4, 0, 3, 5, 'a', 'b'}),
       "protocol_violation: malformed refusal"},
      {"refusal with capitals", Bytes({4, 0, 3, 2, 'A', 'b'}),
       "protocol_violation: malformed refusal"},
  };
  for (const auto& c : cases) {
    auto r = DecodeHandshakeMsg(c.frame);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(HandshakeCodecTest, HighestCommonVersionWins) {
  struct Case {
    std::vector<uint32_t> ours, theirs;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {{1}, {1}, 1},           {{1, 2, 3}, {2, 3, 4}, 3},
      {{3, 1}, {1, 3}, 3},     {{1, 2}, {3, 4}, std::nullopt},
      {{5}, {}, std::nullopt},
  };
  // Each side passes its own list first, so both argument orders must give the same version, or
  // the two ends would go on with different ones.
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseVersion(c.ours, c.theirs), c.want);
    EXPECT_EQ(ChooseVersion(c.theirs, c.ours), c.want);
  }
}

// Both sides over a real TLS connection on 127.0.0.1.
struct Sides {
  // Starts as an error so that a run that stops before the handshake cannot pass for a success.
  Result<PeerInfo> client = Error::Plain("not run");
  Result<PeerInfo> server = Error::Plain("not run");
};

struct Parties {
  Identity client = MakeIdentity(), server = MakeIdentity();
  // The peer ids the client's account signature covers instead of the true
  // ones (played by a scripted client).
  std::string client_signs_for;
};

// A client that follows the steps but signs over `p.client_signs_for` and
// `other_id`; returns the message it reads last.
Result<PeerInfo> ScriptedClient(HandshakeIo& io, const Parties& p) {
  // Version 1 is the only one offered, so it is the only one that can be agreed, and the auth
  // below uses it without calling ChooseVersion.
  OW_RETURN_IF_ERROR(io.Write(EncodeHandshakeMsg(HelloMsg{{1}})));
  auto read = [&]() -> Result<HandshakeMsg> {
    uint8_t header[kHeaderSize];
    OW_RETURN_IF_ERROR(io.ReadExact(header));
    OW_ASSIGN_OR_RETURN(size_t len, DecodeHandshakeHeader(header));
    std::vector<uint8_t> frame(header, header + kHeaderSize);
    frame.resize(kHeaderSize + len);
    // An accept announces length 0, and this read then asks for no bytes.
    OW_RETURN_IF_ERROR(io.ReadExact(std::span(frame).subspan(kHeaderSize)));
    return DecodeHandshakeMsg(frame);
  };
  OW_RETURN_IF_ERROR(read());  // hello
  // The key and signature belong together, but the signed text names client_signs_for as the
  // signer. The server checks against the peer id that TLS gave it, so verification fails although
  // the key is the client's own.
  AuthMsg auth{1, p.client.account_key.GetPublic(),
               p.client.account_key.Sign(
                   CredentialSignedMessage(p.client_signs_for, PeerIdOf(p.server), 1))};
  OW_RETURN_IF_ERROR(io.Write(EncodeHandshakeMsg(auth)));
  OW_RETURN_IF_ERROR(read());  // the server's auth
  // The server sends its auth before it reads ours, so its verdict comes only in this third
  // message. Both outcomes are returned as errors, as this client never builds a PeerInfo.
  OW_ASSIGN_OR_RETURN(HandshakeMsg last, read());
  if (const auto* r = std::get_if<RefusalMsg>(&last)) return Error::Plain("refusal " + r->reason);
  return Error::Plain("no refusal");
}

Sides RunBoth(const Parties& s, platform::Logger* server_log = nullptr) {
  auto tls = testing::MakeTlsPair(s.client, PeerIdOf(s.server), s.server);
  EXPECT_TRUE(tls.client.ok() && tls.server.ok());
  Sides out;
  // ASSERT_TRUE needs a void function, so EXPECT_TRUE records the failure and this return keeps
  // the failed results from being dereferenced.
  if (!tls.client.ok() || !tls.server.ok()) return out;
  HandshakeParams cp{&s.client, PeerIdOf(s.client), tls.client->peer_id, "server", nullptr};
  HandshakeParams sp{&s.server, PeerIdOf(s.server), tls.server->peer_id, "client", server_log};
  auto fut = std::async(std::launch::async, [&] {
    ByteConnHandshakeIo io(*tls.server->conn, std::chrono::seconds(5));
    return RunHandshake(io, sp);
  });
  ByteConnHandshakeIo io(*tls.client->conn, std::chrono::seconds(5));
  out.client = s.client_signs_for.empty() ? RunHandshake(io, cp) : ScriptedClient(io, s);
  // Closing comes before fut.get(), so a server still waiting for bytes sees the end of the stream
  // instead of holding get() up.
  if (!out.client.ok()) tls.client->conn->Close();  // as the transport does
  out.server = fut.get();
  return out;
}

TEST(HandshakeTest, SucceedsWithPeerInfoOnBothSides) {
  Parties s;
  s.client.versions = {1, 2, 3};
  s.server.versions = {2, 3, 4};
  Sides r = RunBoth(s);
  ASSERT_TRUE(r.client.ok()) << Describe(r.client);
  ASSERT_TRUE(r.server.ok()) << Describe(r.server);
  EXPECT_EQ(r.client->peer_id, PeerIdOf(s.server));
  EXPECT_EQ(r.client->account, s.server.account_key.GetPublic().Account());
  EXPECT_EQ(r.client->protocol_version, 3u);
  EXPECT_EQ(r.client->remote_address, "server");
  EXPECT_EQ(r.server->peer_id, PeerIdOf(s.client));
  EXPECT_EQ(r.server->account, s.client.account_key.GetPublic().Account());
  EXPECT_EQ(r.server->protocol_version, 3u);
}

TEST(HandshakeTest, AccountIsOptionalOnlyWhereNotRequired) {
  Parties s;
  s.client.account_key = PrivKey();  // proves no account
  s.server.require_account = false;
  Sides r = RunBoth(s);
  ASSERT_TRUE(r.server.ok()) << Describe(r.server);
  EXPECT_EQ(r.server->account, "");
  ASSERT_TRUE(r.client.ok()) << Describe(r.client);
}

TEST(HandshakeTest, EachRefusalReachesBothSidesWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Parties&)> change;
    const char* want_client;
    const char* want_server;
  };
  // The texts differ by who found the fault. Without a common version each end finds it alone and
  // words it alike; in the other cases the server adds its own detail, while the client knows only
  // the reason code it was sent.
  const Case cases[] = {
      {"no common version",
       [](Parties& s) {
         s.client.versions = {1, 2};
         s.server.versions = {3};
       },
       "incompatible_version: no common protocol version",
       "incompatible_version: no common protocol version"},
      {"account signature over other peer ids",
       [](Parties& s) { s.client_signs_for = PeerIdOf(MakeIdentity()); },
       "refusal invalid_credentials", "invalid_credentials: bad account signature"},
      {"no account where one is required", [](Parties& s) { s.client.account_key = PrivKey(); },
       "account_required: refused by the peer", "account_required: no account proven"},
  };
  for (const auto& c : cases) {
    Parties s;
    c.change(s);
    // Each case has its own sink, so the count below covers one handshake, and only the server is
    // given the logger.
    auto sink = std::make_shared<platform::CapturingSink>();
    platform::Logger log(sink, "test", "p2p");
    Sides r = RunBoth(s, &log);
    EXPECT_EQ(Describe(r.client), c.want_client) << c.name;
    EXPECT_EQ(Describe(r.server), c.want_server) << c.name;
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_NE(records[0].message.find(PeerIdOf(s.client)), std::string::npos) << c.name;
  }
}

// Over a stream, as QUIC runs it: both sides on the two ends of one stream.
TEST(HandshakeTest, RunsOverAStream) {
  Identity a = MakeIdentity({1, 2}), b = MakeIdentity({2});
  auto [ca, cb] = MakeMemoryConnPair({}, {});
  // Declared outside the lambda because destroying a MemoryStream closes it, and closing before
  // the peer has finished resets the stream. The other end could then lose the last message while
  // still reading it.
  std::unique_ptr<Stream> kept;  // the stream lives on after the handshake
  auto fut = std::async(std::launch::async, [&, cb = cb]() -> Result<PeerInfo> {
    OW_ASSIGN_OR_RETURN(kept, cb->AcceptStream(Context::Background()));
    return RunHandshakeOnStream(Context::Background(), *kept, b, PeerIdOf(a), "a", nullptr);
  });
  auto s = ca->OpenStream(Context::Background());
  ASSERT_TRUE(s.ok());
  auto mine = RunHandshakeOnStream(Context::Background(), **s, a, PeerIdOf(b), "b", nullptr);
  auto theirs = fut.get();
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  ASSERT_TRUE(theirs.ok()) << theirs.error().message();
  EXPECT_EQ(mine->account, b.account_key.GetPublic().Account());
  EXPECT_EQ(theirs->peer_id, PeerIdOf(a));
  EXPECT_EQ(theirs->protocol_version, 2u);
}

// A peer that sends bytes of its own instead of the handshake.
TEST(HandshakeTest, MalformedPeerIsRefusedAsAProtocolViolation) {
  Identity a = MakeIdentity(), b = MakeIdentity();
  auto tls = testing::MakeTlsPair(a, PeerIdOf(b), b);
  ASSERT_TRUE(tls.client.ok() && tls.server.ok());
  auto junk = Bytes({1, 0xff, 0xff});  // a hello announcing 64 KiB
  ASSERT_TRUE(tls.client->conn->WriteAll(std::as_bytes(std::span(junk)), {}).ok());
  ByteConnHandshakeIo io(*tls.server->conn, std::chrono::seconds(5));
  // One thread is enough here: the junk is already sent, and the server refuses on the header
  // alone, since 0xffff is 65535 and the bound is 1024, without waiting for a body.
  auto r = RunHandshake(io, {&b, PeerIdOf(b), PeerIdOf(a), "client", nullptr});
  EXPECT_EQ(Describe(r), "protocol_violation: handshake message too large");
  // The peer got our hello, then the refusal.
  ByteConnHandshakeIo peer(*tls.client->conn, std::chrono::seconds(5));
  // 8 bytes of hello (3 header, 1 count, 4 for one version) and 22 of refusal (3 header, 1 length,
  // 18 characters). This relies on the server offering a single version.
  std::vector<uint8_t> got(EncodeHandshakeMsg(HelloMsg{{1}}).size() +
                           EncodeHandshakeMsg(RefusalMsg{kProtocolViolation}).size());
  ASSERT_TRUE(peer.ReadExact(got).ok());
  auto refusal = EncodeHandshakeMsg(RefusalMsg{kProtocolViolation});
  EXPECT_TRUE(std::equal(refusal.begin(), refusal.end(), got.end() - refusal.size()));
}

}  // namespace
}  // namespace ow::p2p
