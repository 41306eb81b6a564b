// The secure channel: TLS 1.3 over a connected TCP socket, both sides
// authenticated with our certificates (certificate.h).
//
// TlsClient and TlsServer take a connected socket, run the TLS handshake with
// a deadline and return a ByteConn together with the peer identifier the other
// side proved. The server requests and requires a client certificate; both
// sides check the peer's certificate with VerifyCertificate during the
// handshake, and the client refuses a peer other than the one it dialled.
// ALPN must agree on kAlpnProtocol. Session tickets are off: every connection
// proves its peer afresh.
//
// Thread contract: the ByteConn one (see byte_conn.h); SetReadDeadline is for
// the thread that reads.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p/byte_conn.h"
#include "p2p/certificate.h"
#include "p2p/transport.h"

namespace ow::p2p {

// The application protocol both sides name in ALPN.
inline constexpr char kAlpnProtocol[] = "ostrelo-p2p/1";
// TLS 1.3 and nothing older.
inline constexpr char kTlsPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// The longest a TLS handshake may take (the dial time limit).
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};

// Error codes of the secure channel.
inline constexpr char kTlsFailed[] = "tls_failed";                // handshake or record failure
inline constexpr char kPeerIdMismatch[] = "peer_id_mismatch";     // dialled someone else
inline constexpr char kHandshakeTimeout[] = "handshake_timeout";  // deadline passed

class TlsConn final : public ByteConn {
 public:
  ~TlsConn() override;

  Result<size_t> ReadSome(std::span<std::byte> buf) override;
  Result<void> WriteAll(std::span<const std::byte> data,
                        std::chrono::milliseconds timeout) override;
  // Sends close_notify when no write is in progress, then shuts the socket
  // down; the socket and the session are released by the destructor.
  void Close() override;
  std::string RemoteAddress() const override { return remote_; }
  // Close for a refused peer: close_notify and the end of our direction
  // first, then what the peer still sends is read and dropped until it closes
  // too or `limit` passes. Closing with unread bytes would reset the
  // connection and could destroy our last message (a refusal) before the peer
  // read it. Call it from the reading thread.
  void CloseAfterPeer(std::chrono::milliseconds limit);

  // Reads fail kHandshakeTimeout after `deadline` (nullopt: never).
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  struct Io;  // the socket side, shared with GnuTLS's transport callbacks

 private:
  friend struct TlsHandshake;
  TlsConn() = default;

  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::unique_ptr<Io> io_;
  std::string remote_;
  std::mutex write_mu_;               // held by WriteAll and by Close's close_notify
  bool write_broken_ = false;         // GUARDED_BY(write_mu_): a record was cut off
  uint64_t records_since_rekey_ = 0;  // GUARDED_BY(write_mu_)
  bool established_ = false;          // the handshake completed
  std::atomic<bool> closed_{false};
};

struct TlsSession {
  std::unique_ptr<TlsConn> conn;
  std::string peer_id;  // proven by the peer's certificate
};

// What a side presents and accepts; the defaults are the only production
// settings. Tests and benchmarks change them to play a misbehaving peer.
struct TlsOptions {
  std::string priority = kTlsPriority;
  // The certificate to present; nullopt: a fresh one for the peer key.
  std::optional<CertifiedKey> certificate;
  bool present_certificate = true;
  std::string alpn = kAlpnProtocol;
  std::chrono::milliseconds handshake_timeout = kTlsHandshakeTimeout;
  // After refusing the peer: how long it may take to read our alert.
  std::chrono::milliseconds refusal_linger{1000};
};

// Both take ownership of `fd` (closed on failure) and end early with `ctx`.
Result<TlsSession> TlsClient(int fd, const Identity& identity, std::string_view expected_peer_id,
                             const Context& ctx, const TlsOptions& options = {});
Result<TlsSession> TlsServer(int fd, const Identity& identity, const Context& ctx,
                             const TlsOptions& options = {});

}  // namespace ow::p2p
