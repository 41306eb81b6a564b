// QuicTls: the GnuTLS session of one QUIC connection.
//
// Each session presents a fresh certificate from MakeCertificate (unless a
// test asks for none), speaks TLS 1.3 only, offers and requires the ALPN name
// kQuicAlpn, and checks the peer's certificate with VerifyCertificate from
// GnuTLS's certificate callback. A dialler also refuses a certificate for
// another peer than the one it dialled; a listener refuses a client that
// presents no certificate.
//
// The session pointer is a QuicTlsHandle, as ngtcp2's crypto code requires.
// Used only on the transport's event-loop thread.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "objecttree/keys.h"

namespace ow::p2p::internal {

// What the certificate callback learned about the peer.
struct QuicTlsPeer {
  std::string expected_peer_id;  // the dialled peer; empty on the listener
  std::string peer_id;           // set once the peer's certificate passed
  std::optional<Error> refusal;  // why the peer's certificate was refused
};

// The session's user pointer; ngtcp2 reads `ref` through it.
struct QuicTlsHandle {
  ngtcp2_crypto_conn_ref ref;  // first member: ngtcp2 casts the pointer to it
  QuicTlsPeer* peer;
};

class QuicTls {
 public:
  enum class Side { kClient, kServer };

  // A session for one connection. `handle` and `handle->peer` must outlive it.
  // `present_certificate` false is for tests of the listener's refusal.
  static Result<std::unique_ptr<QuicTls>> New(Side side, const objecttree::PrivKey& peer_key,
                                              QuicTlsHandle* handle,
                                              bool present_certificate = true);
  ~QuicTls();
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;

  gnutls_session_t session() const { return session_; }

 private:
  QuicTls() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

}  // namespace ow::p2p::internal
