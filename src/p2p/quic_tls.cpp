/*
 * Builds the GnuTLS session of one QUIC connection and decides whether the peer's certificate is
 * acceptable. New loads a certificate, sets the priorities, then ties the caller's handle, the
 * credentials and the ALPN name to the session. During the handshake GnuTLS calls VerifyPeer,
 * which reaches the connection's QuicTlsPeer through that handle and leaves either a peer id or a
 * refusal there. The refusal keeps the precise reason, which the callback's plain -1 cannot carry.
 */
#include "p2p/quic_tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <span>

#include "p2p/certificate.h"
#include "p2p/quic_config.h"

namespace ow::p2p::internal {
namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

Error TlsError(const char* what, int rv) {
  return Error::Plain(what, Error::Plain(gnutls_strerror(rv)));
}

// GnuTLS calls this once the peer's certificate arrived; nonzero aborts the
// handshake with an alert.
int VerifyPeer(gnutls_session_t session) {
  auto* handle = static_cast<QuicTlsHandle*>(gnutls_session_get_ptr(session));
  QuicTlsPeer* peer = handle->peer;
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    peer->refusal = Error::Plain("peer presented no certificate");
    return -1;
  }
  // The peer id comes from exactly one certificate, so two or more end the handshake instead of
  // being searched for a usable one.
  if (count != 1) {
    peer->refusal = Error::Plain("peer presented a certificate chain");
    return -1;
  }
  Result<std::string> id =
      VerifyCertificate(std::span<const uint8_t>(certs[0].data, certs[0].size));
  if (!id.ok()) {
    peer->refusal = Error::Plain("invalid peer certificate", id.error());
    return -1;
  }
  // An empty expected id skips the comparison, which lets a listener admit a client whose id it
  // cannot know beforehand.
  if (!peer->expected_peer_id.empty() && *id != peer->expected_peer_id) {
    peer->refusal = Error::Plain("peer id mismatch");
    return -1;
  }
  peer->peer_id = std::move(id).value();
  return 0;
}

}  // namespace

Result<std::unique_ptr<QuicTls>> QuicTls::New(Side side, const objecttree::PrivKey& peer_key,
                                              QuicTlsHandle* handle, bool present_certificate) {
  // Owned from the start, so each early return below frees through the destructor what was
  // allocated so far.
  std::unique_ptr<QuicTls> tls(new QuicTls());
  int rv = gnutls_certificate_allocate_credentials(&tls->cred_);
  if (rv != 0) return TlsError("cannot allocate tls credentials", rv);
  if (present_certificate) {
    OW_ASSIGN_OR_RETURN(CertifiedKey cert, MakeCertificate(peer_key));
    gnutls_datum_t cert_datum{cert.cert_der.data(), static_cast<unsigned>(cert.cert_der.size())};
    gnutls_datum_t key_datum{cert.key_der.data(), static_cast<unsigned>(cert.key_der.size())};
    rv = gnutls_certificate_set_x509_key_mem2(tls->cred_, &cert_datum, &key_datum,
                                              GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    // The DER copy of the private key is overwritten before `rv` is examined, so the failing path
    // wipes it too.
    std::fill(cert.key_der.begin(), cert.key_der.end(), 0);
    // Success is an index of zero or more here, so only negative values are errors.
    if (rv < 0) return TlsError("cannot load the tls certificate", rv);
  }
  gnutls_certificate_set_verify_function(tls->cred_, VerifyPeer);

  unsigned flags =
      (side == Side::kClient ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
  rv = gnutls_init(&tls->session_, flags);
  if (rv != 0) return TlsError("cannot create a tls session", rv);
  rv = gnutls_priority_set_direct(tls->session_, kPriority, nullptr);
  if (rv != 0) return TlsError("cannot set the tls priorities", rv);
  rv = side == Side::kClient ? ngtcp2_crypto_gnutls_configure_client_session(tls->session_)
                             : ngtcp2_crypto_gnutls_configure_server_session(tls->session_);
  if (rv != 0) return Error::Plain("cannot attach quic to the tls session");
  gnutls_session_set_ptr(tls->session_, handle);
  rv = gnutls_credentials_set(tls->session_, GNUTLS_CRD_CERTIFICATE, tls->cred_);
  if (rv != 0) return TlsError("cannot set the tls credentials", rv);
  if (side == Side::kServer) {
    gnutls_certificate_server_set_request(tls->session_, GNUTLS_CERT_REQUIRE);
  }
  // ALPN takes a length and no terminator: for a five-letter name sizeof gives 6 and the length is
  // 5.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn)),
                      static_cast<unsigned>(sizeof(kQuicAlpn) - 1)};
  rv = gnutls_alpn_set_protocols(tls->session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return TlsError("cannot set the alpn protocol", rv);
  return tls;
}

QuicTls::~QuicTls() {
  // The session goes first because it refers to the credentials without owning them.
  if (session_ != nullptr) gnutls_deinit(session_);
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

}  // namespace ow::p2p::internal
