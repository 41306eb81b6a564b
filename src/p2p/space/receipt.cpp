/*
 * Issues and checks the signed receipts that tie a space to an account, a peer, a network and an
 * end time. IssueReceipt first verifies the space header, then signs the serialized receipt
 * together with a context prefix. VerifyReceipt settles who signed before it compares what the
 * receipt says, so its later errors speak of a genuine receipt that does not fit.
 */
#include "p2p/space/receipt.h"

#include <algorithm>

#include "objecttree/account_keys.h"
#include "space.pb.h"

namespace ow::p2p::space {
namespace {

constexpr char kContext[] = "ostrelo.space.receipt.v1";

std::vector<uint8_t> Signed(const std::string& receipt) {
  std::string msg(kContext, sizeof kContext);  // with the NUL
  msg += receipt;
  return std::vector<uint8_t>(msg.begin(), msg.end());
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::vector<uint8_t>> IssueReceipt(const objecttree::PrivKey& coordinator_key,
                                          const ReceiptRequest& request) {
  OW_ASSIGN_OR_RETURN(SpaceHeader header, VerifySpaceHeader(request.header));
  // The identity can be compared only once VerifySpaceHeader has accepted the header.
  if (header.identity != request.account) return Error::Plain(kHeaderNotByAccount);
  pb::SpaceReceipt r;
  r.set_space_id(request.header.id);
  r.set_account(request.account.bytes().data(), request.account.bytes().size());
  r.set_peer_id(request.peer_id);
  r.set_network_id(request.network_id);
  // The cast drops fractions of a second, here and for `now` in VerifyReceipt, so both sides
  // compare whole seconds.
  r.set_valid_until(
      std::chrono::duration_cast<std::chrono::seconds>(request.valid_until.time_since_epoch())
          .count());
  pb::SpaceReceiptWithSignature signed_receipt;
  signed_receipt.set_receipt(r.SerializeAsString());
  // The signer's id lies outside the signed bytes. Verification takes the key from this id, so
  // replacing it makes the signature fail.
  signed_receipt.set_coordinator_peer_id(objecttree::PeerIdFromKey(coordinator_key.GetPublic()));
  auto sig = coordinator_key.Sign(Signed(signed_receipt.receipt()));
  signed_receipt.set_signature(sig.data(), sig.size());
  std::string bytes = signed_receipt.SerializeAsString();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Result<SpaceReceipt> VerifyReceipt(std::span<const uint8_t> bytes,
                                   const ReceiptExpectation& expect) {
  pb::SpaceReceiptWithSignature s;
  pb::SpaceReceipt r;
  if (bytes.size() > (64 << 10) || !s.ParseFromArray(bytes.data(), int(bytes.size())) ||
      !r.ParseFromString(s.receipt())) {
    return Error::Plain(kMalformedReceipt);
  }
  auto account = objecttree::PubKey::FromBytes(Bytes(r.account()));
  if (!account.ok()) return Error::Plain(kMalformedReceipt);
  // With an empty coordinator list no receipt passes.
  if (std::find(expect.coordinators.begin(), expect.coordinators.end(), s.coordinator_peer_id()) ==
      expect.coordinators.end()) {
    return Error::Plain(kReceiptNotCoordinator);
  }
  auto key = objecttree::PeerKeyFromId(s.coordinator_peer_id());
  if (!key.ok() || !key->Verify(Signed(s.receipt()), Bytes(s.signature()))) {
    return Error::Plain(kReceiptSignature);
  }
  if (r.space_id() != expect.space_id) return Error::Plain(kReceiptOtherSpace);
  if (*account != expect.account) return Error::Plain(kReceiptOtherAccount);
  // Only the peer may be left open; the space, account and network are compared even when the
  // expected value is empty.
  if (!expect.peer_id.empty() && r.peer_id() != expect.peer_id) {
    return Error::Plain(kReceiptOtherPeer);
  }
  if (r.network_id() != expect.network_id) return Error::Plain(kReceiptOtherNetwork);
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(expect.now.time_since_epoch()).count();
  // The end time itself is too late: with valid_until 1797382800, a `now` of 1797382799 passes and
  // 1797382800 does not.
  if (now >= r.valid_until()) return Error::Plain(kReceiptExpired);
  SpaceReceipt out;
  out.space_id = r.space_id();
  out.account = *account;
  out.peer_id = r.peer_id();
  out.network_id = r.network_id();
  out.valid_until = r.valid_until();
  out.coordinator_peer_id = s.coordinator_peer_id();
  return out;
}

}  // namespace ow::p2p::space
