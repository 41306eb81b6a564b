/*
 * Exercises Replica over in-memory object trees: attaching, writing through Apply, receiving
 * another member's changes, and comparing the result with an Engine in VerifyLegacy. The fixture's
 * TreeFor builds a tree, Attach wraps it in a Replica, and EngineWith produces an Engine that
 * plays either the remote peer or the legacy store. Tests that keep their own pointer to the tree
 * use it to count changes or to add raw ones without going through the replica. Attaching itself
 * raises a signal, so tests that check later signals take that one first.
 */
#include "synccore/replica.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objecttree/memory_storage.h"
#include "objecttree/testing_workspace.h"
#include "synccore/engine_test_support.h"
#include "synccore/records_digest.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ::ow::synccore::test::Op;
using ::ow::synccore::test::OpenConfig;
using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
namespace ot = objecttree;

// A workspace with two members and, for each, a tree over its own storage.
class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = ot::testing::TestingWorkspace::Create(test::Options(2));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an empty
    // ws_.
    ASSERT_THAT(ws, IsOk());
    ws_ = std::move(*ws);
  }

  // Each call creates fresh storage, so two trees built from the same root share no changes. The
  // checks are EXPECT because ASSERT needs a function returning void.
  std::shared_ptr<ot::ObjectTree> TreeFor(int member, const ot::RawChangeWithId& root) {
    ot::testing::MemberMaterial m = ws_.Material(member);
    auto acl = ws_.AclFor(m.key);
    EXPECT_THAT(acl, IsOk());
    auto storage = std::make_shared<ot::MemoryStorage>(ot::MemoryStorage::ForRoot(root));
    auto tree = ot::ObjectTree::Build(storage, *acl, 0);
    EXPECT_THAT(tree, IsOk());
    return std::shared_ptr<ot::ObjectTree>(std::move(*tree));
  }

  // Hands back the Result unchecked so that a test can also assert a refusal. The member's one key
  // fills both key arguments.
  Result<std::unique_ptr<Replica>> Attach(int member, std::shared_ptr<ot::ObjectTree> tree) {
    ot::testing::MemberMaterial m = ws_.Material(member);
    return Replica::Attach(OpenConfig(), std::move(tree), ot::AccountKeys::FromKeys(m.key, m.key),
                           m.user, m.members);
  }

  // An engine of `member` holding `operations`, written by that member.
  std::unique_ptr<Engine> EngineWith(int member, const std::vector<Operation>& operations) {
    ot::testing::MemberMaterial m = ws_.Material(member);
    auto engine =
        Engine::Open(OpenConfig(), std::nullopt, m.user, m.key_bytes, m.acl, m.root, m.members);
    EXPECT_THAT(engine, IsOk());
    // With no operations the engine is returned just as opened, and ApplyBatch is not called.
    if (!operations.empty()) {
      EXPECT_THAT((*engine)->ApplyBatch(operations), IsOk());
    }
    return std::move(*engine);
  }

  ot::testing::TestingWorkspace ws_;
};

TEST_F(ReplicaTest, AttachRaisesOneSignalAndProjectsTheTree) {
  auto r = Attach(0, TreeFor(0, ws_.root()));
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE((*r)->Changes().TryTake());
  // The second take must find nothing: attaching leaves exactly one signal, and taking it clears
  // it.
  EXPECT_FALSE((*r)->Changes().TryTake());
  auto view = (*r)->View();
  ASSERT_THAT(view, IsOk());
  EXPECT_TRUE(view->records.empty());
  EXPECT_EQ(view->user, "member-0");
}

// Each call in the first group spoils one argument of an otherwise valid set (tree, user name or
// keys), so the refusal can be traced to that argument.
TEST_F(ReplicaTest, AttachRefusesBadIdentitiesAndAnotherNamespace) {
  ot::testing::MemberMaterial m = ws_.Material(0);
  const auto keys = ot::AccountKeys::FromKeys(m.key, m.key);
  EXPECT_THAT(Replica::Attach(OpenConfig(), nullptr, keys, m.user, m.members),
              HasCode("invalid_identity"));
  EXPECT_THAT(Replica::Attach(OpenConfig(), TreeFor(0, ws_.root()), keys, "", m.members),
              HasCode("invalid_identity"));
  // The key is a member, under another name.
  EXPECT_THAT(Replica::Attach(OpenConfig(), TreeFor(0, ws_.root()), keys, "member-1", m.members),
              HasCode("invalid_identity"));
  EXPECT_THAT(
      Replica::Attach(OpenConfig(), TreeFor(0, ws_.root()), ot::AccountKeys{}, m.user, m.members),
      HasCode("invalid_identity"));

  // Replaces the fixture's workspace with one whose change type differs. Attach and TreeFor both
  // read ws_, so the identity and the tree still belong together and only the namespace is left to
  // object to.
  ot::testing::WorkspaceOptions other = test::Options(1);
  other.change_type = "studio.zarvik.ostrelo.note.v1";
  auto notes = ot::testing::TestingWorkspace::Create(other);
  ASSERT_THAT(notes, IsOk());
  ws_ = std::move(*notes);
  EXPECT_THAT(Attach(0, TreeFor(0, ws_.root())), HasCode("namespace_mismatch"));
}

TEST_F(ReplicaTest, ApplyWritesOnceAndSignalsOnlyWhenSomethingWasNew) {
  // Kept beside the replica so that Size() can show whether a change was really written, apart
  // from what Apply returns.
  auto tree = TreeFor(0, ws_.root());
  auto r = Attach(0, tree);
  ASSERT_THAT(r, IsOk());
  (void)(*r)->Changes().TryTake();
  const std::vector<Operation> batch = {Op("op1", "task1", "title", "Buy milk")};
  ASSERT_THAT((*r)->Apply(Context::Background(), batch), IsOk());
  EXPECT_TRUE((*r)->Changes().TryTake());
  EXPECT_EQ(tree->Size(), 2u);  // root and the new change

  // Applying the same operation again succeeds but is a no-op: the tree stays at 2 changes and no
  // signal is raised.
  ASSERT_THAT((*r)->Apply(Context::Background(), batch), IsOk());
  EXPECT_FALSE((*r)->Changes().TryTake());
  EXPECT_EQ(tree->Size(), 2u);

  auto view = (*r)->View();
  ASSERT_THAT(view, IsOk());
  ASSERT_EQ(view->records.size(), 1u);
  EXPECT_EQ(view->records[0].id, test::Id("task1"));

  // Cancelled before the call, with an operation id not used so far. The unchanged size therefore
  // comes from the cancellation and not from the duplicate check seen above.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_THAT((*r)->Apply(ctx, {Op("op2", "task1", "title", "x")}), HasMessage("context canceled"));
  EXPECT_EQ(tree->Size(), 2u);
}

TEST_F(ReplicaTest, ChangesArrivingFromPeersReachTheViewWithOneSignal) {
  auto tree = TreeFor(0, ws_.root());
  auto r = Attach(0, tree);
  ASSERT_THAT(r, IsOk());
  (void)(*r)->Changes().TryTake();

  // Another member's engine writes two changes; both arrive as the network
  // would deliver them.
  auto other = EngineWith(1, {Op("op1", "task1", "title", "A")});
  ASSERT_THAT(other->ApplyBatch({Op("op2", "task2", "title", "B")}), IsOk());
  // Walks back from the engine's heads to gather the change ids, which PacketIDs then turns into
  // the raw changes to deliver.
  auto ids = other->AncestorIDs(other->storage().head_ids);
  ASSERT_THAT(ids, IsOk());
  auto packet = other->PacketIDs(*ids);
  ASSERT_THAT(packet, IsOk());
  for (const auto& change : packet->changes) {
    // The tree's mutex is held around the direct AddRawChanges call and released after each
    // change, so the changes arrive as separate updates.
    std::lock_guard lock(tree->mutex());
    ASSERT_THAT(tree->AddRawChanges({change}), IsOk());
  }
  EXPECT_TRUE((*r)->Changes().TryTake());
  // Signals merge: several additions without a take in between leave one to take, so a consumer
  // must read the whole view and not count signals.
  EXPECT_FALSE((*r)->Changes().TryTake());
  auto view = (*r)->View();
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->records.size(), 2u);
}

// The lent view is the projected one, its journal names the records a
// change touched (local or from a peer), and the kept digest follows both.
TEST_F(ReplicaTest, LentViewJournalAndKeptDigestFollowEveryChange) {
  auto tree = TreeFor(0, ws_.root());
  auto r = Attach(0, tree);
  ASSERT_THAT(r, IsOk());
  // Reads the digest, the journal ids and the new mark inside one WithView callback, so all three
  // describe the same state. `mark` is both input and output: ids are collected since its old
  // value, then it moves to the present. With a null `since` the old value is not read, which is
  // how the first call initialises it.
  auto lend = [&](ChangeJournal::Mark* mark, std::vector<std::string>* since) {
    std::string digest;
    EXPECT_THAT((*r)->WithView([&](const View& view, const ChangeJournal& journal) {
      digest = RecordsDigest(view.records);
      if (since != nullptr) {
        auto ids = journal.Since(*mark);
        // Since() returns an optional, so it must be checked before use. ASSERT here leaves only
        // the callback, not the test.
        ASSERT_TRUE(ids.has_value());
        since->assign(ids->begin(), ids->end());
      }
      *mark = journal.Now();
    }),
                IsOk());
    return digest;
  };
  // Asks the replica for its own digest, to compare with the one computed from the lent records.
  auto kept = [&] {
    auto d = (*r)->Digest();
    EXPECT_THAT(d, IsOk());
    return d.ok() ? *d : std::string();
  };
  ChangeJournal::Mark mark;
  // An empty replica has the digest of an empty record list, both computed and kept.
  EXPECT_EQ(lend(&mark, nullptr), RecordsDigest({}));
  EXPECT_EQ(kept(), RecordsDigest({}));

  ASSERT_THAT((*r)->Apply(Context::Background(), {Op("op1", "task1", "title", "A")}), IsOk());
  std::vector<std::string> since;
  std::string digest = lend(&mark, &since);
  // Only the record touched after the first mark is named. This call also moves the mark past
  // task1.
  EXPECT_THAT(since, ::testing::ElementsAre(test::Id("task1")));
  EXPECT_EQ(kept(), digest);

  auto other = EngineWith(1, {Op("op2", "task2", "title", "B")});
  auto ids = other->AncestorIDs(other->storage().head_ids);
  ASSERT_THAT(ids, IsOk());
  auto packet = other->PacketIDs(*ids);
  ASSERT_THAT(packet, IsOk());
  {
    // The lock covers only this block, so it is released before the replica is read again.
    std::lock_guard lock(tree->mutex());
    ASSERT_THAT(tree->AddRawChanges(packet->changes), IsOk());
  }
  digest = lend(&mark, &since);
  // task1 is absent because the previous call moved the mark past it. The peer's change is
  // journalled just like the local one.
  EXPECT_THAT(since, ::testing::ElementsAre(test::Id("task2")));
  EXPECT_NE(digest, RecordsDigest({}));
  EXPECT_EQ(kept(), digest);
  auto view = (*r)->View();
  ASSERT_THAT(view, IsOk());
  // The records returned by View() must digest to the same value as those lent by WithView().
  EXPECT_EQ(RecordsDigest(view->records), digest);
}

TEST_F(ReplicaTest, UpdateWithAnotherTreeFails) {
  auto r = Attach(0, TreeFor(0, ws_.root()));
  ASSERT_THAT(r, IsOk());
  auto other_ws = ot::testing::TestingWorkspace::Create(test::Options(1));
  ASSERT_THAT(other_ws, IsOk());
  // Holds the first workspace for the rest of the test while ws_ is replaced, so that TreeFor
  // builds a tree from the second workspace's root.
  ot::testing::TestingWorkspace keep = std::move(ws_);
  ws_ = std::move(*other_ws);
  auto other = TreeFor(0, ws_.root());
  // Held across Update, which is handed the tree directly.
  std::lock_guard lock(other->mutex());
  EXPECT_THAT((*r)->Update(*other), HasMessage("wrong replica tree"));
}

// Shows that verification runs one way: the replica must hold what the legacy engine holds, but
// may hold more.
TEST_F(ReplicaTest, VerifyLegacy) {
  const std::vector<Operation> ops = {Op("op1", "task1", "title", "A"),
                                      Op("op2", "task2", "title", "B")};
  struct Case {
    const char* name;
    int legacy_author;               // member whose engine holds `ops`
    std::vector<Operation> replica;  // what member 0 writes into the replica
    const char* code;                // nullptr: verifies
  };
  // The engine is loaded with `ops` in each case; the replica's content or the engine's author
  // varies. With op1 titled "Z" against "A", the matching operation id is not enough, and neither
  // are equal operations written by another member.
  const Case cases[] = {
      {"same operations", 0, ops, nullptr},
      {"replica holds more", 0, {ops[0], ops[1], Op("op3", "task3", "title", "C")}, nullptr},
      {"replica lacks one", 0, {ops[0]}, "sync_incomplete"},
      {"same id, other value", 0, {Op("op1", "task1", "title", "Z"), ops[1]}, "sync_incomplete"},
      {"other author", 1, ops, "sync_incomplete"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new replica for each case, so operations from an earlier row cannot satisfy a later one.
    auto r = Attach(0, TreeFor(0, ws_.root()));
    ASSERT_THAT(r, IsOk());
    ASSERT_THAT((*r)->Apply(Context::Background(), tc.replica), IsOk());
    auto legacy = EngineWith(tc.legacy_author, ops);
    if (tc.code) {
      EXPECT_THAT((*r)->VerifyLegacy(*legacy), HasCode(tc.code));
    } else {
      EXPECT_THAT((*r)->VerifyLegacy(*legacy), IsOk());
    }
  }
}

}  // namespace
}  // namespace ow::synccore
