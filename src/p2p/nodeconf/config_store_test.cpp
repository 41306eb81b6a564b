/*
 * Runs FileConfigStore against a real temporary directory: order and replacement of generations,
 * file modes, refusal of ids that are not network ids, and survival of interrupted saves. The
 * fixture makes a fresh network id and peer id for each test, and the id "cfg-<epoch>" shows which
 * stored generation came back.
 */
#include "p2p/nodeconf/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "objecttree/account_keys.h"
#include "objecttree/keys.h"
#include "testing/fault_files.h"
#include "testing/temp_dir.h"

namespace ow::p2p::nodeconf {
namespace {

// Returns 0 when the path cannot be read, so a missing file fails the mode comparisons.
uint32_t Mode(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  NodeConfig Config(uint64_t epoch) {
    NodeConfig c;
    c.id = "cfg-" + std::to_string(epoch);
    c.network_id = net;
    // One node carries all three roles that ValidateNodeConfig asks for.
    c.nodes = {{peer, {"127.0.0.1:4001"}, {"coordinator", "consensus", "tree"}}};
    c.epoch = epoch;
    return c;
  }
  ow::testing::TempDir tmp;
  std::string net = objecttree::NetworkIdFromKey(objecttree::PrivKey::Generate().GetPublic());
  std::string peer = objecttree::PeerIdFromKey(objecttree::PrivKey::Generate().GetPublic());
};

TEST_F(ConfigStoreTest, KeepsGenerationsAndAnswersTheLast) {
  FileConfigStore store(tmp / "network");
  ASSERT_TRUE(store.Init().ok());
  EXPECT_EQ(store.GetLast(net).error().message(), kConfigNotFound);
  EXPECT_TRUE(store.Generations(net)->empty());

  ASSERT_TRUE(store.SaveLast(Config(2)).ok());
  // 2 and 10 check the padding: as plain text, "10" would sort before "2".
  ASSERT_TRUE(store.SaveLast(Config(10)).ok());
  EXPECT_EQ(*store.Generations(net), (std::vector<uint64_t>{2, 10}));
  EXPECT_EQ(store.GetLast(net)->id, "cfg-10");
  EXPECT_EQ(store.ReadGeneration(net, 2)->id, "cfg-2");
  EXPECT_EQ(store.ReadGeneration(net, 3).error().message(), kConfigNotFound);
  // Generation 9 was never stored, yet it is below the last one, 10, and so is refused.
  EXPECT_EQ(store.SaveLast(Config(9)).error().message(), kConfigOlder);

  auto same = Config(10);
  same.id = "cfg-10b";
  ASSERT_TRUE(store.SaveLast(same).ok());
  EXPECT_EQ(store.GetLast(net)->id, "cfg-10b");

  EXPECT_EQ(Mode(tmp / "network"), 0700u);
  EXPECT_EQ(Mode(tmp / "network" / net), 0700u);
  EXPECT_EQ(Mode(tmp / "network" / net / "00000000000000000010.yaml"), 0600u);

  // Another process reading the same directory sees the same.
  FileConfigStore again(tmp / "network");
  // Compares the whole configuration, so it also covers the trip through the YAML encoder and
  // decoder.
  EXPECT_EQ(*again.GetLast(net), same);
}

TEST_F(ConfigStoreTest, NetworkIdsNeverBecomePaths) {
  FileConfigStore store(tmp / "network");
  ASSERT_TRUE(store.Init().ok());
  for (std::string bad : {"..", "../x", "", "a/b"}) {
    EXPECT_EQ(store.GetLast(bad).error().message(), "invalid network identifier") << bad;
    auto c = Config(1);
    c.network_id = bad;
    EXPECT_FALSE(store.SaveLast(c).ok()) << bad;
  }
}

TEST_F(ConfigStoreTest, AFailedSaveLeavesTheLastGenerationReadable) {
  FileConfigStore first(tmp / "network");
  ASSERT_TRUE(first.Init().ok());
  ASSERT_TRUE(first.SaveLast(Config(1)).ok());
  // Moves the crash point one step later each round until a save gets through, which ends the
  // loop. What failed rounds leave behind stays in the directory for the next one.
  for (int n = 1;; ++n) {
    ow::testing::FaultFiles files(platform::PosixFiles());
    files.CrashAt(n);
    FileConfigStore store(tmp / "network", files);
    auto saved = store.SaveLast(Config(2));
    // Must come before the check, which has to see what would be on disk after the crash.
    ASSERT_TRUE(files.DropUnsynced().ok());
    FileConfigStore check(tmp / "network");
    auto last = check.GetLast(net);
    ASSERT_TRUE(last.ok()) << "crash at " << n << ": " << last.error().message();
    if (saved.ok()) {
      EXPECT_EQ(last->id, "cfg-2");
      break;
    }
    // A save that reported failure must not have become the last generation.
    EXPECT_EQ(last->id, "cfg-1") << "crash at " << n;
  }
}

}  // namespace
}  // namespace ow::p2p::nodeconf
