/*
 * Tests space headers and the receipts issued for them. The fixture makes a request and an
 * expectation that agree in every field, and each refusal then changes one thing, so the error can
 * be put down to that change. Forged inputs are made by parsing real ones, altering a field and
 * serializing again. Time is a fixed value, so expiry does not depend on when the tests run.
 */
#include "p2p/space/receipt.h"

#include <gtest/gtest.h>

#include "objecttree/account_keys.h"
#include "space.pb.h"

namespace ow::p2p::space {
namespace {

using objecttree::PeerIdFromKey;
using objecttree::PrivKey;
using std::chrono::hours;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// googletest makes a new fixture for each test, so the keys and the header are fresh every time.
class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = BuildSpaceHeader(owner, "ostrelo.workspace", 1797379200000);
    ASSERT_TRUE(h.ok());
    header = *h;
  }
  ReceiptRequest Request() {
    // The receipt is valid for one hour after the fixture's `now`, until 1797382800.
    return {header, owner.GetPublic(), device_peer, network, now + hours(1)};
  }
  ReceiptExpectation Expect() {
    return {header.id,
            owner.GetPublic(),
            device_peer,
            network,
            {PeerIdFromKey(coordinator.GetPublic())},
            now};
  }

  PrivKey owner = PrivKey::Generate();
  PrivKey coordinator = PrivKey::Generate();
  std::string device_peer = PeerIdFromKey(PrivKey::Generate().GetPublic());
  std::string network = "network-1";
  // The same instant as the header's timestamp in SetUp, which is in milliseconds.
  Clock::time_point now = Clock::time_point(seconds(1797379200));
  RawSpaceHeaderWithId header;
};

TEST_F(ReceiptTest, HeaderIsSignedByItsOwnerAndNamedByItsHash) {
  auto h = VerifySpaceHeader(header);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->identity, owner.GetPublic());
  EXPECT_EQ(h->seed.size(), 32u);
  EXPECT_EQ(h->space_type, "ostrelo.workspace");
  EXPECT_EQ(header.id.size(), 64u);
  // The arguments are those of SetUp, yet the id must differ: owner, type and time alone do not
  // determine a space.
  EXPECT_NE(BuildSpaceHeader(owner, "ostrelo.workspace", 1797379200000)->id, header.id);

  auto wrong_id = header;
  // Picks a character that surely differs from the present one, so the id keeps its form and
  // length but no longer matches the header.
  wrong_id.id[0] = wrong_id.id[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(VerifySpaceHeader(wrong_id).error().message(), kSpaceIdMismatch);

  pb::RawSpaceHeader raw;
  ASSERT_TRUE(raw.ParseFromArray(header.raw.data(), int(header.raw.size())));
  pb::SpaceHeader inner;
  ASSERT_TRUE(inner.ParseFromString(raw.header()));
  inner.set_timestamp(1);  // the signature no longer covers it
  raw.set_header(inner.SerializeAsString());
  std::string forged = raw.SerializeAsString();
  RawSpaceHeaderWithId f{{forged.begin(), forged.end()}, ""};
  // The id is computed anew for the altered bytes; with the old id the check would stop at
  // kSpaceIdMismatch and never show the signature error.
  f.id = SpaceIdOf(f.raw);
  EXPECT_EQ(VerifySpaceHeader(f).error().message(), kHeaderSignature);
  EXPECT_EQ(VerifySpaceHeader({{1, 2, 3}, ""}).error().message(), kMalformedHeader);
}

TEST_F(ReceiptTest, IssuedReceiptVerifies) {
  auto bytes = IssueReceipt(coordinator, Request());
  ASSERT_TRUE(bytes.ok());
  auto r = VerifyReceipt(*bytes, Expect());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->space_id, header.id);
  EXPECT_EQ(r->peer_id, device_peer);
  EXPECT_EQ(r->coordinator_peer_id, PeerIdFromKey(coordinator.GetPublic()));
  auto any_peer = Expect();
  // An empty peer id in the expectation accepts a receipt made out to any peer.
  any_peer.peer_id.clear();
  EXPECT_TRUE(VerifyReceipt(*bytes, any_peer).ok());
}

TEST_F(ReceiptTest, CoordinatorSignsOnlyForTheHeadersOwner) {
  auto req = Request();
  // The header stays valid and only the asking account changes, so the refusal comes from
  // comparing the two.
  req.account = PrivKey::Generate().GetPublic();
  EXPECT_EQ(IssueReceipt(coordinator, req).error().message(), kHeaderNotByAccount);
  req = Request();
  // Damages the header but keeps its id; only the failure is asserted, not which check finds it.
  req.header.raw.back() ^= 1;
  EXPECT_FALSE(IssueReceipt(coordinator, req).ok());
}

TEST_F(ReceiptTest, RefusesReceiptsThatDoNotFit) {
  auto bytes = *IssueReceipt(coordinator, Request());
  // A well-formed receipt for the same request, signed by a key that is not on the coordinator
  // list.
  auto by_other = *IssueReceipt(PrivKey::Generate(), Request());
  // A receipt whose signer field names the coordinator but whose signature is another key's.
  pb::SpaceReceiptWithSignature forged;
  ASSERT_TRUE(forged.ParseFromArray(by_other.data(), int(by_other.size())));
  // The receipt and signature stay as the other key made them, so the list check passes and the
  // signature check must refuse it.
  forged.set_coordinator_peer_id(PeerIdFromKey(coordinator.GetPublic()));
  std::string forged_bytes = forged.SerializeAsString();

  // `change` edits a fresh expectation, while the receipt bytes mostly stay the same. The expired
  // case adds exactly the hour of validity, so it tests the boundary where `now` equals
  // valid_until.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::function<void(ReceiptExpectation&)> change;
    std::string message;
  } cases[] = {
      {"expired", bytes, [&](ReceiptExpectation& e) { e.now += hours(1); }, kReceiptExpired},
      {"another space", bytes, [](ReceiptExpectation& e) { e.space_id = "other"; },
       kReceiptOtherSpace},
      {"another account", bytes,
       [](ReceiptExpectation& e) { e.account = PrivKey::Generate().GetPublic(); },
       kReceiptOtherAccount},
      {"another peer", bytes, [](ReceiptExpectation& e) { e.peer_id = "p"; }, kReceiptOtherPeer},
      {"another network", bytes, [](ReceiptExpectation& e) { e.network_id = "n2"; },
       kReceiptOtherNetwork},
      {"not a coordinator", by_other, [](ReceiptExpectation&) {}, kReceiptNotCoordinator},
      {"coordinator removed from the configuration", bytes,
       [](ReceiptExpectation& e) { e.coordinators.clear(); }, kReceiptNotCoordinator},
      {"forged signer",
       {forged_bytes.begin(), forged_bytes.end()},
       [](ReceiptExpectation&) {},
       kReceiptSignature},
      {"garbage", {0xff, 0x01}, [](ReceiptExpectation&) {}, kMalformedReceipt},
  };
  for (const Case& c : cases) {
    auto e = Expect();
    c.change(e);
    auto r = VerifyReceipt(c.bytes, e);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace ow::p2p::space
