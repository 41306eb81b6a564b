// Qt's keyword macros turn `slots` into nothing; the cache's header must
// survive being included after a Qt header has defined them.
#define slots
#define signals public
#include "synccore/projection_cache.h"
#undef slots
#undef signals

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "json/bind.h"
#include "objecttree/memory_storage.h"
#include "objecttree/object_tree.h"
#include "objecttree/raw_change.h"
#include "objecttree/testing_workspace.h"
#include "synccore/engine.h"
#include "synccore/engine_test_support.h"
#include "synccore/errors.h"
#include "tasks/schema.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using objecttree::PrivKey;
using objecttree::RawChangeWithId;
using objecttree::testing::TestingWorkspace;
using ow::testing::HasCode;
using ow::testing::HasMessage;
using ow::testing::IsOk;
using ::testing::ElementsAre;

using test::Id;
using test::Op;
using test::OpenConfig;
using test::Options;

// Counts what an update reads from the tree.
class CountingReader : public TreeChangeReader {
 public:
  using TreeChangeReader::TreeChangeReader;
  Result<objecttree::Change> GetChange(std::string_view id) override {
    ++gets;
    return TreeChangeReader::GetChange(id);
  }
  Result<std::any> DecodeChange(std::string_view id,
                                const objecttree::ChangeDecoder& decoder) override {
    ++decodes;
    return TreeChangeReader::DecodeChange(id, decoder);
  }
  int gets = 0;
  int decodes = 0;
};

// A workspace tree written directly through the object-tree library, so that
// tests can store any change a member could sign.
class ProjectionCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto ws = TestingWorkspace::Create(Options(3));
    ASSERT_THAT(ws, IsOk());
    ws_ = std::make_unique<TestingWorkspace>(std::move(*ws));
    auto acl = ws_->AclFor(ws_->member_keys()[0]);
    ASSERT_THAT(acl, IsOk());
    acl_ = *acl;
    members_ = ws_->members();
    // The third member writes to the access list but is not a member of
    // this workspace's bundle.
    members_.erase(ws_->member_keys()[2].GetPublic().Account());
    auto storage = std::make_shared<objecttree::MemoryStorage>(
        objecttree::MemoryStorage::ForRoot(ws_->root()));
    auto tree = objecttree::ObjectTree::Build(storage, acl_);
    ASSERT_THAT(tree, IsOk());
    tree_ = std::move(*tree);
  }

  const PrivKey& Key(int member) { return ws_->member_keys()[member]; }

  // Stores a change of `data` signed by `key` on the tree's heads.
  void Add(const std::string& data, const PrivKey& key, std::string data_type = tasks::kNamespace,
           bool snapshot = false) {
    objecttree::ContentArgs args;
    args.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    args.key = key;
    args.is_snapshot = snapshot;
    args.data_type = std::move(data_type);
    ASSERT_THAT(tree_->AddContent(args), IsOk());
  }
  void AddOps(const std::vector<Operation>& ops, int member = 0) {
    Add(json::Encode(ops), Key(member));
  }

  Result<const View*> Update(const Config& config) {
    return cache_.Update(config, members_, *tree_, "member-0");
  }

  std::unique_ptr<TestingWorkspace> ws_;
  std::shared_ptr<objecttree::AclList> acl_;
  Members members_;
  std::unique_ptr<objecttree::ObjectTree> tree_;
  ProjectionCache cache_;
};

TEST_F(ProjectionCacheTest, EmptyTreeGivesEmptyView) {
  auto view = Update(OpenConfig());
  ASSERT_THAT(view, IsOk());
  EXPECT_TRUE((*view)->records.empty());
  EXPECT_EQ((*view)->changes, 0);
  EXPECT_EQ((*view)->user, "member-0");
  EXPECT_FALSE(cache_.empty());
}

TEST_F(ProjectionCacheTest, FoldsOperationsIntoSortedRecords) {
  AddOps({Op("b1", "r2", "title", "two"), Op("a1", "r1", "title", "one"),
          Op("a2", "r1", "details", "x")});
  auto view = Update(OpenConfig());
  ASSERT_THAT(view, IsOk());
  const auto& records = (*view)->records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, Id("r1"));
  EXPECT_EQ(records[1].id, Id("r2"));
  EXPECT_EQ(records[0].Value("title"), "one");
  EXPECT_EQ(records[0].fields.at("title")[0].author, "member-0");
  EXPECT_EQ(records[0].kind, "task");
  // Changes counts operations, not changes.
  EXPECT_EQ((*view)->changes, 3);
}

TEST_F(ProjectionCacheTest, ConcurrentVersionsStayUntilReplaced) {
  AddOps({Op("b1", "r1", "title", "from b")}, 0);
  AddOps({Op("a1", "r1", "title", "from a")}, 1);
  auto view = Update(OpenConfig());
  ASSERT_THAT(view, IsOk());
  const Record& r = (*view)->records.at(0);
  ASSERT_EQ(r.fields.at("title").size(), 2u);
  EXPECT_EQ(r.Value("title"), "from a");
  EXPECT_EQ(r.fields.at("title")[1].author, "member-0");

  AddOps({Op("c1", "r1", "title", "merged", {{"a1", "b1"}})}, 0);
  view = Update(OpenConfig());
  ASSERT_THAT(view, IsOk());
  const Record& merged = (*view)->records.at(0);
  ASSERT_EQ(merged.fields.at("title").size(), 1u);
  EXPECT_EQ(merged.Value("title"), "merged");
  EXPECT_EQ((*view)->changes, 3);
}

TEST_F(ProjectionCacheTest, ReplacedWithinOneChangeNeverAppearsAndEmptyFieldsVanish) {
  AddOps({Op("a1", "r1", "title", "t"), Op("a2", "r1", "details", "d")});
  // a3 is replaced by a4 in the same change; a4 itself is replaced by a5 in
  // the same change, so "details" ends with only a5.
  AddOps({Op("a4", "r1", "details", "x", {{"a2", "a3"}}), Op("a3", "r1", "details", "y"),
          Op("a5", "r1", "details", "z", {{"a4"}})});
  auto view = Update(OpenConfig());
  ASSERT_THAT(view, IsOk());
  const auto& details = (*view)->records.at(0).fields.at("details");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].id, Id("a5"));
}

TEST_F(ProjectionCacheTest, UnchangedTreeIsNotReadAgainAndNewChangeIsReadAlone) {
  AddOps({Op("a1", "r1", "title", "t")});
  AddOps({Op("a2", "r2", "title", "u")});
  CountingReader reader(*tree_);
  ASSERT_THAT(cache_.Update(OpenConfig(), members_, reader, "member-0"), IsOk());
  EXPECT_EQ(reader.gets, 2);
  EXPECT_EQ(reader.decodes, 2);

  reader.gets = reader.decodes = 0;
  auto again = cache_.Update(OpenConfig(), members_, reader, "member-0");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(reader.gets, 0);
  EXPECT_EQ(reader.decodes, 0);
  EXPECT_EQ((*again)->records.size(), 2u);

  AddOps({Op("a3", "r1", "title", "v", {{"a1"}})});
  auto third = cache_.Update(OpenConfig(), members_, reader, "member-0");
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(reader.gets, 1);
  EXPECT_EQ(reader.decodes, 1);
  EXPECT_EQ((*third)->records[0].Value("title"), "v");
  EXPECT_EQ((*third)->changes, 3);
}

TEST_F(ProjectionCacheTest, RefoldsWhenTheTreeNoLongerHoldsTheHeads) {
  AddOps({Op("a1", "r1", "title", "t")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  // Another tree of the same workspace, without that change.
  auto storage =
      std::make_shared<objecttree::MemoryStorage>(objecttree::MemoryStorage::ForRoot(ws_->root()));
  auto other = objecttree::ObjectTree::Build(storage, acl_);
  ASSERT_THAT(other, IsOk());
  auto view = cache_.Update(OpenConfig(), members_, **other, "member-0");
  ASSERT_THAT(view, IsOk());
  EXPECT_TRUE((*view)->records.empty());
  EXPECT_EQ(cache_.operation_count(), 0u);
}

TEST_F(ProjectionCacheTest, SameOperationAgainFromSameSignerIsIgnored) {
  AddOps({Op("a1", "r1", "title", "t")}, 0);
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  AddOps({Op("a1", "r1", "title", "t"), Op("a2", "r2", "title", "u")}, 0);
  auto view = Update(OpenConfig());
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ((*view)->changes, 2);
  EXPECT_EQ((*view)->records[0].fields.at("title").size(), 1u);
}

// Each case stores changes that the fold must refuse with one message.
struct CorruptTreeCase {
  const char* name;
  std::function<void(ProjectionCacheTest&)> build;
  const char* message;
};

class CorruptTreeTest : public ProjectionCacheTest,
                        public ::testing::WithParamInterface<CorruptTreeCase> {};

TEST_P(CorruptTreeTest, FoldFailsAndCacheKeepsItsContent) {
  AddOps({Op("a1", "r1", "title", "t"), Op("a2", "r1", "details", "d")});
  auto before = Update(OpenConfig());
  ASSERT_THAT(before, IsOk());
  const View kept = ProjectionCache::CopyView(**before);
  const std::vector<std::string> heads = cache_.heads();

  GetParam().build(*this);
  EXPECT_THAT(Update(OpenConfig()), HasMessage(GetParam().message));
  EXPECT_EQ(cache_.view(), kept);
  EXPECT_EQ(cache_.heads(), heads);
  EXPECT_EQ(cache_.operation_count(), 2u);
  // The failure is stable: the next update refuses the same tree again.
  EXPECT_THAT(Update(OpenConfig()), HasMessage(GetParam().message));
}

std::vector<Operation> ManyOps(int n) {
  std::vector<Operation> ops;
  for (int i = 0; i < n; ++i) {
    ops.push_back(Op("m" + std::to_string(1000 + i), "r" + std::to_string(1000 + i), "title", "t"));
  }
  return ops;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CorruptTreeTest,
    ::testing::Values(
        CorruptTreeCase{
            "OtherDataType",
            [](ProjectionCacheTest& t) { t.Add("[]", t.Key(0), "studio.zarvik.other"); },
            "unsupported change"},
        CorruptTreeCase{
            "SnapshotChange",
            [](ProjectionCacheTest& t) { t.Add("[]", t.Key(0), tasks::kNamespace, true); },
            "unsupported change"},
        CorruptTreeCase{"SignerOutsideMembers",
                        [](ProjectionCacheTest& t) { t.AddOps({Op("b1", "r1", "title", "x")}, 2); },
                        "unauthorized identity"},
        CorruptTreeCase{"TooManyOperations", [](ProjectionCacheTest& t) { t.AddOps(ManyOps(201)); },
                        "batch too large"},
        CorruptTreeCase{
            "IdReusedWithOtherValue",
            [](ProjectionCacheTest& t) { t.AddOps({Op("a1", "r1", "title", "changed")}); },
            "operation ID reused"},
        CorruptTreeCase{"SameOperationSignedByAnotherMember",
                        [](ProjectionCacheTest& t) { t.AddOps({Op("a1", "r1", "title", "t")}, 1); },
                        "operation ID reused"},
        CorruptTreeCase{"IdReusedInsideOneFold",
                        [](ProjectionCacheTest& t) {
                          t.AddOps({Op("b1", "r2", "title", "x")}, 0);
                          t.AddOps({Op("b1", "r2", "title", "x")}, 1);
                        },
                        "operation ID reused"},
        CorruptTreeCase{"KindChangedOfKnownRecord",
                        [](ProjectionCacheTest& t) {
                          t.AddOps({Op("b1", "r1", "name", "x", std::nullopt, "tag")});
                        },
                        "record kind is immutable"},
        CorruptTreeCase{"KindChangedInsideOneChange",
                        [](ProjectionCacheTest& t) {
                          t.AddOps({Op("b1", "r9", "title", "x"),
                                    Op("b2", "r9", "name", "x", std::nullopt, "tag")});
                        },
                        "record kind is immutable"},
        CorruptTreeCase{
            "ReplacesItself",
            [](ProjectionCacheTest& t) { t.AddOps({Op("b1", "r1", "title", "x", {{"b1"}})}); },
            "cyclic replacement"},
        CorruptTreeCase{"ReplacementCycle",
                        [](ProjectionCacheTest& t) {
                          t.AddOps({Op("b1", "r1", "title", "x", {{"b2"}}),
                                    Op("b2", "r1", "title", "y", {{"b3"}}),
                                    Op("b3", "r1", "title", "z", {{"b1"}})});
                        },
                        "cyclic replacement"},
        CorruptTreeCase{
            "ReplacesUnknown",
            [](ProjectionCacheTest& t) { t.AddOps({Op("b1", "r1", "title", "x", {{"zz"}})}); },
            "invalid replacement"},
        CorruptTreeCase{
            "ReplacesOtherField",
            [](ProjectionCacheTest& t) { t.AddOps({Op("b1", "r1", "title", "x", {{"a2"}})}); },
            "invalid replacement"},
        CorruptTreeCase{
            "ReplacesOtherRecord",
            [](ProjectionCacheTest& t) { t.AddOps({Op("b1", "r2", "title", "x", {{"a1"}})}); },
            "invalid replacement"},
        CorruptTreeCase{"ReplacesOtherKind",
                        [](ProjectionCacheTest& t) {
                          t.AddOps({Op("b0", "r5", "title", "x", std::nullopt, "tag"),
                                    Op("b1", "r6", "title", "x", {{"b0"}})});
                        },
                        "invalid replacement"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProjectionCacheTest, PayloadThatIsNotAListFailsWithTheReadersError) {
  Add("{\"id\":1}", Key(0));
  auto view = Update(OpenConfig());
  ASSERT_FALSE(view.ok());
  EXPECT_THAT(view.error().message(), ::testing::StartsWith("json: "));
}

TEST_F(ProjectionCacheTest, ModelOfAnotherDecoderIsNotAnOperationList) {
  AddOps({Op("a1", "r1", "title", "t")});
  // Something else decoded the change first; the tree keeps its model.
  ASSERT_THAT(
      tree_->IterateRoot([](std::span<const uint8_t>) -> Result<std::any> { return std::any(42); },
                         [](const objecttree::Change&) -> Result<bool> { return true; }),
      IsOk());
  EXPECT_THAT(Update(OpenConfig()), HasMessage("invalid operation model"));
}

TEST_F(ProjectionCacheTest, OperationChecksAndRecordsHookPassThrough) {
  AddOps({Op("a1", "r1", "title", "t")});
  // A 15-byte identifier fails the generic checks, whose code comes through.
  AddOps(
      {Operation{"short-identifier", Id("r1"), "task", "title", "x", std::nullopt, std::nullopt}});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  AddOps(
      {Operation{"fifteen-bytes-0", Id("r1"), "task", "title", "x", std::nullopt, std::nullopt}});
  EXPECT_THAT(Update(OpenConfig()), HasCode(kInvalidOperation));
}

TEST_F(ProjectionCacheTest, TaskSchemaRecordsHookRefusesTaskWithoutTitle) {
  AddOps({Op("a1", "r1", "details", "no title")});
  EXPECT_THAT(Update(tasks::MakeConfig()), HasCode(kInvalidTask));
  EXPECT_TRUE(cache_.empty());
}

TEST_F(ProjectionCacheTest, AChangeOf200OperationsIsAccepted) {
  AddOps(ManyOps(200));
  auto view = Update(OpenConfig());
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ((*view)->changes, 200);
}

TEST_F(ProjectionCacheTest, PrepareReturnsWhatIsNewAndChangesNothing) {
  AddOps({Op("a1", "r1", "title", "t")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  const View before = ProjectionCache::CopyView(cache_.view());

  auto accepted =
      cache_.Prepare(OpenConfig(), "member-1",
                     {Op("a1", "r1", "title", "t"), Op("a2", "r1", "title", "u", {{"a1"}}),
                      Op("a3", "r2", "title", "v"), Op("a3", "r2", "title", "v")});
  ASSERT_THAT(accepted, IsOk());
  ASSERT_EQ(accepted->size(), 2u);
  EXPECT_EQ((*accepted)[0].id, Id("a2"));
  EXPECT_EQ((*accepted)[1].id, Id("a3"));
  EXPECT_EQ(cache_.view(), before);

  auto repeat = cache_.Prepare(OpenConfig(), "member-1", {Op("a1", "r1", "title", "t")});
  ASSERT_THAT(repeat, IsOk());
  EXPECT_TRUE(repeat->empty());
}

TEST_F(ProjectionCacheTest, PrepareChecksTheViewWithoutWhatTheBatchReplaces) {
  AddOps({Op("a1", "r1", "deleted", "true")});
  ASSERT_THAT(Update(tasks::MakeConfig()), IsOk());
  // A deleted task needs no title. "true" replaced in the same batch never
  // shows (it would win over the concurrent "false"), so the task is left
  // undeleted and without a title: on a record the view had and on a new one.
  for (const char* record : {"r1", "r2"}) {
    std::optional<std::vector<std::string>> first;
    if (std::string_view(record) == "r1") first = {{"a1"}};
    std::vector<Operation> ops = {Op("b1", record, "deleted", "true", first),
                                  Op("b2", record, "deleted", "false", {{"b1"}})};
    EXPECT_THAT(cache_.Prepare(tasks::MakeConfig(), "member-0", ops), HasCode(kInvalidTask))
        << record;
    ops.pop_back();
    EXPECT_THAT(cache_.Prepare(tasks::MakeConfig(), "member-0", ops), IsOk()) << record;
  }
}

TEST_F(ProjectionCacheTest, PrepareRefusals) {
  AddOps({Op("a1", "r1", "title", "t"), Op("a2", "r1", "details", "d")});
  ASSERT_THAT(Update(tasks::MakeConfig()), IsOk());
  const View before = ProjectionCache::CopyView(cache_.view());
  struct Case {
    std::vector<Operation> ops;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {ManyOps(201), "batch too large", ""},
      {{Op("a1", "r1", "title", "other")}, "operation ID reused", ""},
      {{Op("b1", "r1", "name", "x", std::nullopt, "tag")}, "record kind is immutable", ""},
      {{Op("b1", "r9", "title", "x"), Op("b2", "r9", "name", "y", std::nullopt, "tag")},
       "record kind is immutable",
       ""},
      {{Op("b1", "r1", "title", "x", {{"zz"}})}, "invalid replaced version", ""},
      {{Op("b1", "r1", "title", "x", {{"a2"}})}, "invalid replaced version", ""},
      {{Op("b1", "r2", "title", "x", {{"a1"}})}, "invalid replaced version", ""},
      {{Op("b1", "r1", "title", "x", {{"b1"}})}, "invalid replaced version", ""},
      // Replacing a later operation of the same batch is not allowed.
      {{Op("b1", "r1", "title", "x", {{"b2"}}), Op("b2", "r1", "title", "y")},
       "invalid replaced version",
       ""},
      {{Op("b1", "r7", "details", "no title")}, "", kInvalidTask},
      {{Op("b1", "r1", "priority", "9")}, "", kInvalidTask},
  };
  for (const Case& c : cases) {
    auto r = cache_.Prepare(tasks::MakeConfig(), "member-0", c.ops);
    if (c.code.empty()) {
      EXPECT_THAT(r, HasMessage(c.message)) << c.message;
    } else {
      EXPECT_THAT(r, HasCode(c.code)) << c.code;
    }
    EXPECT_EQ(cache_.view(), before);
  }
}

TEST_F(ProjectionCacheTest, ProjectIsIndependentOfOrder) {
  AddOps({Op("a1", "r1", "title", "t")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  std::vector<Operation> ops = {
      Op("c1", "r1", "title", "x", {{"a1"}}), Op("b1", "r1", "title", "y", {{"a1"}}),
      Op("d1", "r1", "title", "z", {{"c1"}}), Op("e1", "r3", "title", "new")};
  std::vector<std::string> authors(ops.size(), "member-1");
  auto forward = cache_.Project(ops, authors, "member-0");
  std::reverse(ops.begin(), ops.end());
  auto backward = cache_.Project(ops, authors, "member-0");
  EXPECT_EQ(forward.view, backward.view);
  EXPECT_EQ(forward.changed, backward.changed);
  ASSERT_EQ(forward.changed.size(), 2u);
  const auto& title = forward.changed.at(Id("r1")).fields.at("title");
  ASSERT_EQ(title.size(), 2u);
  EXPECT_EQ(title[0].id, Id("b1"));
  EXPECT_EQ(title[1].id, Id("d1"));
  EXPECT_EQ(forward.view.changes, 5);
  // The cache itself did not move.
  EXPECT_EQ(cache_.view().records.size(), 1u);
  EXPECT_EQ(cache_.view().changes, 1);
}

TEST_F(ProjectionCacheTest, ManyReplacementsOfOneFieldFoldAsTheUncheckedProjectionDoes) {
  // Enough operations on one field that its replaced ids are searched by
  // halves, on a record the view had and on a new one; some replace
  // operations that come later in the batch.
  AddOps({Op("a1", "r1", "title", "t"), Op("a2", "r1", "details", "d")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  std::vector<Operation> ops = {Op("c1", "r1", "title", "c", {{"b03", "b07"}}),
                                Op("d1", "r1", "details", "e", {{"a2"}}),
                                Op("e1", "r2", "title", "e")};
  for (int i = 0; i < 12; ++i) {
    ops.push_back(
        Op("b" + std::string(i < 10 ? "0" : "") + std::to_string(i), "r1", "title", "b", {{"a1"}}));
  }
  for (int i = 0; i < 10; ++i) {
    ops.push_back(Op("f" + std::to_string(i), "r2", "title", "f", {{"e2"}}));
  }
  ops.push_back(Op("e2", "r2", "title", "e", {{"e1"}}));
  std::vector<std::string> authors(ops.size(), "member-0");
  ProjectionCache::Projection unchecked = cache_.Project(ops, authors, "member-0");

  AddOps(ops);
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  EXPECT_EQ(cache_.view(), unchecked.view);
  const Record& r1 = cache_.view().records.at(0);
  std::vector<std::string> title;
  for (const Version& v : r1.fields.at("title")) title.push_back(v.id.str());
  EXPECT_THAT(title, ElementsAre(Id("b00"), Id("b01"), Id("b02"), Id("b04"), Id("b05"), Id("b06"),
                                 Id("b08"), Id("b09"), Id("b10"), Id("b11"), Id("c1")));
  ASSERT_EQ(r1.fields.at("details").size(), 1u);
  EXPECT_EQ(r1.fields.at("details")[0].id, Id("d1"));
  const Record& r2 = cache_.view().records.at(1);
  ASSERT_EQ(r2.fields.at("title").size(), 10u);
  EXPECT_EQ(r2.fields.at("title")[0].id, Id("f0"));
}

TEST_F(ProjectionCacheTest, CopyViewSharesNothing) {
  AddOps({Op("a1", "r1", "title", "t")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  View copy = ProjectionCache::CopyView(cache_.view());
  copy.records[0].fields["title"][0].value = "changed";
  copy.records.push_back(Record{});
  EXPECT_EQ(cache_.view().records.size(), 1u);
  EXPECT_EQ(cache_.view().records[0].Value("title"), "t");
}

TEST_F(ProjectionCacheTest, CopiesOfTheCacheEvolveApart) {
  AddOps({Op("a1", "r1", "title", "t")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  ProjectionCache copy = cache_;
  AddOps({Op("a2", "r1", "title", "u", {{"a1"}})});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  EXPECT_EQ(copy.view().records[0].Value("title"), "t");
  EXPECT_EQ(copy.operation_count(), 1u);
  EXPECT_EQ(cache_.view().records[0].Value("title"), "u");
  ASSERT_NE(copy.FindOperation(Id("a1")), nullptr);
  EXPECT_EQ(copy.AuthorOf(Id("a1")), "member-0");
}

TEST_F(ProjectionCacheTest, ProjectFindsChangedRecordsAfterNewOnesSortBeforeThem) {
  AddOps({Op("a1", "r1", "title", "t")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  std::vector<Operation> ops = {Op("b1", "r1", "title", "u", {{"a1"}}),
                                Op("c1", "r0", "title", "first")};
  auto p = cache_.Project(ops, {"member-1", "member-1"}, "member-0");
  ASSERT_EQ(p.changed.size(), 2u);
  EXPECT_EQ(p.changed.at(Id("r1")).Value("title"), "u");
  EXPECT_EQ(p.changed.at(Id("r0")).Value("title"), "first");
}

// The task rule on one record, and the same rule as an opaque hook that sees
// the whole view: a cache given the first may check only what a fold changed,
// the second is always run on everything.
Config RecordwiseConfig() {
  Config c = OpenConfig();
  c.validate_records = RecordwiseCheck{tasks::ValidateRecord};
  return c;
}
Config WholeViewConfig() {
  Config c = OpenConfig();
  c.validate_records = [](const View& v) { return tasks::ValidateRecords(v); };
  return c;
}
Result<void> AcceptRecord(const Record&) { return Ok(); }

std::string Outcome(const Result<const View*>& r) { return r.ok() ? "ok" : r.error().message(); }
template <typename T>
std::string Outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST(RecordwiseCheckTest, RunsTheRuleOnEveryRecordInOrder) {
  View view;
  view.records = {Record{Id("r1"), "task", {{"title", {Version{Id("a"), "t", "u", {}}}}}},
                  Record{Id("r2"), "task", {}}};
  EXPECT_THAT(RecordwiseCheck{tasks::ValidateRecord}(view), HasCode("invalid_task"));
  view.records.pop_back();
  EXPECT_THAT(RecordwiseCheck{tasks::ValidateRecord}(view), IsOk());
  EXPECT_EQ(RecordwiseCheckOf(tasks::MakeConfig()), &tasks::ValidateRecord);
  EXPECT_EQ(RecordwiseCheckOf(WholeViewConfig()), nullptr);
  EXPECT_EQ(RecordwiseCheckOf(OpenConfig()), nullptr);
}

// Random batches on a handful of records (titles set and emptied, records
// deleted and restored, versions replaced or left concurrent), folded by a
// cache that checks only changed records and by one that checks the whole
// view: every fold and every local batch gets the same outcome and the same
// view, and the kept digest always equals the digest of the view.
TEST_F(ProjectionCacheTest, ChangedRecordsCheckMatchesTheWholeViewCheck) {
  const Config recordwise = RecordwiseConfig();
  const Config whole = WholeViewConfig();
  ProjectionCache fast;
  ProjectionCache plain;
  auto storage =
      std::make_shared<objecttree::MemoryStorage>(objecttree::MemoryStorage::ForRoot(ws_->root()));
  auto built = objecttree::ObjectTree::Build(storage, acl_);
  ASSERT_THAT(built, IsOk());
  std::unique_ptr<objecttree::ObjectTree> tree = std::move(*built);

  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int next_id = 0;
  auto random_batch = [&]() {
    std::vector<Operation> ops;
    const int count = 1 + pick(4);
    for (int i = 0; i < count; ++i) {
      std::string record = "r" + std::to_string(pick(6));
      std::string field = pick(3) == 0 ? "deleted" : (pick(2) ? "title" : "note");
      std::string value = field == "deleted" ? (pick(2) ? "true" : "false")
                                             : (pick(3) == 0 ? "" : "v" + std::to_string(pick(9)));
      std::optional<std::vector<SharedText>> replaces;
      // Replace the current versions of the field most of the time.
      if (pick(4) != 0) {
        ptrdiff_t at = -1;
        for (size_t r = 0; r < fast.view().records.size(); ++r) {
          if (fast.view().records[r].id == Id(record)) at = static_cast<ptrdiff_t>(r);
        }
        if (at >= 0) {
          auto f = fast.view().records[at].fields.find(field);
          if (f != fast.view().records[at].fields.end()) {
            replaces.emplace();
            for (const Version& v : f->second) replaces->push_back(v.id);
          }
        }
      }
      Operation op = Op("o" + std::to_string(100000 + next_id++), record, field, value);
      if (replaces) op.replaces = std::move(replaces);
      ops.push_back(std::move(op));
    }
    return ops;
  };

  int accepted = 0;
  int refused = 0;
  for (int step = 0; step < 300; ++step) {
    std::vector<Operation> ops = random_batch();
    // A local batch first: both caches judge it alike and stay as they were.
    auto fast_prepared = fast.Prepare(recordwise, "member-0", ops);
    auto plain_prepared = plain.Prepare(whole, "member-0", ops);
    ASSERT_EQ(Outcome(fast_prepared), Outcome(plain_prepared)) << "step " << step;

    // Then the same operations as a change of the tree; a refused change is
    // taken out again by rebuilding the tree from the storage before it.
    objecttree::MemoryStorage before = *storage;
    std::string data = json::Encode(ops);
    objecttree::ContentArgs args;
    args.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    args.key = Key(0);
    args.data_type = tasks::kNamespace;
    ASSERT_THAT(tree->AddContent(args), IsOk());
    auto fast_view = fast.Update(recordwise, members_, *tree, "member-0");
    auto plain_view = plain.Update(whole, members_, *tree, "member-0");
    ASSERT_EQ(Outcome(fast_view), Outcome(plain_view)) << "step " << step;
    ASSERT_EQ(fast.view(), plain.view()) << "step " << step;
    if (fast_view.ok()) {
      ++accepted;
    } else {
      ++refused;
      *storage = std::move(before);
      auto rebuilt = objecttree::ObjectTree::Build(storage, acl_);
      ASSERT_THAT(rebuilt, IsOk());
      tree = std::move(*rebuilt);
    }
    if (step % 7 == 0) {
      ASSERT_EQ(fast.Digest(), RecordsDigest(fast.view().records));
    }
  }
  // The workload exercised both outcomes.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 20);
  EXPECT_EQ(fast.Digest(), RecordsDigest(plain.view().records));
}

TEST_F(ProjectionCacheTest, ANewRecordwiseRuleChecksTheWholeViewOnce) {
  Config lenient = OpenConfig();
  lenient.validate_records = RecordwiseCheck{AcceptRecord};
  AddOps({Op("a1", "r1", "note", "no title")});
  ASSERT_THAT(Update(lenient), IsOk());
  // The stricter rule has never seen r1: a fold touching only r2 still fails
  // on r1, and so does a local batch.
  AddOps({Op("b1", "r2", "title", "t")});
  EXPECT_THAT(Update(RecordwiseConfig()), HasCode("invalid_task"));
  EXPECT_THAT(cache_.Prepare(RecordwiseConfig(), "member-0", {Op("c1", "r3", "title", "t")}),
              HasCode("invalid_task"));
  // An opaque hook in between leaves the cache unsure again.
  ProjectionCache other;
  ASSERT_THAT(other.Update(OpenConfig(), members_, *tree_, "member-0"), IsOk());
  AddOps({Op("d1", "r1", "title", "now titled")});
  AddOps({Op("e1", "r4", "note", "untitled")});
  ASSERT_THAT(other.Update(lenient, members_, *tree_, "member-0"), IsOk());
  AddOps({Op("f1", "r4", "title", "t")});
  EXPECT_THAT(other.Update(RecordwiseConfig(), members_, *tree_, "member-0"), IsOk());
}

// The kept per-record encodings follow every kind of change: a new record, a
// replaced version, a concurrent version, a field emptied by replacement, a
// refused fold (undone), a local batch (undone) and a rebuilt tree (reset).
TEST_F(ProjectionCacheTest, KeptDigestFollowsEveryKindOfChange) {
  auto check = [&](const char* what) {
    EXPECT_EQ(cache_.Digest(), RecordsDigest(cache_.view().records)) << what;
  };
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  check("empty");
  AddOps({Op("a1", "r1", "title", "t"), Op("a2", "r2", "note", "n")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  check("new records");
  AddOps({Op("b1", "r1", "title", "u", {{"a1"}})});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  check("replaced");
  AddOps({Op("b0", "r1", "title", "w")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  check("concurrent");
  AddOps({Op("c1", "r2", "note", "gone", {{"a2"}}), Op("c2", "r2", "note", "x", {{"c1"}}),
          Op("c3", "r2", "note", "y", {{"c2"}}), Op("c4", "r2", "other", "o")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  check("field emptied and refilled");
  const std::string kept = cache_.Digest();
  AddOps({Op("d1", "r1", "title", "", {{"b0", "b1"}})});
  EXPECT_THAT(Update(RecordwiseConfig()), HasCode("invalid_task"));
  EXPECT_EQ(cache_.Digest(), kept);
  check("refused fold");
  ASSERT_THAT(cache_.Prepare(OpenConfig(), "member-0", {Op("e1", "r1", "title", "z", {{"b0"}})}),
              IsOk());
  EXPECT_EQ(cache_.Digest(), kept);
  // A tree that no longer holds the remembered heads: the cache starts over.
  auto storage =
      std::make_shared<objecttree::MemoryStorage>(objecttree::MemoryStorage::ForRoot(ws_->root()));
  auto fresh = objecttree::ObjectTree::Build(storage, acl_);
  ASSERT_THAT(fresh, IsOk());
  tree_ = std::move(*fresh);
  AddOps({Op("f1", "r1", "title", "other")});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  check("reset");
  ProjectionCache copy = cache_;
  AddOps({Op("g1", "r1", "title", "again", {{"f1"}})});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  check("after a copy");
  EXPECT_EQ(copy.Digest(), RecordsDigest(copy.view().records));
  EXPECT_NE(copy.Digest(), cache_.Digest());
}

// The digest goes on from the hash state kept before every
// kDigestStride-th record: changes just before, at and after such a mark, at
// both ends, and records inserted before or between marks all give the digest
// of the whole list; so do copies that go their own ways.
TEST_F(ProjectionCacheTest, DigestResumesFromItsMarks) {
  constexpr int kStride = static_cast<int>(ProjectionCache::kDigestStride);
  // Fixed widths: the test ids are padded to 16 bytes with zeros.
  auto id = [](char prefix, int i) {
    char b[16];
    std::snprintf(b, sizeof(b), "%c%05d", prefix, i);
    return std::string(b);
  };
  auto rec = [&](int i) { return id('r', i); };
  std::vector<Operation> first;
  for (int i = 0; i < 4 * kStride + 10; ++i) {
    first.push_back(Op(id('o', i), rec(10 * i), "title", "t" + std::to_string(i)));
  }
  for (size_t at = 0; at < first.size(); at += 200) {
    AddOps({first.begin() + at, first.begin() + std::min(first.size(), at + 200)});
  }
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  ASSERT_EQ(cache_.Digest(), RecordsDigest(cache_.view().records));

  struct Step {
    const char* what;
    std::vector<Operation> ops;
  };
  int serial = 0;
  auto edit = [&](int i) {
    return Op(id('e', serial++), rec(10 * i), "title", "edited " + std::to_string(i));
  };
  auto insert = [&](int key) { return Op(id('n', serial++), rec(key), "title", "inserted"); };
  const std::vector<Step> steps = {
      {"first record", {edit(0)}},
      {"last record", {edit(4 * kStride + 9)}},
      {"record at a mark", {edit(2 * kStride)}},
      {"record just before a mark", {edit(2 * kStride - 1)}},
      {"record just after a mark", {edit(3 * kStride + 1)}},
      {"two records far apart", {edit(kStride + 3), edit(4 * kStride)}},
      {"inserted before every record", {insert(-1)}},
      {"inserted between marks", {insert(10 * kStride + 5), insert(10 * 3 * kStride - 5)}},
      {"inserted at the end", {insert(10 * 4 * kStride + 500)}},
      {"edit after the inserts", {edit(3 * kStride)}},
  };
  for (const Step& step : steps) {
    AddOps(step.ops);
    ASSERT_THAT(Update(OpenConfig()), IsOk()) << step.what;
    EXPECT_EQ(cache_.Digest(), RecordsDigest(cache_.view().records)) << step.what;
    EXPECT_EQ(cache_.Digest(), RecordsDigest(cache_.view().records)) << step.what << ", again";
  }

  // A copy shares the kept states; each goes on from them on its own.
  ProjectionCache copy = cache_;
  AddOps({edit(2 * kStride + 5)});
  ASSERT_THAT(Update(OpenConfig()), IsOk());
  ASSERT_THAT(copy.Update(OpenConfig(), members_, *tree_, "member-0"), IsOk());
  AddOps({edit(kStride + 1)});
  ASSERT_THAT(copy.Update(OpenConfig(), members_, *tree_, "member-0"), IsOk());
  EXPECT_EQ(cache_.Digest(), RecordsDigest(cache_.view().records));
  EXPECT_EQ(copy.Digest(), RecordsDigest(copy.view().records));
  EXPECT_NE(copy.Digest(), cache_.Digest());
}

// What a fold of every accepted operation from nothing must give: a version
// for each operation that no accepted operation replaces, per record and
// field, sorted by id; a record exists once any operation named it.
View ReferenceView(const std::vector<std::pair<Operation, std::string>>& accepted,
                   const std::string& user) {
  std::set<SharedText> replaced;
  for (const auto& [op, author] : accepted) {
    if (op.replaces) replaced.insert(op.replaces->begin(), op.replaces->end());
  }
  std::map<std::string, Record> records;
  for (const auto& [op, author] : accepted) {
    Record& r = records[op.record.str()];
    r.id = op.record.str();
    r.kind = op.kind.str();
    if (replaced.contains(op.id)) continue;
    r.fields[op.field.str()].push_back(Version{op.id, op.value, author, op.source});
  }
  View view;
  for (auto& [id, r] : records) {
    for (auto& [name, list] : r.fields) {
      std::sort(list.begin(), list.end(),
                [](const Version& a, const Version& b) { return a.id < b.id; });
    }
    view.records.push_back(std::move(r));
  }
  view.changes = static_cast<int64_t>(accepted.size());
  view.user = user;
  return view;
}

TEST_F(ProjectionCacheTest, FoldsAndUndoesAgreeWithAFoldFromNothing) {
  // A hook that refuses one value, so that some folds and local batches fail
  // after their operations were applied and must be undone exactly.
  Config config = OpenConfig();
  config.validate_records = [](const View& v) -> Result<void> {
    for (const Record& r : v.records) {
      if (r.Value("note") == "v7") return Error::Coded("invalid_task");
    }
    return Ok();
  };
  std::mt19937 rng(1216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::pair<Operation, std::string>> accepted;
  int next_id = 0;
  int folded = 0;
  int refused = 0;
  for (int step = 0; step < 250; ++step) {
    std::vector<Operation> ops;
    const int count = 1 + pick(6);
    for (int i = 0; i < count; ++i) {
      // Ids out of order, so that appends often land before existing versions.
      const int n = next_id++;
      std::string id = "o" + std::to_string(100000 + (n * 7919) % 99991);
      std::string record = "r" + std::to_string(pick(8));
      // Several names, so that fields are made and emptied between others.
      static constexpr const char* kFields[] = {"due", "note", "title", "note", "a", "zone"};
      std::string field = kFields[pick(6)];
      Operation op = Op(id, record, field, "v" + std::to_string(pick(10)));
      if (pick(3) != 0) {
        // Replace some of the field's versions (sometimes all, emptying it,
        // when this operation is itself replaced in the same batch).
        op.replaces.emplace();
        for (const Record& r : cache_.view().records) {
          if (r.id != op.record) continue;
          auto f = r.fields.find(field);
          if (f == r.fields.end()) continue;
          for (const Version& v : f->second) {
            if (pick(3) != 0) op.replaces->push_back(v.id);
          }
        }
        if (!ops.empty() && ops.back().record == op.record && ops.back().field == op.field &&
            pick(2) == 0) {
          op.replaces->push_back(ops.back().id);
        }
      }
      if (pick(40) == 0) op.replaces = std::vector<SharedText>{Id("unknown")};
      ops.push_back(std::move(op));
    }
    const View before = ProjectionCache::CopyView(cache_.view());

    // A local batch changes nothing, whatever it decides.
    (void)cache_.Prepare(config, "member-0", ops);
    ASSERT_EQ(cache_.view(), before) << "step " << step;

    objecttree::MemoryStorage kept = dynamic_cast<objecttree::MemoryStorage&>(tree_->Storage());
    AddOps(ops, step % 2);
    auto view = Update(config);
    if (view.ok()) {
      ++folded;
      const std::string author = step % 2 ? "member-1" : "member-0";
      for (const Operation& op : ops) accepted.emplace_back(op, author);
      ASSERT_EQ(cache_.view(), ReferenceView(accepted, "member-0")) << "step " << step;
    } else {
      ++refused;
      ASSERT_EQ(cache_.view(), before) << "step " << step << " " << view.error().message();
      auto storage = std::make_shared<objecttree::MemoryStorage>(std::move(kept));
      auto rebuilt = objecttree::ObjectTree::Build(storage, acl_);
      ASSERT_THAT(rebuilt, IsOk());
      tree_ = std::move(*rebuilt);
    }
  }
  EXPECT_GT(folded, 100);
  EXPECT_GT(refused, 20);
  // The records hook's refusal and the replacement rule both took part.
  ProjectionCache fresh;
  auto whole = fresh.Update(config, members_, *tree_, "member-0");
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(**whole, cache_.view());
}

}  // namespace
}  // namespace ow::synccore
