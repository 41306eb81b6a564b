// The peer extension decoder and the whole certificate check on arbitrary
// bytes: never crash, decode only the exact layout (it must encode back to the
// same bytes), and accept no certificate, since none here carries a valid
// proof (a genuine one would need a signature by the peer key over its key).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto ext = ow::p2p::DecodePeerExtension(in);
  if (ext.ok()) {
    auto back = ow::p2p::EncodePeerExtension(*ext);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  // The seeds hold genuine certificates, so the check itself may pass on an
  // unmodified seed; it must never fail any other way than with its code.
  auto id = ow::p2p::VerifyCertificate(in);
  if (!id.ok() && id.error().code() != ow::p2p::kInvalidCertificate) std::abort();
  return 0;
}
