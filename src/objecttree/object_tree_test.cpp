/*
 * Exercises trees over in-memory storage, checking how changes are attached, ordered, decoded,
 * announced and refused. The fixture makes one workspace per test, and trees started from its root
 * can exchange changes. Content is signed and stored in one tree, its raw bytes are read back from
 * that tree's storage, and those bytes are handed to another tree in whatever order and company
 * the test needs. Walking two trees and comparing the ids then shows whether they agree. The
 * helper that adds content takes the tree lock itself, so it must be called without that lock
 * held.
 */
#include "objecttree/object_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "base/parallel.h"
#include "objecttree/errors.h"
#include "objecttree/memory_storage.h"
#include "objecttree/testing_workspace.h"
#include "testing/matchers.h"

namespace ow::objecttree {
namespace {

using ow::testing::HasMessage;
using ow::testing::IsOk;
using testing::TestingWorkspace;

// The bytes are a copy without a terminating zero, so they can be compared directly with a
// change's decrypted data.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Keeps a copy of the heads at each Update, so a test can check both how often the tree notified
// and what state it had reached by then.
class RecordingListener : public TreeListener {
 public:
  Result<void> Update(ObjectTree& tree) override {
    updates.push_back(tree.Heads());
    return Ok();
  }
  Result<void> Rebuild(ObjectTree&) override {
    ++rebuilds;
    return Ok();
  }
  std::vector<std::vector<std::string>> updates;
  int rebuilds = 0;
};

// Trees of one test share a root and differ in storage and access list, which is what lets a
// change made in one verify in another.
class ObjectTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = TestingWorkspace::Create();
    ASSERT_THAT(ws, IsOk());
    // The workspace sits behind a pointer because creating it can fail. When the assertion above
    // fires, ws_ stays null and the test body does not run.
    ws_ = std::make_unique<TestingWorkspace>(std::move(*ws));
  }
  const PrivKey& member(int i) const { return ws_->member_keys()[static_cast<size_t>(i)]; }

  // A fresh tree over a storage holding only the root, for `key`'s identity.
  std::unique_ptr<ObjectTree> NewTree(const PrivKey& key) {
    // A new storage per call keeps trees independent: a change reaches a second tree only when a
    // test passes it on.
    auto storage = std::make_shared<MemoryStorage>(MemoryStorage::ForRoot(ws_->root()));
    auto acl = ws_->AclFor(key);
    EXPECT_THAT(acl, IsOk());
    auto tree = ObjectTree::Build(storage, *acl);
    EXPECT_THAT(tree, IsOk());
    // A function that returns a value cannot use ASSERT, so a failed Build is recorded by the
    // expectation and handed back as nullptr.
    return tree.ok() ? std::move(*tree) : nullptr;
  }

  // The signer is a parameter, separate from the identity the tree was opened for, so one tree can
  // hold content of several members.
  static Result<AddResult> Add(ObjectTree& tree, const PrivKey& key, std::string_view text) {
    auto data = Bytes(text);
    // The mutex is not recursive: calling this while already holding the tree lock would lock it
    // twice on one thread.
    std::lock_guard lock(tree.mutex());
    return tree.AddContent(ContentArgs{data, key, false, false, true, 0, testing::kTaskNamespace});
  }

  // Keeps the order and the repeats of `ids`, so the caller decides how the changes arrive
  // elsewhere. The ids must already be stored in `tree`.
  static std::vector<RawChangeWithId> Raws(ObjectTree& tree, const std::vector<std::string>& ids) {
    std::vector<RawChangeWithId> out;
    for (const auto& id : ids) {
      auto sc = tree.Storage().Get(id);
      EXPECT_THAT(sc, IsOk());
      out.push_back(RawChangeWithId{sc->raw_change, sc->id});
    }
    return out;
  }

  // The root comes first in the result. Only ids are read, so no decoder is passed and the changes
  // keep their undecoded data.
  static std::vector<std::string> Walk(ObjectTree& tree) {
    std::vector<std::string> ids;
    auto r = tree.IterateRoot(nullptr, [&](const Change& c) -> Result<bool> {
      ids.push_back(c.id);
      return true;
    });
    EXPECT_THAT(r, IsOk());
    return ids;
  }

  std::unique_ptr<TestingWorkspace> ws_;
};

TEST_F(ObjectTreeTest, AddContentThenIterateDecodesOnce) {
  auto tree = NewTree(member(0));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Id(), ws_->root().id);
  EXPECT_EQ(tree->Header().raw_change, ws_->root().raw_change);
  EXPECT_EQ(tree->Heads(), std::vector<std::string>{ws_->root().id});

  auto first = Add(*tree, member(0), "one");
  ASSERT_THAT(first, IsOk());
  auto second = Add(*tree, member(1), "two");
  ASSERT_THAT(second, IsOk());
  // The second change is built on the first, so the heads before it are the heads the first call
  // left behind.
  EXPECT_EQ(second->old_heads, first->heads);
  EXPECT_EQ(tree->Heads(), second->added);
  EXPECT_TRUE(tree->HasChanges({ws_->root().id, first->added[0], second->added[0]}));
  // A single unknown id makes the answer false, even next to a known one.
  EXPECT_FALSE(tree->HasChanges({first->added[0], "nope"}));

  auto c = tree->GetChange(second->added[0]);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->previous_ids, first->added);
  // The tree was opened for member 0, yet the author is member 1: the identity comes from the
  // signing key.
  EXPECT_EQ(c->identity, member(1).GetPublic());
  EXPECT_EQ(c->data_type, testing::kTaskNamespace);
  EXPECT_THAT(tree->GetChange("nope"), HasMessage("missing change nope"));

  // Stored with increasing order ids and add sequences.
  auto s1 = tree->Storage().Get(first->added[0]);
  auto s2 = tree->Storage().Get(second->added[0]);
  EXPECT_LT(tree->Storage().Root()->order_id, s1->order_id);
  EXPECT_LT(s1->order_id, s2->order_id);
  EXPECT_EQ(s1->add_seq + 1, s2->add_seq);
  EXPECT_EQ(s2->prev_ids, first->added);

  int decoded = 0;
  ChangeDecoder decoder = [&](std::span<const uint8_t> data) -> Result<std::any> {
    ++decoded;
    return std::any(std::string(data.begin(), data.end()));
  };
  std::vector<std::string> models;
  auto visit = [&](const Change& ch) -> Result<bool> {
    // The root is visited too but carries no model, and any_cast on an empty value would throw.
    if (!ch.is_root) models.push_back(std::any_cast<std::string>(ch.model));
    return true;
  };
  ASSERT_THAT(tree->IterateRoot(decoder, visit), IsOk());
  ASSERT_THAT(tree->IterateRoot(decoder, visit), IsOk());
  // Two walks over two content changes make four visits but two decoder calls, as the second walk
  // finds the kept models.
  EXPECT_EQ(decoded, 2);
  EXPECT_EQ(models, (std::vector<std::string>{"one", "two", "one", "two"}));
  EXPECT_EQ(std::any_cast<std::string>(tree->GetChange(first->added[0])->model), "one");
  // Once decoded, the model stands for the data.
  EXPECT_TRUE(tree->GetChange(first->added[0])->data.empty());
  // One change decoded on its own: the kept model, or the decoder's result
  // once; the root has none; a decoder's error leaves the change undecoded.
  auto kept = tree->Decode(second->added[0], decoder);
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(std::any_cast<std::string>(**kept), "two");
  EXPECT_EQ(decoded, 2);
  auto root_model = tree->Decode(tree->Id(), decoder);
  ASSERT_THAT(root_model, IsOk());
  EXPECT_EQ(*root_model, nullptr);
  EXPECT_THAT(tree->Decode("nope", decoder), HasMessage("missing change nope"));
  auto third = Add(*tree, member(0), "three");
  ASSERT_THAT(third, IsOk());
  ChangeDecoder failing = [](std::span<const uint8_t>) -> Result<std::any> {
    return Error::Plain("undecodable");
  };
  EXPECT_THAT(tree->Decode(third->added[0], failing), HasMessage("undecodable"));
  // A failed decode must not drop the data, otherwise the retry below would have nothing to work
  // on.
  EXPECT_EQ(tree->GetChange(third->added[0])->data, Bytes("three"));
  auto third_model = tree->Decode(third->added[0], decoder);
  ASSERT_THAT(third_model, IsOk());
  EXPECT_EQ(std::any_cast<std::string>(**third_model), "three");
  // The failing decoder does not touch the counter, so it is the two earlier decodes plus the
  // successful one of "three".
  EXPECT_EQ(decoded, 3);

  // Iterating from a change starts there; the visitor may stop.
  std::vector<std::string> from;
  ASSERT_THAT(tree->IterateFrom(first->added[0], decoder,
                                [&](const Change& ch) -> Result<bool> {
                                  from.push_back(ch.id);
                                  return false;
                                }),
              IsOk());
  // Two more changes follow this one, so a single entry shows that returning false ended the walk.
  EXPECT_EQ(from, first->added);
  EXPECT_THAT(tree->IterateFrom("nope", decoder, visit), HasMessage("missing change nope"));

  // A decoder's failure stops the iteration with its error.
  auto fresh = NewTree(member(1));
  // A new tree is needed because the changes in `tree` have models by now and a failing decoder
  // would not be called for them.
  ASSERT_THAT(fresh->AddRawChanges(Raws(*tree, {first->added[0]})), IsOk());
  EXPECT_THAT(
      fresh->IterateRoot(
          [](std::span<const uint8_t>) -> Result<std::any> { return Error::Plain("bad"); }, visit),
      HasMessage("bad"));
}

TEST_F(ObjectTreeTest, SameChangesInAnyOrderIterateIdentically) {
  auto a = NewTree(member(0));
  auto b = NewTree(member(1));
  // Concurrent branches: three on a, two on b, then each learns the other's.
  std::vector<std::string> on_a, on_b;
  // Each Add builds on the tree's current head, so a holds a chain of three and b a separate chain
  // of two, both starting at the root.
  for (int i = 0; i < 3; ++i) on_a.push_back(Add(*a, member(0), "a" + std::to_string(i))->added[0]);
  for (int i = 0; i < 2; ++i) on_b.push_back(Add(*b, member(1), "b" + std::to_string(i))->added[0]);
  auto from_a = Raws(*a, on_a);
  auto from_b = Raws(*b, on_b);
  ASSERT_THAT(a->AddRawChanges(from_b), IsOk());
  std::reverse(from_a.begin(), from_a.end());  // children before parents
  auto into_b = b->AddRawChanges(from_a);
  ASSERT_THAT(into_b, IsOk());
  EXPECT_EQ(into_b->added.size(), 3u);
  EXPECT_EQ(a->Heads(), b->Heads());
  // One head per branch: the last of the three and the last of the two.
  EXPECT_EQ(a->Heads().size(), 2u);
  // A merge change on a joins both branches; b receives it.
  auto merged = Add(*a, member(0), "merge");
  ASSERT_THAT(merged, IsOk());
  EXPECT_EQ(a->GetChange(merged->added[0])->previous_ids.size(), 2u);
  ASSERT_THAT(b->AddRawChanges(Raws(*a, merged->added)), IsOk());

  // A third tree gets everything at once, shuffled.
  auto c = NewTree(ws_->owner());
  std::vector<std::string> all = Walk(*a);
  all.erase(all.begin());  // the root
  auto raws = Raws(*a, all);
  // Six changes rotated by two arrive as 2, 3, 4, 5, 0, 1, which puts the merge change ahead of
  // some of its ancestors.
  std::rotate(raws.begin(), raws.begin() + 2, raws.end());
  ASSERT_THAT(c->AddRawChanges(raws), IsOk());

  std::vector<std::string> order = Walk(*a);
  // The root, three changes from a, two from b and the merge change.
  EXPECT_EQ(order.size(), 7u);
  EXPECT_EQ(Walk(*b), order);
  EXPECT_EQ(Walk(*c), order);
  EXPECT_EQ(c->Heads(), merged->added);
  EXPECT_EQ(order.front(), ws_->root().id);
  // The merge change descends from both branches, so no other change can come after it.
  EXPECT_EQ(order.back(), merged->added[0]);

  // A tree rebuilt from a copy of the storage iterates the same way too.
  auto copy = std::make_shared<MemoryStorage>(*dynamic_cast<MemoryStorage&>(b->Storage()).Copy());
  auto rebuilt = ObjectTree::Build(copy, *ws_->AclFor(member(1)));
  ASSERT_THAT(rebuilt, IsOk());
  EXPECT_EQ(Walk(**rebuilt), order);
  EXPECT_EQ((*rebuilt)->Heads(), a->Heads());
}

TEST_F(ObjectTreeTest, AddedChangesAttachParentsFirstSmallestReadyIdFirst) {
  // Two branches of 20 changes each on the root, received in reverse order
  // together with one change whose parent never arrives.
  auto a = NewTree(member(0));
  auto b = NewTree(member(0));
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto r = Add(*a, member(0), "a" + std::to_string(i));
    ASSERT_THAT(r, IsOk());
    // The two chains are interleaved: change i of a is at index 2i and change i of b at 2i + 1,
    // which the expected order below relies on.
    ids.push_back(r->added[0]);
    r = Add(*b, member(0), "b" + std::to_string(i));
    ASSERT_THAT(r, IsOk());
    ids.push_back(r->added[0]);
  }
  auto orphan_tree = NewTree(member(0));
  ASSERT_THAT(Add(*orphan_tree, member(0), "gone"), IsOk());
  // Its parent "gone" exists in orphan_tree alone and is not handed over.
  auto orphan = Add(*orphan_tree, member(0), "orphan");
  ASSERT_THAT(orphan, IsOk());

  std::vector<RawChangeWithId> raws;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    // Walking backwards starts at index 39, which belongs to b, so even offsets from the end are
    // b's and odd ones a's.
    ObjectTree& from = (it - ids.rbegin()) % 2 == 0 ? *b : *a;
    raws.push_back(Raws(from, {*it})[0]);
  }
  raws.push_back(Raws(*orphan_tree, orphan->added)[0]);
  auto c = NewTree(member(0));
  auto added = c->AddRawChanges(raws);
  ASSERT_THAT(added, IsOk());
  ASSERT_EQ(added->added.size(), 40u);
  // Each change after its parent; of two ready changes the smaller id first.
  std::vector<std::string> expected;
  size_t next_a = 0, next_b = 0;
  // Within a chain just one change is ready at a time, so comparing the next id of each chain is
  // enough to find the smallest ready one.
  while (next_a < 20 || next_b < 20) {
    const std::string* pick = nullptr;
    if (next_a < 20) pick = &ids[2 * next_a];
    if (next_b < 20 && (pick == nullptr || ids[2 * next_b + 1] < *pick)) {
      pick = &ids[2 * next_b + 1];
    }
    expected.push_back(*pick);
    if (pick == &ids[2 * next_a]) {
      ++next_a;
    } else {
      ++next_b;
    }
  }
  EXPECT_EQ(added->added, expected);
  EXPECT_FALSE(c->HasChanges(orphan->added));
  // Indexes 38 and 39 are the ends of the two chains. They are sorted because the tree reports its
  // heads by id.
  std::vector<std::string> heads = {ids[38], ids[39]};
  std::sort(heads.begin(), heads.end());
  EXPECT_EQ(c->Heads(), heads);
}

TEST_F(ObjectTreeTest, ChangesWithMissingParentsAreNotAttached) {
  auto a = NewTree(member(0));
  auto first = *Add(*a, member(0), "1");
  auto second = *Add(*a, member(0), "2");
  auto b = NewTree(member(1));
  RecordingListener listener;
  b->SetListener(&listener);

  auto r = b->AddRawChanges(Raws(*a, second.added));
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->added.empty());
  EXPECT_FALSE(b->HasChanges(second.added));
  EXPECT_FALSE(b->Storage().Has(second.added[0]));
  EXPECT_TRUE(listener.updates.empty());  // nothing new, nobody told

  // Known changes are skipped; the parent makes the child attachable.
  auto both = Raws(*a, {second.added[0], first.added[0], first.added[0]});
  r = b->AddRawChanges(both);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->added, (std::vector<std::string>{first.added[0], second.added[0]}));
  EXPECT_EQ(b->Heads(), second.added);
  // Two changes were added but the listener heard once: notification is per call, and the heads it
  // saw already include both.
  ASSERT_EQ(listener.updates.size(), 1u);
  EXPECT_EQ(listener.updates[0], second.added);

  // One bad change fails the batch and stores nothing.
  auto third = *Add(*a, member(0), "3");
  auto bad = Raws(*a, third.added);
  bad[0].raw_change[bad[0].raw_change.size() / 2] ^= 1;
  // Open compares a given id with the computed one but accepts an empty id, so this leaves the
  // altered bytes themselves as the reason for refusal.
  bad[0].id.clear();
  EXPECT_FALSE(b->AddRawChanges(bad).ok());
  EXPECT_EQ(b->Heads(), second.added);
}

TEST_F(ObjectTreeTest, ListenerAndDeferredUpdater) {
  auto a = NewTree(member(0));
  auto b = NewTree(member(1));
  RecordingListener listener;
  b->SetListener(&listener);
  std::vector<std::function<void()>> deferred;
  // Stores the notification instead of running it, so the test chooses when the listener hears of
  // the change.
  b->SetDeferredUpdater([&](std::function<void()> notify) { deferred.push_back(notify); });

  auto one = *Add(*a, member(0), "1");
  ASSERT_THAT(b->AddRawChanges(Raws(*a, one.added)), IsOk());
  EXPECT_TRUE(listener.updates.empty());
  ASSERT_EQ(deferred.size(), 1u);
  deferred[0]();
  EXPECT_EQ(listener.updates.size(), 1u);

  b->ClearDeferredUpdater();
  auto two = *Add(*a, member(0), "2");
  ASSERT_THAT(b->AddRawChanges(Raws(*a, two.added)), IsOk());
  EXPECT_EQ(listener.updates.size(), 2u);
  // The second change went straight to the listener, so the queue still holds the one entry from
  // before.
  EXPECT_EQ(deferred.size(), 1u);

  // Local content is the writer's own business: no notification.
  ASSERT_THAT(Add(*b, member(1), "3"), IsOk());
  EXPECT_EQ(listener.updates.size(), 2u);

  ASSERT_THAT(b->Rebuild(), IsOk());
  EXPECT_EQ(listener.rebuilds, 1);
  // The root plus "1" and "2" from a and the local "3" all come back from the storage.
  EXPECT_EQ(b->Size(), 4u);

  b->SetListener(nullptr);
  // Tree a never received "3", so this change has "2" as its parent, which b holds, and it can be
  // attached.
  auto four = *Add(*a, member(0), "4");
  EXPECT_THAT(b->AddRawChanges(Raws(*a, four.added)), IsOk());
  EXPECT_EQ(listener.updates.size(), 2u);
}

TEST_F(ObjectTreeTest, BuildChecksTheStorage) {
  // A root made for another access list.
  auto other = TestingWorkspace::Create();
  ASSERT_THAT(other, IsOk());
  // This root is properly signed and decodes; what does not fit is the access list it names.
  auto foreign = std::make_shared<MemoryStorage>(MemoryStorage::ForRoot(other->root()));
  EXPECT_THAT(ObjectTree::Build(foreign, *ws_->AclFor(member(0))),
              HasMessage(errors::kRootOtherAcl));

  auto empty = std::make_shared<MemoryStorage>();
  EXPECT_FALSE(ObjectTree::Build(empty, *ws_->AclFor(member(0))).ok());

  // A stored change whose parent is gone.
  auto a = NewTree(member(0));
  auto first = *Add(*a, member(0), "1");
  auto second = *Add(*a, member(0), "2");
  auto broken = dynamic_cast<MemoryStorage&>(a->Storage()).Copy();
  // The second change still names the erased one as its parent, which leaves a gap in the stored
  // graph.
  broken->changes.erase(first.added[0]);
  EXPECT_THAT(ObjectTree::Build(std::move(broken), *ws_->AclFor(member(0))),
              HasMessage(errors::kStorageBrokenGraph));
}

TEST_F(ObjectTreeTest, BuildReportsTheFirstBadChangeInAddOrder) {
  // Enough changes that verification runs in several slices; the damaged
  // ones sit in different slices and fail with different messages, and
  // the one added first is reported, however the work was shared out.
  auto a = NewTree(member(0));
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(Add(*a, member(0), std::to_string(i))->added[0]);
  // The envelope ends with the 64-byte signature, so the last byte belongs to it. The payload
  // still parses and the signature check is what fails.
  auto flip_signature = [](std::vector<uint8_t>& raw) { raw[raw.size() - 1] ^= 1; };
  // With half the bytes gone the payload length no longer matches the size, so ReadEnvelope
  // refuses the change as malformed before any signature check.
  auto truncate = [](std::vector<uint8_t>& raw) { raw.resize(raw.size() / 2); };
  struct Case {
    std::vector<std::pair<size_t, std::function<void(std::vector<uint8_t>&)>>> damage;
    size_t first;  // the damaged change added first
  };
  // The third case swaps the two kinds of damage and lists the later change first, so neither the
  // kind nor the listing order can decide which error is reported. The last case uses both ends of
  // the chain.
  const Case cases[] = {
      {{{3, flip_signature}}, 3},
      {{{100, flip_signature}, {130, truncate}}, 100},
      {{{130, flip_signature}, {100, truncate}}, 100},
      {{{149, truncate}, {0, flip_signature}}, 0},
  };
  for (const Case& c : cases) {
    auto storage = dynamic_cast<MemoryStorage&>(a->Storage()).Copy();
    std::string expected;
    for (const auto& [at, damage] : c.damage) {
      StoredChange& sc = storage->changes.at(ids[at]);
      damage(sc.raw_change);
      // The recorded size follows the damaged bytes, so the bytes are the only thing wrong with
      // the stored change.
      sc.change_size = static_cast<int64_t>(sc.raw_change.size());
      if (at == c.first) {
        // The expected message comes from verifying the damaged change by itself, with membership
        // judged at the access-list head it names, as Build does for stored changes.
        auto alone = DecodeAndVerify(sc.raw_change, sc.id, ws_->root().id, **ws_->AclFor(member(0)),
                                     MembershipCheck::kAtAclHead);
        ASSERT_FALSE(alone.ok());
        expected = alone.error().message();
      }
    }
    EXPECT_THAT(ObjectTree::Build(std::move(storage), *ws_->AclFor(member(0))),
                HasMessage(expected))
        << "first damaged change " << c.first;
  }
}

TEST_F(ObjectTreeTest, DecodeAheadMatchesDecodingOneByOne) {
  // Enough data that decoding ahead is worth threads; one change the
  // decoder refuses.
  auto a = NewTree(member(0));
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    // The letters repeat after 26 changes, so some texts are equal. They are still separate
    // changes, and each needs its own decode.
    std::string text(8 << 10, static_cast<char>('a' + i % 26));
    if (i == 17) text = "refused";
    ids.push_back(Add(*a, member(0), text)->added[0]);
  }
  // Atomic because DecodeAhead may call the decoder on several threads at once.
  std::atomic<int> calls{0};
  ChangeDecoder decoder = [&](std::span<const uint8_t> data) -> Result<std::any> {
    calls.fetch_add(1);
    std::string text(data.begin(), data.end());
    if (text == "refused") return Error::Plain("refused by the decoder");
    return std::any(text);
  };
  // Taken after the loop above, since Add locks the same mutex, and then held to the end of the
  // test.
  std::lock_guard lock(a->mutex());
  std::vector<std::string> named = ids;
  named.push_back(ids[5]);  // named twice: still decoded once
  a->DecodeAhead(named, decoder);
  // Read before the loop, whose Decode calls can raise the counter further.
  const int ahead = calls.load();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto model = a->Decode(ids[i], decoder);
    if (i == 17) {
      EXPECT_THAT(model, HasMessage("refused by the decoder"));
      continue;
    }
    ASSERT_THAT(model, IsOk());
    EXPECT_EQ(std::any_cast<std::string>(**model),
              std::string(8 << 10, static_cast<char>('a' + i % 26)));
  }
  // With threads to share it, every change was decoded ahead and only the
  // refused one again; on one core nothing was decoded ahead.
  const int n = static_cast<int>(ids.size());
  if (ParallelWorkers() > 1) {
    // The count includes the refused change: 40 calls ahead, then one more when Decode asks for it
    // again, 41 in all.
    EXPECT_EQ(ahead, n);
    EXPECT_EQ(calls.load(), n + 1);
  } else {
    EXPECT_EQ(ahead, 0);
    EXPECT_EQ(calls.load(), n);
  }
}

TEST_F(ObjectTreeTest, RemovedMembersHistoryStaysButNewChangesAreRefused) {
  auto a = NewTree(member(0));
  auto old = *Add(*a, member(0), "before removal");
  auto owner = *ws_->AclFor(ws_->owner());
  auto removal = owner->BuildRemoveMembers(ws_->owner(), {member(0).GetPublic()});
  ASSERT_THAT(ws_->AppendAclRecord(*removal), IsOk());

  // The stored history still opens for a remaining member.
  auto copy = dynamic_cast<MemoryStorage&>(a->Storage()).Copy();
  // Stored changes are judged by the permission their signer had at the access-list head each one
  // names, and there member 0 could still write.
  auto reopened = ObjectTree::Build(std::move(copy), *ws_->AclFor(member(1)));
  ASSERT_THAT(reopened, IsOk());
  EXPECT_TRUE((*reopened)->HasChanges(old.added));

  // But the removed member's changes no longer come in from outside.
  auto b = NewTree(member(1));
  // The same bytes that opened from storage are refused here, because changes from outside are
  // checked against the signer's current permission.
  EXPECT_THAT(b->AddRawChanges(Raws(*a, old.added)), HasMessage(errors::kChangeNotMember));
  // And a remaining member writes under the new read key.
  auto fresh = Add(*b, member(1), "after");
  ASSERT_THAT(fresh, IsOk());
  // The read key in use after a removal is named by the id of the removal record, so this shows
  // the new content is not encrypted under the earlier key.
  EXPECT_EQ(b->GetChange(fresh->added[0])->read_key_id, removal->id);
}

}  // namespace
}  // namespace ow::objecttree
