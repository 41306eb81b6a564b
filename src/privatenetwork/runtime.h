// Runtime: the device's private network stack, assembled in the peer-to-peer
// library's component container.
//
// New checks the configuration and the account keys, then registers, in this
// order: the settings ("config"), the account service, the pinned
// configuration store, the node-configuration service, the coordinator
// client, the coordinator-based configuration source, the RPC server, the
// connection pool, the handshake service, the yamux transport, the QUIC
// transport and the peer service. The space host (host.h) adds its
// components before the container is started; the caller starts it
// (App::Start) and closes it through Close.
//
// The device never listens: both transports only dial, and every connection
// they make serves the RPC server's services for the calls that the node at
// the other end opens on it. Every setting of
// RuntimeSettings reaches the stack it names (transport timers, pool and RPC
// limits).
//
// Plain errors without codes:
//   the messages of ParseConfig (config.h)
//   "valid private network account keys are required"
//   "private network state directory is required"
//
// Thread-safe once assembled; Close is idempotent.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "objecttree/account_keys.h"
#include "p2p/app.h"
#include "p2p/connection_pool.h"
#include "p2p/nodeconf/config_store.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/quic_config.h"
#include "p2p/rpc_client.h"
#include "p2p/rpc_server.h"
#include "p2p/space/header.h"
#include "p2p/transport.h"
#include "p2p/yamux_transport.h"
#include "platform/clock.h"
#include "privatenetwork/config.h"

namespace ow::privatenetwork {

// Registry names of the runtime's components.
inline constexpr char kConfigName[] = "config";
inline constexpr char kAccountName[] = "p2p.account";
inline constexpr char kConfigStoreName[] = "p2p.nodeconf_store";
inline constexpr char kNodesName[] = "p2p.nodeconf";
inline constexpr char kCoordinatorName[] = "p2p.coordinator";
inline constexpr char kConfigSourceName[] = "p2p.nodeconf_source";
inline constexpr char kHandshakeName[] = "p2p.handshake";
inline constexpr char kYamuxName[] = "p2p.yamux";
inline constexpr char kQuicName[] = "p2p.quic";
inline constexpr char kPeerServiceName[] = "p2p.peer";

inline constexpr char kInvalidKeys[] = "valid private network account keys are required";
inline constexpr char kStateDirRequired[] = "private network state directory is required";
inline constexpr char kNoCoordinator[] = "no private network coordinator";
inline constexpr char kDeviceNeverListens[] = "the device does not listen for connections";

// The fixed settings the device gives the library.
struct RuntimeSettings {
  size_t rpc_max_message = 4 << 20;
  bool rpc_compression = false;
  bool handshake_require_account = true;
  std::vector<uint32_t> handshake_versions;  // empty: the library's own list
  std::vector<std::string> yamux_listen;     // none: the device only dials
  std::chrono::milliseconds yamux_write_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds yamux_dial_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds yamux_keepalive = std::chrono::seconds(30);
  std::vector<std::string> quic_listen;
  std::chrono::milliseconds quic_write_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds quic_close_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds quic_dial_timeout = std::chrono::seconds(10);
  uint32_t quic_max_streams = 0;          // the library's default
  uint32_t quic_initial_packet_size = 0;  // the library's default
  std::chrono::milliseconds quic_keepalive = std::chrono::seconds(30);
  std::chrono::seconds space_gc_lifetime{0};
  std::chrono::seconds space_sync_period{600};
  bool space_keep_trees_in_memory = true;
  size_t stream_send_queue = 256;
  size_t stream_dial_workers = 4;
  size_t stream_dial_queue = 64;
  std::chrono::milliseconds pool_shutdown_wait = std::chrono::seconds(10);
};

// "config": the parsed configuration, the state directory and the settings.
class RuntimeConfig final : public p2p::Component {
 public:
  RuntimeConfig(p2p::nodeconf::NodeConfig config, std::filesystem::path state_dir)
      : config_(std::move(config)), state_dir_(std::move(state_dir)) {}
  std::string Name() const override { return kConfigName; }
  Result<void> Init(p2p::App&) override { return Ok(); }

  const p2p::nodeconf::NodeConfig& NodeConfig() const { return config_; }
  std::filesystem::path StoreDir() const { return state_dir_ / "network"; }
  const std::filesystem::path& StateDir() const { return state_dir_; }
  const RuntimeSettings& Settings() const { return settings_; }
  p2p::YamuxTransportConfig Yamux() const;
  p2p::QuicConfig Quic() const;

 private:
  p2p::nodeconf::NodeConfig config_;
  std::filesystem::path state_dir_;
  RuntimeSettings settings_;
};

// The account service: the device's account keys.
class AccountService final : public p2p::Component {
 public:
  explicit AccountService(objecttree::AccountKeys keys) : keys_(std::move(keys)) {}
  std::string Name() const override { return kAccountName; }
  Result<void> Init(p2p::App&) override { return Ok(); }
  const objecttree::AccountKeys& Keys() const { return keys_; }

 private:
  objecttree::AccountKeys keys_;
};

// The pinned store, under the file store's name: Init fails when the stored
// configuration of the pinned network fails the checks.
class PinnedStoreComponent final : public p2p::Component {
 public:
  PinnedStoreComponent(std::string network_id, std::filesystem::path dir)
      : files_(std::move(dir)), store_(std::move(network_id), &files_) {}
  std::string Name() const override { return kConfigStoreName; }
  Result<void> Init(p2p::App&) override { return store_.Init(); }
  PinnedStore& Store() { return store_; }

 private:
  p2p::nodeconf::FileConfigStore files_;
  PinnedStore store_;
};

// The node-configuration service: responsibility, roles, addresses (the
// pool resolves peers through it).
class NodesService final : public p2p::Component, public p2p::PeerResolver {
 public:
  explicit NodesService(p2p::nodeconf::NodeConfig config) : nodes_(std::move(config)) {}
  std::string Name() const override { return kNodesName; }
  // Takes a newer stored configuration of the pinned network, if any.
  Result<void> Init(p2p::App& app) override;
  Result<std::vector<p2p::Address>> PeerAddresses(const Context& ctx,
                                                  std::string_view peer_id) override;
  p2p::nodeconf::Nodes& Nodes() { return nodes_; }

 private:
  p2p::nodeconf::Nodes nodes_;
};

// The peer service: RPC clients over the pool's connections.
class PeerService final : public p2p::Component {
 public:
  std::string Name() const override { return kPeerServiceName; }
  Result<void> Init(p2p::App& app) override;
  // A lease on the peer's connection and a client over it.
  struct Rpc {
    p2p::PoolLease lease;
    std::unique_ptr<p2p::RpcClient> client;
  };
  Result<Rpc> Dial(const Context& ctx, std::string_view peer_id);

 private:
  std::shared_ptr<p2p::ConnectionPool> pool_;
};

// The coordinator client: asks a coordinator of the configuration to sign a
// space (the first that answers, in document order).
class CoordinatorService final : public p2p::Component {
 public:
  std::string Name() const override { return kCoordinatorName; }
  Result<void> Init(p2p::App& app) override;
  Result<std::vector<uint8_t>> SignSpace(const Context& ctx,
                                         const p2p::space::RawSpaceHeaderWithId& header);
  // A newer configuration from a coordinator, if one has it (not checked).
  Result<std::optional<p2p::nodeconf::NodeConfig>> NewerConfiguration(const Context& ctx,
                                                                      uint64_t epoch);

 private:
  std::shared_ptr<NodesService> nodes_;
  std::shared_ptr<PeerService> peers_;
  std::string network_id_;
};

// The coordinator-based configuration source: every synchronisation period,
// asks the coordinator for a newer configuration; one that passes the pinned
// store's checks is kept and handed to the node-configuration service.
class ConfigSource final : public p2p::Component, public p2p::Runnable {
 public:
  std::string Name() const override { return kConfigSourceName; }
  Result<void> Init(p2p::App& app) override;
  Result<void> Run(const Context& ctx) override;
  Result<void> Close(const Context& ctx) override;
  // One refresh now; whether a newer configuration was taken.
  Result<bool> Refresh(const Context& ctx);

 private:
  std::shared_ptr<CoordinatorService> coordinator_;
  std::shared_ptr<PinnedStoreComponent> store_;
  std::shared_ptr<NodesService> nodes_;
  std::chrono::seconds period_{600};
  CancelFunc cancel_;
  std::thread thread_;
};

// The handshake service: what the device proves to nodes.
class HandshakeService final : public p2p::Component {
 public:
  explicit HandshakeService(p2p::Identity identity) : identity_(std::move(identity)) {}
  std::string Name() const override { return kHandshakeName; }
  Result<void> Init(p2p::App&) override { return Ok(); }
  const p2p::Identity& Identity() const { return identity_; }

 private:
  p2p::Identity identity_;
};

// A transport as a component: built in Init from the settings and the
// handshake, given to the pool for its scheme, where each connection it dials
// is served by the RPC server; closed on Close. Never listens.
class TransportComponent final : public p2p::Component, public p2p::Runnable {
 public:
  explicit TransportComponent(p2p::Address::Scheme scheme) : scheme_(scheme) {}
  ~TransportComponent() override;
  std::string Name() const override {
    return scheme_ == p2p::Address::Scheme::kYamux ? kYamuxName : kQuicName;
  }
  Result<void> Init(p2p::App& app) override;
  Result<void> Run(const Context&) override { return Ok(); }
  Result<void> Close(const Context&) override;
  const std::shared_ptr<p2p::Transport>& Transport() const { return transport_; }

 private:
  p2p::Address::Scheme scheme_;
  std::shared_ptr<p2p::Transport> transport_;
};

struct Runtime {
  std::shared_ptr<p2p::App> app;
  std::shared_ptr<p2p::ConnectionPool> pool;
  std::shared_ptr<NodesService> nodes;
  std::shared_ptr<CoordinatorService> coordinator;
  std::shared_ptr<p2p::RpcServer> rpc;

  // Closes the container's components. Idempotent.
  Result<void> Close(const Context& ctx) { return app->Close(ctx); }
};

struct RuntimeOptions {
  platform::Clock* clock = nullptr;  // null: the system clock
};

Result<std::shared_ptr<Runtime>> New(std::string_view config_bytes, std::string_view network_id,
                                     const std::filesystem::path& state_dir,
                                     const objecttree::AccountKeys* keys,
                                     RuntimeOptions options = {});

}  // namespace ow::privatenetwork
