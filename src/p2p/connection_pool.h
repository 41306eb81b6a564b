// ConnectionPool: one authenticated connection per peer, dialled on demand
// and reused by every caller.
//
// A peer's addresses come from a PeerResolver (the node configuration). Get
// dials all of them at once through the Transport registered for each
// scheme; the first connection that completes wins and the other dials are
// cancelled (a loser that still completes is closed). Concurrent Gets for one
// peer share one dial; a caller that gives up (its Context ends) leaves the
// dial running for the others. A connection that has closed is dropped and
// the next Get dials again.
//
// Idle connections: a connection is idle when nobody holds a lease on it
// (Acquire) and it was not handed out (Get, or a lease's release) for the
// peer's idle lifetime: the pool's default, or what SetIdleLifetime set for
// that peer (24 hours for the object-sync streams). Run starts the closer,
// which looks every `sweep_period` of the injected clock; SweepIdle does the
// same at once.
//
// Close stops dialling, closes every connection and waits at most
// `shutdown_wait` (and at most until its Context ends) for the pool's
// threads. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p/app.h"
#include "p2p/stream.h"
#include "p2p/transport.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace ow::p2p {

inline constexpr char kConnectionPoolName[] = "p2p.pool";

// Where a peer can be reached.
class PeerResolver {
 public:
  virtual ~PeerResolver() = default;
  virtual Result<std::vector<Address>> PeerAddresses(const Context& ctx,
                                                     std::string_view peer_id) = 0;
};

struct ConnectionPoolOptions {
  // Idle lifetime of a peer's connection unless SetIdleLifetime says otherwise.
  std::chrono::nanoseconds idle_lifetime = std::chrono::seconds(60);
  // How often the closer looks for idle connections.
  std::chrono::nanoseconds sweep_period = std::chrono::seconds(10);
  // The whole dial of one peer (all its addresses), resolver included.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(10);
  // The most Close waits for connections and dials to end.
  std::chrono::nanoseconds shutdown_wait = std::chrono::seconds(10);
};

struct ConnectionPoolState;

// Holds a peer's connection busy: it is not closed as idle while a lease
// lives. Releasing counts as a use.
class PoolLease {
 public:
  PoolLease() = default;
  PoolLease(PoolLease&&) noexcept = default;
  PoolLease& operator=(PoolLease&&) noexcept;
  ~PoolLease();
  const std::shared_ptr<MuxedConn>& conn() const { return conn_; }
  // Gives the connection back now. Idempotent.
  void Release();

 private:
  friend class ConnectionPool;
  std::shared_ptr<MuxedConn> conn_;
  std::weak_ptr<ConnectionPoolState> owner_;
  std::string peer_id_;
};

class ConnectionPool final : public Component, public Runnable {
 public:
  ConnectionPool(std::shared_ptr<PeerResolver> resolver, platform::Clock& clock,
                 ConnectionPoolOptions options = {}, platform::Logger log = {});
  ~ConnectionPool() override;

  // The transport that dials addresses of `scheme`; register before use.
  void AddTransport(Address::Scheme scheme, std::shared_ptr<Transport> transport);

  std::string Name() const override { return kConnectionPoolName; }
  Result<void> Init(App&) override { return Ok(); }
  // Starts the closer of idle connections.
  Result<void> Run(const Context& ctx) override;
  Result<void> Close(const Context& ctx) override;

  // The peer's connection, dialled if there is none. Fails "connection pool
  // closed", with the Context's error, or "cannot reach peer <id>: <each
  // address's error>".
  Result<std::shared_ptr<MuxedConn>> Get(const Context& ctx, std::string_view peer_id);
  // Get, holding the connection busy until the lease is released.
  Result<PoolLease> Acquire(const Context& ctx, std::string_view peer_id);
  // The idle lifetime of `peer_id`'s connections from now on (also before
  // the first dial).
  void SetIdleLifetime(std::string_view peer_id, std::chrono::nanoseconds lifetime);
  // Closes the connections idle for their lifetime now; returns how many.
  size_t SweepIdle();
  // Peers with an open connection.
  size_t size() const;

 private:
  static size_t SweepState(ConnectionPoolState& s);

  std::shared_ptr<ConnectionPoolState> state_;
};

}  // namespace ow::p2p
