#include "node/node_spaces.h"

#include <gtest/gtest.h>

#include <fstream>

#include "objecttree/account_keys.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_test_support.h"
#include "testing/temp_dir.h"

namespace ow::node {
namespace {

namespace sp = p2p::space;
using objecttree::PeerIdFromKey;
using objecttree::PrivKey;

class NodeSpacesTest : public ::testing::Test {
 protected:
  NodeSpacesTest() {
    p2p::nodeconf::NodeConfig config;
    config.network_id = objecttree::NetworkIdFromKey(PrivKey::Generate().GetPublic());
    config.epoch = 1;
    // Four tree nodes: three are responsible for a space, one is not.
    for (int i = 0; i < 4; ++i) {
      keys.push_back(PrivKey::Generate());
      config.nodes.push_back({PeerIdFromKey(keys.back().GetPublic()),
                              {"127.0.0.1:" + std::to_string(7000 + i)},
                              {"tree"}});
    }
    nodes = std::make_unique<p2p::nodeconf::Nodes>(config);
  }
  std::unique_ptr<NodeSpaces> For(bool responsible) {
    for (const auto& k : keys) {
      if (nodes->IsResponsible(f.header.id, PeerIdFromKey(k.GetPublic())) == responsible) {
        self = PeerIdFromKey(k.GetPublic());
        return std::make_unique<NodeSpaces>(tmp.path(), k, self, nodes.get(), &pool,
                                            &subscriptions);
      }
    }
    return nullptr;
  }

  ow::testing::TempDir tmp;
  sp::testing::SpaceFixture f = sp::testing::SpaceFixture::Make();
  std::vector<PrivKey> keys;
  std::string self;  // the peer id For() chose last
  std::unique_ptr<p2p::nodeconf::Nodes> nodes;
  sp::Subscriptions subscriptions;
  p2p::StreamPool pool{[](const Context&, const std::string&) -> Result<p2p::PoolStream> {
                         return Error::Plain("offline");
                       },
                       [](const Context&, const std::string&, std::string) {}};
};

TEST_F(NodeSpacesTest, HoldsPushedSpacesItIsResponsibleFor) {
  auto spaces = For(true);
  EXPECT_EQ(spaces->Get(f.header.id).error().message(),
            std::string("not_found: ") + sp::kStorageMissing);
  ASSERT_TRUE(spaces->Create(f.header, f.acl).ok());
  ASSERT_TRUE(spaces->Get(f.header.id).ok());
  EXPECT_TRUE(spaces->Create(f.header, f.acl).ok()) << "the same push again";
  EXPECT_EQ(spaces->Ids(), std::vector<std::string>{f.header.id});
  spaces->Close();
  // Reopened from disk.
  auto again = For(true);
  ASSERT_TRUE(again->Get(f.header.id).ok());
}

TEST_F(NodeSpacesTest, RefusesWhatItMustNotHold) {
  auto other = For(false);
  ASSERT_TRUE(other);
  auto responsible = For(true);
  // A header by a writer, for a space this node is responsible for.
  sp::RawSpaceHeaderWithId by_writer;
  for (int seed = 1;; ++seed) {
    by_writer = *sp::BuildSpaceHeader(f.writer, "ostrelo.workspace", seed);
    if (nodes->IsResponsible(by_writer.id, self)) break;
  }
  struct Case {
    const char* name;
    Result<void> result;
    std::string error;
  };
  std::vector<Case> cases = {
      {"push to a node not responsible", other->Create(f.header, f.acl),
       std::string("permission_denied: ") + sp::kNotResponsible},
      {"lookup on a node not responsible", other->Get(f.header.id).error(),
       std::string("permission_denied: ") + sp::kNotResponsible},
      {"an id that is not a content id", responsible->Get("../../etc").error(),
       std::string("not_found: ") + sp::kStorageMissing},
      {"an access list that is not the owner's", responsible->Create(by_writer, f.acl),
       sp::kAclNotOwners},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().message(), c.error) << c.name;
  }
}

TEST_F(NodeSpacesTest, ACreationThatNeverCommittedIsReplacedByTheNextPush) {
  auto spaces = For(true);
  std::filesystem::create_directories(tmp.path() / f.header.id);
  std::ofstream(tmp.path() / f.header.id / "space.sqlite").close();  // no sentinel
  EXPECT_EQ(spaces->Get(f.header.id).error().message(),
            std::string("not_found: ") + sp::kStorageMissing);
  ASSERT_TRUE(spaces->Create(f.header, f.acl).ok());
  EXPECT_TRUE(spaces->Get(f.header.id).ok());
}

}  // namespace
}  // namespace ow::node
