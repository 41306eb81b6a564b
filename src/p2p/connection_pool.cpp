/*
 * Keeps one multiplexed connection per peer, dials on demand and closes connections nobody has
 * used for a while. Get returns the open connection or joins the peer's single dial, which runs on
 * its own thread, tries the peer's addresses in parallel and delivers its result through Finish.
 * Acquire adds a lease that keeps the idle sweep away until it is released. The shared state sits
 * behind one mutex, and connections are closed with that mutex free, because their close callbacks
 * lock it. Close fails the waiting callers, cancels running work and waits for the pool's threads.
 */
#include "p2p/connection_pool.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/close_once.h"

namespace ow::p2p {

namespace {

// One dial of one peer, shared by every Get waiting for it.
struct Dial {
  // Both fields are guarded by the pool's mutex and set in the same critical section, so a waiter
  // that sees `done` can read `result`.
  bool done = false;
  std::optional<Result<std::shared_ptr<MuxedConn>>> result;
};

// `leases` counts per peer, not per connection: if a leased connection closes, the entry stays
// without one, and a later dial fills it again.
struct Entry {
  std::shared_ptr<MuxedConn> conn;
  platform::Clock::SteadyTime last_used{};
  int leases = 0;
  std::shared_ptr<Dial> dial;
};

}  // namespace

// Held by shared_ptr apart from ConnectionPool, so that pool threads can keep it alive, and leases
// and close callbacks can tell whether it is gone. The clock is a plain reference and must outlive
// all of them.
struct ConnectionPoolState : std::enable_shared_from_this<ConnectionPoolState> {
  ConnectionPoolState(std::shared_ptr<PeerResolver> r, platform::Clock& c, ConnectionPoolOptions o,
                      platform::Logger l)
      : resolver(std::move(r)),
        clock(c),
        options(o),
        log(std::move(l)),
        ctx(Context::Background()) {
    auto [cx, cancel_fn] = Context::WithCancel(Context::Background());
    ctx = cx;
    cancel = cancel_fn;
  }

  // The caller must hold `mu`, as SweepState does.
  std::chrono::nanoseconds LifetimeOf(const std::string& peer) const {
    auto it = lifetimes.find(peer);
    return it == lifetimes.end() ? options.idle_lifetime : it->second;
  }

  // Runs `fn` on a thread that Close waits for. False when none could start.
  bool Spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      // Counted before the thread starts; otherwise Close could see zero threads while one is
      // about to run.
      ++threads;
    }
    try {
      std::thread([self = shared_from_this(), fn = std::move(fn)] {
        // Runs without `mu`, so `fn` may lock it. The thread is detached, and its count in
        // `threads` takes the place of a join.
        fn();
        std::lock_guard lock(self->mu);
        --self->threads;
        self->cv.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(mu);
      --threads;
      cv.notify_all();
      return false;
    }
  }

  void DialPeer(const std::string& peer, std::shared_ptr<Dial> dial);
  Result<std::shared_ptr<MuxedConn>> Race(const Context& dial_ctx, const std::string& peer,
                                          const std::vector<Address>& addresses);
  void Finish(const std::string& peer, const std::shared_ptr<Dial>& dial,
              Result<std::shared_ptr<MuxedConn>> result);

  std::shared_ptr<PeerResolver> resolver;
  platform::Clock& clock;
  const ConnectionPoolOptions options;
  platform::Logger log;
  // Parent of each dial's context and of the sweeper's sleep, so a single cancel in Close reaches
  // them all.
  Context ctx;
  CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable_any cv;                                    // a dial ended, a thread ended
  std::map<Address::Scheme, std::shared_ptr<Transport>> transports;  // GUARDED_BY(mu)
  std::map<std::string, Entry, std::less<>> peers;                   // GUARDED_BY(mu)
  std::map<std::string, std::chrono::nanoseconds, std::less<>> lifetimes;  // GUARDED_BY(mu)
  // Includes dials, the sweeper and the closing threads started by Close.
  int threads = 0;                                                         // GUARDED_BY(mu)
  bool closed = false;                                                     // GUARDED_BY(mu)
  bool running = false;                                                    // GUARDED_BY(mu)
  CloseOnce closer;
};

namespace {

std::string SchemeName(Address::Scheme s) { return s == Address::Scheme::kQuic ? "quic" : "yamux"; }

// The race between one peer's addresses.
struct RaceState {
  // Held by shared_ptr because Race returns at the first success, while slower dials still write
  // their outcome here.
  std::mutex mu;
  std::condition_variable_any cv;
  std::shared_ptr<MuxedConn> winner;  // GUARDED_BY(mu)
  // By address, so that the joined error lists them in the peer's order.
  std::vector<std::optional<Error>> errors;  // GUARDED_BY(mu)
  size_t pending = 0;                        // GUARDED_BY(mu)
};

}  // namespace

Result<std::shared_ptr<MuxedConn>> ConnectionPoolState::Race(
    const Context& dial_ctx, const std::string& peer, const std::vector<Address>& addresses) {
  if (addresses.empty()) return Error::Plain("no addresses");
  auto race = std::make_shared<RaceState>();
  race->errors.resize(addresses.size());
  std::vector<std::pair<size_t, std::shared_ptr<Transport>>> dials;
  {
    // Copies the transports out under the lock, so that the dials themselves run without it. For
    // two addresses where the first has no transport, errors[0] is filled and `dials` holds just
    // index 1.
    std::lock_guard lock(mu);
    for (size_t i = 0; i < addresses.size(); ++i) {
      const Address& a = addresses[i];
      auto t = transports.find(a.scheme);
      if (t == transports.end()) {
        race->errors[i] =
            Error::Plain(a.ToString() + ": no " + SchemeName(a.scheme) + " transport");
      } else {
        dials.emplace_back(i, t->second);
      }
    }
  }
  // Reads `errors` without locking: call it before any dial thread has started or with race->mu
  // held. A single error is returned as it is, not wrapped in a joined one.
  auto joined = [&race] {
    std::vector<Error> errors;
    for (auto& e : race->errors) {
      if (e) errors.push_back(*e);
    }
    return errors.size() == 1 ? errors[0] : Error::Join(std::move(errors));
  };
  if (dials.empty()) return joined();
  auto [race_ctx, cancel_race] = Context::WithCancel(dial_ctx);
  for (auto& [index, transport] : dials) {
    const Address& address = addresses[index];
    {
      std::lock_guard lock(race->mu);
      // Raised before the thread starts: a quick dial lowers it again, and an unsigned count would
      // wrap below zero.
      ++race->pending;
    }
    bool started = Spawn([race, index = index, address = address, transport = transport,
                          rctx = race_ctx, peer, cancel_race = cancel_race] {
      auto conn = transport->Dial(rctx, address, peer);
      std::shared_ptr<MuxedConn> loser;
      {
        std::lock_guard lock(race->mu);
        --race->pending;
        if (conn.ok()) {
          if (race->winner) {
            // A second success can arrive before the cancellation reaches it; the first one stored
            // stays the winner.
            loser = *conn;
          } else {
            race->winner = *conn;
          }
        } else {
          race->errors[index] = Error::Plain(address.ToString(), std::move(conn).error());
        }
      }
      race->cv.notify_all();
      if (conn.ok() && !loser) cancel_race();  // the others lost
      // Closed after race->mu is released, so a slow close does not hold up the others.
      if (loser) loser->Close();
    });
    if (!started) {
      std::lock_guard lock(race->mu);
      --race->pending;
      race->errors[index] = Error::Plain(address.ToString() + ": no thread for the dial");
    }
  }
  std::unique_lock lock(race->mu);
  // Ends with the first success, or when the last dial has failed, whichever comes first.
  race->cv.wait(lock, [&] { return race->winner || race->pending == 0; });
  if (race->winner) return race->winner;
  return joined();
}

void ConnectionPoolState::DialPeer(const std::string& peer, std::shared_ptr<Dial> dial) {
  // Derived from the pool's context, not from that of a calling Get: several callers may share
  // this dial, and one giving up must not end it for the rest.
  auto [dial_ctx, cancel_dial] = Context::WithTimeout(ctx, options.dial_timeout);
  Result<std::shared_ptr<MuxedConn>> result = Error::Plain("unreachable");
  auto addresses = resolver->PeerAddresses(dial_ctx, peer);
  if (!addresses.ok()) {
    result = Error::Plain("cannot reach peer " + peer, std::move(addresses).error());
  } else {
    auto conn = Race(dial_ctx, peer, *addresses);
    if (conn.ok()) {
      result = std::move(conn);
    } else {
      result = Error::Plain("cannot reach peer " + peer, std::move(conn).error());
    }
  }
  // Frees the timeout and stops dials of the race that are still under way.
  cancel_dial();
  Finish(peer, dial, std::move(result));
}

void ConnectionPoolState::Finish(const std::string& peer, const std::shared_ptr<Dial>& dial,
                                 Result<std::shared_ptr<MuxedConn>> result) {
  std::shared_ptr<MuxedConn> refused;
  {
    std::lock_guard lock(mu);
    auto it = peers.find(peer);
    // The result is taken only if the entry still waits for this very dial. Close clears the map,
    // so a dial that ends afterwards lands here and its connection is closed below.
    if (closed || it == peers.end() || it->second.dial != dial) {
      if (result.ok()) refused = *result;
      if (closed) result = Error::Plain("connection pool closed");
    } else {
      it->second.dial.reset();
      if (result.ok()) {
        it->second.conn = *result;
        it->second.last_used = clock.Steady();
      } else if (!it->second.conn && it->second.leases == 0) {
        // A failed dial leaves nothing behind unless leases still count on the entry.
        peers.erase(it);
      }
    }
    dial->done = true;
    dial->result = result;
  }
  // Wakes every waiting Get, since the condition variable is shared by all peers; each one checks
  // its own dial again.
  cv.notify_all();
  if (refused) {
    refused->Close();
    return;
  }
  if (!result.ok()) {
    log.Warning(result.error().message());
    return;
  }
  // Drop the entry as soon as the connection closes, so that the next Get
  // dials again without first finding a dead connection.
  std::weak_ptr<ConnectionPoolState> weak = shared_from_this();
  // The callback holds weak pointers, so it keeps neither the pool's state nor the connection
  // alive.
  std::weak_ptr<MuxedConn> weak_conn = *result;
  (*result)->OnClose([weak, weak_conn, peer] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu);
    auto it = self->peers.find(peer);
    auto conn = weak_conn.lock();
    if (it != self->peers.end() && (!conn || it->second.conn == conn)) {
      it->second.conn.reset();
      // The entry stays while a dial needs it to deliver its result or a lease needs it for its
      // count.
      if (!it->second.dial && it->second.leases == 0) self->peers.erase(it);
    }
  });
}

PoolLease& PoolLease::operator=(PoolLease&& other) noexcept {
  if (this != &other) {
    // Gives back the lease held so far before taking the other one, or its count would never drop
    // and the peer could not be swept.
    Release();
    conn_ = std::move(other.conn_);
    owner_ = std::move(other.owner_);
    peer_id_ = std::move(other.peer_id_);
  }
  return *this;
}

PoolLease::~PoolLease() { Release(); }

void PoolLease::Release() {
  // An empty `conn_` marks a lease that is released or moved from, so a second release does not
  // lower the count twice.
  if (!conn_) return;
  if (auto owner = owner_.lock()) {
    std::lock_guard lock(owner->mu);
    auto it = owner->peers.find(peer_id_);
    if (it != owner->peers.end()) {
      --it->second.leases;
      // The idle time starts at the release, not at the moment the lease was taken.
      it->second.last_used = owner->clock.Steady();
    }
  }
  // Dropped after the lock is gone, because this may be the last reference and destroy the
  // connection.
  conn_.reset();
  owner_.reset();
}

ConnectionPool::ConnectionPool(std::shared_ptr<PeerResolver> resolver, platform::Clock& clock,
                               ConnectionPoolOptions options, platform::Logger log)
    : state_(std::make_shared<ConnectionPoolState>(std::move(resolver), clock, options,
                                                   std::move(log))) {}

// May block for as long as Close waits for the pool's threads.
ConnectionPool::~ConnectionPool() { (void)Close(Context::Background()); }

// Replaces an earlier transport of the same scheme; dials that already copied the old one carry on
// with it.
void ConnectionPool::AddTransport(Address::Scheme scheme, std::shared_ptr<Transport> transport) {
  std::lock_guard lock(state_->mu);
  state_->transports[scheme] = std::move(transport);
}

Result<void> ConnectionPool::Run(const Context&) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Error::Plain("connection pool closed");
    // A second call succeeds without starting another sweeper.
    if (state_->running) return Ok();
    state_->running = true;
  }
  std::weak_ptr<ConnectionPoolState> weak = state_;
  Context ctx = state_->ctx;
  auto period = state_->options.sweep_period;
  platform::Clock& clock = state_->clock;
  if (!state_->Spawn([weak, ctx, period, &clock] {
        // The sleep fails once Close cancels the context, which ends the thread and lets Close
        // finish waiting.
        while (clock.Sleep(ctx, period).ok()) {
          auto s = weak.lock();
          if (!s) return;
          ConnectionPool::SweepState(*s);
        }
      })) {
    return Error::Plain("cannot start the connection closer");
  }
  return Ok();
}

Result<std::shared_ptr<MuxedConn>> ConnectionPool::Get(const Context& ctx,
                                                       std::string_view peer_id) {
  auto& s = *state_;
  std::shared_ptr<Dial> dial;
  std::shared_ptr<MuxedConn> dead;
  std::string peer(peer_id);
  {
    std::unique_lock lock(s.mu);
    if (s.closed) return Error::Plain("connection pool closed");
    Entry& e = s.peers[peer];
    if (e.conn && !e.conn->IsClosed()) {
      // This refreshes the idle time but takes no lease, so the sweep may close the connection
      // later while the caller still holds it.
      e.last_used = s.clock.Steady();
      return e.conn;
    }
    // Taken out here and closed further down, once the lock is free.
    dead = std::move(e.conn);
    e.conn.reset();
    if (!e.dial) {
      e.dial = std::make_shared<Dial>();
      auto d = e.dial;
      // Spawn locks the mutex itself, so it must be free here. The entry can be erased meanwhile,
      // so `e` is not used again and the peer is looked up anew.
      lock.unlock();
      if (!s.Spawn([st = state_, peer, d] { st->DialPeer(peer, d); })) {
        s.Finish(peer, d, Error::Plain("cannot reach peer " + peer + ": no thread for the dial"));
      }
      lock.lock();
    }
    dial = s.peers[peer].dial;
    if (!dial) {
      // Finished while the lock was released.
      auto it = s.peers.find(peer);
      if (it != s.peers.end() && it->second.conn) {
        it->second.last_used = s.clock.Steady();
        return it->second.conn;
      }
    }
  }
  if (dead) dead->Close();
  if (!dial) return Get(ctx, peer_id);
  std::unique_lock lock(s.mu);
  // If the caller's context ends, only this wait ends; the dial goes on for the others.
  if (!ctx.Wait(s.cv, lock, [&] { return dial->done; })) return ctx.Err().error();
  if (dial->result->ok()) {
    auto it = s.peers.find(peer);
    if (it != s.peers.end()) it->second.last_used = s.clock.Steady();
  }
  return *dial->result;
}

Result<PoolLease> ConnectionPool::Acquire(const Context& ctx, std::string_view peer_id) {
  for (;;) {
    OW_ASSIGN_OR_RETURN(auto conn, Get(ctx, peer_id));
    std::lock_guard lock(state_->mu);
    auto it = state_->peers.find(peer_id);
    // Swept or replaced between the two steps: take the current one.
    if (it == state_->peers.end() || it->second.conn != conn) continue;
    // Counted in the same critical section that confirmed the entry, so the sweep cannot slip in
    // between.
    ++it->second.leases;
    PoolLease lease;
    lease.conn_ = std::move(conn);
    lease.owner_ = state_;
    lease.peer_id_ = std::string(peer_id);
    return lease;
  }
}

// Applies from the next sweep, also to a connection that is already open, and may be set before
// the peer is first dialled.
void ConnectionPool::SetIdleLifetime(std::string_view peer_id, std::chrono::nanoseconds lifetime) {
  std::lock_guard lock(state_->mu);
  state_->lifetimes[std::string(peer_id)] = lifetime;
}

size_t ConnectionPool::SweepState(ConnectionPoolState& s) {
  std::vector<std::shared_ptr<MuxedConn>> idle;
  {
    std::lock_guard lock(s.mu);
    auto now = s.clock.Steady();
    for (auto it = s.peers.begin(); it != s.peers.end();) {
      Entry& e = it->second;
      // An idle time equal to the lifetime counts as expired: with 60 s, a connection last used
      // exactly 60 s ago is closed. Leased peers and those with a dial in progress are passed
      // over.
      if (e.conn && e.leases == 0 && !e.dial && now - e.last_used >= s.LifetimeOf(it->first)) {
        idle.push_back(std::move(e.conn));
        it = s.peers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed outside the lock: a connection's close callbacks take it.
  for (auto& c : idle) c->Close();
  return idle.size();
}

size_t ConnectionPool::SweepIdle() { return SweepState(*state_); }

size_t ConnectionPool::size() const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  // Entries that are still dialling or whose connection has closed do not count.
  for (const auto& [peer, e] : state_->peers) n += e.conn && !e.conn->IsClosed();
  return n;
}

Result<void> ConnectionPool::Close(const Context& ctx) {
  auto& s = *state_;
  return s.closer.Run([&]() -> Result<void> {
    std::vector<std::shared_ptr<MuxedConn>> conns;
    {
      std::lock_guard lock(s.mu);
      // Set in the same critical section that empties the map, so a later Get is refused and a
      // dial finishing late closes its own connection.
      s.closed = true;
      for (auto& [peer, e] : s.peers) {
        if (e.conn) conns.push_back(std::move(e.conn));
        // Answers the waiting callers right away instead of making them wait for the cancelled
        // dial to return.
        if (e.dial && !e.dial->done) {
          e.dial->done = true;
          e.dial->result = Error::Plain("connection pool closed");
        }
      }
      s.peers.clear();
    }
    s.cv.notify_all();
    s.cancel();
    // Connections close in parallel: each may take a little while to say
    // goodbye to its peer.
    for (auto& c : conns) {
      // Runs on a counted thread, so the wait below covers it; if no thread can start, the
      // connection is closed here instead.
      if (!s.Spawn([c] { c->Close(); })) c->Close();
    }
    conns.clear();
    auto until = Context::Clock::now() +
                 std::chrono::duration_cast<Context::Clock::duration>(s.options.shutdown_wait);
    std::unique_lock lock(s.mu);
    // Ends when all pool threads are gone, when `ctx` ends or after shutdown_wait. A call from one
    // of the pool's own threads would wait for itself until the limit.
    if (!ctx.Wait(
            s.cv, lock, [&] { return s.threads == 0; }, until)) {
      return Error::Plain("connection pool shutdown timed out");
    }
    return Ok();
  });
}

}  // namespace ow::p2p
