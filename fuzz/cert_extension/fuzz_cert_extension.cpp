// The peer extension decoder and the whole certificate check on arbitrary
// bytes: never crash, decode only the exact layout (it must encode back to
// the same bytes), fail only with the certificate code. Short inputs also go
// in as the extension value of a real certificate, so that the check runs
// past GnuTLS's reading of the certificate; none of those may pass, since a
// valid value needs a signature over that certificate's fresh key.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "objecttree/account_keys.h"
#include "p2p/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto ext = ow::p2p::DecodePeerExtension(in);
  if (ext.ok()) {
    auto back = ow::p2p::EncodePeerExtension(*ext);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  // The seeds hold genuine certificates, so an unmodified seed may pass.
  auto id = ow::p2p::VerifyCertificate(in);
  if (!id.ok() && id.error().code() != ow::p2p::kInvalidCertificate) std::abort();

  if (size > 0 && size <= 256) {
    auto now = std::chrono::system_clock::now();
    auto cert = ow::p2p::MakeCustomCertificate(
        {[&](auto) {
           return std::vector<std::vector<uint8_t>>{{data, data + size}};
         },
         now - std::chrono::hours(1), now + std::chrono::hours(1)});
    if (!cert.ok()) return 0;
    auto r = ow::p2p::VerifyCertificate(cert->cert_der);
    if (r.ok() || r.error().code() != ow::p2p::kInvalidCertificate) std::abort();
  }
  return 0;
}
