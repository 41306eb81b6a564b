/*
 * Assembles the device's private network stack and implements the parts of it that talk to nodes.
 * New checks its inputs, builds the components and registers them in one container, and their Init
 * methods then find each other by registry name. A call to a coordinator goes from
 * CoordinatorService through PeerService to the connection pool, which resolves addresses through
 * NodesService and dials through a ServingTransport. ConfigSource repeats that path on its own
 * thread to fetch newer configurations, which it saves first and then puts into the node set that
 * the other components share.
 */
#include "privatenetwork/runtime.h"

#include "p2p/handshake.h"
#include "p2p/quic_transport.h"
#include "p2p/space/space_rpc.h"
#include "platform/files.h"

namespace ow::privatenetwork {

namespace nc = p2p::nodeconf;

p2p::YamuxTransportConfig RuntimeConfig::Yamux() const {
  p2p::YamuxTransportConfig c;
  c.dial_timeout = settings_.yamux_dial_timeout;
  c.session.write_timeout = settings_.yamux_write_timeout;
  c.session.keepalive = settings_.yamux_keepalive;
  return c;
}

p2p::QuicConfig RuntimeConfig::Quic() const {
  p2p::QuicConfig c;
  c.keep_alive = settings_.quic_keepalive;
  c.close_timeout = settings_.quic_close_timeout;
  c.write_timeout = settings_.quic_write_timeout;
  c.dial_timeout = settings_.quic_dial_timeout;
  c.max_streams = settings_.quic_max_streams;
  // Zeros are passed on unchanged; for the stream limit and the packet size they select the
  // library's default.
  c.initial_packet_size = settings_.quic_initial_packet_size;
  return c;
}

Result<void> NodesService::Init(p2p::App& app) {
  auto store = app.Get<PinnedStoreComponent>(kConfigStoreName);
  // Without a registered store the node set stays as it was constructed, and Init still succeeds.
  if (!store) return Ok();
  Result<nc::NodeConfig> last =
      store->Store().GetLast(Context::Background(), store->Store().network_id());
  if (last.ok()) {
    // Only a strictly higher generation replaces the configuration given to New: stored 7 beats
    // given 1, while a stored 1 leaves the given one in place.
    if (last->Generation() > nodes_.Config().Generation()) nodes_.Update(std::move(*last));
    return Ok();
  }
  // An empty store is normal on a first run. It is recognised by its message text, so that text
  // has to stay equal to kConfigNotFound; other errors fail Init.
  if (last.error().message() == nc::kConfigNotFound) return Ok();
  return std::move(last).error();
}

Result<std::vector<p2p::Address>> NodesService::PeerAddresses(const Context& ctx,
                                                              std::string_view peer_id) {
  // The context is checked once, before the lookup. Resolve takes no context, so a later
  // cancellation does not interrupt it.
  OW_RETURN_IF_ERROR(ctx.Err());
  return nodes_.Resolve(peer_id);
}

Result<void> PeerService::Init(p2p::App& app) {
  pool_ = app.Get<p2p::ConnectionPool>(p2p::kConnectionPoolName);
  if (!pool_) return Error::Plain("connection pool is not registered");
  return Ok();
}

Result<PeerService::Rpc> PeerService::Dial(const Context& ctx, std::string_view peer_id) {
  OW_ASSIGN_OR_RETURN(p2p::PoolLease lease, pool_->Acquire(ctx, peer_id));
  Rpc rpc;
  // The client is built from the lease's connection before the lease is moved into the result. Rpc
  // declares the lease first, so destruction drops the client before the lease it works over.
  rpc.client = std::make_unique<p2p::RpcClient>(lease.conn());
  rpc.lease = std::move(lease);
  return rpc;
}

Result<void> CoordinatorService::Init(p2p::App& app) {
  // Init only keeps pointers. The peer service has no pool until its own Init has run, so no calls
  // may be made through it here.
  nodes_ = app.Get<NodesService>(kNodesName);
  peers_ = app.Get<PeerService>(kPeerServiceName);
  auto config = app.Get<RuntimeConfig>(kConfigName);
  if (!nodes_ || !peers_ || !config) return Error::Plain("coordinator client needs the runtime");
  network_id_ = config->NodeConfig().network_id;
  return Ok();
}

Result<std::vector<uint8_t>> CoordinatorService::SignSpace(
    const Context& ctx, const p2p::space::RawSpaceHeaderWithId& header) {
  std::vector<Error> errors;
  // Coordinators are tried one after another and the first receipt ends the loop. Each failed dial
  // or call adds one error, so an empty list after the loop means there was no coordinator to ask.
  for (const std::string& peer : nodes_->Nodes().PeersWithRole(nc::kRoleCoordinator)) {
    Result<PeerService::Rpc> rpc = peers_->Dial(ctx, peer);
    if (!rpc.ok()) {
      errors.push_back(std::move(rpc).error());
      continue;
    }
    // The client borrows the RPC client owned by rpc, whose lease lasts until the end of this
    // iteration and so covers the call.
    p2p::space::CoordinatorClient client(*rpc->client);
    Result<std::vector<uint8_t>> receipt = client.SignSpace(ctx, header);
    if (receipt.ok()) return receipt;
    errors.push_back(std::move(receipt).error());
  }
  if (errors.empty()) return Error::Plain(kNoCoordinator);
  return Error::Join(std::move(errors));
}

Result<std::optional<nc::NodeConfig>> CoordinatorService::NewerConfiguration(const Context& ctx,
                                                                             uint64_t epoch) {
  std::vector<Error> errors;
  for (const std::string& peer : nodes_->Nodes().PeersWithRole(nc::kRoleCoordinator)) {
    Result<PeerService::Rpc> rpc = peers_->Dial(ctx, peer);
    if (!rpc.ok()) {
      errors.push_back(std::move(rpc).error());
      continue;
    }
    p2p::space::CoordinatorClient client(*rpc->client);
    auto got = client.NetworkConfiguration(ctx, network_id_, epoch);
    // An answer without a configuration is a success too: the first coordinator that replies
    // settles the question, and later ones are not asked whether they have something newer.
    if (got.ok()) return got;
    errors.push_back(std::move(got).error());
  }
  if (errors.empty()) return Error::Plain(kNoCoordinator);
  return Error::Join(std::move(errors));
}

Result<void> ConfigSource::Init(p2p::App& app) {
  coordinator_ = app.Get<CoordinatorService>(kCoordinatorName);
  store_ = app.Get<PinnedStoreComponent>(kConfigStoreName);
  nodes_ = app.Get<NodesService>(kNodesName);
  auto config = app.Get<RuntimeConfig>(kConfigName);
  if (!coordinator_ || !store_ || !nodes_ || !config) {
    return Error::Plain("configuration source needs the runtime");
  }
  period_ = config->Settings().space_sync_period;
  return Ok();
}

Result<bool> ConfigSource::Refresh(const Context& ctx) {
  uint64_t epoch = nodes_->Nodes().Config().Generation();
  OW_ASSIGN_OR_RETURN(std::optional<nc::NodeConfig> newer,
                      coordinator_->NewerConfiguration(ctx, epoch));
  // The reply is compared again with the generation read above. With 5 in use, a reply of 5 or 4
  // changes nothing and 6 goes on to the store.
  if (!newer || newer->Generation() <= epoch) return false;
  // The pinned store refuses what fails the checks; nothing else is kept.
  OW_RETURN_IF_ERROR(store_->Store().SaveLast(ctx, *newer));
  // This comes after the save because a refused or failed save must leave the node set in use
  // untouched, and because the move empties the value that the save reads.
  nodes_->Nodes().Update(std::move(*newer));
  return true;
}

Result<void> ConfigSource::Run(const Context& ctx) {
  // The loop's context derives from the background one, so the thread does not end with the
  // context passed to Run; Close stops it through cancel_.
  auto [run_ctx, cancel] = Context::WithCancel(Context::Background());
  (void)ctx;
  cancel_ = cancel;
  // The thread uses this directly, so Close has to join it before the object is destroyed.
  // Destroying a joinable std::thread would also terminate the process.
  thread_ = std::thread([this, run_ctx = run_ctx] {
    while (!run_ctx.Done()) {
      // Sleeping comes first, so with the default period the first refresh happens 600 seconds
      // after the start. Cancellation makes the sleep fail, which ends the thread.
      if (!run_ctx.Sleep(period_).ok()) return;
      // Each pass gets at most 30 seconds and is also cancelled with run_ctx. Its result is
      // dropped: after a failure the current configuration stays and the next period tries again.
      auto [pass, done] = Context::WithTimeout(run_ctx, std::chrono::seconds(30));
      (void)Refresh(pass);
      done();
    }
  });
  return Ok();
}

Result<void> ConfigSource::Close(const Context&) {
  // Cancelling must precede the join, which would otherwise wait on a loop that has no reason to
  // end. Both guards let Close run twice, or without a preceding Run.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  return Ok();
}

namespace {

// The transport the pool dials through: every connection the device opens
// also serves the calls the node opens on it (the space-sync methods the
// host registered, "Unimplemented" for the rest), since nodes cannot dial a
// device that never listens.
class ServingTransport final : public p2p::Transport {
 public:
  ServingTransport(std::shared_ptr<p2p::Transport> inner, std::shared_ptr<p2p::RpcServer> rpc)
      : inner_(std::move(inner)), rpc_(std::move(rpc)) {}
  Result<std::shared_ptr<p2p::MuxedConn>> Dial(const Context& ctx, const p2p::Address& address,
                                               std::string_view expected_peer_id) override {
    OW_ASSIGN_OR_RETURN(std::shared_ptr<p2p::MuxedConn> conn,
                        inner_->Dial(ctx, address, expected_peer_id));
    // Serving is set up before the pool receives the connection, so the node's calls have a server
    // by the time the device starts using it.
    rpc_->Serve(conn);
    return conn;
  }
  Result<uint16_t> Listen(const p2p::Address&, ConnHandler) override {
    return Error::Plain(kDeviceNeverListens);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<p2p::Transport> inner_;
  std::shared_ptr<p2p::RpcServer> rpc_;
};

}  // namespace

TransportComponent::~TransportComponent() {
  // Covers a component that is dropped without Close. After a normal Close the transport is closed
  // a second time here.
  if (transport_) transport_->Close();
}

Result<void> TransportComponent::Init(p2p::App& app) {
  auto config = app.Get<RuntimeConfig>(kConfigName);
  auto handshake = app.Get<HandshakeService>(kHandshakeName);
  auto pool = app.Get<p2p::ConnectionPool>(p2p::kConnectionPoolName);
  auto rpc = app.Get<p2p::RpcServer>(p2p::kRpcServerName);
  if (!config || !handshake || !pool || !rpc) return Error::Plain("transport needs the runtime");
  const p2p::Identity& identity = handshake->Identity();
  if (scheme_ == p2p::Address::Scheme::kYamux) {
    transport_ = std::make_shared<p2p::YamuxTransport>(identity, config->Yamux());
  } else {
    // The transport runs the credential handshake on its first stream.
    transport_ = std::make_shared<p2p::QuicTransport>(identity, config->Quic());
  }
  // The pool gets the serving wrapper while the component keeps the inner transport. Both share
  // one object, so closing the component also stops dialling through the pool's wrapper.
  pool->AddTransport(scheme_, std::make_shared<ServingTransport>(transport_, rpc));
  return Ok();
}

Result<void> TransportComponent::Close(const Context&) {
  if (transport_) transport_->Close();
  return Ok();
}

Result<std::shared_ptr<Runtime>> New(std::string_view config_bytes, std::string_view network_id,
                                     const std::filesystem::path& state_dir,
                                     const objecttree::AccountKeys* keys, RuntimeOptions options) {
  ParsedConfig parsed = ParseConfig(config_bytes, network_id);
  OW_RETURN_IF_ERROR(parsed.status);
  // The order matters: the null test guards the dereferences, and the peer key must be valid
  // before its public half is derived. The peer id has to be the one that key yields.
  if (keys == nullptr || !keys->sign_key.valid() || !keys->peer_key.valid() ||
      keys->peer_id != objecttree::PeerIdFromKey(keys->peer_key.GetPublic())) {
    return Error::Plain(kInvalidKeys);
  }
  if (state_dir.empty()) return Error::Plain(kStateDirRequired);
  // Mode 0700 restricts the state directory to its owner.
  OW_RETURN_IF_ERROR(platform::MakeDirs(platform::PosixFiles(), state_dir, 0700));

  auto rt = std::make_shared<Runtime>();
  rt->app = std::make_shared<p2p::App>();
  auto config = std::make_shared<RuntimeConfig>(parsed.config, state_dir);
  // The node set starts from its own copy of the parsed configuration. Later updates change that
  // copy, while RuntimeConfig keeps returning the document given to New.
  rt->nodes = std::make_shared<NodesService>(parsed.config);
  p2p::ConnectionPoolOptions pool_options;
  pool_options.shutdown_wait = config->Settings().pool_shutdown_wait;
  // The pool's single dial timeout is taken from the yamux setting; the QUIC setting has the same
  // default, 10 seconds.
  pool_options.dial_timeout = config->Settings().yamux_dial_timeout;
  // The options hold a bare pointer, so a clock supplied by the caller stays the caller's to own.
  platform::Clock& clock = options.clock ? *options.clock : platform::SystemClock();
  rt->pool = std::make_shared<p2p::ConnectionPool>(rt->nodes, clock, pool_options);
  rt->coordinator = std::make_shared<CoordinatorService>();
  rt->rpc = std::make_shared<p2p::RpcServer>();

  p2p::Identity identity;
  identity.peer_key = keys->peer_key;
  identity.account_key = keys->sign_key;
  identity.versions = config->Settings().handshake_versions.empty()
                          ? p2p::DefaultProtocolVersions()
                          : config->Settings().handshake_versions;
  identity.require_account = config->Settings().handshake_require_account;

  // Registration order, which the tests pin. The two transports are the same class and differ only
  // by scheme, which also gives each its registry name.
  std::vector<std::shared_ptr<p2p::Component>> components = {
      config,
      std::make_shared<AccountService>(*keys),
      std::make_shared<PinnedStoreComponent>(std::string(network_id), config->StoreDir()),
      rt->nodes,
      rt->coordinator,
      std::make_shared<ConfigSource>(),
      rt->rpc,
      rt->pool,
      std::make_shared<HandshakeService>(identity),
      std::make_shared<TransportComponent>(p2p::Address::Scheme::kYamux),
      std::make_shared<TransportComponent>(p2p::Address::Scheme::kQuic),
      std::make_shared<PeerService>(),
  };
  // The first refused registration ends New with its error. Success means registered, not started:
  // Init has yet to run through App::Start.
  for (auto& c : components) OW_RETURN_IF_ERROR(rt->app->Register(std::move(c)));
  return rt;
}

}  // namespace ow::privatenetwork
