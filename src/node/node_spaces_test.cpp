/*
 * Runs NodeSpaces on real files in a temporary directory, with generated keys and no network. The
 * fixture builds a network of tree nodes and picks one that is, or is not, responsible for the
 * fixture's space. The first tests push, look up and reopen spaces through Create and Get; the
 * last calls FollowAcl directly on a space of its own, with a scripted log in place of a consensus
 * node.
 */
#include "node/node_spaces.h"

#include <gtest/gtest.h>

#include <fstream>

#include "objecttree/access_list.h"
#include "objecttree/account_keys.h"
#include "objecttree/errors.h"
#include "p2p/space/consensus_log.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_test_support.h"
#include "testing/temp_dir.h"

namespace ow::node {
namespace {

namespace sp = p2p::space;
using objecttree::PeerIdFromKey;
using objecttree::PrivKey;

// Holds what NodeSpaces only borrows (nodes, pool, subscriptions). The instances are locals of the
// tests, so they are destroyed before these members.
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
  // Takes the first key whose responsibility matches, so repeated calls with the same argument
  // choose the same node and directory. The reopening test relies on that. Returns null when no
  // key matches.
  std::unique_ptr<NodeSpaces> For(bool responsible, AclSource source = nullptr) {
    for (const auto& k : keys) {
      if (nodes->IsResponsible(f.header.id, PeerIdFromKey(k.GetPublic())) == responsible) {
        self = PeerIdFromKey(k.GetPublic());
        return std::make_unique<NodeSpaces>(tmp.path(), k, self, nodes.get(), &pool, &subscriptions,
                                            std::move(source));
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
  // Opening a stream always fails, so nothing a space sends can leave the process.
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
  // This push finds the open space and succeeds because the raw headers are equal.
  EXPECT_TRUE(spaces->Create(f.header, f.acl).ok()) << "the same push again";
  EXPECT_EQ(spaces->Ids(), std::vector<std::string>{f.header.id});
  // Closed first, so that the next instance has to read the space from disk and does not share an
  // open file.
  spaces->Close();
  // Reopened from disk.
  auto again = For(true);
  ASSERT_TRUE(again->Get(f.header.id).ok());
}

TEST_F(NodeSpacesTest, RefusesWhatItMustNotHold) {
  auto other = For(false);
  ASSERT_TRUE(other);
  // Must come after For(false): each call overwrites self, and the search below needs the id of
  // the responsible node.
  auto responsible = For(true);
  // A header by a writer, for a space this node is responsible for.
  sp::RawSpaceHeaderWithId by_writer;
  // Tries seeds until the id falls to this node. Otherwise Create would stop at kNotResponsible
  // and never reach the check of the access list.
  for (int seed = 1;; ++seed) {
    by_writer = *sp::BuildSpaceHeader(f.writer, "ostrelo.workspace", seed);
    if (nodes->IsResponsible(by_writer.id, self)) break;
  }
  struct Case {
    const char* name;
    Result<void> result;
    std::string error;
  };
  // The calls run while this table is built; the loop only compares results. The last error has no
  // status prefix because Create passes on the error of Space::Create unchanged.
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
  // The file exists, but the answer is the one given for no file at all, so a peer knows to push
  // the space again.
  EXPECT_EQ(spaces->Get(f.header.id).error().message(),
            std::string("not_found: ") + sp::kStorageMissing);
  ASSERT_TRUE(spaces->Create(f.header, f.acl).ok());
  // The entry now comes from the new creation; the empty file did not block it.
  EXPECT_TRUE(spaces->Get(f.header.id).ok());
}

// The list follows the consensus log: what the log adds after the head held
// is verified as the log verifies it, and a log that does not continue the
// list held changes nothing.
TEST_F(NodeSpacesTest, TheAccessListFollowsTheConsensusLog) {
  PrivKey late = PrivKey::Generate();
  // A separate list for the owner, needed because building a record takes the current read key,
  // which the local identity must be able to open.
  auto owner_list = *objecttree::AclList::BuildForIdentity(
      *objecttree::AclRecordStore::FromRecords(f.acl), f.owner);
  // Building does not apply the record, so this one and the writer's both follow the last record
  // of f.acl, and each case can offer its own to an unchanged list.
  auto add =
      *owner_list->BuildAddMembers(f.owner, {{late.GetPublic(), objecttree::Permission::kWriter}});
  // By a writer, who may not add members.
  auto by_writer = *owner_list->BuildAddMembers(
      f.writer, {{PrivKey::Generate().GetPublic(), objecttree::Permission::kWriter}});

  struct Case {
    const char* name;
    Result<std::vector<objecttree::RawAclRecordWithId>> log;  // after the head held
    Result<bool> want;
    size_t records;  // in the list afterwards
  };
  // Covers the outcomes of a fetch: false for an empty answer, true for records added, the
  // verifier's own error for a refused record, and kAclNotFollowed in place of the log's unknown
  // record error.
  const std::vector<Case> cases = {
      {"nothing new", std::vector<objecttree::RawAclRecordWithId>{}, false, f.acl.size()},
      {"a member added", std::vector{add}, true, f.acl.size() + 1},
      {"a record its author may not write", std::vector{by_writer},
       Error::Plain(objecttree::errors::kAclNotAllowed), f.acl.size()},
      {"a log that does not hold the head",
       Error::Plain(std::string("failed_precondition: ") + sp::kLogUnknownRecord),
       Error::Plain(kAclNotFollowed), f.acl.size()},
  };
  for (const Case& c : cases) {
    // Everything is new for each case, since a list that grew or an idle time still running would
    // change the next result.
    ow::testing::TempDir dir;
    int asked = 0;
    std::string after;
    // The node id can be arbitrary here: FollowAcl is handed the space and does not check
    // responsibility, as Get would.
    NodeSpaces spaces(dir.path(), keys[0], "self", nodes.get(), &pool, &subscriptions,
                      [&](const std::string& space_id, const std::string& after_id) {
                        ++asked;
                        after = after_id;
                        EXPECT_EQ(space_id, f.header.id);
                        return c.log;
                      });
    // Made outside the NodeSpaces, so its options carry no link back to it and FollowAcl runs only
    // when the test calls it.
    auto space = std::move(*sp::Space::Create(dir.path() / "s.sqlite", f.header, f.acl,
                                              sp::testing::Options(sp::SpaceRole::kNode, keys[0])));
    auto got = spaces.FollowAcl(*space);
    if (c.want.ok()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want.error().message()) << c.name;
    }
    // The log must be asked for what follows the last record held, not for the whole list.
    EXPECT_EQ(after, f.acl.back().id) << c.name;
    // Unchanged in the refused cases, which shows that nothing was stored before verification
    // failed.
    EXPECT_EQ(space->Acl()->Records().size(), c.records) << c.name;
    // The case that adds a member is left out, because a success starts no idle time.
    if (!got.ok() || !*got) {
      // Not asked again at once, unless forced.
      (void)spaces.FollowAcl(*space);
      // The second call falls within kFollowIdle and returns before the source is reached, so the
      // count stays at 1.
      EXPECT_EQ(asked, 1) << c.name;
      (void)spaces.FollowAcl(*space, true);
      // Forcing skips the wait, which brings the count to 2.
      EXPECT_EQ(asked, 2) << c.name;
    }
    (void)space->Close();
  }
}

}  // namespace
}  // namespace ow::node
