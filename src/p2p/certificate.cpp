/*
 * Builds and checks the self-signed X.509 certificates that prove who a peer is. On the making
 * side FreshRecipe supplies the validity dates and the signed extension, and Build turns such a
 * recipe into GnuTLS objects plus DER, which go either straight into TLS credentials or out as
 * bytes. On the checking side VerifyCertificateAt works from the outside in: encoding,
 * self-signature, dates, extensions, then the peer key's signature over the certificate key. The
 * first check that fails decides the message. Functions here share no mutable state, and handles
 * and buffers allocated by GnuTLS are freed by small owning types.
 */
#include "p2p/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "objecttree/account_keys.h"

namespace ow::p2p {
namespace {

using Clock = std::chrono::system_clock;

// For faults in the certificate itself: the code kInvalidCertificate goes around a plain cause, so
// the message reads, for example, "invalid_certificate: no peer extension".
Error Invalid(std::string why) { return Error::Coded(kInvalidCertificate, Error::Plain(why)); }

// For failed library calls as opposed to bad input; it carries no kInvalidCertificate code, so a
// caller can tell the two apart. `rc` is the negative GnuTLS return code.
Error GnutlsError(std::string_view what, int rc) {
  return Error::Plain(std::string(what) + ": " + gnutls_strerror(rc));
}

// The GnuTLS handle types are pointers to hidden structs, so the aliases below strip the pointer
// for unique_ptr and these deleters call the matching deinit.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct PubDeleter {
  void operator()(gnutls_pubkey_t k) const { gnutls_pubkey_deinit(k); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Pub = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubDeleter>;

// Owns a datum GnuTLS allocated.
struct Datum {
  // Starts out null so that a Datum whose GnuTLS call failed before filling it can still be
  // destroyed.
  gnutls_datum_t d{nullptr, 0};
  Datum() = default;
  // The source is emptied, otherwise both destructors would free the same buffer. Build depends on
  // this when it returns a Built by value.
  Datum(Datum&& o) noexcept : d(o.d) { o.d = {nullptr, 0}; }
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() { gnutls_free(d.data); }
  // A copy that outlives this Datum, unlike View, which borrows the buffer.
  std::vector<uint8_t> Bytes() const { return {d.data, d.data + d.size}; }
  std::span<const uint8_t> View() const { return {d.data, d.size}; }
};

// Borrows the bytes without copying, so they must outlive the datum. The const_cast is there
// because gnutls_datum_t has no const form; use the result as an input argument.
gnutls_datum_t ViewDatum(std::span<const uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// The fixed DER framing of the extension value around its two octet strings.
constexpr uint8_t kSeqHeader[] = {0x30, 0x64};
constexpr uint8_t kKeyHeader[] = {0x04, 0x20};
constexpr uint8_t kSigHeader[] = {0x04, 0x40};
// The two 2-byte headers put the key at offsets 4 to 35. The signature header follows at 36, so
// the signature starts at 4 + 32 + 2 = 38 and ends with byte 101, which gives 102 bytes. The 0x64
// (100) in kSeqHeader counts what follows the first two.
constexpr size_t kKeyAt = 4;
constexpr size_t kSigAt = kKeyAt + 32 + 2;

// Reads one DER tag and definite length at `at`; returns the offset just past
// the element (header + content) or nullopt for anything malformed.
std::optional<size_t> DerElementEnd(std::span<const uint8_t> der, size_t at, uint8_t tag,
                                    size_t* content_at) {
  // Both the tag byte and the first length byte must exist before either is read.
  if (at + 2 > der.size() || der[at] != tag) return std::nullopt;
  size_t len = der[at + 1];
  size_t pos = at + 2;
  // Long form: the low seven bits say how many length bytes follow. For 82 01 2c, n is 2 and len
  // becomes 0x012c = 300.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // n == 0 is the indefinite form, which DER forbids, and a leading zero byte is not the
    // shortest form. At most three bytes keep len below 2^24, so the shifts cannot overflow.
    if (n == 0 || n > 3 || pos + n > der.size() || der[pos] == 0) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | der[pos + i];
    if (len < 0x80) return std::nullopt;  // not the shortest form
    pos += n;
  }
  // Compared by subtraction, as pos + len could go past the end. pos is at most der.size() here,
  // so the difference cannot wrap.
  if (len > der.size() - pos) return std::nullopt;
  if (content_at) *content_at = pos;
  return pos + len;
}

// The tbsCertificate element (header included): the bytes the self-signature
// covers. The certificate must be exactly one SEQUENCE with nothing after it.
std::optional<std::span<const uint8_t>> TbsOf(std::span<const uint8_t> der) {
  size_t content = 0;
  auto end = DerElementEnd(der, 0, 0x30, &content);
  // One byte added after the certificate leaves *end one short of der.size(), and the input is
  // refused.
  if (!end || *end != der.size()) return std::nullopt;
  auto tbs_end = DerElementEnd(der, content, 0x30, nullptr);
  if (!tbs_end) return std::nullopt;
  // The span points into `der` and is no copy; PatchRepeats relies on that to turn positions in it
  // into positions in the certificate.
  return der.subspan(content, *tbs_end - content);
}

// The certificate's public key; only the kinds TLS 1.3 signs with here.
Result<Pub> KeyOf(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t raw = nullptr;
  if (int rc = gnutls_pubkey_init(&raw); rc < 0) return GnutlsError("pubkey init", rc);
  // Takes ownership at once, so the early returns below free the handle.
  Pub pub(raw);
  if (gnutls_pubkey_import_x509(pub.get(), crt, 0) < 0) {
    return Invalid("unreadable certificate key");
  }
  // Build makes Ed25519 keys only, but a certificate with an ECDSA key is accepted too; an RSA
  // key, for example, is refused.
  int pk = gnutls_pubkey_get_pk_algorithm(pub.get(), nullptr);
  if (pk != GNUTLS_PK_EDDSA_ED25519 && pk != GNUTLS_PK_ECDSA) {
    return Invalid("unsupported certificate key");
  }
  return pub;
}

// Ed25519 goes through libsodium, which verifies twice as fast as GnuTLS.
bool SelfSignatureHolds(gnutls_pubkey_t pub, gnutls_sign_algorithm_t algo,
                        std::span<const uint8_t> tbs, std::span<const uint8_t> sig) {
  if (algo == GNUTLS_SIGN_EDDSA_ED25519) {
    // The algorithm named in the certificate must fit the key before the key is exported as
    // Ed25519.
    if (gnutls_pubkey_get_pk_algorithm(pub, nullptr) != GNUTLS_PK_EDDSA_ED25519) return false;
    Datum x;
    gnutls_ecc_curve_t curve;
    // An Ed25519 key is a single value that GnuTLS returns as x, so no y is asked for.
    if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x.d, nullptr, 0) < 0 ||
        curve != GNUTLS_ECC_CURVE_ED25519) {
      return false;
    }
    auto key = objecttree::PubKey::FromBytes(x.View());
    return key.ok() && key->Verify(tbs, sig);
  }
  // ECDSA signatures end up here. GnuTLS reports a failed verification as a negative code.
  gnutls_datum_t tbs_datum = ViewDatum(tbs);
  gnutls_datum_t sig_datum = ViewDatum(sig);
  return gnutls_pubkey_verify_data2(pub, algo, 0, &tbs_datum, &sig_datum) >= 0;
}

// Uses the same GnuTLS export as Build, because the peer key's signature covers these exact bytes
// and must be checked over the same encoding that was signed.
Result<std::vector<uint8_t>> SpkiOf(gnutls_pubkey_t pub) {
  Datum spki;
  if (int rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki.d); rc < 0) {
    return GnutlsError("public key export", rc);
  }
  return spki.Bytes();
}

// "1.3.6.1.4.1.62087.1.1" and the stand-ins "...1.2" to "...1.9" differ in
// their last DER byte only.
constexpr char kStandInOidPrefix[] = "1.3.6.1.4.1.62087.1.";
// Tag, length and all but the last content byte of the OID; PatchRepeats looks at the byte that
// follows a match.
constexpr uint8_t kOidDer[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe5, 0x07, 0x01};

// Turns the stand-in OIDs of `cert` (in place) into ours and signs the result
// again with `key` (Ed25519: the signature keeps its size and place at the end).
Result<void> PatchRepeats(gnutls_x509_privkey_t key, size_t repeats,
                          std::span<const uint8_t> cert) {
  if (repeats > 8) return Error::Plain("too many repeated extensions");
  // Writes through the caller's buffer, so `cert` must view writable memory; Build passes the
  // Datum it owns.
  auto* bytes = const_cast<uint8_t*>(cert.data());
  auto tbs = TbsOf(cert);
  if (!tbs) return Error::Plain("unreadable certificate");
  size_t patched = 0;
  // The extra 1 in the bound keeps the byte after the match inside the signed part.
  for (size_t i = 0; i + sizeof kOidDer + 1 <= tbs->size(); ++i) {
    if (std::memcmp(tbs->data() + i, kOidDer, sizeof kOidDer) == 0) {
      uint8_t& last = bytes[(tbs->data() - cert.data()) + i + sizeof kOidDer];
      // The first extension already ends in 1 and is not counted. With three values the last bytes
      // are 1, 2 and 3, so two are patched and `repeats` is 2.
      if (last >= 2 && last <= 9) {
        last = 1;
        ++patched;
      }
    }
  }
  // Any other count means the encoding was not what the search expects, so the certificate is
  // given up instead of being signed half patched.
  if (patched != repeats) return Error::Plain("stand-in extensions not found");
  gnutls_privkey_t raw = nullptr;
  if (int rc = gnutls_privkey_init(&raw); rc < 0) return GnutlsError("privkey init", rc);
  std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, decltype(&gnutls_privkey_deinit)> priv(
      raw, &gnutls_privkey_deinit);
  if (int rc = gnutls_privkey_import_x509(priv.get(), key, 0); rc < 0) {
    return GnutlsError("privkey import", rc);
  }
  // `tbs` views the buffer that was just patched, so the new signature covers the final OIDs.
  gnutls_datum_t data = ViewDatum(*tbs);
  Datum sig;
  if (int rc = gnutls_privkey_sign_data2(priv.get(), GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig.d);
      rc < 0 || sig.d.size != 64) {
    return GnutlsError("certificate signature", rc < 0 ? rc : GNUTLS_E_INTERNAL_ERROR);
  }
  // The signature value is the last field of a certificate, and an Ed25519 signature has 64 bytes.
  // Overwriting the tail therefore leaves all the DER lengths valid.
  std::memcpy(bytes + cert.size() - 64, sig.d.data, 64);
  return Ok();
}

}  // namespace

// The size is compared first, which keeps the fixed offsets used after it in bounds. This checks
// the layout and the key encoding; whether the signature holds is left to VerifyCertificateAt.
Result<PeerExtension> DecodePeerExtension(std::span<const uint8_t> value) {
  if (value.size() != kPeerExtensionSize || std::memcmp(value.data(), kSeqHeader, 2) != 0 ||
      std::memcmp(value.data() + 2, kKeyHeader, 2) != 0 ||
      std::memcmp(value.data() + kSigAt - 2, kSigHeader, 2) != 0) {
    return Invalid("malformed peer extension");
  }
  PeerExtension ext;
  auto key = objecttree::PubKey::FromBytes(value.subspan(kKeyAt, 32));
  if (!key.ok()) return Invalid("malformed peer extension");
  ext.peer_key = *key;
  std::memcpy(ext.signature.data(), value.data() + kSigAt, ext.signature.size());
  return ext;
}

// Writes the same three header arrays that DecodePeerExtension compares against, so a layout
// change in them reaches both directions.
std::vector<uint8_t> EncodePeerExtension(const PeerExtension& ext) {
  std::vector<uint8_t> out;
  out.reserve(kPeerExtensionSize);
  out.insert(out.end(), std::begin(kSeqHeader), std::end(kSeqHeader));
  out.insert(out.end(), std::begin(kKeyHeader), std::end(kKeyHeader));
  out.insert(out.end(), ext.peer_key.bytes().begin(), ext.peer_key.bytes().end());
  out.insert(out.end(), std::begin(kSigHeader), std::end(kSigHeader));
  out.insert(out.end(), ext.signature.begin(), ext.signature.end());
  return out;
}

// The context in front keeps a signature the peer key made for some other purpose from passing as
// a certificate proof. The string_view leaves out the terminating zero byte.
std::vector<uint8_t> PeerSignedMessage(std::span<const uint8_t> spki_der) {
  std::string_view context = kPeerSignatureContext;
  std::vector<uint8_t> msg(context.size() + spki_der.size());
  std::memcpy(msg.data(), context.data(), context.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!spki_der.empty()) std::memcpy(msg.data() + context.size(), spki_der.data(), spki_der.size());
  return msg;
}

namespace {

// A certificate and its key as GnuTLS objects, and its DER.
struct Built {
  Crt crt;
  Key key;
  Datum der;
};

// The order matters: the key goes into the certificate first, the extension is computed from that
// key's exported form, and signing comes last because it covers all the fields.
Result<Built> Build(const CertificateRecipe& recipe) {
  Built b;
  // The key comes from libsodium: GnuTLS's own Ed25519 key generation takes
  // three times as long.
  objecttree::PrivKey fresh = objecttree::PrivKey::Generate();
  std::vector<uint8_t> secret = fresh.Encode();  // seed || public key
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return GnutlsError("key init", rc);
  b.key.reset(raw_key);
  gnutls_datum_t pub{secret.data() + 32, 32};
  gnutls_datum_t seed{secret.data(), 32};
  int rc = gnutls_x509_privkey_import_ecc_raw(b.key.get(), GNUTLS_ECC_CURVE_ED25519, &pub, nullptr,
                                              &seed);
  // Wiped before rc is looked at, so that a failed import does not skip it. gnutls_memset is used
  // because a compiler may drop a plain memset of memory that is not read again.
  gnutls_memset(secret.data(), 0, secret.size());
  if (rc < 0) return GnutlsError("certificate key", rc);

  gnutls_x509_crt_t raw_crt = nullptr;
  if (rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return GnutlsError("certificate init", rc);
  b.crt.reset(raw_crt);
  Crt& crt = b.crt;

  uint8_t serial[16];
  if (rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0) {
    return GnutlsError("serial number", rc);
  }
  serial[0] = (serial[0] & 0x7f) | 0x01;  // positive and of full length
  // Extensions exist only in version 3 certificates. Each setter runs only if the ones before it
  // succeeded, so the single check at the end reports the first failure.
  rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_activation_time(crt.get(), Clock::to_time_t(recipe.not_before));
  }
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_expiration_time(crt.get(), Clock::to_time_t(recipe.not_after));
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), b.key.get());
  if (rc < 0) return GnutlsError("certificate fields", rc);

  Datum spki;
  {
    gnutls_pubkey_t raw_pub = nullptr;
    if (rc = gnutls_pubkey_init(&raw_pub); rc < 0) return GnutlsError("pubkey init", rc);
    Pub p(raw_pub);
    // Read back from the certificate, which must already hold its key; the verifier takes the key
    // from the same place.
    rc = gnutls_pubkey_import_x509(p.get(), crt.get(), 0);
    if (rc >= 0) rc = gnutls_pubkey_export2(p.get(), GNUTLS_X509_FMT_DER, &spki.d);
    if (rc < 0) return GnutlsError("public key export", rc);
  }
  // GnuTLS keeps one extension per OID, so repeats go in under a stand-in OID
  // of the same length that is patched to ours after signing (and re-signed).
  size_t repeats = 0;
  // An empty function means no extension, just like an empty list of values.
  if (recipe.extension) {
    auto values = recipe.extension(spki.View());
    for (size_t i = 0; i < values.size(); ++i) {
      // Value 0 gets the real OID, value 1 gets "...1.2", value 2 gets "...1.3", and so on. The
      // final argument below marks each one critical.
      std::string oid = i == 0 ? kPeerExtensionOid : kStandInOidPrefix + std::to_string(i + 1);
      rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), oid.c_str(), values[i].data(),
                                                values[i].size(), 1);
      if (rc < 0) return GnutlsError("peer extension", rc);
    }
    repeats = values.empty() ? 0 : values.size() - 1;
  }
  // The certificate is passed as its own issuer, which makes it self-signed and gives it equal
  // subject and issuer names.
  if (rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), b.key.get(), GNUTLS_DIG_UNKNOWN, 0);
      rc < 0) {
    return GnutlsError("certificate signature", rc);
  }
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &b.der.d); rc < 0) {
    return GnutlsError("certificate export", rc);
  }
  if (repeats > 0) {
    OW_RETURN_IF_ERROR(PatchRepeats(b.key.get(), repeats, b.der.View()));
  }
  return b;
}

// The recipe's function holds a reference to `peer_key`, so the recipe must not outlive the key.
// Both callers use it up within the one expression that creates it.
CertificateRecipe FreshRecipe(const objecttree::PrivKey& peer_key) {
  auto now = Clock::now();
  CertificateRecipe recipe;
  recipe.not_before = now - kCertificateSlack;
  recipe.not_after = now + kCertificateLifetime;
  recipe.extension = [&peer_key](std::span<const uint8_t> spki) {
    PeerExtension ext{peer_key.GetPublic(), peer_key.Sign(PeerSignedMessage(spki))};
    return std::vector<std::vector<uint8_t>>{EncodePeerExtension(ext)};
  };
  return recipe;
}

}  // namespace

Result<CertifiedKey> MakeCustomCertificate(const CertificateRecipe& recipe) {
  OW_ASSIGN_OR_RETURN(Built b, Build(recipe));
  Datum pkcs8;
  int rc = gnutls_x509_privkey_export2_pkcs8(b.key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN, &pkcs8.d);
  if (rc < 0) return GnutlsError("certificate key export", rc);
  CertifiedKey out;
  out.cert_der = b.der.Bytes();
  out.key_der = pkcs8.Bytes();
  // Clears the unencrypted key in GnuTLS's buffer before it is freed; the copy in `key_der` is the
  // caller's to protect.
  gnutls_memset(pkcs8.d.data, 0, pkcs8.d.size);
  return out;
}

Result<void> SetFreshCertificate(gnutls_certificate_credentials_t cred,
                                 const objecttree::PrivKey& peer_key) {
  if (!peer_key.valid()) return Error::Plain("peer key required");
  OW_ASSIGN_OR_RETURN(Built b, Build(FreshRecipe(peer_key)));
  // The pair was made together just now; GnuTLS need not check that it matches.
  gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  gnutls_x509_crt_t crt = b.crt.get();
  // `b` is destroyed on return, so the credentials must hold copies of their own; GnuTLS makes
  // them in this call.
  if (int rc = gnutls_certificate_set_x509_key(cred, &crt, 1, b.key.get()); rc < 0) {
    return GnutlsError("certificate", rc);
  }
  return Ok();
}

Result<CertifiedKey> MakeCertificate(const objecttree::PrivKey& peer_key) {
  if (!peer_key.valid()) return Error::Plain("peer key required");
  return MakeCustomCertificate(FreshRecipe(peer_key));
}

Result<std::string> VerifyCertificateAt(std::span<const uint8_t> cert_der, Clock::time_point now) {
  // Done on the raw bytes before GnuTLS parses them: the self-signature is checked over exactly
  // what was presented, not over a re-encoded form.
  auto tbs = TbsOf(cert_der);
  if (!tbs) return Invalid("malformed certificate");
  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return GnutlsError("certificate init", rc);
  Crt crt(raw_crt);
  gnutls_datum_t der = ViewDatum(cert_der);
  if (gnutls_x509_crt_import(crt.get(), &der, GNUTLS_X509_FMT_DER) < 0) {
    return Invalid("malformed certificate");
  }

  // Self-signed by the key it certifies, with an algorithm still considered secure.
  int algo = gnutls_x509_crt_get_signature_algorithm(crt.get());
  if (algo < 0 || !gnutls_sign_is_secure2(static_cast<gnutls_sign_algorithm_t>(algo), 0)) {
    return Invalid("unsupported certificate signature");
  }
  // An Ed25519 signature takes 64 of these bytes. One longer than 512 makes the call fail and is
  // reported as malformed. On success sig_size is the true length.
  std::vector<uint8_t> sig(512);
  size_t sig_size = sig.size();
  if (gnutls_x509_crt_get_signature(crt.get(), reinterpret_cast<char*>(sig.data()), &sig_size) <
      0) {
    return Invalid("malformed certificate");
  }
  OW_ASSIGN_OR_RETURN(Pub pub, KeyOf(crt.get()));
  // The names must match and the signature must hold under the certificate's own key; either one
  // alone would not show that it is self-signed.
  if (!gnutls_x509_crt_check_issuer(crt.get(), crt.get()) ||
      !SelfSignatureHolds(pub.get(), static_cast<gnutls_sign_algorithm_t>(algo), *tbs,
                          std::span(sig.data(), sig_size))) {
    return Invalid("bad certificate self-signature");
  }

  time_t t = Clock::to_time_t(now);
  time_t from = gnutls_x509_crt_get_activation_time(crt.get());
  time_t until = gnutls_x509_crt_get_expiration_time(crt.get());
  // Both limits are inclusive and compared in whole seconds. A value of -1 means that GnuTLS could
  // not read the time.
  if (from == static_cast<time_t>(-1) || until == static_cast<time_t>(-1) || t < from ||
      t > until) {
    return Invalid("certificate outside its validity period");
  }

  // Our extension exactly once; no other critical extension.
  std::optional<std::vector<uint8_t>> value;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    // Set again in each round because GnuTLS overwrites it with the length of the OID it returned.
    size_t oid_size = sizeof oid;
    unsigned critical = 0;
    int rc = gnutls_x509_crt_get_extension_info(crt.get(), i, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return Invalid("malformed certificate");
    if (std::string_view(oid) != kPeerExtensionOid) {
      // X.509 requires refusing a critical extension one does not understand; other extensions are
      // skipped.
      if (critical) return Invalid("unknown critical extension");
      continue;
    }
    if (value) return Invalid("peer extension repeated");
    Datum data;
    if (gnutls_x509_crt_get_extension_data2(crt.get(), i, &data.d) < 0) {
      return Invalid("malformed peer extension");
    }
    value = data.Bytes();
  }
  if (!value) return Invalid("no peer extension");
  OW_ASSIGN_OR_RETURN(PeerExtension ext, DecodePeerExtension(*value));

  OW_ASSIGN_OR_RETURN(std::vector<uint8_t> spki, SpkiOf(pub.get()));
  // The message is rebuilt from this certificate's own key, so an extension copied from another
  // certificate fails here: its signature covers a different key.
  if (!ext.peer_key.Verify(PeerSignedMessage(spki), ext.signature)) {
    return Invalid("bad peer key signature");
  }
  return objecttree::PeerIdFromKey(ext.peer_key);
}

Result<std::string> VerifyCertificate(std::span<const uint8_t> cert_der) {
  return VerifyCertificateAt(cert_der, Clock::now());
}

}  // namespace ow::p2p
