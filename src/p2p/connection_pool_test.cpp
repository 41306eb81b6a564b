/*
 * Drives the connection pool through scripted in-memory transports and a hand-advanced clock, so
 * idle expiry is checked without real waiting. A resolver maps peer ids to address texts, and each
 * transport looks up an address's mode to decide how the dial ends. A test sets both maps first,
 * calls the pool, then reads the dial counters, the cancellation count and the recorded far ends
 * to see what the pool did. The transports' maps, gate and counters sit behind a mutex with one
 * condition variable, because dials can block while the test goes on.
 */
#include "p2p/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "p2p/memory_conn.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::FakeClock;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

PeerInfo Peer(std::string id) {
  PeerInfo p;
  p.peer_id = std::move(id);
  return p;
}

class MapResolver final : public PeerResolver {
 public:
  // Parses the texts anew on each call, so a test can change a peer's addresses between Gets. A
  // peer missing from the map is an error, while one with an empty list yields an empty vector;
  // the pool's messages for the two differ.
  Result<std::vector<Address>> PeerAddresses(const Context&, std::string_view peer) override {
    std::lock_guard lock(mu);
    auto it = addresses.find(std::string(peer));
    if (it == addresses.end()) return Error::Plain("unknown peer");
    std::vector<Address> out;
    // The parse result is dereferenced unchecked, so a text put in the map must be a valid
    // address.
    for (const auto& text : it->second) out.push_back(*ParseAddress(text));
    return out;
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> addresses;
};

// A transport whose addresses answer as told: "ok" (a memory connection),
// "refuse" (fails at once), "hang" (waits for its Context), "gate" (waits
// until Open()).
class FakeTransport final : public Transport {
 public:
  Result<std::shared_ptr<MuxedConn>> Dial(const Context& ctx, const Address& address,
                                          std::string_view peer) override {
    std::string mode;
    {
      std::unique_lock lock(mu);
      ++dials;
      mode = modes[address.ToString()];
      if (mode == "hang" || mode == "gate") {
        // For "hang" the predicate never holds, so only the end of the Context releases the dial.
        // The wait gives up the mutex, which lets Open and other dials proceed.
        ctx.Wait(cv, lock, [&] { return mode == "gate" && gate_open; });
        if (ctx.Done()) {
          ++cancelled;
          // Gate waiters and WaitCancelled share this condition variable, so waking just one
          // thread could miss the one that counts.
          cv.notify_all();
          return ctx.Err().error();
        }
      }
    }
    if (mode == "refuse" || mode.empty()) return Error::Plain("connection refused");
    auto [mine, theirs] = MakeMemoryConnPair(Peer("self"), Peer(std::string(peer)));
    std::lock_guard lock(mu);
    // Keeping the far end lets a test close it as the peer would, and count the dials that
    // succeeded.
    remotes.push_back(theirs);
    return mine;
  }
  Result<uint16_t> Listen(const Address&, ConnHandler) override { return Error::Plain("not here"); }
  void Close() override {}

  void Open() {
    std::lock_guard lock(mu);
    gate_open = true;
    cv.notify_all();
  }
  // Waits in real time and returns false after 10 seconds, so a missed cancellation fails the test
  // instead of hanging it.
  bool WaitCancelled(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return cancelled >= n; });
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, std::string> modes;
  std::vector<std::shared_ptr<MuxedConn>> remotes;
  bool gate_open = false;
  int dials = 0;
  int cancelled = 0;
};

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ConnectionPoolTest()
      : resolver_(std::make_shared<MapResolver>()),
        yamux_(std::make_shared<FakeTransport>()),
        quic_(std::make_shared<FakeTransport>()),
        pool_(resolver_, clock_) {
    pool_.AddTransport(Address::Scheme::kYamux, yamux_);
    pool_.AddTransport(Address::Scheme::kQuic, quic_);
    resolver_->addresses["node1"] = {"yamux://127.0.0.1:1001"};
    yamux_->modes["yamux://127.0.0.1:1001"] = "ok";
  }
  // Requires Close to succeed even where the test has already closed the pool itself.
  ~ConnectionPoolTest() override { EXPECT_THAT(pool_.Close(Context::Background()), IsOk()); }

  // The pool takes the clock by reference and is declared last, so it is destroyed before the
  // clock.
  FakeClock clock_;
  std::shared_ptr<MapResolver> resolver_;
  std::shared_ptr<FakeTransport> yamux_, quic_;
  ConnectionPool pool_;
};

TEST_F(ConnectionPoolTest, ReusesOneConnectionPerPeer) {
  auto a = pool_.Get(Context::Background(), "node1");
  ASSERT_THAT(a, IsOk());
  auto b = pool_.Get(Context::Background(), "node1");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->Peer().peer_id, "node1");
  EXPECT_EQ(yamux_->dials, 1);
  EXPECT_EQ(pool_.size(), 1u);
}

TEST_F(ConnectionPoolTest, ConcurrentGetsShareOneDial) {
  yamux_->modes["yamux://127.0.0.1:1001"] = "gate";
  // Each thread writes its own slot, so no lock is needed; a failed Get leaves its slot null.
  std::vector<std::shared_ptr<MuxedConn>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = pool_.Get(Context::Background(), "node1");
      if (c.ok()) got[i] = *c;
    });
  }
  // Gives the threads time to pile up behind the gated dial. A late one would find the finished
  // connection, and the dial count would still be 1.
  std::this_thread::sleep_for(20ms);
  yamux_->Open();
  for (auto& t : threads) t.join();
  for (auto& c : got) EXPECT_EQ(c, got[0]);
  // Eight failed Gets would also compare equal, so null is ruled out separately.
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(yamux_->dials, 1);
}

TEST_F(ConnectionPoolTest, ACallerThatGivesUpLeavesTheDialToOthers) {
  yamux_->modes["yamux://127.0.0.1:1001"] = "gate";
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_THAT(pool_.Get(ctx, "node1"), HasMessage("context deadline exceeded"));
  cancel();
  yamux_->Open();
  EXPECT_THAT(pool_.Get(Context::Background(), "node1"), IsOk());
  // A count of 1 shows that the second Get used the dial begun for the caller that timed out.
  EXPECT_EQ(yamux_->dials, 1);
}

TEST_F(ConnectionPoolTest, IdleConnectionsCloseAfterTheirLifetime) {
  resolver_->addresses["node2"] = {"yamux://127.0.0.1:1002"};
  yamux_->modes["yamux://127.0.0.1:1002"] = "ok";
  pool_.SetIdleLifetime("node2", 24h);
  // Holding the pointer from Get does not make a connection busy; only a lease does.
  auto a = *pool_.Get(Context::Background(), "node1");
  auto b = *pool_.Get(Context::Background(), "node2");

  clock_.Advance(59s);
  EXPECT_EQ(pool_.SweepIdle(), 0u);
  // A use restarts the count.
  ASSERT_THAT(pool_.Get(Context::Background(), "node1"), IsOk());
  clock_.Advance(59s);
  EXPECT_EQ(pool_.SweepIdle(), 0u);
  // node1 was last used at 59 s and the clock now reads 119 s: exactly 60 s idle, which already
  // counts as expired. node2 is far from its 24 hours.
  clock_.Advance(1s);
  EXPECT_EQ(pool_.SweepIdle(), 1u);
  EXPECT_TRUE(a->IsClosed());
  EXPECT_FALSE(b->IsClosed());

  clock_.Advance(24h);
  EXPECT_EQ(pool_.SweepIdle(), 1u);
  EXPECT_TRUE(b->IsClosed());

  // The next Get dials again.
  auto again = pool_.Get(Context::Background(), "node1");
  ASSERT_THAT(again, IsOk());
  EXPECT_NE(*again, a);
  // node1, node2 and node1 again; the Get at 59 s reused its connection.
  EXPECT_EQ(yamux_->dials, 3);
}

TEST_F(ConnectionPoolTest, ALeaseKeepsItsConnection) {
  auto lease = pool_.Acquire(Context::Background(), "node1");
  ASSERT_THAT(lease, IsOk());
  // Ten minutes is well past the 60 s default, so only the lease can be keeping the connection
  // open.
  clock_.Advance(10min);
  EXPECT_EQ(pool_.SweepIdle(), 0u);
  lease->Release();
  clock_.Advance(59s);
  EXPECT_EQ(pool_.SweepIdle(), 0u);  // the release counted as a use
  clock_.Advance(1s);
  EXPECT_EQ(pool_.SweepIdle(), 1u);
}

TEST_F(ConnectionPoolTest, TheCloserRunsOnTheClock) {
  ASSERT_THAT(pool_.Run(Context::Background()), IsOk());
  auto a = *pool_.Get(Context::Background(), "node1");
  // The closer must be asleep before the clock moves, or its sweeps would not line up with the
  // steps below.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.LastSleep(), 10s);
  // Sweeps at 10 to 50 s leave the connection open; the sixth, at 60 s, closes it.
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(a->IsClosed());
    clock_.Advance(10s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // swept and asleep again
  }
  EXPECT_TRUE(a->IsClosed());
}

TEST_F(ConnectionPoolTest, ADeadConnectionIsDialledAgain) {
  auto a = *pool_.Get(Context::Background(), "node1");
  yamux_->remotes[0]->Close();  // the peer went away
  EXPECT_TRUE(a->IsClosed());
  auto b = pool_.Get(Context::Background(), "node1");
  ASSERT_THAT(b, IsOk());
  // Since `a` is still held, its memory cannot be reused, so a different pointer means a new
  // connection.
  EXPECT_NE(*b, a);
  EXPECT_FALSE((*b)->IsClosed());
  EXPECT_EQ(yamux_->dials, 2);
}

TEST_F(ConnectionPoolTest, TheReachableAddressWinsAndTheOtherDialIsCancelled) {
  for (auto [quic_mode, yamux_mode] : std::vector<std::pair<std::string, std::string>>{
           {"hang", "ok"}, {"ok", "hang"}, {"refuse", "ok"}, {"ok", "refuse"}}) {
    SCOPED_TRACE("quic " + quic_mode + ", yamux " + yamux_mode);
    FakeClock clock;
    auto resolver = std::make_shared<MapResolver>();
    auto yamux = std::make_shared<FakeTransport>();
    auto quic = std::make_shared<FakeTransport>();
    resolver->addresses["node3"] = {"quic://127.0.0.1:2003", "127.0.0.1:1003"};
    quic->modes["quic://127.0.0.1:2003"] = quic_mode;
    yamux->modes["yamux://127.0.0.1:1003"] = yamux_mode;
    ConnectionPool pool(resolver, clock);
    pool.AddTransport(Address::Scheme::kYamux, yamux);
    pool.AddTransport(Address::Scheme::kQuic, quic);
    auto conn = pool.Get(Context::Background(), "node3");
    ASSERT_THAT(conn, IsOk());
    auto& winner = quic_mode == "ok" ? quic : yamux;
    auto& loser = quic_mode == "ok" ? yamux : quic;
    EXPECT_EQ(winner->remotes.size(), 1u);
    // A refusing loser returns by itself; only a hanging one can observe the cancellation,
    // possibly after Get has returned.
    if ((quic_mode == "ok" ? yamux_mode : quic_mode) == "hang") {
      EXPECT_TRUE(loser->WaitCancelled(1));
    }
    EXPECT_THAT(pool.Close(Context::Background()), IsOk());
  }
}

TEST_F(ConnectionPoolTest, DialFailuresNameEveryAddress) {
  struct Case {
    std::string peer;
    std::vector<std::string> addresses;
    // Empty selects the pool that has no quic transport.
    std::string error;
  };
  std::vector<Case> cases = {
      {"node4",
       {"yamux://127.0.0.1:1004", "quic://127.0.0.1:2004"},
       "cannot reach peer node4: yamux://127.0.0.1:1004: connection refused\n"
       "quic://127.0.0.1:2004: connection refused"},
      {"node5", {}, "cannot reach peer node5: no addresses"},
      {"node6", {"quic://127.0.0.1:2006"}, ""},  // no quic transport in this pool
  };
  FakeClock clock;
  auto yamux = std::make_shared<FakeTransport>();
  ConnectionPool only_yamux(resolver_, clock);
  only_yamux.AddTransport(Address::Scheme::kYamux, yamux);
  for (const auto& c : cases) {
    resolver_->addresses[c.peer] = c.addresses;
    if (c.error.empty()) {
      EXPECT_THAT(only_yamux.Get(Context::Background(), c.peer),
                  HasMessage("cannot reach peer node6: quic://127.0.0.1:2006: no quic transport"));
    } else {
      EXPECT_THAT(pool_.Get(Context::Background(), c.peer), HasMessage(c.error));
    }
  }
  EXPECT_THAT(pool_.Get(Context::Background(), "stranger"),
              HasMessage("cannot reach peer stranger: unknown peer"));
  // A failed dial is not remembered: the next Get tries again.
  yamux_->modes["yamux://127.0.0.1:1004"] = "ok";
  // One reachable address is enough: the quic one still refuses.
  EXPECT_THAT(pool_.Get(Context::Background(), "node4"), IsOk());
  EXPECT_THAT(only_yamux.Close(Context::Background()), IsOk());
}

TEST_F(ConnectionPoolTest, CloseEndsDialsAndConnectionsQuickly) {
  resolver_->addresses["slow"] = {"yamux://127.0.0.1:1009"};
  yamux_->modes["yamux://127.0.0.1:1009"] = "hang";
  auto a = *pool_.Get(Context::Background(), "node1");
  std::thread waiter([&] {
    EXPECT_THAT(pool_.Get(Context::Background(), "slow"), HasMessage("connection pool closed"));
  });
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(pool_.Close(Context::Background()), IsOk());
  // Five seconds is under both the 10 s dial timeout and the 10 s shutdown wait, so Close must
  // have ended the hanging dial instead of waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  waiter.join();
  EXPECT_TRUE(a->IsClosed());
  EXPECT_TRUE(yamux_->WaitCancelled(1));
  EXPECT_THAT(pool_.Get(Context::Background(), "node1"), HasMessage("connection pool closed"));
}

}  // namespace
}  // namespace ow::p2p
