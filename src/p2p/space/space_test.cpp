/*
 * Tests a space end to end: tree sync between devices and nodes, access checks, head sync, and
 * storage across reopening and a crash. The fixture builds members, each with its own storage
 * file, and attaches them to an in-process bus. Tests write through a member's tree, pump the bus
 * so that queued messages are handled, then compare heads and sizes. Some tests skip the bus and
 * hand messages straight to a space, to control exactly who the sender claims to be.
 */
#include "p2p/space/space.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "objecttree/account_keys.h"
#include "p2p/space/space_test_support.h"
#include "testing/temp_dir.h"

namespace ow::p2p::space {
namespace {

using objecttree::ContentArgs;
using objecttree::PeerIdFromKey;
using objecttree::PrivKey;
using testing::Bus;
using testing::SpaceFixture;

// Builds the sender's identity as the receiving space sees it, so a test can pair a peer id with
// whatever account it likes, or with none.
PeerInfo From(std::string peer_id, std::string account) {
  PeerInfo p;
  p.peer_id = std::move(peer_id);
  p.account = std::move(account);
  return p;
}

// Counts incremental updates only. Rebuild succeeds without counting, so a positive count shows
// that Update itself was called.
class CountingListener final : public objecttree::TreeListener {
 public:
  Result<void> Update(objecttree::ObjectTree&) override {
    ++updates;
    return Ok();
  }
  Result<void> Rebuild(objecttree::ObjectTree&) override { return Ok(); }
  int updates = 0;
};

class SpaceTest : public ::testing::Test {
 protected:
  struct Member {
    std::string peer_id;
    PrivKey key;
    std::unique_ptr<Space> space;
  };

  Member Device(const std::string& name, const PrivKey& key, bool with_root = true) {
    // The peer id comes from a fresh key, while key is the account key that signs changes. Two
    // devices of one account would therefore still be two peers.
    Member m{PeerIdFromKey(PrivKey::Generate().GetPublic()), key, nullptr};
    SpaceOptions o = testing::Options(SpaceRole::kDevice, key, bus.Sender(m.peer_id));
    auto s = Space::Create(tmp / (name + ".sqlite"), f.header, f.acl, o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    m.space = std::move(*s);
    if (with_root) {
      EXPECT_TRUE(m.space->CreateTree(f.root).ok());
    }
    // The bus gets a raw pointer. Returning the Member moves only the unique_ptr, so the Space
    // keeps its address and the pointer stays valid.
    bus.Attach(m.peer_id, key.GetPublic().Account(), false, m.space.get());
    return m;
  }
  // A node's key is freshly generated, so it does not appear in the space's access list, and no
  // root is created: the tree has to arrive by sync.
  Member Node(const std::string& name) {
    PrivKey node_key = PrivKey::Generate();
    Member m{PeerIdFromKey(node_key.GetPublic()), node_key, nullptr};
    SpaceOptions o = testing::Options(SpaceRole::kNode, node_key, bus.Sender(m.peer_id));
    auto s = Space::Create(tmp / (name + ".sqlite"), f.header, f.acl, o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    m.space = std::move(*s);
    bus.Attach(m.peer_id, node_key.GetPublic().Account(), true, m.space.get());
    return m;
  }
  Result<objecttree::AddResult> Write(Member& m, const std::string& text) {
    // The bytes are kept in the fixture's deque, because emplace_back on a deque leaves references
    // to earlier elements valid, unlike a vector that may reallocate.
    data.emplace_back(text.begin(), text.end());
    ContentArgs args;
    args.data = data.back();
    args.key = m.key;
    args.data_type = "task";
    auto tree = m.space->GetTree(f.root.id);
    if (!tree.ok()) return std::move(tree).error();
    return (*tree)->AddContent(args);
  }
  // Dereferences the lookup without a check, so the member must already hold the tree.
  std::vector<std::string> Heads(Member& m) { return (*m.space->GetTree(f.root.id))->Heads(); }
  size_t Size(Member& m) {
    auto* t = (*m.space->GetTree(f.root.id))->Tree();
    // Size is read from the inner ObjectTree, whose mutex the caller has to hold. The count
    // includes the root change.
    std::lock_guard lock(t->mutex());
    return t->Size();
  }
  // A change of the space's tree signed by `key` under an access list of its own.
  objecttree::RawChangeWithId Forged(const PrivKey& key) {
    // In a list that starts with its own root the key is the owner, so BuildChange agrees to sign.
    // The receiving space then judges the change by its own access list.
    auto root = *objecttree::BuildAclRoot(key);
    auto list = *objecttree::AclList::BuildForIdentity(
        *objecttree::AclRecordStore::FromRecords({root}), key);
    static const std::vector<uint8_t> payload = {'x'};
    ContentArgs args;
    args.data = payload;
    args.key = key;
    return *objecttree::BuildChange(args, f.root.id, {f.root.id}, *list);
  }

  ow::testing::TempDir tmp;
  SpaceFixture f = SpaceFixture::Make();
  Bus bus;
  std::deque<std::vector<uint8_t>> data;
};

TEST_F(SpaceTest, ForkedTreesConvergeThroughObjectSync) {
  Member a = Device("a", f.owner);
  Member b = Device("b", f.writer);
  // Peer to peer here: let the devices hear each other's broadcasts.
  bus.Attach(b.peer_id, f.writer.GetPublic().Account(), true, b.space.get());
  // The listener lives in this test body and is destroyed before b, so it is detached again at the
  // end.
  CountingListener listener;
  (*b.space->GetTree(f.root.id))->Tree()->SetListener(&listener);

  // With both offline, the writes stay local and the two trees fork from the same root.
  bus.SetOnline(a.peer_id, false);
  bus.SetOnline(b.peer_id, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Write(a, "a" + std::to_string(i)).ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Write(b, "b" + std::to_string(i)).ok());
  ASSERT_NE(Heads(a), Heads(b));

  bus.SetOnline(a.peer_id, true);
  bus.SetOnline(b.peer_id, true);
  (*a.space->GetTree(f.root.id))->Announce();
  // Only a has announced, yet this one pump must carry a's three changes to b and b's two back to
  // a.
  ASSERT_TRUE(bus.Pump().ok());
  EXPECT_EQ(Heads(a), Heads(b));
  // One head per branch: the last change of a and the last change of b, as neither builds on the
  // other.
  EXPECT_EQ(Heads(a).size(), 2u);
  // The root, three changes from a and two from b.
  EXPECT_EQ(Size(a), 6u);
  EXPECT_EQ(Size(b), 6u);
  EXPECT_GT(listener.updates, 0);
  (*b.space->GetTree(f.root.id))->Tree()->SetListener(nullptr);
}

TEST_F(SpaceTest, DevicesConvergeThroughATreeNodeThatCannotReadTheData) {
  Member node = Node("node");
  Member a = Device("a", f.owner);
  // Without a root of its own, b can get the tree only from the others.
  Member b = Device("b", f.writer, /*with_root=*/false);
  ASSERT_TRUE(Write(a, "first").ok());
  ASSERT_TRUE(bus.Pump().ok());
  // The node took the tree from a and passed it on to b.
  ASSERT_TRUE(node.space->GetTree(f.root.id).ok());
  ASSERT_TRUE(b.space->GetTree(f.root.id).ok());
  EXPECT_EQ(Heads(b), Heads(a));

  // Concurrent writes on both sides.
  for (int i = 0; i < 5; ++i) {
    // Nothing is pumped inside the loop, so neither device has seen the other's new changes when
    // it writes.
    ASSERT_TRUE(Write(a, "a" + std::to_string(i)).ok());
    ASSERT_TRUE(Write(b, "b" + std::to_string(i)).ok());
  }
  ASSERT_TRUE(bus.Pump().ok());
  EXPECT_EQ(Heads(a), Heads(b));
  EXPECT_EQ(Heads(a), Heads(node));
  // The root, "first", and five changes from each device.
  EXPECT_EQ(Size(a), 12u);
  EXPECT_EQ(Size(b), 12u);
}

// A change written through the tree's ObjectTree (as a device's replica
// writes) and then announced reaches the node in the announcement itself:
// the announcement and the node's relay of what it accepted, without the
// node asking for the change and being answered.
TEST_F(SpaceTest, AnAnnouncementCarriesItsSmallHeadChanges) {
  Member node = Node("node");
  Member a = Device("a", f.owner);
  ASSERT_TRUE(Write(a, "first").ok());
  ASSERT_TRUE(bus.Pump().ok());
  ASSERT_EQ(Heads(node), Heads(a));

  SyncTree* tree = *a.space->GetTree(f.root.id);
  data.emplace_back(std::vector<uint8_t>{'r'});
  ContentArgs args;
  args.data = data.back();
  args.key = a.key;
  {
    // Adds to the inner ObjectTree directly instead of through the SyncTree as Write does, so
    // sending is left to the Announce below. The block releases the mutex before that call.
    std::lock_guard lock(tree->Tree()->mutex());
    ASSERT_TRUE(tree->Tree()->AddContent(args).ok());
  }
  // Taken after the first write has been pumped through, so the difference counts only what the
  // announcement causes.
  const int before = bus.delivered();
  tree->Announce();
  ASSERT_TRUE(bus.Pump().ok());
  // One delivery for the announcement and one for the node's relay. A request for the change and
  // its answer would push the count above 2.
  EXPECT_EQ(bus.delivered() - before, 2);
  EXPECT_EQ(Heads(node), Heads(a));
}

TEST_F(SpaceTest, TwoPeersWithoutATreeDoNotAskEachOtherForIt) {
  Member node = Node("node");
  Member b = Device("b", f.writer, /*with_root=*/false);
  ObjectSyncMessage req;
  req.kind = ObjectSyncMessage::Kind::kFullSyncRequest;
  req.space_id = f.header.id;
  req.tree_id = f.root.id;
  PeerInfo from = From(b.peer_id, f.writer.GetPublic().Account());
  // Called directly, so the request itself is not a bus delivery. The missing tree is not an
  // error, and the zero below shows that the node did not ask b for it in return.
  ASSERT_TRUE(node.space->HandleMessage(from, req).ok());
  ASSERT_TRUE(bus.Pump(100).ok());
  EXPECT_EQ(bus.delivered(), 0);
}

TEST_F(SpaceTest, ChangesFromNonMembersAndReadersAreRefused) {
  Member node = Node("node");
  Member a = Device("a", f.owner);
  ASSERT_TRUE(Write(a, "first").ok());
  ASSERT_TRUE(bus.Pump().ok());
  struct Case {
    std::string name;
    PrivKey key;
    std::string message;
  } cases[] = {
      {"outsider", f.outsider, "change signer is not a member"},
      {"reader", f.reader, "change signer cannot write"},
  };
  // Each forged change goes to a device and to a node, as both must apply the same rule.
  for (const Case& c : cases) {
    auto forged = Forged(c.key);
    for (Member* m : {&a, &node}) {
      ObjectSyncMessage u;
      u.kind = ObjectSyncMessage::Kind::kHeadUpdate;
      u.space_id = f.header.id;
      u.tree_id = f.root.id;
      u.heads = {forged.id};
      u.changes = {forged};
      // The sender carries the owner's account, so the peer itself is acceptable and the refusal
      // can come only from the signer of the change.
      PeerInfo from =
          From(PeerIdFromKey(PrivKey::Generate().GetPublic()), f.owner.GetPublic().Account());
      auto before = Heads(*m);
      auto r = m->space->HandleMessage(from, u);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      // A refused change must leave no trace in the tree.
      EXPECT_EQ(Heads(*m), before) << c.name;
    }
  }
}

TEST_F(SpaceTest, ANodeServesOnlyMembers) {
  Member node = Node("node");
  ObjectSyncMessage req;
  req.kind = ObjectSyncMessage::Kind::kFullSyncRequest;
  req.space_id = f.header.id;
  req.tree_id = f.root.id;
  struct Case {
    std::string name;
    std::string account;
    bool ok;
  } cases[] = {
      {"outsider", f.outsider.GetPublic().Account(), false},
      {"no account", "", false},
      {"reader", f.reader.GetPublic().Account(), true},
      {"writer", f.writer.GetPublic().Account(), true},
  };
  // Both entry points are checked for each account, since tree messages and head sync arrive by
  // separate calls. The node holds no tree here, so success means only that the peer was accepted.
  for (const Case& c : cases) {
    PeerInfo from = From("peer", c.account);
    auto r = node.space->HandleMessage(from, req);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), kPeerNotMember) << c.name;
    }
    HeadSyncMessage hs{f.header.id, {Range{"", true, Range::Mode::kSkip, {}, {}}}};
    auto h = node.space->HandleHeadSync(from, hs);
    EXPECT_EQ(h.ok(), c.ok) << c.name;
  }
  // Another responsible node proves no member account and is served.
  SpaceOptions o = testing::Options(SpaceRole::kNode, PrivKey::Generate());
  // Both senders below have an empty account. "node-2" is served only because this callback
  // recognises it, and "node-3" is refused.
  o.is_peer_node = [](std::string_view peer) { return peer == "node-2"; };
  auto with_peers = Space::Create(tmp / "node2.sqlite", f.header, f.acl, o);
  ASSERT_TRUE(with_peers.ok());
  EXPECT_TRUE((*with_peers)->HandleMessage(From("node-2", ""), req).ok());
  EXPECT_EQ((*with_peers)->HandleMessage(From("node-3", ""), req).error().message(),
            kPeerNotMember);

  PeerInfo member = From("peer", f.writer.GetPublic().Account());
  // The sender is a member, so only the foreign space id can cause this refusal.
  req.space_id = std::string(64, 'a');
  EXPECT_EQ(node.space->HandleMessage(member, req).error().message(), kOtherSpace);
}

TEST_F(SpaceTest, HeadSyncFindsTheTreesThatDifferAndObjectSyncFetchesThem) {
  Member a = Device("a", f.owner);
  Member b = Device("b", f.writer);
  // Keeps b's write from reaching a through an announcement; otherwise head sync would have no
  // difference to find.
  bus.SetOnline(a.peer_id, false);
  bus.SetOnline(b.peer_id, false);
  ASSERT_TRUE(Write(b, "only b has it").ok());
  bus.SetOnline(a.peer_id, true);
  bus.SetOnline(b.peer_id, true);

  SyncStats stats;
  auto set = *a.space->Elements();
  PeerInfo from_a = From(a.peer_id, f.owner.GetPublic().Account());
  // The callback stands for the network: it decodes the request, lets b answer as if a had called,
  // and encodes the reply, so both directions pass through the wire format.
  auto diffs = Reconcile(
      f.header.id, *set,
      [&](const std::string& req) -> Result<std::string> {
        auto m = DecodeHeadSync({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        if (!m.ok()) return std::move(m).error();
        OW_ASSIGN_OR_RETURN(auto reply, b.space->HandleHeadSync(from_a, *m));
        return EncodeHeadSync(reply);
      },
      &stats);
  ASSERT_TRUE(diffs.ok());
  // The spaces share the same header and access records, so the tree b wrote to is the one element
  // that differs.
  ASSERT_EQ(diffs->size(), 1u);
  EXPECT_EQ((*diffs)[0].id, f.root.id);
  // Reconcile only names the differences. This call starts the fetching, and the pump completes
  // it.
  a.space->SyncDifferences(b.peer_id, *diffs);
  ASSERT_TRUE(bus.Pump().ok());
  EXPECT_EQ(Heads(a), Heads(b));

  // Nothing left: one round trip.
  SyncStats again;
  auto none = Reconcile(
      f.header.id, **a.space->Elements(),
      [&](const std::string& req) {
        auto m = DecodeHeadSync({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        return Result<std::string>(EncodeHeadSync(*b.space->HandleHeadSync(from_a, *m)));
      },
      &again);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(again.round_trips, 1);
}

TEST_F(SpaceTest, HeadSyncElementsFollowEveryKindOfChange) {
  Member a = Device("a", f.owner);
  // Asks for the elements anew each time and fingerprints the whole set, so a cached set that
  // missed a change would give the old value.
  auto fingerprint = [&] {
    auto set = *a.space->Elements();
    return set->FingerprintOf(0, set->size());
  };
  auto before = fingerprint();
  EXPECT_EQ(fingerprint(), before);  // cached, unchanged
  ASSERT_TRUE(Write(a, "tree").ok());
  auto after_tree = fingerprint();
  EXPECT_NE(after_tree, before);
  ASSERT_TRUE(a.space->Kv().Set("k", {'v'}, 1, f.owner).ok());
  auto after_kv = fingerprint();
  // Each value is compared with the one just before it, so every kind of change must show up by
  // itself: tree, key-value, then access record.
  EXPECT_NE(after_kv, after_tree);
  auto add = a.space->Acl()->BuildAddMembers(
      f.owner, {{f.outsider.GetPublic(), objecttree::Permission::kReader}});
  ASSERT_TRUE(a.space->AddAclRecords({*add}).ok());
  EXPECT_NE(fingerprint(), after_kv);
}

TEST_F(SpaceTest, StorageReopensWithItsTreesAndRefusesAnUnfinishedCreation) {
  auto path = tmp / "s.sqlite";
  std::vector<std::string> heads;
  uint64_t commits = 0;
  {
    SpaceOptions o = testing::Options(SpaceRole::kDevice, f.owner, bus.Sender("p"));
    auto s = Space::Create(path, f.header, f.acl, o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto tree = (*s)->CreateTree(f.root);
    ASSERT_TRUE(tree.ok());
    std::vector<uint8_t> payload = {'h', 'i'};
    ContentArgs args;
    args.data = payload;
    args.key = f.owner;
    ASSERT_TRUE((*tree)->AddContent(args).ok());
    ASSERT_TRUE((*s)->Kv().Set("colour", {'r'}, 10, f.owner).ok());
    heads = (*tree)->Heads();
    // Read before the refused CreateTree below. The equal count after reopening shows that neither
    // the refusal, nor closing, nor opening added a commit.
    commits = *(*s)->Storage().CommitCount();
    EXPECT_EQ((*s)->CreateTree(f.root).error().message(), kTreeExists);
    ASSERT_TRUE((*s)->Close().ok());
    ASSERT_TRUE((*s)->Close().ok());
  }
  EXPECT_EQ(
      Space::Create(path, f.header, f.acl, testing::Options(SpaceRole::kDevice, f.owner, nullptr))
          .error()
          .message(),
      kStorageExists);
  {
    auto s = Space::Open(path, testing::Options(SpaceRole::kDevice, f.owner, nullptr));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->Id(), f.header.id);
    EXPECT_EQ((*(*s)->GetTree(f.root.id))->Heads(), heads);
    // The root and the one change added before closing.
    EXPECT_EQ((*(*s)->GetTree(f.root.id))->Tree()->Size(), 2u);
    EXPECT_EQ((*(*s)->Kv().Get("colour"))->value, std::vector<uint8_t>{'r'});
    EXPECT_EQ(*(*s)->Storage().CommitCount(), commits);
  }
  // WAL with the sentinel; a file whose sentinel is gone never finished.
  sqlite3* db;
  // A plain connection is enough to see WAL, because the journal mode is stored in the file. The
  // space was closed at the end of the block above.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  // Removing the row puts the file in the state that Open takes for an unfinished creation, even
  // though the header is still there.
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM sentinel", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(
      Space::Open(path, testing::Options(SpaceRole::kDevice, f.owner, nullptr)).error().message(),
      kStorageIncomplete);
  EXPECT_EQ(Space::Open(tmp / "none.sqlite", testing::Options(SpaceRole::kDevice, f.owner, nullptr))
                .error()
                .message(),
            kStorageMissing);
}

TEST_F(SpaceTest, AFailedCommitLeavesTheTreeAsItWas) {
  Member a = Device("a", f.owner);
  auto before = Heads(a);
  // Closes only the storage. The space and its tree stay in memory, so the write gets as far as
  // the storage and fails there.
  ASSERT_TRUE(a.space->Storage().Close().ok());
  auto r = Write(a, "lost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sqlite: database is closed");
  // The tree in memory must not run ahead of the disk: the change that could not be stored is not
  // among the heads.
  EXPECT_EQ(Heads(a), before);
  EXPECT_EQ(bus.Pump().ok(), true);
  EXPECT_EQ(bus.delivered(), 0);
}

TEST_F(SpaceTest, AKilledWriterLosesNoChangeItAcknowledged) {
  auto path = tmp / "crash.sqlite";
  {
    auto s = Space::Create(path, f.header, f.acl,
                           testing::Options(SpaceRole::kDevice, f.owner, nullptr));
    ASSERT_TRUE(s.ok());
    // The space is destroyed at the end of this block, before the fork, because an SQLite
    // connection must not be carried into a child process.
    ASSERT_TRUE((*s)->CreateTree(f.root).ok());
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes until killed; reports each change once AddContent has returned.
    close(fds[0]);
    auto s = Space::Open(path, testing::Options(SpaceRole::kDevice, f.owner, nullptr));
    // The child leaves through _exit so that it does not run the test framework's exit handlers.
    // Each code names a failed step: 2 open, 3 add, 4 report.
    if (!s.ok()) _exit(2);
    auto tree = *(*s)->GetTree(f.root.id);
    for (int i = 0;; ++i) {
      std::string text = "change " + std::to_string(i);
      std::vector<uint8_t> payload(text.begin(), text.end());
      ContentArgs args;
      args.data = payload;
      args.key = f.owner;
      auto r = tree->AddContent(args);
      if (!r.ok()) _exit(3);
      // The child is the only writer and each change follows the last, so the single head is the
      // change just added.
      std::string line = r->heads.at(0) + "\n";
      if (write(fds[1], line.data(), line.size()) != ssize_t(line.size())) _exit(4);
    }
  }
  // The parent must drop its copy of the write end, or read would never report end of file if the
  // child died early.
  close(fds[1]);
  std::vector<std::string> acked;
  int status_early = 0;
  std::string buf;
  char chunk[4096];
  while (acked.size() < 40) {
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) {
      waitpid(child, &status_early, 0);
      FAIL() << "the writer stopped early: exit " << WEXITSTATUS(status_early) << " signal "
             << (WIFSIGNALED(status_early) ? WTERMSIG(status_early) : 0);
    }
    buf.append(chunk, size_t(n));
    // A chunk may hold several ids or end inside one. With "ab\ncd" in the buffer, "ab" is
    // recorded and "cd" waits for the next read.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      acked.push_back(buf.substr(0, nl));
    }
  }
  // SIGKILL cannot be caught, so the child gets no chance to close the database or finish a
  // transaction.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  // Confirms that the child was still writing when it was killed and had not exited by itself.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto s = Space::Open(path, testing::Options(SpaceRole::kDevice, f.owner, nullptr));
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto* tree = (*(*s)->GetTree(f.root.id))->Tree();
  std::lock_guard lock(tree->mutex());
  EXPECT_TRUE(tree->HasChanges(acked));
  // At least, not exactly: the child may have committed more changes after the last id read here.
  // The extra 1 is the root.
  EXPECT_GE(tree->Size(), acked.size() + 1);
}

TEST_F(SpaceTest, SpaceCreationChecksHeaderAndOwner) {
  SpaceOptions o = testing::Options(SpaceRole::kDevice, f.owner, nullptr);
  // A properly built header, but signed by the writer, while the access list belongs to the owner.
  // Each case uses its own file name, so a leftover file cannot cause the error.
  auto other = *BuildSpaceHeader(f.writer, "ostrelo.workspace", 1);
  EXPECT_EQ(Space::Create(tmp / "x.sqlite", other, f.acl, o).error().message(), kAclNotOwners);
  auto bad = f.header;
  // Only the id is altered; the raw header stays as it was, so the two no longer match.
  bad.id = std::string(64, '0');
  EXPECT_EQ(Space::Create(tmp / "y.sqlite", bad, f.acl, o).error().message(), kSpaceIdMismatch);
  auto s = Space::Create(tmp / "z.sqlite", f.header, f.acl, o);
  ASSERT_TRUE(s.ok());
  objecttree::RootArgs args;
  args.creator = f.owner;
  args.acl_id = f.acl[0].id;
  args.change_type = "x";
  args.space_id = "another";
  EXPECT_EQ((*s)->CreateTree(*objecttree::BuildRoot(args)).error().message(), kTreeOtherSpace);
}

TEST_F(SpaceTest, AccessRecordsAreCheckedBeforeTheyAreStored) {
  Member a = Device("a", f.owner);
  auto acl = a.space->Acl();
  auto add =
      acl->BuildAddMembers(f.owner, {{f.outsider.GetPublic(), objecttree::Permission::kWriter}});
  ASSERT_TRUE(add.ok());
  // Building the record succeeds even though the writer may not add members; the check comes in
  // AddAclRecords. Both records are built on the same head.
  auto by_writer =
      acl->BuildAddMembers(f.writer, {{f.outsider.GetPublic(), objecttree::Permission::kReader}});
  ASSERT_TRUE(by_writer.ok());
  // Tried first, while its predecessor is still the head, so the refusal is about permission and
  // not about order.
  EXPECT_EQ(a.space->AddAclRecords({*by_writer}).error().message(),
            "acl record author lacks permission");
  ASSERT_TRUE(a.space->AddAclRecords({*add}).ok());
  // After the first call the record is itself the head, so adding it again no longer follows on.
  EXPECT_EQ(a.space->AddAclRecords({*add}).error().message(),
            "acl record does not follow the head");
  EXPECT_EQ(acl->PermissionOf(f.outsider.GetPublic()), objecttree::Permission::kWriter);
  // The two records from creation and the one accepted; the refused ones were not stored.
  EXPECT_EQ(a.space->Storage().AclRecords()->size(), 3u);
}

}  // namespace
}  // namespace ow::p2p::space
