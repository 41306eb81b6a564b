/*
 * Tests certificates from both sides: ones made by MakeCertificate must verify to the right peer
 * identifier, and ones built to order or altered afterwards must be refused. The faulty ones come
 * from MakeCustomCertificate, whose callback lets a test put any extension value into an otherwise
 * correct certificate. Most refusals are compared by their full message, so a test also notices
 * when a different check than the intended one fires.
 */
#include "p2p/certificate.h"

#include <gtest/gtest.h>

#include "objecttree/account_keys.h"

namespace ow::p2p {
namespace {

using Clock = std::chrono::system_clock;
using objecttree::PrivKey;
using Values = std::vector<std::vector<uint8_t>>;

// A correct extension value: the key inside and the signing key are the same. The faulty cases
// below replace one part of this construction.
std::vector<uint8_t> Proof(const PrivKey& signer, std::span<const uint8_t> spki) {
  return EncodePeerExtension({signer.GetPublic(), signer.Sign(PeerSignedMessage(spki))});
}

// Valid from an hour ago until an hour from now, so the validity check cannot be what refuses a
// case.
CertificateRecipe Recipe(std::function<Values(std::span<const uint8_t>)> ext) {
  auto now = Clock::now();
  return {std::move(ext), now - std::chrono::hours(1), now + std::chrono::hours(1)};
}

// Turns either outcome into text for a single comparison. An unexpected success shows up as "ok: "
// and the identifier, which matches none of the expected messages.
std::string ErrorMessage(const Result<std::string>& r) {
  return r.ok() ? "ok: " + *r : r.error().message();
}

TEST(CertificateTest, GoodCertificateProvesThePeerId) {
  PrivKey peer = PrivKey::Generate();
  auto cert = MakeCertificate(peer);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_FALSE(cert->key_der.empty());
  auto id = VerifyCertificate(cert->cert_der);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, objecttree::PeerIdFromKey(peer.GetPublic()));
}

// Both certificates are made for the same peer, so a difference in key_der can only come from a
// new certificate key.
TEST(CertificateTest, EveryCertificateHasAFreshKey) {
  PrivKey peer = PrivKey::Generate();
  auto a = MakeCertificate(peer);
  auto b = MakeCertificate(peer);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->key_der, b->key_der);
  EXPECT_NE(a->cert_der, b->cert_der);
}

TEST(CertificateTest, RefusesEachBadCertificate) {
  PrivKey peer = PrivKey::Generate();
  PrivKey other = PrivKey::Generate();
  // Stands for some other key's encoding. Its contents need not parse, because it is merely signed
  // and must differ from the real bytes.
  std::vector<uint8_t> other_spki = {0x30, 0x2a, 0x30, 0x05};
  struct Case {
    const char* name;
    std::function<Values(std::span<const uint8_t>)> ext;
    const char* want;
  };
  const Case cases[] = {
      {"no extension", [](auto) { return Values{}; }, "invalid_certificate: no peer extension"},
      // GnuTLS already refuses a repeated extension when it reads the certificate.
      {"extension twice",
       [&](auto spki) {
         // Two values send Build through PatchRepeats: the second is stored under "...1.2" and
         // then patched to the real OID.
         return Values{Proof(peer, spki), Proof(peer, spki)};
       },
       "invalid_certificate: malformed certificate"},
      {"signed by another key",
       [&](auto spki) {
         // The extension names `peer` but `other` signed it, as if someone claimed an identity
         // without holding its key.
         return Values{
             EncodePeerExtension({peer.GetPublic(), other.Sign(PeerSignedMessage(spki))})};
       },
       "invalid_certificate: bad peer key signature"},
      {"signed over another key", [&](auto) { return Values{Proof(peer, other_spki)}; },
       "invalid_certificate: bad peer key signature"},
      {"signature without the context",
       [&](auto spki) {
         // The right key signs the right certificate key, but without kPeerSignatureContext in
         // front, so the verifier's rebuilt message differs.
         return Values{EncodePeerExtension({peer.GetPublic(), peer.Sign(spki)})};
       },
       "invalid_certificate: bad peer key signature"},
      {"truncated extension",
       [&](auto spki) {
         auto v = Proof(peer, spki);
         // 101 bytes instead of 102, which the size check in DecodePeerExtension refuses.
         v.pop_back();
         return Values{v};
       },
       "invalid_certificate: malformed peer extension"},
      {"empty extension",
       [](auto) {
         return Values{{0x05, 0x00}};
       },
       "invalid_certificate: malformed peer extension"},
  };
  for (const auto& c : cases) {
    auto cert = MakeCustomCertificate(Recipe(c.ext));
    // Building has to succeed even for the faulty cases; otherwise the refusal would not come from
    // the verifier.
    ASSERT_TRUE(cert.ok()) << c.name << ": " << cert.error().message();
    EXPECT_EQ(ErrorMessage(VerifyCertificate(cert->cert_der)), c.want) << c.name;
  }
}

TEST(CertificateTest, RefusesOutsideTheValidityPeriod) {
  PrivKey peer = PrivKey::Generate();
  auto cert = MakeCertificate(peer);
  ASSERT_TRUE(cert.ok());
  // Read after the certificate was made, so it is slightly later than the time inside it. The
  // margins of one hour below absorb that gap.
  auto now = Clock::now();
  const char kOutside[] = "invalid_certificate: certificate outside its validity period";
  EXPECT_EQ(ErrorMessage(VerifyCertificateAt(cert->cert_der,
                                             now - kCertificateSlack - std::chrono::hours(1))),
            kOutside);
  EXPECT_EQ(ErrorMessage(VerifyCertificateAt(cert->cert_der,
                                             now + kCertificateLifetime + std::chrono::hours(1))),
            kOutside);
  // An hour before the end still passes, which shows that the lifetime counts from the moment of
  // making.
  EXPECT_TRUE(
      VerifyCertificateAt(cert->cert_der, now + kCertificateLifetime - std::chrono::hours(1)).ok());
}

TEST(CertificateTest, RefusesGarbageAndTampering) {
  PrivKey peer = PrivKey::Generate();
  auto cert = MakeCertificate(peer);
  ASSERT_TRUE(cert.ok());
  const std::vector<uint8_t>& good = cert->cert_der;

  std::vector<uint8_t> tampered = good;
  tampered[tampered.size() / 3] ^= 0x01;  // inside the signed part
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  // The outer length now promises one byte more than there is, so TbsOf refuses it.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);

  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    const char* want;
  };
  const Case cases[] = {
      {"empty", {}, "invalid_certificate: malformed certificate"},
      {"garbage", {0xde, 0xad, 0xbe, 0xef}, "invalid_certificate: malformed certificate"},
      {"trailing byte", trailing, "invalid_certificate: malformed certificate"},
      {"truncated", truncated, "invalid_certificate: malformed certificate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage(VerifyCertificate(c.der)), c.want) << c.name;
  }
  // A flipped bit either breaks the encoding or the self-signature; never accepted.
  auto r = VerifyCertificate(tampered);
  // Just the code is compared, because which check refuses depends on what the flipped bit happens
  // to hit.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kInvalidCertificate);
}

TEST(CertificateTest, SelfSignatureIsChecked) {
  // Re-sign nothing: swap the signature value's last byte, which leaves the
  // encoding intact.
  PrivKey peer = PrivKey::Generate();
  auto cert = MakeCertificate(peer);
  ASSERT_TRUE(cert.ok());
  std::vector<uint8_t> der = cert->cert_der;
  // The signature is the last field, so this byte belongs to it. No length or tag changes, and
  // parsing still succeeds.
  der.back() ^= 0x80;
  EXPECT_EQ(ErrorMessage(VerifyCertificate(der)),
            "invalid_certificate: bad certificate self-signature");
}

TEST(PeerExtensionTest, DecodesOnlyTheExactLayout) {
  PrivKey peer = PrivKey::Generate();
  // The signed bytes are arbitrary: decoding checks the layout and does not verify the signature.
  PeerExtension ext{peer.GetPublic(), peer.Sign(std::vector<uint8_t>{1, 2, 3})};
  std::vector<uint8_t> good = EncodePeerExtension(ext);
  ASSERT_EQ(good.size(), kPeerExtensionSize);
  auto back = DecodePeerExtension(good);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->peer_key, ext.peer_key);
  EXPECT_EQ(back->signature, ext.signature);

  // Returns a copy of the good value with one byte replaced, so each case below has a single
  // fault.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // Offsets 0 to 3, 36 and 37 are the six framing bytes around the key and the signature; each is
  // changed once. The other cases have sizes 0, 103 and 101.
  const std::vector<uint8_t> bad[] = {
      {},
      with(0, 0x31),
      with(1, 0x65),
      with(2, 0x03),
      with(3, 0x21),
      with(36, 0x03),
      with(37, 0x41),
      longer,
      std::vector<uint8_t>(good.begin(), good.end() - 1),
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    auto r = DecodePeerExtension(bad[i]);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().message(), "invalid_certificate: malformed peer extension") << i;
  }
}

}  // namespace
}  // namespace ow::p2p
