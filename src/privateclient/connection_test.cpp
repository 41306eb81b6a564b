/*
 * Exercises the canonical encoding, the rules of validate, signing together with Verify, and the
 * trip through JSON and back. The failure cases start from a valid connection and change one
 * thing, so the expected error code points at a single rule. Keys are generated afresh for each
 * Fixture, so a signature or account text from one fixture means nothing in another.
 */
#include "privateclient/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "objecttree/account_keys.h"
#include "testing/matchers.h"

namespace ow::privateclient {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;

struct Fixture {
  objecttree::PrivKey owner_key = objecttree::PrivKey::Generate();
  objecttree::PrivKey member_key = objecttree::PrivKey::Generate();
  // Member initialisers run in declaration order, so owner_key has to stay above this line.
  std::string owner = owner_key.GetPublic().Account();
  std::string network = objecttree::NetworkIdFromKey(objecttree::PrivKey::Generate().GetPublic());

  // The result passes validate as it stands: version 1, and two named members with the owner among
  // them. Repeated calls on one fixture give equal content, so signatures by different keys can be
  // compared over the same description.
  Connection Make() const {
    Connection c;
    c.version = 1;
    c.ns = "tasks";
    c.network_id = network;
    c.space_id = "space-1";
    c.tree_id = "tree-1";
    c.owner = owner;
    c.members = {{owner, "Ada"}, {member_key.GetPublic().Account(), "Bob"}};
    return c;
  }
};

TEST(ConnectionTest, CanonicalTextHasTheMembersInOrderAndSortedKeys) {
  Fixture f;
  Connection c = f.Make();
  // Listed as b, a but expected as a, b: the std::map does the sorting. Neither key is an account
  // text, which does not matter here because CanonicalJSON encodes without validating.
  c.members = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(CanonicalJSON(c), R"({"version":1,"namespace":"tasks","networkId":")" + f.network +
                                  R"(","spaceId":"space-1","treeId":"tree-1","owner":")" + f.owner +
                                  R"(","members":{"a":"1","b":"2"}})");
}

TEST(ConnectionTest, ValidateRules) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<void(Connection&)> edit;
    const char* code;  // nullptr: valid
  };
  // The two owner name cases differ on purpose. An empty name is caught among the workspace fields
  // and gives invalid_workspace, while two spaces are not empty, pass that test and reach the
  // Blank check in the member loop, which gives invalid_identity.
  const Case cases[] = {
      {"as made", [](Connection&) {}, nullptr},
      {"version 2", [](Connection& c) { c.version = 2; }, "invalid_workspace"},
      {"blank namespace", [](Connection& c) { c.ns = " \t"; }, "invalid_workspace"},
      {"empty space", [](Connection& c) { c.space_id.clear(); }, "invalid_workspace"},
      {"empty tree", [](Connection& c) { c.tree_id.clear(); }, "invalid_workspace"},
      {"no members", [](Connection& c) { c.members.clear(); }, "invalid_workspace"},
      {"owner not a member", [&](Connection& c) { c.members.erase(f.owner); }, "invalid_workspace"},
      {"owner without a name", [&](Connection& c) { c.members[f.owner] = ""; },
       "invalid_workspace"},
      {"101 members",
       [](Connection& c) {
         // Make supplies 2 members, so 99 more give 101, one above kMaxMembers. Real account texts
         // are used so that the count is the only broken rule.
         for (int i = 0; i < 99; ++i) {
           c.members[objecttree::PrivKey::Generate().GetPublic().Account()] = "m";
         }
       },
       "invalid_workspace"},
      {"network id not decodable", [](Connection& c) { c.network_id = "nope"; },
       "invalid_workspace"},
      {"member key no account text", [](Connection& c) { c.members["zzz"] = "x"; },
       "invalid_identity"},
      {"member name blank", [&](Connection& c) { c.members[f.owner] = "  "; }, "invalid_identity"},
      {"member name 257 bytes",
       [&](Connection& c) {
         c.members[f.member_key.GetPublic().Account()] = std::string(257, 'n');
       },
       "invalid_identity"},
      {"member name 256 bytes",
       [&](Connection& c) {
         // Exactly kMaxMemberNameBytes: validate rejects only sizes greater than the limit, so 256
         // passes where 257 above fails.
         c.members[f.member_key.GetPublic().Account()] = std::string(256, 'n');
       },
       nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh connection per case keeps one edit from leaking into the next.
    Connection c = f.Make();
    tc.edit(c);
    if (tc.code == nullptr) {
      EXPECT_THAT(validate(c), IsOk());
    } else {
      EXPECT_THAT(validate(c), HasCode(tc.code));
    }
  }
}

TEST(ConnectionTest, VerifyChecksExpectationsThenSignature) {
  Fixture f;
  const SignedConnection good = Sign(f.Make(), f.owner_key);
  EXPECT_THAT(Verify(good, "tasks", f.network, f.owner), IsOk());

  // `good` is valid and correctly signed, so these four failures can come only from the comparison
  // with the expected values.
  EXPECT_THAT(Verify(good, "notes", f.network, f.owner), HasCode("identity_mismatch"));
  EXPECT_THAT(Verify(good, "tasks", "", f.owner), HasCode("identity_mismatch"));
  EXPECT_THAT(Verify(good, "tasks", f.network, ""), HasCode("identity_mismatch"));
  EXPECT_THAT(Verify(good, "tasks", f.network, f.member_key.GetPublic().Account()),
              HasCode("identity_mismatch"));

  // The description is the expected one, but the signing key is not the one that the owner's
  // account text decodes to.
  SignedConnection by_member = Sign(f.Make(), f.member_key);
  EXPECT_THAT(Verify(by_member, "tasks", f.network, f.owner), HasCode("invalid_identity"));

  SignedConnection edited = good;
  // The tree is not among the values Verify is told to expect, and "tree-2" satisfies validate, so
  // only the signature reveals this edit.
  edited.connection.tree_id = "tree-2";
  EXPECT_THAT(Verify(edited, "tasks", f.network, f.owner), HasCode("invalid_identity"));

  SignedConnection truncated = good;
  // Ed25519 signatures have a fixed length of 64 bytes; one byte less has to come back as an
  // ordinary error.
  truncated.signature.pop_back();
  EXPECT_THAT(Verify(truncated, "tasks", f.network, f.owner), HasCode("invalid_identity"));
}

TEST(ConnectionTest, SignatureOverAnotherEncodingDoesNotVerify) {
  Fixture f;
  const Connection c = f.Make();
  // Same content, written with white space: not the canonical text.
  std::string spaced = CanonicalJSON(c);
  // Turns the opening {"version" into { "version", which parses to the same values. Verify encodes
  // the connection again without the space, so the bytes it tests are not the ones signed here.
  spaced.insert(1, " ");
  const objecttree::Signature sig =
      f.owner_key.Sign({reinterpret_cast<const uint8_t*>(spaced.data()), spaced.size()});
  SignedConnection s{c, json::Bytes(sig.begin(), sig.end())};
  EXPECT_THAT(Verify(s, "tasks", f.network, f.owner), HasCode("invalid_identity"));
}

TEST(ConnectionTest, RoundTripsThroughJSON) {
  Fixture f;
  const SignedConnection s = Sign(f.Make(), f.owner_key);
  Result<SignedConnection> back = json::Decode<SignedConnection>(json::Encode(s));
  ASSERT_THAT(back, IsOk());
  // The structs define no operator==, so their encodings are compared. The Verify call then shows
  // that the decoded connection still yields the signed bytes.
  EXPECT_EQ(json::Encode(*back), json::Encode(s));
  EXPECT_THAT(Verify(*back, "tasks", f.network, f.owner), IsOk());
}

}  // namespace
}  // namespace ow::privateclient
