// The secure channel's certificates.
//
// Each connection presents a self-signed X.509 certificate for a fresh
// certificate key. A private extension carries the peer's Ed25519 public key
// and the peer key's signature over the certificate's public key, which binds
// the throw-away TLS key to the long-lived peer identity. The verifier accepts
// nothing else and derives the peer identifier from the extension.
//
// The extension (OID kPeerExtensionOid, critical) holds exactly 102 bytes, the
// DER of SEQUENCE { OCTET STRING (32) peer key, OCTET STRING (64) signature }:
//   30 64 04 20 <peer public key> 04 40 <Ed25519 signature>
// and the signature covers kPeerSignatureContext followed by the DER of the
// certificate's SubjectPublicKeyInfo. docs/p2p.md has the layout byte by byte.
//
// Pure functions over bytes (GnuTLS inside); thread-safe.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/keys.h"

namespace ow::p2p {

struct CertifiedKey {
  std::vector<uint8_t> cert_der;  // the self-signed certificate
  std::vector<uint8_t> key_der;   // its fresh private key (PKCS#8, DER)
};

// A new certificate key and a certificate for it carrying `peer_key`'s proof.
Result<CertifiedKey> MakeCertificate(const objecttree::PrivKey& peer_key);

// Checks a presented certificate and returns the peer identifier it proves.
Result<std::string> VerifyCertificate(std::span<const uint8_t> cert_der);

// --- Additions beside the two calls above ---------------------------------

// MakeCertificate straight into GnuTLS credentials, without exporting and
// importing the key again (which costs GnuTLS more than making it).
Result<void> SetFreshCertificate(gnutls_certificate_credentials_t cred,
                                 const objecttree::PrivKey& peer_key);

// The extension's OID: an arc of our own under the IANA private-enterprise tree.
inline constexpr char kPeerExtensionOid[] = "1.3.6.1.4.1.62087.1.1";
// What the peer key signs, before the SubjectPublicKeyInfo DER.
inline constexpr char kPeerSignatureContext[] = "ostrelo-p2p-tls-peer-key:";
// Size of the extension value.
inline constexpr size_t kPeerExtensionSize = 102;
// How long a new certificate is valid on either side of the moment it is made
// (room for clocks that disagree; the key lives for one connection only).
inline constexpr std::chrono::hours kCertificateSlack{24};
inline constexpr std::chrono::hours kCertificateLifetime{24 * 30};

// The error code of every refusal by VerifyCertificate and
// DecodePeerExtension; the cause's message says which check refused.
inline constexpr char kInvalidCertificate[] = "invalid_certificate";

// The decoded extension value.
struct PeerExtension {
  objecttree::PubKey peer_key;
  objecttree::Signature signature{};
};

// The exact 102-byte layout above; anything else fails kInvalidCertificate.
// Pure; called on bytes from the network.
Result<PeerExtension> DecodePeerExtension(std::span<const uint8_t> value);
std::vector<uint8_t> EncodePeerExtension(const PeerExtension& ext);
// kPeerSignatureContext || spki_der: the bytes the peer key signs.
std::vector<uint8_t> PeerSignedMessage(std::span<const uint8_t> spki_der);

// VerifyCertificate against another clock (tests of the validity period).
Result<std::string> VerifyCertificateAt(std::span<const uint8_t> cert_der,
                                        std::chrono::system_clock::time_point now);

// A certificate built to order, for tests and fuzz seeds: `extension` gets the
// fresh key's SubjectPublicKeyInfo DER and returns the extension values to
// put in (none, one or several; each as is).
struct CertificateRecipe {
  std::function<std::vector<std::vector<uint8_t>>(std::span<const uint8_t> spki_der)> extension;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};
Result<CertifiedKey> MakeCustomCertificate(const CertificateRecipe& recipe);

}  // namespace ow::p2p
