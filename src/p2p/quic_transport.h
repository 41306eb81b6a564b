// QuicTransport: the Transport for "quic://" addresses, over ngtcp2 with
// GnuTLS.
//
// The layers of one connection, bottom up: a UDP socket (a dialled connection
// has its own; a listener shares one socket between its connections and tells
// them apart by connection id), QUIC with TLS 1.3 inside (both sides present a
// fresh certificate from MakeCertificate and check the other's with
// VerifyCertificate; the dialler refuses any peer but the one it dialled; the
// listener refuses clients without a certificate; ALPN kQuicAlpn), then the
// credential exchange on the first bidirectional stream, which the dialler
// opens. What comes out is a MuxedConn whose streams are QUIC streams.
//
// Threads: one event-loop thread per transport drives every socket, packet
// and ngtcp2 timer; one callback thread runs OnClose functions; each accepted
// connection gets a short-lived thread for its credential exchange, which
// then calls the listener's handler. Callers block on condition variables.
// Thread-safe; Close is idempotent and waits at most the close time limit
// for connections to finish cleanly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "p2p/quic_config.h"
#include "p2p/transport.h"
#include "platform/log.h"

namespace ow::p2p {

// The credential exchange, run once TLS proved `remote_peer_id`, on the
// connection's first stream; `dialler` tells the side. Returns who the peer
// is; an error refuses the connection. The transport's own is RunHandshake
// (handshake.h); tests put others in its place.
using QuicCredentialExchange = std::function<Result<PeerInfo>(
    const Context& ctx, Stream& stream, bool dialler, const std::string& remote_peer_id)>;

// Knobs for tests of refusals only.
struct QuicTestOptions {
  bool present_certificate = true;  // false: dial without a client certificate
};

class QuicTransport final : public Transport {
 public:
  // `exchange` null: the credential handshake of handshake.h.
  QuicTransport(Identity identity, QuicConfig config,
                std::shared_ptr<platform::LogSink> log = nullptr,
                QuicCredentialExchange exchange = nullptr);
  ~QuicTransport() override;
  QuicTransport(const QuicTransport&) = delete;
  QuicTransport& operator=(const QuicTransport&) = delete;

  Result<std::shared_ptr<MuxedConn>> Dial(const Context& ctx, const Address& address,
                                          std::string_view expected_peer_id) override;
  Result<uint16_t> Listen(const Address& address, ConnHandler on_conn) override;
  void Close() override;

  void SetTestOptions(QuicTestOptions options);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ow::p2p
