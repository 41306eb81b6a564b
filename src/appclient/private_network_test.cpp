/*
 * Tests PrivateNetwork with connections signed by freshly generated keys. Offer builds a
 * consistent connection, and each test then alters a signed copy or the surrounding arguments to
 * see which error comes back. The cases end in acceptance or refusal of the offer, so no transport
 * is ever used.
 */
#include "appclient/private_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objecttree/account_keys.h"
#include "privateclient/connection.h"
#include "synccore/engine_test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::appclient {
namespace {

namespace ot = objecttree;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

// A workspace whose owner, network id and signing key agree. `conn` is filled from `owner` and
// `network`, which are initialised before the constructor body runs.
struct Offer {
  ot::PrivKey owner = ot::PrivKey::Generate();
  std::string network = ot::NetworkIdFromKey(ot::PrivKey::Generate().GetPublic());
  privateclient::Connection conn;

  Offer() {
    conn.version = 1;
    conn.ns = synccore::test::OpenConfig().namespace_name;
    conn.network_id = network;
    conn.space_id = "space";
    conn.tree_id = "tree";
    conn.owner = owner.GetPublic().Account();
    conn.members = {{conn.owner, "Owner"}};
  }
  // Takes the workspace text separately, so a malformed or altered workspace can be paired with
  // the correct network id and owner. The network configuration stays empty.
  Provision Make(std::string workspace_json) const {
    Provision p;
    p.network_id = network;
    p.owner = conn.owner;
    p.workspace.text = std::move(workspace_json);
    return p;
  }
  std::string Signed() const { return json::Encode(privateclient::Sign(conn, owner)); }
};

TEST(PrivateNetworkTest, VerifiesTheProvisionedWorkspace) {
  Offer offer;
  PrivateNetwork network;
  const std::string ns = synccore::test::OpenConfig().namespace_name;
  privateclient::SignedConnection tampered = privateclient::Sign(offer.conn, offer.owner);
  // Changed after signing, so the signature no longer matches the content although the owner and
  // network id still do.
  tampered.connection.members[tampered.connection.owner] = "Mallory";
  privateclient::Connection other = offer.conn;
  const struct {
    const char* name;
    Provision provision;
    std::string ns;
    // An altered connection gives "invalid_identity"; an intact one checked against a different
    // namespace gives "identity_mismatch".
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"as signed", offer.Make(offer.Signed()), ns, nullptr},
      {"not a signed connection", offer.Make("[1]"), ns,
       "invalid_workspace: json: cannot decode array into object"},
      {"tampered", offer.Make(json::Encode(tampered)), ns, "invalid_identity"},
      {"another namespace", offer.Make(offer.Signed()), "other.namespace", "identity_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message) {
      EXPECT_THAT(network.Verify(c.provision, c.ns), HasMessage(c.message));
    } else {
      EXPECT_THAT(network.Verify(c.provision, c.ns), IsOk());
    }
  }
}

// A tampered offer never reaches the state directory.
TEST(PrivateNetworkTest, OpenRefusesATamperedWorkspaceBeforePinning) {
  Offer offer;
  ::ow::testing::TempDir dir;
  privateclient::SignedConnection tampered = privateclient::Sign(offer.conn, offer.owner);
  // Signed with tree id "tree", then changed to "another": owner, namespace and network id still
  // match, so only the signature reveals the change.
  tampered.connection.tree_id = "another";
  NativeOptions options;
  options.config = synccore::test::OpenConfig();
  options.owner = offer.conn.owner;
  options.keys = ot::AccountKeys::FromKeys(offer.owner, ot::PrivKey::Generate());
  options.workspace.text = json::Encode(tampered);
  PrivateNetwork network;
  // The same altered text goes into both the provision and the options, because Open decodes the
  // copy in the options.
  EXPECT_THAT(network.Open(Context::Background(), dir.path() / "native",
                           offer.Make(options.workspace.text), options),
              HasMessage("invalid_identity"));
  // The error alone would not show when the refusal happened; the absent connection.json shows
  // that nothing was recorded there first.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "native" / "connection.json"));
}

}  // namespace
}  // namespace ow::appclient
