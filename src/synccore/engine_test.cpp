/*
 * Exercises the sync engine through its public calls, with engines opened for members of a
 * workspace that SetUp builds afresh for each test. Local batches go in through ApplyBatch, leave
 * a writer as a packet collected by AllOf, and reach a second engine through Merge or
 * MergeOrMissing. Results are compared by view, digest, operations and stored changes; a refusal
 * is matched by code or message, often together with a storage seq that must not move.
 * Deliberately bad packets start from sound changes, so that one specific check is what refuses
 * them. The workspace has to exist before an engine is opened, since keys, access list, root and
 * members come from it.
 */
#include "synccore/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/bind.h"
#include "objecttree/raw_change.h"
#include "objecttree/testing_workspace.h"
#include "synccore/engine_test_support.h"
#include "synccore/errors.h"
#include "tasks/schema.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using objecttree::PrivKey;
using objecttree::RawChangeWithId;
using objecttree::testing::MemberMaterial;
using objecttree::testing::TestingWorkspace;
using ow::testing::HasCode;
using ow::testing::HasMessage;
using ow::testing::IsOk;
using ::testing::ElementsAre;

using test::Id;
using test::Op;
using test::OpenConfig;
using test::Options;

// The members are public because the packet makers in the BadPacketTest table are free lambdas:
// they reach AllOf, Build and ws_ through an EngineTest reference, which protected members would
// not allow.
class EngineTest : public ::testing::Test {
 public:
  // A fatal assertion here makes gtest skip the test body, so the tests and helpers can
  // dereference ws_ without checking it.
  void SetUp() override {
    auto ws = TestingWorkspace::Create(Options(3));
    ASSERT_THAT(ws, IsOk());
    ws_ = std::make_unique<TestingWorkspace>(std::move(*ws));
  }

  // Member `i`'s sign-in material, with the third member left out of the
  // members map (it may write to the access list, not to this workspace).
  MemberMaterial Material(int i) {
    MemberMaterial m = ws_->Material(i);
    // The entry is found by the account of the third member's public key. That member keeps a
    // working key and access-list rights, which gives the tests a signer whose changes can be
    // built but who must be turned away as no member of this workspace.
    m.members.erase(ws_->member_keys()[2].GetPublic().Account());
    return m;
  }

  // Opens with no stored state, so the engine begins with the workspace root alone. gtest's ASSERT
  // macros need a function returning void, so a failure is recorded with EXPECT and reported to
  // the caller as a null pointer.
  std::unique_ptr<Engine> OpenAs(int i, Config config = OpenConfig()) {
    MemberMaterial m = Material(i);
    auto e = Engine::Open(config, std::nullopt, m.user, m.key_bytes, m.acl, m.root, m.members);
    EXPECT_THAT(e, IsOk());
    return e.ok() ? std::move(*e) : nullptr;
  }

  // A change signed by `key` on `engine`'s heads, built directly.
  RawChangeWithId Build(Engine& engine, const std::string& data, const PrivKey& key,
                        std::string data_type = tasks::kNamespace, bool snapshot = false,
                        std::string root_id = "") {
    auto acl = ws_->AclFor(key);
    EXPECT_THAT(acl, IsOk());
    objecttree::ContentArgs args;
    args.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    args.key = key;
    args.is_snapshot = snapshot;
    args.data_type = std::move(data_type);
    // The new change takes the engine's current heads as its parents. Merged back into that same
    // engine it therefore has no missing parent, and a refusal comes from what the test made
    // wrong. Going round ApplyBatch also allows payloads, data types and snapshot flags that a
    // local batch has no way to ask for.
    std::vector<std::string> heads = engine.storage().head_ids;
    auto raw =
        objecttree::BuildChange(args, root_id.empty() ? engine.root_id() : root_id, heads, **acl);
    EXPECT_THAT(raw, IsOk());
    return raw.ok() ? *raw : RawChangeWithId{};
  }

  // Everything `from` holds beyond its root, as one packet.
  Packet AllOf(Engine& from) {
    // AncestorIDs lists parents before children and PacketIDs keeps that order, so changes[0] is
    // the oldest change. PacketIDs also puts each requested id in heads: after batches w1 and w2
    // the packet's heads name both changes, not just the newest. Tests that cut a packet down have
    // to allow for this.
    auto ids = from.AncestorIDs(from.storage().head_ids);
    EXPECT_THAT(ids, IsOk());
    auto packet = from.PacketIDs(*ids);
    EXPECT_THAT(packet, IsOk());
    return *packet;
  }

  std::unique_ptr<TestingWorkspace> ws_;
};

TEST_F(EngineTest, OpenApplyAndView) {
  auto e = OpenAs(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->storage().seq, 0u);
  // The one change in a new engine is the root. A batch becomes a single change however many
  // operations it holds, so the two operations below bring the count to 2, not 3.
  EXPECT_EQ(e->storage().changes.size(), 1u);
  ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t"), Op("a2", "r1", "details", "d")}),
              IsOk());
  EXPECT_EQ(e->storage().changes.size(), 2u);
  auto view = e->View();
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->user, "member-0");
  EXPECT_EQ(view->changes, 2);
  ASSERT_EQ(view->records.size(), 1u);
  EXPECT_EQ(view->records[0].Value("title"), "t");
  EXPECT_EQ(view->records[0].fields.at("title")[0].author, "member-0");

  // The payload is the canonical list of the batch's operations.
  auto ops = e->Operations();
  ASSERT_THAT(ops, IsOk());
  EXPECT_EQ(ops->operations.size(), 2u);
  EXPECT_EQ(ops->authors.at(Id("a1")), "member-0");
}

TEST_F(EngineTest, ReopensFromItsStorage) {
  auto e = OpenAs(0);
  ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t")}), IsOk());
  auto digest = e->Digest();
  ASSERT_THAT(digest, IsOk());
  MemberMaterial m = Material(0);
  // Passing the storage through JSON leaves the second engine nothing from the first one's memory.
  // Its digest has to come from a fold of the stored bytes, with identity, access list and root
  // handed in again.
  auto stored = objecttree::MemoryStorage::FromJSON(e->storage().ToJSON());
  ASSERT_THAT(stored, IsOk());
  auto reopened =
      Engine::Open(OpenConfig(), std::move(*stored), m.user, m.key_bytes, m.acl, m.root, m.members);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ((*reopened)->Digest().value(), *digest);
}

// A local batch is applied once and kept: the view after it is the view a
// fold of the stored changes from nothing gives, and the new change's model
// is the batch itself, never decoded from its data.
TEST_F(EngineTest, ALocalBatchIsAppliedOnceAndFoldsAsTheStoredChange) {
  // Each case is a list of batches, and each batch a list of operations. The last argument of Op
  // names the operations being replaced: {{"a1"}} on a2 means a2 takes the place of a1. The cases
  // cover replacement across batches and inside one batch, because the operation replaced is
  // already folded in the first and arrives together with its replacement in the second.
  const struct {
    const char* name;
    std::vector<std::vector<Operation>> batches;
  } cases[] = {
      {"new records", {{Op("a1", "r1", "title", "t"), Op("a2", "r2", "title", "u")}}},
      {"replacing across batches",
       {{Op("a1", "r1", "title", "t")}, {Op("a2", "r1", "title", "t2", {{"a1"}})}}},
      {"replacing within a batch",
       {{Op("a1", "r1", "title", "t"), Op("a2", "r1", "title", "t2", {{"a1"}})}}},
      {"known operations again", {{Op("a1", "r1", "title", "t")}, {Op("a1", "r1", "title", "t")}}},
      {"texts the writer escapes", {{Op("a1", "r1", "title", "q\" <&> caf\xc3\xa9 \u2028")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = OpenAs(0);
    for (const auto& batch : c.batches) ASSERT_THAT(e->ApplyBatch(batch), IsOk());
    // Batches applied one after another on a single engine form a chain, so there is one head to
    // look up. In the case that repeats known operations the second batch writes nothing, and the
    // head is still the change of the first batch.
    const objecttree::Change* head = e->tree().FindChange(e->storage().head_ids.at(0));
    ASSERT_NE(head, nullptr);
    // The pointer form of any_cast gives null for a model of another type instead of throwing. The
    // empty data checked next shows that the model cannot have been decoded from the change held
    // in the tree.
    EXPECT_NE(std::any_cast<OperationBatch>(&head->model), nullptr);
    EXPECT_TRUE(head->data.empty());
    auto view = e->View();
    auto digest = e->Digest();
    ASSERT_THAT(digest, IsOk());
    MemberMaterial m = Material(0);
    auto stored = objecttree::MemoryStorage::FromJSON(e->storage().ToJSON());
    ASSERT_THAT(stored, IsOk());
    auto reopened = Engine::Open(OpenConfig(), std::move(*stored), m.user, m.key_bytes, m.acl,
                                 m.root, m.members);
    ASSERT_THAT(reopened, IsOk());
    // Both engines are opened as member 0, so the whole view can be compared, user included. For
    // the case with quotes, angle brackets and U+2028 this sets text kept in memory against text
    // that was escaped, stored and decoded again.
    EXPECT_EQ(json::Encode((*reopened)->View().value()), json::Encode(*view));
    EXPECT_EQ((*reopened)->Digest().value(), *digest);
    EXPECT_EQ(json::Encode((*reopened)->Operations().value().operations),
              json::Encode(e->Operations().value().operations));
  }
}

TEST_F(EngineTest, OpenRefusals) {
  // Each attempt starts from material that opens correctly and spoils one argument, so the error
  // can be traced to that argument. When a new check is added to Open, keep the other arguments
  // valid or an earlier refusal may hide it.
  MemberMaterial m = Material(0);
  Config blank = OpenConfig();
  blank.namespace_name = "   ";
  EXPECT_THAT(Engine::Open(blank, std::nullopt, m.user, m.key_bytes, m.acl, m.root, m.members),
              HasCode(kInvalidConfig));
  EXPECT_THAT(Engine::Open(OpenConfig(), std::nullopt, m.user, m.key_bytes, m.acl, {}, m.members),
              HasMessage("invalid bootstrap"));
  EXPECT_THAT(Engine::Open(OpenConfig(), std::nullopt, m.user, m.key_bytes, {}, m.root, m.members),
              HasMessage("invalid bootstrap"));
  Config other = OpenConfig();
  other.namespace_name = "studio.zarvik.other";
  EXPECT_THAT(Engine::Open(other, std::nullopt, m.user, m.key_bytes, m.acl, m.root, m.members),
              HasCode(kNamespaceMismatch));
  RawChangeWithId garbled = m.root;
  // One bit in the middle of the root changes while its id stays the same. The expected code is
  // the one a different namespace gives, so callers cannot tell the two apart by code.
  garbled.raw_change[garbled.raw_change.size() / 2] ^= 1;
  EXPECT_THAT(
      Engine::Open(OpenConfig(), std::nullopt, m.user, m.key_bytes, m.acl, garbled, m.members),
      HasCode(kNamespaceMismatch));
  // The key still belongs to member 0, so naming member-1 must fail: user name and key have to
  // agree, and an existing member's name is not enough.
  EXPECT_THAT(
      Engine::Open(OpenConfig(), std::nullopt, "member-1", m.key_bytes, m.acl, m.root, m.members),
      HasCode(kInvalidIdentity));
  EXPECT_THAT(Engine::Open(OpenConfig(), std::nullopt, "", m.key_bytes, m.acl, m.root, m.members),
              HasCode(kInvalidIdentity));
  // Taken from the workspace directly, this material is consistent in itself. It is opened against
  // m.members, from which Material removed the third member, so membership is what fails.
  MemberMaterial outsider = ws_->Material(2);
  EXPECT_THAT(Engine::Open(OpenConfig(), std::nullopt, outsider.user, outsider.key_bytes, m.acl,
                           m.root, m.members),
              HasCode(kInvalidIdentity));
  EXPECT_THAT(Engine::Open(OpenConfig(), std::nullopt, m.user, {1, 2, 3}, m.acl, m.root, m.members),
              HasMessage("invalid private key"));

  // The storage is well formed but grows from another workspace's root. Open has to compare it
  // with the root it was given, or the engine would carry on with a foreign tree.
  auto other_ws = TestingWorkspace::Create(Options(1));
  ASSERT_THAT(other_ws, IsOk());
  auto foreign = objecttree::MemoryStorage::ForRoot(other_ws->root());
  EXPECT_THAT(Engine::Open(OpenConfig(), foreign, m.user, m.key_bytes, m.acl, m.root, m.members),
              HasMessage("wrong workspace"));
}

TEST_F(EngineTest, ABatchOfKnownOperationsWritesNothing) {
  auto e = OpenAs(0);
  ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t")}), IsOk());
  // An applied batch moves seq, as the payload limit test shows by going from 0 to 1. An equal seq
  // afterwards therefore means that neither the repeated batch nor the empty one was stored.
  const uint64_t seq = e->storage().seq;
  ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t")}), IsOk());
  ASSERT_THAT(e->ApplyBatch({}), IsOk());
  EXPECT_EQ(e->storage().seq, seq);
}

TEST_F(EngineTest, PayloadLimitIsExact) {
  auto e = OpenAs(0);
  auto batch = [](size_t total) {
    std::vector<Operation> ops = {Op("a1", "r1", "title", ""), Op("a2", "r1", "details", "")};
    // The base is the encoded size with both values empty, and each plain letter then adds exactly
    // one byte. If base were 300, a total of 200001 would give 100000 letters a and 99701 letters
    // b, which add up to 200001 again. Characters that JSON escapes would break this sum.
    const size_t base = json::Encode(ops).size();
    ops[0].value = std::string(100000, 'a');
    ops[1].value = std::string(total - base - 100000, 'b');
    return ops;
  };
  EXPECT_THAT(e->ApplyBatch(batch(200001)), HasMessage("transaction too large"));
  // The refused batch must leave nothing behind: the next line uses the same operation ids a1 and
  // a2 with a shorter second value, and it has to be accepted as the first write.
  EXPECT_EQ(e->storage().seq, 0u);
  EXPECT_THAT(e->ApplyBatch(batch(200000)), IsOk());
  EXPECT_EQ(e->storage().seq, 1u);
}

TEST_F(EngineTest, ApplyBatchRunsTheSchema) {
  // The tasks configuration adds rules on whole records: a record with details but no title is
  // refused, and completed takes "true" but not "yes". The id a1 is used with different content in
  // the first and later batches, which works because a refused batch is not kept.
  auto e = OpenAs(0, tasks::MakeConfig());
  EXPECT_THAT(e->ApplyBatch({Op("a1", "r1", "details", "no title")}), HasCode(kInvalidTask));
  EXPECT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t"), Op("a2", "r1", "completed", "yes")}),
              HasCode(kInvalidTask));
  EXPECT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t"), Op("a2", "r1", "completed", "true")}),
              IsOk());
}

TEST_F(EngineTest, MergeBringsChangesOfAnotherMember) {
  auto a = OpenAs(0);
  auto b = OpenAs(1);
  ASSERT_THAT(b->ApplyBatch({Op("b1", "r1", "title", "from b")}), IsOk());
  Packet packet = AllOf(*b);
  // The packet's change has the root as its parent, which both engines hold, and its head travels
  // in the packet itself. Missing must count both as available, though nothing has been merged
  // yet.
  auto missing = a->Missing(packet.root_id, packet.heads, packet.changes);
  ASSERT_THAT(missing, IsOk());
  EXPECT_TRUE(missing->empty());
  ASSERT_THAT(a->Merge(packet), IsOk());
  auto view = a->View();
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->user, "member-0");
  EXPECT_EQ(view->records.at(0).fields.at("title")[0].author, "member-1");
  // Merging the same packet again, with a change repeated, adds nothing.
  packet.changes.push_back(packet.changes[0]);
  const uint64_t seq = a->storage().seq;
  ASSERT_THAT(a->Merge(packet), IsOk());
  EXPECT_EQ(a->storage().seq, seq);
}

// The journal lent with the view names the records each local batch and
// each merged change touched, and nothing when none came.
TEST_F(EngineTest, TheViewsJournalNamesTheRecordsEachChangeTouched) {
  auto a = OpenAs(0);
  auto b = OpenAs(1);
  ChangeJournal::Mark mark;
  // Each call reports what was touched since the previous call, because the mark is moved to the
  // present at the end. The ids are copied out while the journal is lent and sorted so that the
  // comparison does not depend on the journal's order.
  auto since = [&]() {
    std::optional<std::vector<std::string>> ids;
    EXPECT_THAT(a->WithViewJournal([&](const View&, const ChangeJournal& journal) {
      // No answer and an empty answer differ. With a mark that was never set, Since returns
      // nothing and ids stays nullopt, while an empty list means the journal covers the span and
      // no record was touched.
      if (auto got = journal.Since(mark)) {
        ids.emplace(got->begin(), got->end());
        std::sort(ids->begin(), ids->end());
      }
      mark = journal.Now();
    }),
                IsOk());
    return ids;
  };
  EXPECT_EQ(since(), std::nullopt) << "no mark yet";
  EXPECT_EQ(since(), std::vector<std::string>{});
  ASSERT_THAT(a->ApplyBatch({Op("a1", "r1", "title", "t"), Op("a2", "r2", "title", "u")}), IsOk());
  // Op pads record ids to the schema's sixteen characters.
  const std::string r1 = "r100000000000000", r2 = "r200000000000000", r3 = "r300000000000000";
  EXPECT_EQ(since(), (std::vector<std::string>{r1, r2}));
  ASSERT_THAT(a->ApplyBatch({Op("a3", "r2", "title", "u2", {{"a2"}})}), IsOk());
  EXPECT_EQ(since(), std::vector<std::string>{r2});
  ASSERT_THAT(a->ApplyBatch({Op("a3", "r2", "title", "u2", {{"a2"}})}), IsOk());
  EXPECT_EQ(since(), std::vector<std::string>{}) << "known operations change nothing";
  // Engine b has not seen any of a's changes, so its packet holds one change about r3. The merge
  // must name that record alone, although r1 and r2 are in the same view.
  ASSERT_THAT(b->ApplyBatch({Op("b1", "r3", "title", "from b")}), IsOk());
  ASSERT_THAT(a->Merge(AllOf(*b)), IsOk());
  EXPECT_EQ(since(), std::vector<std::string>{r3});
}

TEST_F(EngineTest, EnginesConvergeWhateverTheOrder) {
  auto a = OpenAs(0);
  auto b = OpenAs(1);
  // Concurrent edits of the same field, then edits that replace what each saw.
  ASSERT_THAT(a->ApplyBatch({Op("a1", "r1", "title", "a"), Op("a2", "r2", "title", "x")}), IsOk());
  ASSERT_THAT(b->ApplyBatch({Op("b1", "r1", "title", "b"), Op("b2", "r3", "title", "y")}), IsOk());
  ASSERT_THAT(a->ApplyBatch({Op("a3", "r1", "title", "a again", {{"a1"}})}), IsOk());
  ASSERT_THAT(b->ApplyBatch({Op("b3", "r2", "title", "z")}), IsOk());
  // Both packets are taken before any merge, so each holds one engine's own history. Taken later,
  // they would contain the other side's changes too, and merging them in opposite orders would
  // prove little.
  Packet pa = AllOf(*a);
  Packet pb = AllOf(*b);

  auto c = OpenAs(0);
  auto d = OpenAs(1);
  ASSERT_THAT(c->Merge(pa), IsOk());
  ASSERT_THAT(c->Merge(pb), IsOk());
  ASSERT_THAT(d->Merge(pb), IsOk());
  ASSERT_THAT(d->Merge(pa), IsOk());
  ASSERT_THAT(a->Merge(pb), IsOk());
  ASSERT_THAT(b->Merge(pa), IsOk());

  const std::string digest = c->Digest().value();
  EXPECT_EQ(d->Digest().value(), digest);
  EXPECT_EQ(a->Digest().value(), digest);
  EXPECT_EQ(b->Digest().value(), digest);
  auto view = c->View();
  ASSERT_THAT(view, IsOk());
  // r1: b1 and a3 survive side by side; the smaller identifier wins.
  const auto& title = view->records[0].fields.at("title");
  // Three operations wrote this field: a1, b1 and a3. a3 replaced a1, and b1 was written without
  // knowledge of either, so two values are left. "a3" sorts before "b1", hence the value "a again"
  // below.
  ASSERT_EQ(title.size(), 2u);
  EXPECT_EQ(view->records[0].Value("title"), "a again");
  EXPECT_EQ(RecordsDigest(view->records), digest);
  // Records are compared rather than whole views, because c belongs to member 0 and d to member 1
  // and the view names its user. The digest is equal for both, so the user has no part in it.
  EXPECT_EQ(d->View().value().records, view->records);
}

TEST_F(EngineTest, ClonesShareNothingMutable) {
  auto e = OpenAs(0);
  ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t")}), IsOk());
  auto clone = e->Clone();
  ASSERT_THAT(clone, IsOk());
  ASSERT_THAT((*clone)->ApplyBatch({Op("a2", "r1", "title", "u", {{"a1"}})}), IsOk());
  EXPECT_EQ(e->View().value().records[0].Value("title"), "t");
  // The original holds the root and a1. The clone has one change more, which shows that its batch
  // went into its own storage.
  EXPECT_EQ(e->storage().changes.size(), 2u);
  EXPECT_EQ((*clone)->storage().changes.size(), 3u);

  // Now the write goes to the original, since sharing could show in either direction: the clone
  // must still have its single record and its own title.
  ASSERT_THAT(e->ApplyBatch({Op("a3", "r2", "title", "v")}), IsOk());
  EXPECT_EQ((*clone)->View().value().records.size(), 1u);
  EXPECT_EQ((*clone)->View().value().records[0].Value("title"), "u");

  // A view handed out is the caller's own.
  View v = e->View().value();
  v.records[0].fields["title"][0].value = "edited";
  EXPECT_EQ(e->View().value().records[0].Value("title"), "t");
}

TEST_F(EngineTest, CloneAsAnotherMember) {
  auto e = OpenAs(0);
  ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t")}), IsOk());
  MemberMaterial m1 = Material(1);
  // The stored changes are carried over while the identity is replaced, so the new engine can
  // replace a1, written by member 0, and sign that as member 1.
  auto clone = e->CloneAs(m1.user, m1.key_bytes, m1.acl, m1.root, m1.members);
  ASSERT_THAT(clone, IsOk());
  EXPECT_EQ((*clone)->View().value().user, "member-1");
  ASSERT_THAT((*clone)->ApplyBatch({Op("a2", "r1", "title", "u", {{"a1"}})}), IsOk());
  EXPECT_EQ((*clone)->View().value().records[0].fields.at("title")[0].author, "member-1");

  MemberMaterial fewer = m1;
  // This removes whichever entry comes first, leaving a members map that no longer matches the one
  // the engine was opened with. The two calls after it keep the members valid and spoil the root
  // instead, once with another workspace's root and once with an empty one.
  fewer.members.erase(fewer.members.begin());
  EXPECT_THAT(e->CloneAs(fewer.user, fewer.key_bytes, fewer.acl, fewer.root, fewer.members),
              HasCode(kInvalidIdentity));
  auto other_ws = TestingWorkspace::Create(Options(1));
  ASSERT_THAT(other_ws, IsOk());
  EXPECT_THAT(e->CloneAs(m1.user, m1.key_bytes, m1.acl, other_ws->root(), m1.members),
              HasCode(kInvalidIdentity));
  EXPECT_THAT(e->CloneAs(m1.user, m1.key_bytes, m1.acl, {}, m1.members), HasCode(kInvalidIdentity));
}

// Each case feeds one packet that the merge must refuse with one message.
struct BadPacketCase {
  const char* name;
  // Called after the writer has applied w1. It may write more on the writer, as the missing parent
  // case does, and returns the packet that the target is to refuse.
  std::function<Packet(EngineTest&, Engine& target, Engine& writer)> make;
  const char* message;
  std::optional<int> signer = std::nullopt;  // member whose key must have signed
};

class BadPacketTest : public EngineTest, public ::testing::WithParamInterface<BadPacketCase> {};

TEST_P(BadPacketTest, MergeRefusesPacket) {
  auto target = OpenAs(0);
  auto writer = OpenAs(1);
  ASSERT_THAT(writer->ApplyBatch({Op("w1", "r1", "title", "t")}), IsOk());
  Packet packet = GetParam().make(*this, *target, *writer);
  std::optional<objecttree::PubKey> signer;
  // Without a signer in the case, Merge is called with nullopt and no particular signer is
  // demanded. The wrong signer case names member 0 for changes that member 1 signed.
  if (GetParam().signer) signer = ws_->member_keys()[*GetParam().signer].GetPublic();
  const uint64_t seq = target->storage().seq;
  EXPECT_THAT(target->Merge(packet, signer), HasMessage(GetParam().message));
  EXPECT_EQ(target->storage().seq, seq);
}

// Names the change as sole head and sole content under the target's own root, so the packet itself
// is in order and the refusal comes from the change.
Packet WithChange(Engine& target, RawChangeWithId raw) {
  return Packet{target.root_id(), {raw.id}, {raw}};
}

// Raw bytes with one bit flipped and the identifier made to match again, so
// that the change reaches the signature check.
RawChangeWithId Flip(RawChangeWithId raw, size_t at) {
  raw.raw_change[at] ^= 0x01;
  // The id has to be computed after the bit is flipped. With the old id the merge would stop at
  // the id mismatch and the signature would not be what the test measures.
  raw.id = objecttree::ContentId(raw.raw_change);
  return raw;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BadPacketTest,
    ::testing::Values(
        BadPacketCase{"OtherRoot",
                      [](EngineTest& t, Engine&, Engine& w) {
                        Packet p = t.AllOf(w);
                        p.root_id = "other";
                        return p;
                      },
                      "invalid sync packet"},
        BadPacketCase{"TooManyChanges",
                      [](EngineTest& t, Engine&, Engine& w) {
                        Packet p = t.AllOf(w);
                        // Copies of one valid change are used because repeats by themselves are
                        // accepted, so the number of entries is what is wrong here.
                        p.changes.assign(201, p.changes[0]);
                        return p;
                      },
                      "invalid sync packet"},
        BadPacketCase{"TooManyHeads",
                      [](EngineTest& t, Engine&, Engine& w) {
                        Packet p = t.AllOf(w);
                        p.heads.assign(1001, p.heads[0]);
                        return p;
                      },
                      "invalid sync packet"},
        BadPacketCase{"AbsentChange",
                      [](EngineTest& t, Engine&, Engine& w) {
                        Packet p = t.AllOf(w);
                        p.changes.push_back({});
                        return p;
                      },
                      "invalid change"},
        BadPacketCase{"OversizedChange",
                      [](EngineTest&, Engine& target, Engine&) {
                        RawChangeWithId raw;
                        // 262145 is 256 × 1024 + 1. The id is left empty, yet the expected message
                        // is not the id mismatch, so the size must be judged first.
                        raw.raw_change.assign(262145, 7);
                        return WithChange(target, raw);
                      },
                      "invalid change"},
        BadPacketCase{"OtherDataType",
                      [](EngineTest& t, Engine& target, Engine&) {
                        return WithChange(target, t.Build(target, "[]", t.ws_->member_keys()[0],
                                                          "studio.zarvik.other"));
                      },
                      "unsupported change"},
        BadPacketCase{"SnapshotChange",
                      [](EngineTest& t, Engine& target, Engine&) {
                        return WithChange(target, t.Build(target, "[]", t.ws_->member_keys()[0],
                                                          tasks::kNamespace, true));
                      },
                      "unsupported change"},
        BadPacketCase{"WrongSigner", [](EngineTest& t, Engine&, Engine& w) { return t.AllOf(w); },
                      "wrong signing identity", 0},
        BadPacketCase{"SignerNotInMembers",
                      [](EngineTest& t, Engine& target, Engine&) {
                        // The third member's key passes the access list, which lets Build succeed,
                        // but Material keeps that account out of the members the target was opened
                        // with.
                        return WithChange(target, t.Build(target, "[]", t.ws_->member_keys()[2]));
                      },
                      "not a member"},
        BadPacketCase{"UnknownHead",
                      [](EngineTest& t, Engine&, Engine& w) {
                        Packet p = t.AllOf(w);
                        p.heads.push_back(std::string(64, 'f'));
                        return p;
                      },
                      "unknown head"},
        BadPacketCase{"MissingParent",
                      [](EngineTest& t, Engine&, Engine& w) {
                        EXPECT_THAT(w.ApplyBatch({Op("w2", "r1", "title", "u", {{"w1"}})}), IsOk());
                        Packet p = t.AllOf(w);
                        // The packet lists w1 and then w2. Dropping w1 leaves w2 with a parent the
                        // target lacks. The heads must be reset as well, since they still name w1
                        // and the packet could be refused for an unknown head instead.
                        p.changes.erase(p.changes.begin());
                        p.heads = {p.changes.back().id};
                        return p;
                      },
                      "missing parent"},
        BadPacketCase{"ForgedSignature",
                      [](EngineTest& t, Engine& target, Engine& w) {
                        RawChangeWithId raw = t.AllOf(w).changes[0];
                        return WithChange(target, Flip(raw, raw.raw_change.size() - 1));
                      },
                      "invalid change signature"},
        BadPacketCase{"FlippedCiphertext",
                      [](EngineTest& t, Engine& target, Engine& w) {
                        RawChangeWithId raw = t.AllOf(w).changes[0];
                        // The encrypted data sits inside the signed payload.
                        return WithChange(target, Flip(raw, raw.raw_change.size() / 2));
                      },
                      "invalid change signature"},
        BadPacketCase{"IdentifierDoesNotMatchBytes",
                      [](EngineTest& t, Engine& target, Engine& w) {
                        RawChangeWithId raw = t.AllOf(w).changes[0];
                        // The opposite of Flip: the bytes and their signature are intact and the
                        // claimed id is wrong.
                        raw.id = std::string(64, 'e');
                        return WithChange(target, raw);
                      },
                      "change id mismatch"},
        BadPacketCase{"ChangeOfAnotherTree",
                      [](EngineTest& t, Engine& target, Engine&) {
                        // A second root in the same access list: another tree.
                        auto owner_acl = t.ws_->AclFor(t.ws_->owner());
                        auto other_root = objecttree::BuildRoot(objecttree::RootArgs{
                            t.ws_->owner(), (*owner_acl)->Id(), tasks::kNamespace, "", 0});
                        EXPECT_THAT(other_root, IsOk());
                        auto acl = t.ws_->AclFor(t.ws_->member_keys()[0]);
                        objecttree::ContentArgs args;
                        std::string data = "[]";
                        args.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
                        // Key, data type and access list are all acceptable to the target. The
                        // change differs in its root id and parent, which belong to the second
                        // tree, so that is what the refusal must be about.
                        args.key = t.ws_->member_keys()[0];
                        args.data_type = tasks::kNamespace;
                        auto raw =
                            objecttree::BuildChange(args, other_root->id, {other_root->id}, **acl);
                        EXPECT_THAT(raw, IsOk());
                        return WithChange(target, *raw);
                      },
                      "change belongs to another tree"}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet of several changes with two of them bad: whatever the order in
// which the changes were checked, the message is that of the first bad one
// in the packet.
TEST_F(EngineTest, MergeReportsTheFirstBadChangeOfThePacket) {
  auto writer = OpenAs(1);
  std::vector<std::string> previous;
  for (int i = 1; i <= 6; ++i) {
    const std::string id = "w" + std::to_string(i);
    // Each operation replaces the one before it: w1 replaces nothing, w2 replaces w1, and so on up
    // to w6. This gives six changes in a chain and leaves w6 as the only title.
    std::optional<std::vector<std::string>> replaces;
    if (!previous.empty()) replaces = previous;
    ASSERT_THAT(writer->ApplyBatch({Op(id, "r1", "title", id, replaces)}), IsOk());
    previous = {id};
  }
  const Packet all = AllOf(*writer);
  ASSERT_GE(all.changes.size(), 6u);
  // Forging recomputes the id, so the change passes the id check and fails on its signature. It
  // also leaves the packet's heads and the next change's parent pointing at the old id, and the
  // signature error must still be the one reported.
  auto forge = [](RawChangeWithId& raw) { raw = Flip(raw, raw.raw_change.size() - 1); };
  auto misname = [](RawChangeWithId& raw) { raw.id = std::string(64, 'e'); };
  auto oversize = [](RawChangeWithId& raw) { raw.raw_change.assign(262145, 7); };
  struct Case {
    std::vector<std::pair<size_t, std::function<void(RawChangeWithId&)>>> damage;
    const char* message;
  };
  // Positions count from zero. Each pair of faults appears in both orders to catch checks made
  // kind by kind over the whole packet: if all sizes were checked first, the case with forge at 2
  // and oversize at 4 would wrongly report "invalid change".
  const Case cases[] = {
      {{{1, forge}, {4, misname}}, "invalid change signature"},
      {{{1, misname}, {4, forge}}, "change id mismatch"},
      {{{2, forge}, {4, oversize}}, "invalid change signature"},
      {{{2, oversize}, {4, forge}}, "invalid change"},
  };
  for (const Case& c : cases) {
    Packet p = all;
    for (const auto& [at, damage] : c.damage) damage(p.changes[at]);
    auto target = OpenAs(0);
    const uint64_t seq = target->storage().seq;
    EXPECT_THAT(target->Merge(p), HasMessage(c.message)) << c.message;
    EXPECT_EQ(target->storage().seq, seq);
  }
  // A change that comes twice in one packet is taken once.
  Packet twice = all;
  twice.changes.push_back(all.changes[0]);
  auto target = OpenAs(0);
  ASSERT_THAT(target->Merge(twice), IsOk());
  EXPECT_EQ(target->View().value().records[0].Value("title"), "w6");
}

// Packets that pass the merge's own checks but hold content the fold refuses:
// the refusal comes back from Merge, and the tree keeps the changes (merges
// run on copies for that reason).
TEST_F(EngineTest, MergeReportsFoldRefusals) {
  struct Case {
    std::vector<Operation> ops;
    std::string message;
  };
  // The engine already holds a1 from member 0. Reusing a1 is refused for another value and also
  // for identical content signed by member 1, so the author counts as part of an operation. The
  // other cases change the kind of r1, let b1 replace itself, and replace an operation that does
  // not exist.
  const std::vector<Case> cases = {
      {{Op("a1", "r1", "title", "other value")}, "operation ID reused"},
      {{Op("a1", "r1", "title", "t")}, "operation ID reused"},  // re-signed by another member
      {{Op("b1", "r1", "name", "n", std::nullopt, "tag")}, "record kind is immutable"},
      {{Op("b1", "r1", "title", "x", {{"b1"}})}, "cyclic replacement"},
      {{Op("b1", "r1", "title", "x", {{"nope"}})}, "invalid replacement"},
  };
  for (const Case& c : cases) {
    auto e = OpenAs(0);
    ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t")}), IsOk());
    auto copy = e->Clone();
    ASSERT_THAT(copy, IsOk());
    RawChangeWithId raw = Build(**copy, json::Encode(c.ops), ws_->member_keys()[1]);
    EXPECT_THAT((*copy)->Merge(WithChange(**copy, raw)), HasMessage(c.message)) << c.message;
    // The refused change stays in the copy's tree, so later folds fail with the same message. This
    // is why code that merges must drop the copy after a refusal and go on with the original.
    EXPECT_THAT((*copy)->Operations(), HasMessage(c.message)) << c.message;
    // The original is untouched and still folds.
    EXPECT_THAT(e->View(), IsOk());
    EXPECT_EQ(e->storage().changes.size(), 2u);
  }
}

TEST_F(EngineTest, MergeRunsTheRecordsHook) {
  auto target = OpenAs(0, tasks::MakeConfig());
  // The change is built directly because an engine with the tasks configuration would refuse this
  // batch locally. Merge has to apply the same record rules to changes that arrive from others.
  RawChangeWithId raw =
      Build(*target, json::Encode(std::vector<Operation>{Op("b1", "r1", "details", "no title")}),
            ws_->member_keys()[1]);
  EXPECT_THAT(target->Merge(WithChange(*target, raw)), HasCode(kInvalidTask));
}

TEST_F(EngineTest, SignerCheckAcceptsTheNamedSigner) {
  auto target = OpenAs(0);
  auto writer = OpenAs(1);
  ASSERT_THAT(writer->ApplyBatch({Op("w1", "r1", "title", "t")}), IsOk());
  EXPECT_THAT(target->Merge(AllOf(*writer), ws_->member_keys()[1].GetPublic()), IsOk());
}

TEST_F(EngineTest, MissingListsAbsentParentsOnce) {
  auto target = OpenAs(0);
  auto writer = OpenAs(1);
  ASSERT_THAT(writer->ApplyBatch({Op("w1", "r1", "title", "t")}), IsOk());
  const std::string first = writer->storage().head_ids[0];
  ASSERT_THAT(writer->ApplyBatch({Op("w2", "r1", "title", "u", {{"w1"}})}), IsOk());
  ASSERT_THAT(writer->ApplyBatch({Op("w3", "r1", "title", "v", {{"w2"}})}), IsOk());
  Packet all = AllOf(*writer);
  ASSERT_EQ(all.changes.size(), 3u);
  // The heads still name all three changes, so the absent first one is wanted twice, as a head and
  // as the parent of the second change. It must be listed once.
  Packet tail{all.root_id, all.heads, {all.changes[1], all.changes[2]}};
  auto missing = target->Missing(tail.root_id, tail.heads, tail.changes);
  ASSERT_THAT(missing, IsOk());
  EXPECT_THAT(*missing, ElementsAre(first));

  // A default-constructed change stands for an absent entry. Missing reports it as "nil change",
  // whereas Merge answers the same entry with "invalid change".
  Packet nil{all.root_id, {}, {RawChangeWithId{}}};
  EXPECT_THAT(target->Missing(nil.root_id, nil.heads, nil.changes), HasMessage("nil change"));
  std::vector<RawChangeWithId> many(201, all.changes[0]);
  EXPECT_THAT(target->Missing(all.root_id, {}, many), HasMessage("batch too large"));
}

TEST_F(EngineTest, MergeOrMissingAddsNothingUntilTheParentsAreHere) {
  auto target = OpenAs(0);
  auto writer = OpenAs(1);
  ASSERT_THAT(writer->ApplyBatch({Op("w1", "r1", "title", "t")}), IsOk());
  ASSERT_THAT(writer->ApplyBatch({Op("w2", "r1", "title", "u", {{"w1"}})}), IsOk());
  ASSERT_THAT(writer->ApplyBatch({Op("w3", "r1", "title", "v", {{"w2"}})}), IsOk());
  Packet all = AllOf(*writer);
  ASSERT_EQ(all.changes.size(), 3u);
  // Despite its name, head holds the oldest change; tail holds the two that build on it.
  Packet head{all.root_id, {all.changes[0].id}, {all.changes[0]}};
  Packet tail{all.root_id, all.heads, {all.changes[1], all.changes[2]}};
  const uint64_t seq = target->storage().seq;

  auto missing = target->MergeOrMissing(tail);
  ASSERT_THAT(missing, IsOk());
  EXPECT_THAT(*missing, ElementsAre(all.changes[0].id));
  EXPECT_EQ(target->storage().seq, seq);
  // The packet is kept whole for the second attempt.
  ASSERT_EQ(tail.changes.size(), 2u);
  EXPECT_EQ(tail.changes[0].raw_change, all.changes[1].raw_change);
  EXPECT_EQ(tail.changes[1].raw_change, all.changes[2].raw_change);

  // A damaged change is refused as Merge refuses it, missing parents or not.
  Packet damaged = tail;
  // The id is not recomputed here, so bytes and id disagree. The packet also lacks a parent, and
  // the damage must lead to an error rather than to a list of missing ids.
  damaged.changes[0].raw_change.back() ^= 1;
  EXPECT_FALSE(target->MergeOrMissing(damaged).ok());
  EXPECT_EQ(target->storage().seq, seq);

  ASSERT_THAT(target->Merge(std::move(head)), IsOk());
  // An empty list means that the packet was merged, a filled one that nothing was added and those
  // ids must be fetched first. The same tail succeeds now that its parent is present.
  missing = target->MergeOrMissing(tail);
  ASSERT_THAT(missing, IsOk());
  EXPECT_TRUE(missing->empty());
  auto view = target->View();
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->records.at(0).Value("title"), "v");
  EXPECT_EQ(target->storage().head_ids, writer->storage().head_ids);
}

TEST_F(EngineTest, PacketIDsAndAncestorIDs) {
  auto e = OpenAs(0);
  ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t")}), IsOk());
  const std::string c1 = e->storage().head_ids[0];
  ASSERT_THAT(e->ApplyBatch({Op("a2", "r1", "title", "u", {{"a1"}})}), IsOk());
  const std::string c2 = e->storage().head_ids[0];

  auto ancestors = e->AncestorIDs({c2});
  ASSERT_THAT(ancestors, IsOk());
  // The ids asked for are part of the answer, parents come first, and the root is left out.
  EXPECT_THAT(*ancestors, ElementsAre(c1, c2));
  EXPECT_THAT(e->AncestorIDs({std::string(64, 'a')}),
              HasMessage("required ancestor is unavailable on this device"));

  // Asked for newest first, PacketIDs must keep the caller's order in both heads and changes
  // instead of sorting parents to the front.
  auto packet = e->PacketIDs({c2, c1});
  ASSERT_THAT(packet, IsOk());
  EXPECT_EQ(packet->root_id, e->root_id());
  EXPECT_THAT(packet->heads, ElementsAre(c2, c1));
  ASSERT_EQ(packet->changes.size(), 2u);
  EXPECT_EQ(packet->changes[0].id, c2);
  EXPECT_EQ(packet->changes[0].raw_change, e->storage().changes.at(c2).raw_change);

  auto empty = e->PacketIDs({});
  ASSERT_THAT(empty, IsOk());
  // Empty lists must be written as [] and not left out or written as null, and the order of the
  // keys is part of the expected text.
  EXPECT_EQ(json::Encode(*empty),
            "{\"rootId\":" + json::Quote(e->root_id()) + ",\"heads\":[],\"changes\":[]}");
  EXPECT_THAT(e->PacketIDs({"nope"}), HasMessage("missing change"));
  EXPECT_THAT(e->PacketIDs(std::vector<std::string>(201, c1)), HasMessage("batch too large"));
}

TEST_F(EngineTest, PacketAndBundleRoundTripThroughJSON) {
  auto e = OpenAs(0);
  ASSERT_THAT(e->ApplyBatch({Op("a1", "r1", "title", "t")}), IsOk());
  Packet p = AllOf(*e);
  auto decoded = json::Decode<Packet>(json::Encode(p));
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(json::Encode(*decoded), json::Encode(p));
  EXPECT_EQ(decoded->changes[0].raw_change, p.changes[0].raw_change);

  const Bundle& b = e->bundle();
  auto bundle = json::Decode<Bundle>(json::Encode(b));
  ASSERT_THAT(bundle, IsOk());
  EXPECT_EQ(*bundle, b);
  // The decoded bundle replaces the separate user, key, access list, root and members arguments,
  // so it has to carry all that Open needs, the private key included.
  EXPECT_THAT(Engine::Open(OpenConfig(), std::nullopt, *bundle), IsOk());
}

}  // namespace
}  // namespace ow::synccore
