// The secure channel's certificates.
//
// Each connection presents a self-signed X.509 certificate for a fresh
// certificate key. A private extension carries the peer's Ed25519 public key
// and the peer key's signature over the certificate's public key, which binds
// the throw-away TLS key to the long-lived peer identity. The verifier accepts
// nothing else and derives the peer identifier from the extension.
//
// Pure functions over bytes (GnuTLS inside); thread-safe.
#pragma once

#include <cstdint>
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

}  // namespace ow::p2p
