/*
 * Tests the key-value store through spaces opened on temporary databases. Entries are made with
 * BuildKvEntry under different keys of the fixture and fed to Apply in raw form, as a peer would
 * send them. The tests cover the order of winners, the refusal of a whole batch for one bad entry,
 * and two replicas that find their differences and exchange them.
 */
#include "p2p/space/kv_store.h"

#include <gtest/gtest.h>

#include "p2p/space/space.h"
#include "p2p/space/space_test_support.h"
#include "testing/temp_dir.h"

namespace ow::p2p::space {
namespace {

using objecttree::PrivKey;

// Spaces opened from one fixture share its header and access list, so they act as replicas of one
// space. They are locals of the test body and close before the temporary directory goes.
class KvStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Space> Open(const std::string& name) {
    auto s = Space::Create(tmp / name, f.header, f.acl,
                           testing::Options(SpaceRole::kNode, PrivKey::Generate(), nullptr));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(*s);
  }
  ow::testing::TempDir tmp;
  testing::SpaceFixture f = testing::SpaceFixture::Make();
};

TEST_F(KvStoreTest, LastWriterWinsByTimeThenId) {
  auto s = Open("a.sqlite");
  KvStore& kv = s->Kv();
  auto e1 = *BuildKvEntry(f.header.id, "k", {'1'}, 100, f.owner);
  auto e2 = *BuildKvEntry(f.header.id, "k", {'2'}, 100, f.writer);
  // Both entries have time 100, so the id decides; ids are computed from content, so the test
  // sorts them at run time.
  const auto& later_id = e1.id > e2.id ? e1 : e2;
  const auto& earlier_id = e1.id > e2.id ? e2 : e1;
  auto older = *BuildKvEntry(f.header.id, "k", {'0'}, 50, f.owner);
  auto newer = *BuildKvEntry(f.header.id, "k", {'3'}, 200, f.writer);
  // The steps share one store and depend on their order: the counts are 1, 1, 0, 0, 1 and the
  // entry at time 200 ends as current.
  struct Step {
    const KvEntry* entry;
    size_t won;
    const KvEntry* current;
  } steps[] = {
      {&earlier_id, 1, &earlier_id}, {&later_id, 1, &later_id},  // same time, greater id
      {&earlier_id, 0, &later_id},                               // same time, smaller id
      {&older, 0, &later_id},        {&newer, 1, &newer},
  };
  for (const Step& st : steps) {
    auto won = kv.Apply({st.entry->raw});
    ASSERT_TRUE(won.ok()) << won.error().message();
    EXPECT_EQ(*won, st.won);
    EXPECT_EQ((*kv.Get("k"))->id, st.current->id);
  }
}

TEST_F(KvStoreTest, RefusesEntriesThatAreNotAWritersOrNotThisSpaces) {
  auto s = Open("a.sqlite");
  auto forged = *BuildKvEntry(f.header.id, "k", {'x'}, 1, f.owner);
  // One flipped bit leaves an entry that still parses but fails verification.
  forged.raw[forged.raw.size() - 1] ^= 1;
  struct Case {
    std::string name;
    std::vector<uint8_t> raw;
    std::string message;
  } cases[] = {
      {"reader", BuildKvEntry(f.header.id, "k", {'x'}, 1, f.reader)->raw, kKvCannotWrite},
      {"outsider", BuildKvEntry(f.header.id, "k", {'x'}, 1, f.outsider)->raw, kKvCannotWrite},
      {"other space", BuildKvEntry(std::string(64, 'c'), "k", {'x'}, 1, f.owner)->raw,
       kKvOtherSpace},
      {"bad signature", forged.raw, kKvSignature},
      {"garbage", {0xff, 0xff}, kMalformedKvEntry},
  };
  for (const Case& c : cases) {
    // The good entry comes first and passes its checks, under a key of its own, so finding it
    // stored would show a partial write.
    auto good = BuildKvEntry(f.header.id, "other", {'y'}, 1, f.owner)->raw;
    auto r = s->Kv().Apply({good, c.raw});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_FALSE(s->Kv().Get("other")->has_value()) << c.name;  // nothing of the batch stored
  }
}

TEST_F(KvStoreTest, StoreDiffFindsTheKeysToExchange) {
  auto a = Open("a.sqlite");
  auto b = Open("b.sqlite");
  std::vector<std::vector<uint8_t>> common;
  for (int i = 0; i < 500; ++i) {
    common.push_back(
        BuildKvEntry(f.header.id, "key-" + std::to_string(i), {uint8_t(i)}, 1, f.owner)->raw);
  }
  ASSERT_EQ(*a->Kv().Apply(common), 500u);
  ASSERT_EQ(*b->Kv().Apply(common), 500u);
  // Time 2 beats time 1, so a holds a newer key-7, while only b holds only-b.
  ASSERT_TRUE(a->Kv().Set("key-7", {'n'}, 2, f.writer).ok());
  ASSERT_TRUE(b->Kv().Set("only-b", {'b'}, 2, f.writer).ok());

  ElementSet ea(*a->Kv().Elements()), eb(*b->Kv().Elements());
  // Plays the network: a's encoded request is decoded, answered from b's elements and encoded
  // again.
  auto diffs = Reconcile(f.header.id, ea, [&](const std::string& req) -> Result<std::string> {
    auto m = DecodeHeadSync({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (!m.ok()) return std::move(m).error();
    return EncodeHeadSync(Respond(eb, *m));
  });
  ASSERT_TRUE(diffs.ok());
  std::vector<std::string> keys;
  for (const auto& d : *diffs) keys.push_back(d.id);
  EXPECT_EQ(keys, (std::vector<std::string>{"key-7", "only-b"}));
  // Store elements both ways, then both agree.
  ASSERT_TRUE(a->Kv().Apply(*b->Kv().Entries(keys)).ok());
  // Here b takes the newer key-7; its own only-b comes back unchanged and does not win. Both then
  // hold 501 elements.
  ASSERT_TRUE(b->Kv().Apply(*a->Kv().Entries(keys)).ok());
  EXPECT_EQ(ElementSet(*a->Kv().Elements()).FingerprintOf(0, 501),
            ElementSet(*b->Kv().Elements()).FingerprintOf(0, 501));
}

}  // namespace
}  // namespace ow::p2p::space
