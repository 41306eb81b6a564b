// QuicConfig: the settings of the QUIC transport.
//
// A plain record with in-class defaults; zero in `max_streams` and
// `initial_packet_size` stands for the transport's own default. Read once by
// QuicTransport's constructor.
#pragma once

#include <chrono>
#include <cstdint>

namespace ow::p2p {

// The ALPN protocol name both sides of a QUIC connection must offer.
inline constexpr char kQuicAlpn[] = "ostrelo-p2p/1";

// What `max_streams = 0` means: streams the peer may have open at once.
inline constexpr uint32_t kQuicDefaultMaxStreams = 1024;

// What `max_handshakes = 0` means.
inline constexpr uint32_t kQuicDefaultMaxHandshakes = 512;

struct QuicConfig {
  // A PING goes out after this long without anything sent; zero: never.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  // How long Close lets written stream data reach the peer before the
  // connection is closed regardless.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // The longest one Stream::Write may wait for flow-control credit.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(15)};
  // QUIC handshake, TLS and the credential handshake together, per dial and
  // per accepted connection.
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  // A connection that hears nothing from its peer for this long is dropped;
  // keep-alive keeps healthy idle connections under it.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Bidirectional streams the peer may have open at once; 0: kQuicDefaultMaxStreams.
  uint32_t max_streams = 0;
  // Largest UDP payload this side sends (1200..65527); 0: ngtcp2's default.
  uint32_t initial_packet_size = 0;
  // Accepted connections that may be in their QUIC, TLS or credential
  // handshake at once, per transport; new clients beyond wait (their Initial
  // goes unanswered). 0: kQuicDefaultMaxHandshakes.
  uint32_t max_handshakes = 0;
};

}  // namespace ow::p2p
