// Receipts, and the other signed wire forms of a space (headers, key-value
// entries): decoding and verifying arbitrary bytes.
#include <cstdlib>

#include "objecttree/account_keys.h"
#include "objecttree/keys.h"
#include "p2p/space/header.h"
#include "p2p/space/kv_store.h"
#include "p2p/space/receipt.h"

using namespace ow::p2p::space;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ow::objecttree::PrivKey coordinator =
      *ow::objecttree::PrivKey::FromSeed(std::vector<uint8_t>(32, 7));
  ReceiptExpectation expect;
  expect.space_id = std::string(64, 'a');
  expect.account = coordinator.GetPublic();
  expect.network_id = "net";
  expect.coordinators = {ow::objecttree::PeerIdFromKey(coordinator.GetPublic())};
  auto r = VerifyReceipt({data, size}, expect);
  // Nobody but the coordinator's key can make a receipt that verifies.
  if (r.ok()) std::abort();
  RawSpaceHeaderWithId h;
  h.raw.assign(data, data + size);
  h.id = SpaceIdOf(h.raw);
  (void)VerifySpaceHeader(h);
  (void)DecodeKvEntry({data, size}, expect.space_id);
  return 0;
}
