// P3, connection set-up over loopback: our whole dial (TCP, TLS 1.3 with
// fresh certificates and both peer proofs checked, the credential handshake,
// and the session up to its first stream) against a bare TLS 1.3 handshake of
// the same library: TCP, GnuTLS with the same priority and ALPN, both sides
// presenting a certificate made beforehand, no check of ours. An iteration
// ends when both sides are through, so the listener's share counts on each
// side of the ratio; closing is not timed.
//
// Run pinned to one core (taskset -c N): the two sides then share it, as the
// crypto of both ends is what is measured.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "objecttree/account_keys.h"
#include "p2p/certificate.h"
#include "p2p/tcp_socket.h"
#include "p2p/tls_conn.h"
#include "p2p/yamux_transport.h"

namespace ow::p2p {
namespace {

using SteadyClock = std::chrono::steady_clock;

Identity MakeIdentity() {
  Identity id;
  id.peer_key = objecttree::PrivKey::Generate();
  id.account_key = objecttree::PrivKey::Generate();
  id.versions = {1};
  return id;
}

// Counts the listener's finished set-ups; the timed loop waits for each.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
  }
};

// --- the baseline: a bare GnuTLS TLS 1.3 handshake --------------------------

struct BareTls {
  gnutls_certificate_credentials_t cred = nullptr;
  explicit BareTls(const CertifiedKey& ck) {
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_datum_t cert{const_cast<uint8_t*>(ck.cert_der.data()),
                        static_cast<unsigned>(ck.cert_der.size())};
    gnutls_datum_t key{const_cast<uint8_t*>(ck.key_der.data()),
                       static_cast<unsigned>(ck.key_der.size())};
    if (gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN) < 0) {
      std::abort();
    }
  }
  ~BareTls() { gnutls_certificate_free_credentials(cred); }

  // One blocking handshake on `fd`; the session is closed afterwards.
  void Handshake(int fd, bool server, bool mutual) const {
    gnutls_session_t s;
    gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
    gnutls_priority_set_direct(s, kTlsPriority, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    if (server && mutual) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpnProtocol)),
                        static_cast<unsigned>(std::strlen(kAlpnProtocol))};
    gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_transport_set_int(s, fd);
    int rc;
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0) std::abort();
    // The server's handshake returns once the client's last flight is in; a
    // byte from the server tells the client the server is through too.
    char b = 1;
    if (server) {
      if (gnutls_record_send(s, &b, 1) != 1) std::abort();
    } else {
      if (gnutls_record_recv(s, &b, 1) != 1) std::abort();
    }
    gnutls_deinit(s);
  }
};

void BareTlsSetup(benchmark::State& state, bool mutual) {
  auto peer = objecttree::PrivKey::Generate();
  auto server_ck = *MakeCertificate(peer);
  auto client_ck = *MakeCertificate(peer);
  BareTls server_tls(server_ck), client_tls(client_ck);
  tcp::Fd listener(*tcp::Listen("127.0.0.1", 0));
  uint16_t port = *tcp::LocalPort(listener.get());
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      auto fd = tcp::Accept(listener.get());
      if (!fd.ok() || stop) {
        if (fd.ok()) ::close(*fd);
        return;
      }
      server_tls.Handshake(*fd, true, mutual);
      ::close(*fd);
    }
  });
  for (auto _ : state) {
    auto start = SteadyClock::now();
    auto fd = tcp::Dial("127.0.0.1", port, start + std::chrono::seconds(10), Context::Background());
    if (!fd.ok()) std::abort();
    client_tls.Handshake(*fd, false, mutual);
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    ::close(*fd);
  }
  stop = true;
  ::shutdown(listener.get(), SHUT_RDWR);
  server.join();
}

void BM_BareTls13Mutual(benchmark::State& state) { BareTlsSetup(state, true); }
void BM_BareTls13ServerOnly(benchmark::State& state) { BareTlsSetup(state, false); }

// --- ours: the whole dial of the yamux transport -----------------------------

void BM_YamuxTransportDial(benchmark::State& state) {
  Identity client_id = MakeIdentity(), server_id = MakeIdentity();
  std::string server_peer = objecttree::PeerIdFromKey(server_id.peer_key.GetPublic());
  YamuxTransport server(server_id, {});
  YamuxTransport client(client_id, {});
  Done done;
  auto port = server.Listen({Address::Scheme::kYamux, "127.0.0.1", 0},
                            [&](std::shared_ptr<MuxedConn> conn) {
                              // The first stream the dialler opens, and its byte.
                              auto s = conn->AcceptStream(Context::Background());
                              if (s.ok()) {
                                std::byte b[1];
                                (void)(*s)->Read(Context::Background(), b);
                              }
                              done.Add();
                              conn->Close();
                            });
  if (!port.ok()) std::abort();
  Address address{Address::Scheme::kYamux, "127.0.0.1", *port};
  int n = 0;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    auto conn = client.Dial(Context::Background(), address, server_peer);
    if (!conn.ok()) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    auto s = (*conn)->OpenStream(Context::Background());
    if (s.ok()) {
      std::byte b[1] = {std::byte{1}};
      (void)(*s)->Write(Context::Background(), b);
    }
    done.WaitFor(++n);
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    (*conn)->Close();
  }
}

// The same dial without the session: TCP, TLS and the credential handshake.
class NoSession final : public MuxedConn {
 public:
  NoSession(std::unique_ptr<ByteConn> c, PeerInfo p) : c_(std::move(c)), p_(std::move(p)) {}
  Result<std::unique_ptr<Stream>> OpenStream(const Context&) override {
    return Error::Plain("no streams");
  }
  Result<std::unique_ptr<Stream>> AcceptStream(const Context&) override {
    return Error::Plain("no streams");
  }
  const PeerInfo& Peer() const override { return p_; }
  bool IsClosed() const override { return false; }
  void OnClose(std::function<void()>) override {}
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<ByteConn> c_;
  PeerInfo p_;
};

void BM_TlsAndCredentials(benchmark::State& state) {
  SessionFactory bare = [](std::unique_ptr<ByteConn> c, PeerInfo p, bool,
                           const YamuxTransportConfig&) -> Result<std::shared_ptr<MuxedConn>> {
    return std::shared_ptr<MuxedConn>(std::make_shared<NoSession>(std::move(c), std::move(p)));
  };
  Identity client_id = MakeIdentity(), server_id = MakeIdentity();
  std::string server_peer = objecttree::PeerIdFromKey(server_id.peer_key.GetPublic());
  YamuxTransport server(server_id, {}, nullptr, bare);
  YamuxTransport client(client_id, {}, nullptr, bare);
  Done done;
  auto port = server.Listen({Address::Scheme::kYamux, "127.0.0.1", 0},
                            [&](std::shared_ptr<MuxedConn> conn) {
                              done.Add();
                              conn->Close();
                            });
  if (!port.ok()) std::abort();
  Address address{Address::Scheme::kYamux, "127.0.0.1", *port};
  int n = 0;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    auto conn = client.Dial(Context::Background(), address, server_peer);
    if (!conn.ok()) std::abort();
    done.WaitFor(++n);
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    (*conn)->Close();
  }
}

// The parts of ours that the bare handshake lacks, one at a time.
void BM_MakeCertificate(benchmark::State& state) {
  auto peer = objecttree::PrivKey::Generate();
  for (auto _ : state) benchmark::DoNotOptimize(MakeCertificate(peer));
}
void BM_VerifyCertificate(benchmark::State& state) {
  auto cert = *MakeCertificate(objecttree::PrivKey::Generate());
  for (auto _ : state) benchmark::DoNotOptimize(VerifyCertificate(cert.cert_der));
}
// What our design adds to a bare handshake at the least, for both sides: a
// fresh key, the certificate's self-signature and the peer key's signature
// (made and checked), and the account signature (made and checked); Ed25519
// with libsodium over messages of the sizes signed.
void BM_RequiredCrypto(benchmark::State& state) {
  auto peer = objecttree::PrivKey::Generate();
  auto account = objecttree::PrivKey::Generate();
  std::vector<uint8_t> tbs(220, 1), ext_msg(69, 2), cred_msg(130, 3);
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      auto key = objecttree::PrivKey::Generate();
      auto self_sig = key.Sign(tbs);
      auto ext_sig = peer.Sign(ext_msg);
      auto cred_sig = account.Sign(cred_msg);
      bool ok = key.GetPublic().Verify(tbs, self_sig) &&
                peer.GetPublic().Verify(ext_msg, ext_sig) &&
                account.GetPublic().Verify(cred_msg, cred_sig);
      if (!ok) std::abort();
    }
  }
}

BENCHMARK(BM_MakeCertificate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequiredCrypto)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyCertificate)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_BareTls13Mutual)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTls13ServerOnly)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TlsAndCredentials)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YamuxTransportDial)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow::p2p

BENCHMARK_MAIN();
