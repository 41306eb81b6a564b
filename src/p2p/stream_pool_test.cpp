/*
 * Tests a pool of message streams over in-memory connections. The fixture's opener opens a stream
 * on the connection of the named Remote, whose acceptor thread hands it to a second pool or, in
 * manual mode, keeps it raw for the test. A gate in the opener holds dials back, so a test can
 * fill queues while no stream exists. Pool threads report through lists and counters, and tests
 * wait for these on condition variables for at most ten seconds. TearDown opens the gate, closes
 * the pool and only then destroys the remotes that dials use.
 */
#include "p2p/stream_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "p2p/memory_conn.h"
#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

PeerInfo Peer(std::string id) {
  PeerInfo p;
  p.peer_id = std::move(id);
  return p;
}

// Messages a handler received, waited for in real time (bounded).
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // (sender from ctx, message)
  void Add(const Context& ctx, std::string m) {
    const PeerInfo* p = PeerFromContext(ctx);
    std::lock_guard lock(mu);
    // A context without a peer is stored as an empty sender, so a comparison of names fails
    // instead of dereferencing null.
    got.emplace_back(p ? p->peer_id : "", std::move(m));
    cv.notify_all();
  }
  // Counts all messages since the inbox was made, not those since the last call: after WaitFor(1),
  // a second message is awaited with WaitFor(2). False means the time ran out.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

// A peer at the far end of a memory connection, serving the streams we open
// with a stream pool of its own.
struct Remote {
  explicit Remote(std::string id, MemoryConnOptions options = {}) {
    auto [a, b] = MakeMemoryConnPair(Peer("local"), Peer(id), options);
    ours = a;
    theirs = b;
    pool = std::make_unique<StreamPool>(
        [](const Context&, const std::string&) -> Result<PoolStream> {
          return Error::Plain("remote never dials");
        },
        [this](const Context& ctx, const std::string&, std::string m) { inbox.Add(ctx, m); });
    // Started last, because the thread uses `theirs` and `pool` at once. It ends when AcceptStream
    // fails, which the destructor brings about by closing the connection.
    acceptor = std::thread([this] {
      for (;;) {
        auto s = theirs->AcceptStream(Context::Background());
        if (!s.ok()) return;
        // Read anew for each accepted stream, so a test sets it before the first Send; a stream
        // already given to the pool is not taken back.
        if (!manual) {
          (void)pool->AddStream(PoolStream{std::move(*s), Peer("local"), 0, nullptr});
        } else {
          std::lock_guard lock(mu);
          raw.push_back(std::move(*s));
          cv.notify_all();
        }
      }
    });
  }
  // The order matters. Closing the connection ends the accept loop, so the join can return, and
  // the pool is closed after the join because the acceptor may still be adding a stream to it. The
  // explicit Close also has to come before the members go: `inbox` is declared after `pool` and is
  // destroyed first, while the pool's handler writes to it.
  ~Remote() {
    theirs->Close();
    acceptor.join();
    (void)pool->Close(Context::Background());
  }
  // Hands over the oldest raw stream, or null if none arrives in time, so callers check the
  // result.
  std::unique_ptr<Stream> TakeRaw() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return !raw.empty(); });
    if (raw.empty()) return nullptr;
    auto s = std::move(raw.front());
    raw.erase(raw.begin());
    return s;
  }

  std::shared_ptr<MuxedConn> ours, theirs;
  std::unique_ptr<StreamPool> pool;
  Inbox inbox;
  std::atomic<bool> manual{false};  // keep accepted streams raw, unread
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Stream>> raw;
  std::thread acceptor;
};

class StreamPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<platform::CapturingSink>();
    pool_ = std::make_unique<StreamPool>(
        [this](const Context& ctx, const std::string& peer) -> Result<PoolStream> {
          {
            std::unique_lock lock(mu_);
            // Counted before the gate, so WaitOpens can tell that a dial has started while it is
            // still held.
            ++opens_;
            cv_.notify_all();
            ctx.Wait(cv_, lock, [&] { return !gated_; });
            // The wait also returns when the context ends; the dial then fails instead of opening
            // a stream.
            if (ctx.Done()) return ctx.Err().error();
          }
          // Read without the mutex, so tests add remotes only while no dial is running.
          auto it = remotes_.find(peer);
          if (it == remotes_.end()) return Error::Plain("no route to " + peer);
          OW_ASSIGN_OR_RETURN(auto s, it->second->ours->OpenStream(ctx));
          // Queue size 0 selects the pool's default, 256 with the options below. The callback
          // records which peer's stream ended, for WaitEnded.
          return PoolStream{std::move(s), Peer(peer), 0, [this, peer] {
                              std::lock_guard lock(mu_);
                              ended_.push_back(peer);
                              cv_.notify_all();
                            }};
        },
        [this](const Context& ctx, const std::string&, std::string m) { inbox_.Add(ctx, m); },
        StreamPoolOptions{}, platform::Logger(sink_, "test", "streams"));
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      gated_ = false;
      cv_.notify_all();
    }
    // The background context sets no time limit, so no pool thread is left to touch the fixture
    // afterwards. A test may have closed the pool already; the second Close must succeed too.
    ASSERT_THAT(pool_->Close(Context::Background()), IsOk());
    remotes_.clear();
  }

  // The map owns each Remote through a pointer, so the returned reference stays valid as more are
  // added. Reusing an id would destroy the earlier Remote.
  Remote& AddRemote(const std::string& id, MemoryConnOptions options = {}) {
    auto& r = remotes_[id];
    r = std::make_unique<Remote>(id, options);
    return *r;
  }
  void Gate(bool closed) {
    std::lock_guard lock(mu_);
    gated_ = closed;
    cv_.notify_all();
  }
  bool WaitOpens(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return opens_ >= n; });
  }
  bool WaitEnded(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ended_.size() >= n; });
  }
  // Counts warnings from any cause, so it suits tests where only one kind is expected.
  size_t WarningCount() {
    size_t n = 0;
    for (auto& r : sink_->records()) n += r.level == platform::LogLevel::kWarning;
    return n;
  }

  std::shared_ptr<platform::CapturingSink> sink_;
  std::map<std::string, std::unique_ptr<Remote>> remotes_;
  std::unique_ptr<StreamPool> pool_;
  Inbox inbox_;
  // Guards the gate, the open count and the list of ended streams. They share one condition, so
  // every change notifies all waiters and each rechecks its own predicate.
  std::mutex mu_;
  std::condition_variable_any cv_;
  int opens_ = 0;
  bool gated_ = false;
  std::vector<std::string> ended_;
};

TEST_F(StreamPoolTest, SendingToAPeerWithoutAStreamDialsOnceAndKeepsOrder) {
  Remote& r = AddRemote("node1");
  for (int i = 0; i < 10; ++i) ASSERT_THAT(pool_->Send("node1", "m" + std::to_string(i)), IsOk());
  ASSERT_TRUE(r.inbox.WaitFor(10));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(r.inbox.got[i].second, "m" + std::to_string(i));
    EXPECT_EQ(r.inbox.got[i].first, "local");  // the reader's Context names the sender
  }
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(pool_->peers(), 1u);
  EXPECT_EQ(pool_->stats().sent, 10u);
}

TEST_F(StreamPoolTest, AnIncomingStreamIsReadAndCarriesReplies) {
  Remote& r = AddRemote("node1");
  ASSERT_THAT(pool_->Send("node1", "hello"), IsOk());
  // The remote's own opener always fails, so the reply below can only travel over the stream it
  // accepted.
  ASSERT_TRUE(r.inbox.WaitFor(1));
  // The remote answers on the stream it accepted.
  ASSERT_THAT(r.pool->Send("local", "welcome"), IsOk());
  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_EQ(inbox_.got[0], (std::pair<std::string, std::string>{"node1", "welcome"}));
  EXPECT_EQ(r.pool->stats().received, 1u);
}

TEST_F(StreamPoolTest, AFullQueueDropsWithoutBlockingAndCounts) {
  Remote& r = AddRemote("node1");
  Gate(true);
  ASSERT_THAT(pool_->Send("node1", "first"), IsOk());
  ASSERT_TRUE(WaitOpens(1));  // the dial is under way; later messages wait for it
  auto start = std::chrono::steady_clock::now();
  // With the dial held, "first" and 1 to 255 fill the 256 places, and 256 to 299 are the 44 drops.
  // The next warning would come at the 64th drop, which is not reached. What is delivered later
  // therefore ends with "255": the newest messages are lost, not the oldest.
  for (int i = 1; i < 300; ++i) ASSERT_THAT(pool_->Send("node1", std::to_string(i)), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(pool_->stats().dropped, 300u - 256u);
  // Warnings for the 1st, 2nd, 4th, 8th, 16th and 32nd drop only.
  EXPECT_EQ(WarningCount(), 6u);
  EXPECT_EQ(sink_->records().back().message,
            "send queue full for peer node1, message dropped (32 dropped)");
  Gate(false);
  ASSERT_TRUE(r.inbox.WaitFor(256));
  EXPECT_EQ(r.inbox.got.front().second, "first");
  EXPECT_EQ(r.inbox.got.back().second, "255");
}

TEST_F(StreamPoolTest, AStreamsQueueIsBoundedToo) {
  Remote& r = AddRemote("node1", {.window = 8});
  r.manual = true;  // nobody reads: the writer stalls on flow control
  ASSERT_THAT(pool_->Send("node1", "0"), IsOk());
  auto raw = r.TakeRaw();
  ASSERT_NE(raw, nullptr);
  // 400 messages are sent in all. "0" may have left the queue and the writer may hold one more, so
  // between 142 (400 - 256 - 2) and 144 (400 - 256) drops are accepted.
  for (int i = 1; i < 400; ++i) ASSERT_THAT(pool_->Send("node1", std::string(16, 'x')), IsOk());
  // At most the queue and the one message in the writer's hands are kept.
  EXPECT_GE(pool_->stats().dropped, 400u - 256u - 2u);
  EXPECT_LE(pool_->stats().dropped, 400u - 256u);
}

TEST_F(StreamPoolTest, AFullDialQueueDropsToo) {
  for (int i = 0; i < 4; ++i) AddRemote("busy" + std::to_string(i));
  Gate(true);
  for (int i = 0; i < 4; ++i) ASSERT_THAT(pool_->Send("busy" + std::to_string(i), "x"), IsOk());
  // Without this wait some of the four dials could still sit in the dial queue and take places
  // from the next 66. With all four held by workers, 64 of the 66 fit and exactly 2 are dropped.
  ASSERT_TRUE(WaitOpens(4));  // all four dial workers wait in the opener
  for (int i = 0; i < 66; ++i) ASSERT_THAT(pool_->Send("p" + std::to_string(i), "x"), IsOk());
  EXPECT_EQ(pool_->stats().dial_dropped, 2u);
}

TEST_F(StreamPoolTest, AStreamThatEndsTellsItsOwnerAndIsDialledAgain) {
  Remote& r = AddRemote("node1");
  ASSERT_THAT(pool_->Send("node1", "a"), IsOk());
  ASSERT_TRUE(r.inbox.WaitFor(1));
  // The remote closes its side.
  ASSERT_THAT(r.pool->Close(Context::Background()), IsOk());
  // Once the owner's callback has run, the peer must no longer count as having a stream, or the
  // next Send would join a dead queue instead of dialling.
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(ended_, std::vector<std::string>{"node1"});
  EXPECT_EQ(pool_->peers(), 0u);
  // The next message dials a new stream.
  r.pool = std::make_unique<StreamPool>(
      [](const Context&, const std::string&) -> Result<PoolStream> { return Error::Plain("no"); },
      [&r](const Context& ctx, const std::string&, std::string m) { r.inbox.Add(ctx, m); });
  ASSERT_THAT(pool_->Send("node1", "b"), IsOk());
  // The inbox outlives the replaced pool and still holds "a", hence two messages and index 1 for
  // "b".
  ASSERT_TRUE(r.inbox.WaitFor(2));
  EXPECT_EQ(r.inbox.got[1].second, "b");
  EXPECT_EQ(opens_, 2);
}

TEST_F(StreamPoolTest, AnOversizedIncomingMessageResetsTheStream) {
  Remote& r = AddRemote("node1");
  r.manual = true;
  ASSERT_THAT(pool_->Send("node1", "a"), IsOk());
  auto raw = r.TakeRaw();
  ASSERT_NE(raw, nullptr);
  // The bytes 00 40 00 01 are 0x400001, or 4194305, big-endian. No payload follows, so the pool
  // has to refuse on the length alone.
  std::string head = {0, 0x40, 0, 1};  // 4 MiB + 1
  ASSERT_THAT(raw->Write(Context::Background(), std::as_bytes(std::span(head.data(), 4))), IsOk());
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(sink_->records().back().message,
            "peer node1 sent a message larger than 4194304 bytes on stream 1, stream reset");
  std::array<std::byte, 64> buf;
  // Starts at 1 only to enter the loop, which reads past the bytes of "a" until the reset shows as
  // an error.
  Result<size_t> n = size_t{1};
  while (n.ok() && *n != 0) n = raw->Read(Context::Background(), buf);
  EXPECT_THAT(n, HasMessage("stream reset"));
}

TEST_F(StreamPoolTest, BroadcastReachesEveryPeerTheFinderNames) {
  Remote& a = AddRemote("a");
  Remote& b = AddRemote("b");
  ASSERT_THAT(pool_->Send("a", "direct"), IsOk());  // a already has a stream
  ASSERT_TRUE(a.inbox.WaitFor(1));
  ASSERT_THAT(pool_->Broadcast(
                  [](const Context&) -> Result<std::vector<std::string>> {
                    return std::vector<std::string>{"a", "b"};
                  },
                  "all"),
              IsOk());
  ASSERT_TRUE(a.inbox.WaitFor(2));
  ASSERT_TRUE(b.inbox.WaitFor(1));
  EXPECT_EQ(a.inbox.got[1].second, "all");
  EXPECT_EQ(b.inbox.got[0].second, "all");
  // One open for the direct message to a and one for b: the broadcast reused a's stream.
  EXPECT_EQ(opens_, 2);

  ASSERT_THAT(pool_->Broadcast(
                  [](const Context&) -> Result<std::vector<std::string>> {
                    return Error::Plain("no private space peers");
                  },
                  "none"),
              IsOk());
  // The finder runs after Broadcast has returned success, so its failure shows only in the
  // counter, polled here for up to 1000 sleeps of 1 ms.
  for (int i = 0; i < 1000 && pool_->stats().dial_failures == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool_->stats().dial_failures, 1u);
}

TEST_F(StreamPoolTest, FailuresAndBounds) {
  ASSERT_THAT(pool_->Send("nowhere", "lost"), IsOk());
  for (int i = 0; i < 1000 && pool_->stats().dial_failures == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool_->stats().dial_failures, 1u);
  // The message that waited for the failed dial is counted as dropped, although Send reported
  // success.
  EXPECT_EQ(pool_->stats().dropped, 1u);
  EXPECT_THAT(pool_->Send("x", std::string(kMaxStreamMessageSize + 1, 'x')),
              HasMessage("message larger than 4194304 bytes"));

  Remote& r = AddRemote("node1");
  ASSERT_THAT(pool_->Send("node1", "a"), IsOk());
  ASSERT_TRUE(r.inbox.WaitFor(1));
  ASSERT_THAT(pool_->Close(Context::Background()), IsOk());
  // The failed dial to "nowhere" never had a stream, so it leaves no entry here.
  EXPECT_EQ(ended_, std::vector<std::string>{"node1"});  // Close ends every stream
  EXPECT_THAT(pool_->Send("node1", "late"), HasMessage("stream pool closed"));
}

}  // namespace
}  // namespace ow::p2p
