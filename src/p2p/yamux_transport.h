// YamuxTransport: the Transport for "yamux://" addresses.
//
// The layers of one connection, bottom up: TCP (dialled within the dial time
// limit), the secure channel (tls_conn.h: TLS 1.3, both certificates checked,
// the dialler refuses any peer but the one it dialled), the credential
// handshake (handshake.h) and a yamux session over the TLS byte stream, which
// is the MuxedConn that comes out. Dialling runs every step before the dial
// time limit; listening runs the same steps on the server side, within the
// same limit, and hands the MuxedConn to the handler.
//
// A connection that fails any step is closed (after our refusal could reach
// the peer) and logged once; no other connection notices.
//
// Threads: Dial runs on the caller's thread. A listener has one accepting
// thread; each accepted connection gets a short-lived thread for its
// handshakes, which then calls the handler. Thread-safe; Close is idempotent,
// ends the listeners, cancels handshakes in flight and closes every
// connection the transport made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "p2p/byte_conn.h"
#include "p2p/stream.h"
#include "p2p/tls_conn.h"
#include "p2p/transport.h"
#include "p2p/yamux_session.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace ow::p2p {

struct YamuxTransportConfig {
  // TCP, TLS and the credential handshake together, dialling or accepting.
  std::chrono::milliseconds dial_timeout{10'000};
  // How long a refused peer may take to read our refusal before we close.
  std::chrono::milliseconds refusal_linger{1'000};
  // The session: windows, keep-alive (30 s), write time limit (15 s, also
  // every write of the handshakes), stream limits.
  YamuxConfig session;
  // The session's timers; null: the system clock.
  platform::Clock* clock = nullptr;
  // Tests play misbehaving peers through these; the defaults are production's.
  TlsOptions tls;
};

// Turns an authenticated byte stream into the session that multiplexes it.
// `client`: this side dialled.
using SessionFactory = std::function<Result<std::shared_ptr<MuxedConn>>(
    std::unique_ptr<ByteConn> conn, PeerInfo peer, bool client,
    const YamuxTransportConfig& config)>;

class YamuxTransport final : public Transport {
 public:
  // `sessions` null: YamuxConn, the yamux session over the TLS byte stream.
  YamuxTransport(Identity identity, YamuxTransportConfig config,
                 std::shared_ptr<platform::LogSink> log = nullptr, SessionFactory sessions = {});
  ~YamuxTransport() override;
  YamuxTransport(const YamuxTransport&) = delete;
  YamuxTransport& operator=(const YamuxTransport&) = delete;

  Result<std::shared_ptr<MuxedConn>> Dial(const Context& ctx, const Address& address,
                                          std::string_view expected_peer_id) override;
  Result<uint16_t> Listen(const Address& address, ConnHandler on_conn) override;
  void Close() override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ow::p2p
