#include "synccore/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "objecttree/errors.h"
#include "objecttree/raw_change.h"
#include "objecttree/testing_workspace.h"
#include "synccore/engine.h"
#include "synccore/verified_changes.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::synccore {
namespace {

using objecttree::testing::MemberMaterial;
using objecttree::testing::TestingWorkspace;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::TempDir;
using ::testing::ElementsAre;

std::string Pad(const std::string& prefix, int n) {
  // 16 bytes: the shortest identifier the model accepts.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%0*d", prefix.c_str(), int(16 - prefix.size()), n);
  return buf;
}

Operation Op(int id, int record, std::string value) {
  Operation op;
  op.id = Pad("op-", id);
  op.record = Pad("rec-", record);
  op.kind = "task";
  op.field = "title";
  op.value = std::move(value);
  return op;
}

Config TestConfig() {
  Config c;
  c.namespace_name = objecttree::testing::kTaskNamespace;
  c.platforms = {"linux"};
  c.validate_operation = [](const Operation&) -> Result<void> { return Ok(); };
  return c;
}

// Rows of a query, each column as text, read over a connection of its own.
std::vector<std::vector<std::string>> Rows(const std::filesystem::path& path,
                                           const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

std::string One(const std::filesystem::path& path, const std::string& sql) {
  auto rows = Rows(path, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

uint32_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    objecttree::testing::WorkspaceOptions o;
    o.members = 1;
    auto ws = TestingWorkspace::Create(o);
    ASSERT_THAT(ws, IsOk());
    workspace_ = new TestingWorkspace(std::move(*ws));
  }
  static void TearDownTestSuite() {
    delete workspace_;
    workspace_ = nullptr;
  }

  void SetUp() override {
    path_ = dir_ / "sync-v1" / kDatabaseFile;
    auto db = OpenDatabase(path_);
    ASSERT_THAT(db, IsOk());
    db_ = std::move(*db);
    engine_ = OpenEngine(std::nullopt);
    ASSERT_NE(engine_, nullptr);
  }

  static std::unique_ptr<Engine> OpenEngine(std::optional<objecttree::MemoryStorage> storage) {
    MemberMaterial m = workspace_->Material(0);
    auto e = Engine::Open(TestConfig(), std::move(storage), m.user, m.key_bytes, m.acl, m.root,
                          m.members);
    EXPECT_THAT(e, IsOk());
    return e.ok() ? std::move(*e) : nullptr;
  }

  // The records table as id -> seq.
  std::map<std::string, std::string> RecordSeqs() {
    std::map<std::string, std::string> out;
    for (auto& row : Rows(path_, "SELECT id, seq FROM records")) out[row[0]] = row[1];
    return out;
  }

  // The engine's storage after each of three one-operation changes.
  std::vector<objecttree::MemoryStorage> ThreeChanges() {
    std::vector<objecttree::MemoryStorage> after;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_THAT(engine_->ApplyBatch({Op(i, i, std::string(1, char('a' + i - 1)))}), IsOk());
      after.push_back(engine_->storage());
    }
    return after;
  }

  // `storage` with its change at add sequence `seq` under another id.
  static objecttree::MemoryStorage Renamed(objecttree::MemoryStorage storage, uint64_t seq) {
    for (auto& [id, change] : storage.changes) {
      if (change.add_seq == seq) change.id += "x";
    }
    return storage;
  }

  static TestingWorkspace* workspace_;
  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Engine> engine_;
};

TestingWorkspace* DatabaseTest::workspace_ = nullptr;

TEST_F(DatabaseTest, OpenMakesOwnerOnlyFilesAndRerunsItsScript) {
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(path_.parent_path()), 0700u);
  ASSERT_THAT(db_->PutText("identity", R"({"origin":"x"})"), IsOk());
  ASSERT_THAT(db_->Close(), IsOk());

  auto again = OpenDatabase(path_);
  ASSERT_THAT(again, IsOk());
  auto text = (*again)->GetText("identity");
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"origin":"x"})");
  EXPECT_EQ(One(path_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(path_, "PRAGMA user_version"), "1");
  EXPECT_EQ(
      One(path_, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"),
      "records_seq");
  EXPECT_EQ(Mode(path_.string() + "-wal"), 0600u);
}

// A mark vouches for exactly the changes, the sequence and the key it was
// made with.
TEST_F(DatabaseTest, VerifiedMarkHoldsOnlyForItsChangesAndItsKey) {
  const std::vector<uint8_t> key = workspace_->Material(0).key_bytes;
  const std::vector<objecttree::MemoryStorage> after = ThreeChanges();
  const objecttree::MemoryStorage& two = after[1];
  const objecttree::MemoryStorage& three = after[2];
  ASSERT_EQ(three.seq, 3u);

  const VerifiedMark mark = MarkVerified(key, three);
  EXPECT_EQ(mark.seq, 3u);
  std::vector<uint8_t> other_key = key;
  other_key.back() ^= 1;
  VerifiedMark edited = mark;
  edited.mac[10] = edited.mac[10] == '0' ? '1' : '0';
  const objecttree::MemoryStorage renamed = Renamed(three, 2);

  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    VerifiedMark mark;
    const objecttree::MemoryStorage* storage;
    uint64_t through;
  } cases[] = {
      {"as made", key, mark, &three, 3},
      {"an earlier mark, under later changes", key, MarkVerified(key, two), &three, 2},
      {"another key", other_key, mark, &three, 0},
      {"no key", {}, mark, &three, 0},
      {"edited", key, edited, &three, 0},
      {"an earlier sequence", key, {2, mark.mac}, &three, 0},
      {"beyond the stored changes", key, mark, &two, 0},
      {"a change under another id", key, mark, &renamed, 0},
      {"empty", key, {}, &three, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifiedThrough(c.key, *c.storage, c.mark), c.through) << c.name;
  }
}

// A marker that takes in changes a few at a time ends with the mark of all of
// them, and refuses a storage that does not continue what it took in.
TEST_F(DatabaseTest, VerifiedMarkerContinuesOnlyTheHistoryItTookIn) {
  const std::vector<uint8_t> key = workspace_->Material(0).key_bytes;
  const std::vector<objecttree::MemoryStorage> after = ThreeChanges();
  const objecttree::MemoryStorage& two = after[1];
  const objecttree::MemoryStorage& three = after[2];

  VerifiedMarker marker(key, three.root_id);
  ASSERT_TRUE(marker.Add(three, 1));
  ASSERT_TRUE(marker.Add(two));
  EXPECT_EQ(marker.Mark().mac, MarkVerified(key, two).mac);
  ASSERT_TRUE(marker.Add(three));
  EXPECT_EQ(marker.seq(), 3u);
  EXPECT_EQ(marker.Mark().mac, MarkVerified(key, three).mac);

  VerifiedMarker at_two(key, three.root_id);
  ASSERT_TRUE(at_two.Add(three, 2));
  objecttree::MemoryStorage other_root = three;
  other_root.root_id += "x";
  for (const objecttree::MemoryStorage& storage : {Renamed(three, 2), other_root}) {
    VerifiedMarker copy = at_two;
    EXPECT_FALSE(copy.Add(storage));
    EXPECT_EQ(copy.seq(), 2u);
    EXPECT_EQ(copy.Mark().mac, at_two.Mark().mac);
  }
}

// The changes a mark vouches for have their signatures taken as verified;
// every other change's signature is checked.
TEST_F(DatabaseTest, OpenChecksTheSignaturesNoMarkVouchesFor) {
  ASSERT_THAT(engine_->ApplyBatch({Op(1, 1, "a")}), IsOk());
  ASSERT_THAT(engine_->ApplyBatch({Op(2, 2, "b")}), IsOk());
  objecttree::MemoryStorage storage = engine_->storage();
  // The newest change with its signature spoilt, stored under the id of its
  // new bytes.
  auto last = std::find_if(storage.changes.begin(), storage.changes.end(),
                           [](const auto& e) { return e.second.add_seq == 2; });
  ASSERT_NE(last, storage.changes.end());
  objecttree::StoredChange forged = last->second;
  forged.raw_change.back() ^= 1;
  forged.id = objecttree::ContentId(forged.raw_change);
  storage.head_ids = {forged.id};
  storage.changes.erase(last);
  storage.changes.emplace(forged.id, forged);
  storage.ResetSeqIndex();

  MemberMaterial m = workspace_->Material(0);
  for (uint64_t through : {0, 1}) {
    EXPECT_THAT(
        Engine::Open(TestConfig(), storage, m.user, m.key_bytes, m.acl, m.root, m.members, through),
        HasMessage(objecttree::errors::kChangeSignature))
        << through;
  }
  EXPECT_THAT(Engine::Open(TestConfig(), storage, m.user, m.key_bytes, m.acl, m.root, m.members, 2),
              IsOk());
}

TEST_F(DatabaseTest, OpenFailsWhereNoDirectoryCanBe) {
  testing::WriteFile(dir_ / "file", "x");
  EXPECT_THAT(OpenDatabase(dir_ / "file" / kDatabaseFile), HasMessage("not a directory"));
}

// A record's row is its canonical JSON, whatever its texts hold: escapes,
// "<", ">" and "&", text beyond ASCII, a source.
TEST_F(DatabaseTest, RecordRowsAreTheCanonicalJSONOfTheirRecords) {
  std::vector<Operation> ops = {Op(1, 1, "plain"), Op(2, 2, "quote \" and back\\slash"),
                                Op(3, 3, "<b>&amp;</b>"), Op(4, 4, "tab\tnew\nline \x01"),
                                Op(5, 5, "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93")};
  Operation with_source = Op(6, 6, "from elsewhere");
  with_source.source = Source{Pad("src-", 1), "Other <app>", "linux"};
  ops.push_back(with_source);
  ASSERT_THAT(engine_->ApplyBatch(ops), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {{"identity", R"({"origin":"o"})"}}, false, {}), IsOk());
  const auto records = engine_->View()->records;
  ASSERT_EQ(records.size(), 6u);
  for (const Record& r : records) {
    EXPECT_EQ(One(path_, "SELECT value FROM records WHERE id='" + r.id + "'"), json::Encode(r))
        << r.id;
  }
}

// A commit that leaves the write-ahead log long is copied back into the
// database file after the commit, on the database's own thread; closing right
// after such a commit waits for nothing it would lose.
TEST_F(DatabaseTest, LongLogIsCopiedBackAfterTheCommit) {
  // Batches of eight 20 kB values (a change's payload is bounded), committed at once.
  auto apply = [&](int from, int to, char fill) {
    for (int i = from; i <= to; i += 8) {
      std::vector<Operation> ops;
      for (int k = i; k < i + 8 && k <= to; ++k) ops.push_back(Op(k, k, std::string(20000, fill)));
      ASSERT_THAT(engine_->ApplyBatch(ops), IsOk());
    }
  };
  apply(1, 200, 'x');
  ASSERT_THAT(db_->Commit(*engine_, {{"identity", "{}"}}, false, {}), IsOk());
  const auto file = path_;
  const auto log = std::filesystem::path(path_.string() + "-wal");
  ASSERT_GT(std::filesystem::file_size(log), 4'000'000u);
  // The records alone are 4 MB: the database file holds them once copied.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::file_size(file) < 4'000'000u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(file), 4'000'000u);

  // Another long commit, closed at once: the reopened database holds it.
  apply(201, 400, 'y');
  ASSERT_THAT(db_->Commit(*engine_, {}, false, {}), IsOk());
  ASSERT_THAT(db_->Close(), IsOk());
  auto reopened = OpenDatabase(path_);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM records"), "400");
}

// While commits keep coming the log is left long; it is copied back once
// they pause, or at once when it reaches the policy's bound.
TEST_F(DatabaseTest, LogIsCopiedBackWhenTheWritesPauseOrItGrowsTooLong) {
  db_->SetCheckpointPolicy({.pages = 1000, .quiet = std::chrono::hours(1), .max_pages = 1 << 30});
  for (int i = 1; i <= 200; i += 8) {
    std::vector<Operation> ops;
    for (int k = i; k < i + 8; ++k) ops.push_back(Op(k, k, std::string(20000, 'x')));
    ASSERT_THAT(engine_->ApplyBatch(ops), IsOk());
    ASSERT_THAT(db_->Commit(*engine_, {{"identity", "{}"}}, false, {}), IsOk());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(std::filesystem::file_size(path_), 1'000'000u) << "copied before the writes paused";

  db_->SetCheckpointPolicy({.pages = 1000, .quiet = std::chrono::hours(1), .max_pages = 1000});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::file_size(path_) < 4'000'000u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(path_), 4'000'000u);
  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM records"), "200");
}

TEST_F(DatabaseTest, GetAndPut) {
  EXPECT_TRUE(IsNoRows(db_->GetText("identity").error()));
  ASSERT_THAT(db_->PutText("identity", R"({"origin":"a","cursor":1})"), IsOk());
  ASSERT_THAT(db_->PutText("identity", R"({"origin":"b","cursor":2})"), IsOk());
  auto text = db_->GetText("identity");
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"origin":"b","cursor":2})");
  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM meta"), "1");
}

TEST_F(DatabaseTest, FirstCommitWritesEverythingAndLoadsBack) {
  ASSERT_THAT(engine_->ApplyBatch({Op(1, 1, "a"), Op(2, 2, "b")}), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {{"identity", R"({"origin":"o"})"}}, false, {}), IsOk());

  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM changes"), "2");
  EXPECT_EQ(One(path_, "SELECT seq FROM changes WHERE id='" + engine_->root_id() + "'"), "0");
  EXPECT_EQ(RecordSeqs(),
            (std::map<std::string, std::string>{{Pad("rec-", 1), "1"}, {Pad("rec-", 2), "1"}}));
  EXPECT_EQ(One(path_, "SELECT value FROM records WHERE id='" + Pad("rec-", 1) + "'"),
            json::Encode(engine_->View()->records[0]));
  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM outbox"), "0");
  EXPECT_EQ(*db_->GetText("identity"), R"({"origin":"o"})");
  std::string tree = *db_->GetText("tree");
  EXPECT_EQ(tree, engine_->storage().ToJSON(false));
  EXPECT_NE(tree.find(R"("changes":null)"), std::string::npos);

  auto loaded = db_->Load();
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->ToJSON(true), engine_->storage().ToJSON(true));
  auto reopened = OpenEngine(std::move(*loaded));
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(*reopened->Digest(), *engine_->Digest());
}

// An engine that let go of its committed changes' bytes reads them back from
// the file for packets, walks over ancestors, later commits and copies.
TEST_F(DatabaseTest, ReleasedChangesAreReadBackFromTheFile) {
  ASSERT_THAT(engine_->ApplyBatch({Op(1, 1, "a")}), IsOk());
  ASSERT_THAT(engine_->ApplyBatch({Op(2, 2, "b")}), IsOk());
  const std::vector<std::string> heads = engine_->storage().Heads();
  auto before = engine_->PacketIDs(heads);
  ASSERT_THAT(before, IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, true, {}), IsOk());

  auto source = db_->ChangeSource();
  ASSERT_THAT(source, IsOk());
  engine_->ReleaseStored(*source);
  EXPECT_FALSE(engine_->storage().Resident());
  EXPECT_FALSE(engine_->storage().changes.at(engine_->root_id()).raw_change.empty());

  auto packet = engine_->PacketIDs(heads);
  ASSERT_THAT(packet, IsOk());
  EXPECT_EQ(json::Encode(*packet), json::Encode(*before));
  auto ancestors = engine_->AncestorIDs(heads);
  ASSERT_THAT(ancestors, IsOk());
  EXPECT_EQ(ancestors->size(), 2u);

  // A later change commits beside the released ones; a copy (which rebuilds
  // its tree from every stored change) and a reload agree with the engine.
  ASSERT_THAT(engine_->ApplyBatch({Op(3, 1, "c")}), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, true, {}), IsOk());
  auto copy = engine_->Clone();
  ASSERT_THAT(copy, IsOk());
  EXPECT_EQ(*(*copy)->Digest(), *engine_->Digest());
  auto loaded = db_->Load();
  ASSERT_THAT(loaded, IsOk());
  auto reopened = OpenEngine(std::move(*loaded));
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(*reopened->Digest(), *engine_->Digest());

  // The reader has its own connection: it outlives the database's.
  ASSERT_THAT(db_->Close(), IsOk());
  EXPECT_THAT(engine_->PacketIDs(heads), IsOk());
  EXPECT_THAT((*source)->Read("no-such-change"), HasMessage(kNoRows));
  EXPECT_THAT(db_->ChangeSource(), HasMessage("sqlite: database is closed"));
}

TEST_F(DatabaseTest, LaterCommitWritesOnlyTheRecordsItsChangesTouch) {
  ASSERT_THAT(engine_->ApplyBatch({Op(1, 1, "a"), Op(2, 2, "b")}), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, false, {}), IsOk());
  Operation edit = Op(3, 1, "a2");
  edit.replaces = std::vector<SharedText>{Pad("op-", 1)};
  ASSERT_THAT(engine_->ApplyBatch({edit}), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, false, {}), IsOk());
  EXPECT_EQ(RecordSeqs(),
            (std::map<std::string, std::string>{{Pad("rec-", 1), "2"}, {Pad("rec-", 2), "1"}}));
  // Nothing new: nothing rewritten.
  ASSERT_THAT(db_->Commit(*engine_, {}, false, {}), IsOk());
  EXPECT_EQ(RecordSeqs()[Pad("rec-", 1)], "2");
  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM changes"), "3");
}

TEST_F(DatabaseTest, LaterCommitsFindTheirRecordsWhereverTheyLie) {
  auto range = [](int from, int to, int step) {
    std::vector<int> out;
    for (int r = from; r <= to; r += step) out.push_back(r);
    return out;
  };
  int next_op = 1;
  std::vector<Operation> first;
  for (int r : range(2, 128, 2)) first.push_back(Op(next_op++, r, "v"));
  ASSERT_THAT(engine_->ApplyBatch(first), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, false, {}), IsOk());

  struct Case {
    const char* name;
    std::vector<int> records;  // odd ones are new, placed between the others
  };
  const std::vector<Case> cases = {
      {"the first", {2}},
      {"the last", {128}},
      {"every seventh", range(2, 128, 14)},
      {"a dense run", range(40, 80, 2)},
      {"new ones before, between and after", {1, 3, 65, 127, 129, 131}},
      {"a far one after a near one", {4, 6, 126}},
      {"all", range(1, 131, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = RecordSeqs();
    std::vector<Operation> ops;
    std::set<std::string> touched;
    for (int r : c.records) {
      const int op = next_op++;
      ops.push_back(Op(op, r, "v" + std::to_string(op)));
      touched.insert(Pad("rec-", r));
    }
    ASSERT_THAT(engine_->ApplyBatch(ops), IsOk());
    ASSERT_THAT(db_->Commit(*engine_, {}, false, {}), IsOk());
    for (const auto& [id, seq] : RecordSeqs()) {
      const auto was = before.find(id);
      const bool rewritten = was == before.end() || was->second != seq;
      EXPECT_EQ(rewritten, touched.contains(id)) << id;
    }
    const auto records = engine_->View()->records;
    for (const Record& r : records) {
      EXPECT_EQ(One(path_, "SELECT value FROM records WHERE id='" + r.id + "'"), json::Encode(r))
          << r.id;
    }
  }
}

TEST_F(DatabaseTest, OutboxTakesTheNewChangesAndLosesTheAcknowledged) {
  ASSERT_THAT(db_->Commit(*engine_, {}, false, {}), IsOk());  // sign-in: the root only
  ASSERT_THAT(engine_->ApplyBatch({Op(1, 1, "a")}), IsOk());
  ASSERT_THAT(engine_->ApplyBatch({Op(2, 1, "b")}), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, true, {}), IsOk());
  auto pending = db_->Pending();
  ASSERT_THAT(pending, IsOk());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ(db_->PendingCount(), 2);
  auto by_seq = Rows(path_, "SELECT id FROM changes WHERE seq>0 ORDER BY seq");
  EXPECT_EQ((*pending)[0], by_seq[0][0]);
  EXPECT_EQ((*pending)[1], by_seq[1][0]);

  ASSERT_THAT(engine_->ApplyBatch({Op(3, 2, "c")}), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, false, {(*pending)[0]}), IsOk());
  EXPECT_THAT(*db_->Pending(), ElementsAre((*pending)[1]));
  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM changes"), "4");
}

TEST_F(DatabaseTest, PendingIsCappedOrderedAndSkipsOrphans) {
  ASSERT_THAT(db_->Commit(*engine_, {}, false, {}), IsOk());
  for (int i = 1; i <= kPendingLimit + 5; ++i) {
    ASSERT_THAT(engine_->ApplyBatch({Op(i, i, "v")}), IsOk());
  }
  ASSERT_THAT(db_->Commit(*engine_, {}, true, {}), IsOk());
  ASSERT_THAT(db_->ExecForTesting("INSERT INTO outbox VALUES('0-orphan-without-change')"), IsOk());
  auto pending = db_->Pending();
  ASSERT_THAT(pending, IsOk());
  ASSERT_EQ(pending->size(), size_t(kPendingLimit));
  auto by_seq = Rows(path_, "SELECT id FROM changes WHERE seq>0 ORDER BY seq LIMIT 200");
  for (size_t i = 0; i < pending->size(); ++i) EXPECT_EQ((*pending)[i], by_seq[i][0]);
  EXPECT_EQ(db_->PendingCount(), kPendingLimit + 6);
}

TEST_F(DatabaseTest, FailedCommitLeavesTheDatabaseAsItWas) {
  ASSERT_THAT(engine_->ApplyBatch({Op(1, 1, "a")}), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, true, {}), IsOk());
  std::string tree_before = *db_->GetText("tree");
  ASSERT_THAT(db_->ExecForTesting("CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN "
                                  "SELECT RAISE(ABORT, 'refused'); END"),
              IsOk());
  ASSERT_THAT(engine_->ApplyBatch({Op(2, 2, "b")}), IsOk());
  EXPECT_THAT(db_->Commit(*engine_, {{"identity", "{}"}}, true, {}),
              HasMessage("sqlite: write failed: refused"));
  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM changes"), "2");
  EXPECT_EQ(db_->PendingCount(), 1);
  EXPECT_EQ(*db_->GetText("tree"), tree_before);
  EXPECT_TRUE(IsNoRows(db_->GetText("identity").error()));

  ASSERT_THAT(db_->ExecForTesting("DROP TRIGGER refuse"), IsOk());
  ASSERT_THAT(db_->Commit(*engine_, {}, true, {}), IsOk());
  EXPECT_EQ(One(path_, "SELECT COUNT(*) FROM changes"), "3");
  EXPECT_EQ(db_->PendingCount(), 2);
}

TEST_F(DatabaseTest, CloseIsIdempotentAndEndsUse) {
  EXPECT_THAT(db_->Close(), IsOk());
  EXPECT_THAT(db_->Close(), IsOk());
  EXPECT_THAT(db_->GetText("tree"), HasMessage("sqlite: database is closed"));
  EXPECT_THAT(db_->Commit(*engine_, {}, false, {}), HasMessage("sqlite: database is closed"));
  EXPECT_THAT(db_->Pending(), HasMessage("sqlite: database is closed"));
  EXPECT_EQ(db_->PendingCount(), 0);
}

// A child process commits one operation after another and reports each
// acknowledged commit on a pipe; it is killed with SIGKILL at a random moment,
// mostly in the middle of a commit. Every reopened database must be intact,
// hold every acknowledged operation, and at most the one commit that finished
// before its acknowledgement was read.
TEST_F(DatabaseTest, KilledDuringCommitLosesNothingAcknowledged) {
  ASSERT_THAT(db_->Commit(*engine_, {{"identity", "{}"}}, false, {}), IsOk());
  ASSERT_THAT(db_->Close(), IsOk());
  engine_.reset();

  std::mt19937 rng(20261216);
  int acknowledged = 0;  // operations known to be committed
  int kills_in_commit = 0;
  // Kill until at least 100 kills have hit a commit in flight (the timing of
  // a loaded machine decides how many rounds that takes), within a bound.
  constexpr int kKillsInCommit = 100;
  constexpr int kMaxRounds = 600;
  int round = 0;
  for (; kills_in_commit < kKillsInCommit && round < kMaxRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto db = OpenDatabase(path_);
      if (!db.ok()) ::_exit(2);
      auto storage = (*db)->Load();
      if (!storage.ok()) ::_exit(3);
      auto engine = OpenEngine(std::move(*storage));
      if (!engine) ::_exit(4);
      int next = int(engine->View()->records.size());
      for (;; ++next) {
        if (!engine->ApplyBatch({Op(next + 1, next + 1, "v")}).ok()) ::_exit(5);
        // Marks "inside Commit" for the parent's statistics.
        char mark = 'c';
        if (::write(fds[1], &mark, 1) != 1) ::_exit(6);
        if (!(*db)->Commit(*engine, {}, true, {}).ok()) ::_exit(7);
        if (::write(fds[1], "a", 1) != 1) ::_exit(6);
      }
    }
    ::close(fds[1]);
    // Let it commit a few times, then kill it at a random point of a commit.
    int acks_before_kill = int(rng() % 2);
    int acks = 0;
    char c;
    char last = 0;  // the child's last mark: 'c' in a commit, 'a' after one
    while (::read(fds[0], &c, 1) == 1) {
      last = c;
      if (c == 'a') ++acks;
      if (c == 'c' && acks >= acks_before_kill) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with status " << WEXITSTATUS(status);
    while (::read(fds[0], &c, 1) == 1) {
      if (c == 'a') ++acks;
      last = c;
    }
    ::close(fds[0]);
    if (last == 'c') ++kills_in_commit;
    acknowledged += acks;

    ASSERT_EQ(One(path_, "PRAGMA integrity_check"), "ok");
    auto db = OpenDatabase(path_);
    ASSERT_THAT(db, IsOk());
    auto storage = (*db)->Load();
    ASSERT_THAT(storage, IsOk());
    auto engine = OpenEngine(std::move(*storage));
    ASSERT_NE(engine, nullptr);
    auto view = engine->View();
    ASSERT_THAT(view, IsOk());
    int held = int(view->records.size());
    ASSERT_GE(held, acknowledged) << "round " << round;
    ASSERT_LE(held, acknowledged + 1) << "round " << round;
    for (int i = 0; i < held; ++i) ASSERT_EQ(view->records[i].id, Pad("rec-", i + 1));
    // Every committed change is in the outbox, and the records table agrees.
    ASSERT_EQ((*db)->PendingCount(), held);
    ASSERT_EQ(One(path_, "SELECT COUNT(*) FROM records"), std::to_string(held));
    acknowledged = held;  // a commit that finished unacknowledged is kept from now on
  }
  std::printf("killed %d times, %d of them inside Commit\n", round, kills_in_commit);
  // Enough kills must have hit a commit in flight, or the test proves little.
  EXPECT_GE(kills_in_commit, kKillsInCommit) << "of " << round;
}

}  // namespace
}  // namespace ow::synccore
