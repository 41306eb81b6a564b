/*
 * Keeps a device's private spaces open and in step with their responsible nodes. OpenSpace
 * registers an entry in spaces_ and fills it from local storage or a fetched copy; RPC handlers,
 * GetTree and incoming messages find the space there by id. Outgoing messages go through the
 * stream pool, which calls back into OpenStream to dial and HandleMessage to deliver. A stream
 * that ends or fails to open requests recovery, whose thread runs Reconnect to compare heads and
 * subscribe again. Close cancels the shared ctx_, then stops the thread, the streams and the
 * storage in that order.
 */
#include "privatenetwork/host.h"

#include "p2p/message_stream.h"
#include "p2p/rpc_client.h"
#include "p2p/rpc_server.h"
#include "p2p/rpc_status.h"
#include "p2p/space/head_sync.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_rpc.h"
#include "p2p/stream.h"
#include "space.pb.h"

namespace ow::privatenetwork {

namespace sp = p2p::space;

namespace {

// Returns a view, not a copy: the string must outlive the span and stay unmodified while it is in
// use.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A single error comes back unwrapped, so its message can still be compared with the plain error
// constants. Callers check for an empty list first.
Error JoinOrFirst(std::vector<Error> errors) {
  if (errors.size() == 1) return std::move(errors[0]);
  return Error::Join(std::move(errors));
}

}  // namespace

// The sender interface returns nothing, so a failed broadcast is dropped here. The background
// context means that no caller's deadline applies.
void SpacePeers::Broadcast(const sp::ObjectSyncMessage& message) {
  (void)host_->BroadcastMessage(Context::Background(), message);
}

// SendMessage refuses a peer that is not responsible for the message's space; that refusal is
// dropped here like any other error.
void SpacePeers::Send(std::string_view peer_id, const sp::ObjectSyncMessage& message) {
  (void)host_->SendMessage(Context::Background(), peer_id, message);
}

Host::Host(Runtime* runtime, std::shared_ptr<StorageProvider> storage, HostOptions options)
    : runtime_(runtime), storage_(std::move(storage)), options_(std::move(options)) {
  // ctx_ is the parent of the host's own work: the recovery thread, the dialled streams and the
  // peer lookups for broadcasts. Cancelling it in Close is what ends them.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  platform::Clock& clock = options_.clock ? *options_.clock : platform::SystemClock();
  // Stream recovery decides when a pass runs; the pass itself is Reconnect.
  recovery_ = std::make_unique<StreamRecovery>(
      clock, [this](const Context& pass) { return Reconnect(pass); });
  auto config = runtime_->app->Get<RuntimeConfig>(kConfigName);
  p2p::StreamPoolOptions pool_options;
  // Without a registered configuration the pool keeps the defaults of StreamPoolOptions.
  if (config) {
    pool_options.send_queue = config->Settings().stream_send_queue;
    pool_options.dial_workers = config->Settings().stream_dial_workers;
    pool_options.dial_queue = config->Settings().stream_dial_queue;
  }
  // Without an account service sign_key_ stays default-constructed, and SpaceOptionsFor hands it
  // on in that state.
  if (auto account = runtime_->app->Get<AccountService>(kAccountName)) {
    sign_key_ = account->Keys().sign_key;
  }
  // Both callbacks capture this, so the pool must not call them once the host is gone; Close,
  // which the destructor also runs, closes the pool first. The result of HandleMessage is dropped,
  // so the pool does not learn that a message was refused.
  streams_ = std::make_unique<p2p::StreamPool>(
      [this](const Context& c, const std::string& peer) { return OpenStream(c, peer); },
      [this](const Context& c, const std::string& peer, std::string message) {
        (void)HandleMessage(c, peer, message);
      },
      pool_options);
}

Host::~Host() { (void)Close(Context::Background()); }

Result<std::shared_ptr<Host>> AttachSpaces(Runtime* runtime, const std::filesystem::path& dir,
                                           HostOptions options) {
  if (runtime == nullptr || runtime->app == nullptr || dir.empty()) {
    return Error::Plain(kHostArgsRequired);
  }
  // The host registers itself under the tree-manager name, so a component found there means that
  // spaces are already attached.
  if (runtime->app->Get(kTreeManagerName) != nullptr) return Error::Plain(kHostAttached);
  auto storage = std::make_shared<StorageProvider>(dir / "spaces");
  std::shared_ptr<Host> host(new Host(runtime, storage, std::move(options)));
  // Order matters because the container closes in reverse: the stream pool goes first, then the
  // host, and the storage that the host's spaces rely on goes last. StreamPoolComponent holds a
  // bare pointer, while the container's own reference and the two HostFace objects keep the host
  // alive.
  std::vector<std::shared_ptr<p2p::Component>> components = {
      storage,
      host,
      std::make_shared<HostFace>(kPeerManagerName, host),
      std::make_shared<Credentials>(runtime),
      std::make_shared<HostFace>(kStreamHandlerName, host),
      std::make_shared<StreamPoolComponent>(host.get()),
  };
  for (auto& c : components) OW_RETURN_IF_ERROR(runtime->app->Register(std::move(c)));
  return host;
}

// Builds the method table of the space-sync service. It needs the RPC server to be registered
// already and fails otherwise.
Result<void> Host::Init(p2p::App& app) {
  auto rpc = app.Get<p2p::RpcServer>(p2p::kRpcServerName);
  if (!rpc) return Error::Plain("rpc server is not registered");
  p2p::RpcMethods methods;
  methods["HeadSync"] = [this](p2p::ServerCall& call) -> Result<void> {
    std::string req;
    OW_ASSIGN_OR_RETURN(bool got, call.RecvBytes(&req));
    // RecvBytes succeeded but delivered no message: the caller ended the call without sending a
    // request.
    if (!got) return p2p::RpcError(p2p::RpcCode::kInternal, "call without a request");
    OW_ASSIGN_OR_RETURN(sp::HeadSyncMessage m, sp::DecodeHeadSync(Bytes(req)));
    // Authorize comes before Lookup, so a peer that is not responsible gets the same refusal
    // whether or not the space is open here.
    OW_RETURN_IF_ERROR(Authorize(call.ctx(), m.space_id));
    OW_ASSIGN_OR_RETURN(sp::Space * space, Lookup(call.ctx(), m.space_id));
    OW_ASSIGN_OR_RETURN(sp::HeadSyncMessage reply, space->HandleHeadSync(call.peer(), m));
    return call.SendBytes(sp::EncodeHeadSync(reply));
  };
  // Uses the same message format as HeadSync, but the comparison runs over the elements of the
  // space's key-value store, collected afresh for each call.
  methods["StoreDiff"] = [this](p2p::ServerCall& call) -> Result<void> {
    std::string req;
    OW_ASSIGN_OR_RETURN(bool got, call.RecvBytes(&req));
    if (!got) return p2p::RpcError(p2p::RpcCode::kInternal, "call without a request");
    OW_ASSIGN_OR_RETURN(sp::HeadSyncMessage m, sp::DecodeHeadSync(Bytes(req)));
    OW_RETURN_IF_ERROR(Authorize(call.ctx(), m.space_id));
    OW_ASSIGN_OR_RETURN(sp::Space * space, Lookup(call.ctx(), m.space_id));
    OW_ASSIGN_OR_RETURN(auto elements, space->Kv().Elements());
    return call.SendBytes(sp::EncodeHeadSync(sp::Respond(sp::ElementSet(std::move(elements)), m)));
  };
  // Returns the key-value entries behind the requested keys as raw bytes, all in one final
  // response message.
  methods["StoreElements"] = [this](p2p::ServerCall& call) -> Result<void> {
    sp::pb::StoreElementsRequest req;
    OW_ASSIGN_OR_RETURN(bool got, call.Recv(&req));
    if (!got) return p2p::RpcError(p2p::RpcCode::kInternal, "call without a request");
    OW_RETURN_IF_ERROR(Authorize(call.ctx(), req.space_id()));
    OW_ASSIGN_OR_RETURN(sp::Space * space, Lookup(call.ctx(), req.space_id()));
    std::vector<std::string> keys(req.keys().begin(), req.keys().end());
    OW_ASSIGN_OR_RETURN(auto entries, space->Kv().Entries(keys));
    sp::pb::StoreElementsResponse out;
    for (const auto& e : entries) out.add_entries(e.data(), e.size());
    return call.SendLast(out);
  };
  methods[kObjectSyncStreamMethod] = [this](p2p::ServerCall& call) -> Result<void> {
    // 256 matches the queue_size that OpenStream gives to a dialled stream.
    return streams_->ServeCall(call, 256);
  };
  // These names are registered so that a caller gets an explicit kUnimplemented from this service.
  for (const char* name :
       {"ObjectSync", "StoreApply", "AclAddRecord", "AclGetRecords", "SpacePull", "SpacePush"}) {
    methods[name] = [](p2p::ServerCall&) -> Result<void> {
      return p2p::RpcError(p2p::RpcCode::kUnimplemented, "Unimplemented");
    };
  }
  return rpc->Register(sp::kSpaceSyncService, std::move(methods));
}

// Ignores the passed context: the thread runs under ctx_, so it lasts until Close and not just
// until start-up ends.
Result<void> Host::Run(const Context&) {
  std::lock_guard lock(mu_);
  // Assigning to a std::thread that is still joinable would terminate the process, so a second Run
  // does nothing. After Close no thread may start, since nobody would join it.
  if (closed_ || recovery_thread_.joinable()) return Ok();
  recovery_thread_ = std::thread([this] { recovery_->Run(ctx_); });
  return Ok();
}

// The first call does the work. A later or concurrent one returns Ok at once, possibly before the
// first has finished.
Result<void> Host::Close(const Context& ctx) {
  std::map<std::string, std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    cancel_();
    // Taking the entries out under mu_ leaves the map empty, and closed_ stops OpenSpace from
    // adding more. The local map also keeps each entry's SpacePeers, which the spaces point to as
    // their sender, alive until after CloseAll.
    entries.swap(spaces_);
  }
  // Must run without mu_: a recovery pass takes mu_ in Reconnect and Lookup, so joining under the
  // lock would deadlock. The cancel above has to come first, as the thread runs until ctx_ ends.
  if (recovery_thread_.joinable()) recovery_thread_.join();
  std::vector<Error> errors;
  if (auto r = streams_->Close(ctx); !r.ok()) errors.push_back(std::move(r).error());
  for (auto& kv : entries) {
    auto& entry = kv.second;
    {
      // An opening may still be in progress. Its Create sets the builder before ready becomes
      // true, so clearing the entry earlier could be undone. OpenSpace sets ready on failure too,
      // so the wait does not depend on success.
      std::unique_lock lock(entry->ready_mu);
      entry->ready_cv.wait(lock, [&] { return entry->ready; });
    }
    std::lock_guard trees(entry->trees_mu);
    // Trees and builder are bare pointers to objects that the entry does not own. Dropping them
    // before CloseAll makes a GetTree that already holds this entry fail with kBuilderNotReady
    // instead of returning a stale tree.
    entry->trees.clear();
    entry->builder = nullptr;
  }
  if (auto r = storage_->CloseAll(); !r.ok()) errors.push_back(std::move(r).error());
  if (errors.empty()) return Ok();
  return JoinOrFirst(std::move(errors));
}

sp::SpaceOptions Host::SpaceOptionsFor(Entry& entry) {
  sp::SpaceOptions o;
  o.role = sp::SpaceRole::kDevice;
  o.local_key = sign_key_;
  // A bare pointer into the entry, so the entry must outlive the space.
  o.sender = entry.peers.get();
  return o;
}

// Tries local storage first. Only the kSpaceStorageMissing message leads to a fetch; any other
// storage error is returned as it is, so a damaged or busy store is not replaced by a fetched
// copy.
Result<sp::Space*> Host::Create(const Context& ctx, const std::string& space_id, Entry& entry) {
  Result<sp::Space*> space = storage_->WaitSpaceStorage(ctx, space_id, SpaceOptionsFor(entry));
  if (!space.ok() && space.error().message() == kSpaceStorageMissing) {
    // A fetcher given in the options takes precedence; without one the responsible nodes are asked
    // through PullSpace.
    OW_ASSIGN_OR_RETURN(SpacePayload payload,
                        options_.fetch ? options_.fetch(ctx, space_id) : PullSpace(ctx, space_id));
    // Checked before anything is stored, so a payload for another space cannot end up under this
    // id.
    if (payload.header.id != space_id) return Error::Plain("fetched space is another space");
    space = storage_->CreateSpaceStorage(ctx, payload, SpaceOptionsFor(entry));
  }
  if (!space.ok()) return space;
  // The tree syncer's Init: from now on GetTree works for this space.
  std::lock_guard trees(entry.trees_mu);
  entry.builder = *space;
  return space;
}

Result<SpacePayload> Host::PullSpace(const Context& ctx, const std::string& space_id) {
  // A space this device never stored (a provisioned workspace on its first
  // open): its header and access list from the first responsible node that
  // gives them.
  std::vector<Error> errors;
  for (const std::string& node : runtime_->nodes->Nodes().ResponsibleTreeNodes(space_id)) {
    // The lease stays in scope until the end of this round, which keeps the connection held while
    // the client uses it.
    Result<p2p::PoolLease> lease = runtime_->pool->Acquire(ctx, node);
    if (!lease.ok()) {
      errors.push_back(std::move(lease).error());
      continue;
    }
    p2p::RpcClient rpc(lease->conn());
    auto pulled = sp::PullSpace(ctx, rpc, space_id);
    if (pulled.ok()) return SpacePayload{std::move(pulled->first), std::move(pulled->second)};
    errors.push_back(std::move(pulled).error());
  }
  // No error and no result means that no node is responsible for the space, so the answer is the
  // same as for missing storage.
  if (errors.empty()) return Error::Plain(kSpaceStorageMissing);
  return Error::Join(std::move(errors));
}

// The first caller for an id inserts an unready entry and does the opening; others find that entry
// and wait on it. With three concurrent calls for one id, Create runs once and all three get its
// result.
Result<sp::Space*> Host::OpenSpace(const Context& ctx, const std::string& space_id) {
  if (space_id.empty()) return Error::Plain(kSpaceIdRequired);
  std::shared_ptr<Entry> entry;
  bool opener = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Plain(kHostClosed);
    if (auto it = spaces_.find(space_id); it != spaces_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<Entry>();
      entry->peers = std::make_unique<SpacePeers>(this, space_id);
      spaces_[space_id] = entry;
      opener = true;
    }
  }
  // Later callers wait for the first one's opening.
  if (!opener) return Wait(ctx, entry);
  // Runs without mu_, because it may wait on storage or the network. It uses the first caller's
  // context, so if that context ends the opening, the waiting callers receive the same error.
  Result<sp::Space*> space = Create(ctx, space_id, *entry);
  {
    std::lock_guard lock(mu_);
    if (!space.ok()) {
      // A failed entry is removed so that a later call can try again. The comparison covers a
      // Close that has emptied the map in the meantime.
      auto it = spaces_.find(space_id);
      if (it != spaces_.end() && it->second == entry) spaces_.erase(it);
    }
    // The result and ready change together under ready_mu, so a waiter cannot check the flag and
    // then miss the notification. This nests ready_mu inside mu_; code holding ready_mu must
    // therefore not take mu_.
    std::lock_guard ready(entry->ready_mu);
    entry->space = space.ok() ? *space : nullptr;
    entry->err = space.ok() ? Ok() : Result<void>(space.error());
    entry->ready = true;
  }
  entry->ready_cv.notify_all();
  // Subscribes under the host's context, as the caller's may end as soon as its request does.
  if (space.ok()) KeepAlive(ctx_, space_id);
  return space;
}

// Ending the caller's context abandons only this wait; the opening continues in the thread that
// started it.
Result<sp::Space*> Host::Wait(const Context& ctx, const std::shared_ptr<Entry>& entry) {
  std::unique_lock lock(entry->ready_mu);
  if (!ctx.Wait(entry->ready_cv, lock, [&] { return entry->ready; })) {
    OW_RETURN_IF_ERROR(ctx.Err());
  }
  if (!entry->err.ok()) return entry->err.error();
  return entry->space;
}

// Unlike OpenSpace it does not start an opening: an unknown id gives kSpaceStorageMissing, while
// one still being opened is waited for.
Result<sp::Space*> Host::Lookup(const Context& ctx, const std::string& space_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Plain(kHostClosed);
    auto it = spaces_.find(space_id);
    if (it == spaces_.end()) return Error::Plain(kSpaceStorageMissing);
    entry = it->second;
  }
  return Wait(ctx, entry);
}

// Unlike Lookup it does not wait for the opening to finish. GetTree checks the entry's builder
// instead and reports kBuilderNotReady if it is too early.
Result<std::shared_ptr<Host::Entry>> Host::TreeEntry(const std::string& space_id) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::Plain(kHostClosed);
  auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return Error::Plain(kSpaceStorageMissing);
  return it->second;
}

Result<sp::SyncTree*> Host::GetTree(const Context& ctx, const std::string& space_id,
                                    const std::string& tree_id) {
  OW_RETURN_IF_ERROR(ctx.Err());
  OW_ASSIGN_OR_RETURN(std::shared_ptr<Entry> entry, TreeEntry(space_id));
  // Held while the tree is built, so concurrent callers for one tree share a single build. It also
  // delays callers for other trees of the same space. A failed build is not cached and is tried
  // again on the next call.
  std::lock_guard trees(entry->trees_mu);
  if (auto it = entry->trees.find(tree_id); it != entry->trees.end()) return it->second;
  if (entry->builder == nullptr) return Error::Plain(kBuilderNotReady);
  OW_ASSIGN_OR_RETURN(sp::SyncTree * tree, entry->builder->GetTree(tree_id));
  entry->trees[tree_id] = tree;
  return tree;
}

Result<void> Host::SyncAll(const Context& ctx, const std::string& space_id,
                           const std::string& peer_id, const std::vector<std::string>& existing,
                           const std::vector<std::string>& missing) {
  p2p::PeerInfo peer;
  peer.peer_id = peer_id;
  Context pctx = p2p::WithPeer(ctx, peer);
  // Missing trees go first: with missing {c} and existing {a, b} the order is c, a, b.
  std::vector<std::string> ids = missing;
  ids.insert(ids.end(), existing.begin(), existing.end());
  std::vector<Error> errors;
  for (const std::string& id : ids) {
    // A finished context stops the loop, whereas an error on a single tree is recorded and the
    // remaining trees still run.
    if (pctx.Done()) {
      errors.push_back(pctx.Err().error());
      break;
    }
    Result<sp::SyncTree*> tree = GetTree(pctx, space_id, id);
    if (!tree.ok()) {
      errors.push_back(std::move(tree).error());
      continue;
    }
    if ((*tree)->Tree() == nullptr) {
      errors.push_back(Error::Plain(kNoUpstream));
      continue;
    }
    (*tree)->SyncWith(peer_id);
  }
  if (errors.empty()) return Ok();
  return JoinOrFirst(std::move(errors));
}

std::vector<std::string> Host::Responsible(const std::string& space_id) const {
  return runtime_->nodes->Nodes().ResponsibleTreeNodes(space_id);
}

// Lists the responsible nodes that the pool can connect to. One reachable node is enough for
// success: if two of three fail, the third is returned and both errors are dropped. With no node
// reachable the errors are returned, or kNoSpacePeers if there was no node to try.
Result<std::vector<std::string>> Host::GetResponsiblePeers(const Context& ctx,
                                                           const std::string& space_id) {
  std::vector<std::string> peers;
  std::vector<Error> errors;
  for (const std::string& node : Responsible(space_id)) {
    Result<std::shared_ptr<p2p::MuxedConn>> conn = runtime_->pool->Get(ctx, node);
    if (conn.ok()) {
      peers.push_back(node);
    } else {
      errors.push_back(std::move(conn).error());
    }
  }
  if (!peers.empty()) return peers;
  if (errors.empty()) return Error::Plain(kNoSpacePeers);
  return JoinOrFirst(std::move(errors));
}

Result<void> Host::BroadcastMessage(const Context& ctx, const sp::ObjectSyncMessage& m) {
  OW_RETURN_IF_ERROR(ctx.Err());
  // A subscription carries its ids in space_ids, and the first one alone selects the nodes.
  // KeepAlive therefore sends one id per message.
  std::string space_id = m.kind == sp::ObjectSyncMessage::Kind::kSubscribe && !m.space_ids.empty()
                             ? m.space_ids[0]
                             : m.space_id;
  Context host_ctx = ctx_;
  return streams_->Broadcast(
      [this, space_id, host_ctx](const Context& c) {
        // The lookup runs under a child of the host's context, so neither the broadcast caller's
        // context nor the one passed in here can end it, but Close can. The captures are copies
        // and do not depend on the message still existing.
        auto [both, cancel] = Context::WithCancel(host_ctx);
        (void)c;
        auto peers = GetResponsiblePeers(both, space_id);
        cancel();
        return peers;
      },
      sp::EncodeObjectSync(m));
}

Result<void> Host::SendMessage(const Context& ctx, std::string_view peer_id,
                               const sp::ObjectSyncMessage& m) {
  // Checked before the message is encoded, so content of a space is not queued for a node outside
  // its responsible set.
  if (!runtime_->nodes->Nodes().IsResponsible(m.space_id, peer_id)) {
    return Error::Plain(kPeerNotResponsible);
  }
  OW_RETURN_IF_ERROR(ctx.Err());
  return streams_->Send(peer_id, sp::EncodeObjectSync(m));
}

// Errors are dropped; SyncSpace calls this again on each recovery pass.
void Host::KeepAlive(const Context& ctx, const std::string& space_id) {
  sp::ObjectSyncMessage m;
  m.kind = sp::ObjectSyncMessage::Kind::kSubscribe;
  m.space_ids = {space_id};
  (void)BroadcastMessage(ctx, m);
}

Result<p2p::PoolStream> Host::OpenStream(const Context&, const std::string& peer_id) {
  // Each failed step of opening goes through here, so recovery is requested and the stream can be
  // tried again later.
  auto fail = [this](Error e) -> Result<p2p::PoolStream> {
    RequestStreamRecovery();
    return e;
  };
  runtime_->pool->SetIdleLifetime(peer_id, std::chrono::hours(24));
  p2p::PeerInfo peer;
  peer.peer_id = peer_id;
  // Built on ctx_ and not on the passed context, so the stream can outlast the request that caused
  // it.
  Context pctx = p2p::WithPeer(ctx_, peer);
  Result<p2p::PoolLease> lease = runtime_->pool->Acquire(pctx, peer_id);
  if (!lease.ok()) return fail(std::move(lease).error());
  auto client = std::make_shared<p2p::RpcClient>(lease->conn());
  auto call = client->Open(pctx, sp::kSpaceSyncService, kObjectSyncStreamMethod);
  if (!call.ok()) return fail(std::move(call).error());
  std::unique_ptr<p2p::MessageStream> stream = p2p::CallMessageStream(std::move(*call));
  std::vector<std::string> subscribe;
  {
    // Collects ids under mu_ and sends after releasing it, so a slow peer does not block other
    // users of spaces_. Spaces still being opened are included.
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : spaces_) {
      if (runtime_->nodes->Nodes().IsResponsible(id, peer_id)) subscribe.push_back(id);
    }
  }
  // The subscription is sent before the pool receives the stream, so a replacement stream restores
  // all of this peer's spaces at once without separate KeepAlive calls.
  if (!subscribe.empty()) {
    sp::ObjectSyncMessage m;
    m.kind = sp::ObjectSyncMessage::Kind::kSubscribe;
    m.space_ids = std::move(subscribe);
    Result<void> sent = stream->Send(pctx, sp::EncodeObjectSync(m));
    if (!sent.ok()) {
      stream->Close();
      return fail(std::move(sent).error());
    }
  }
  // Shared ownership lets the on_end callback hold the lease, so the connection stays leased for
  // as long as the stream lives.
  auto held = std::make_shared<p2p::PoolLease>(std::move(*lease));
  p2p::PoolStream out;
  out.stream = std::move(stream);
  out.peer = lease->conn() ? lease->conn()->Peer() : peer;
  out.peer = held->conn()->Peer();
  out.queue_size = 256;
  // Capturing client keeps the RpcClient alive until the stream is done. The end of a stream also
  // requests recovery, which is how lost subscriptions come back.
  out.on_end = [this, held, client] {
    held->Release();
    RequestStreamRecovery();
  };
  return out;
}

// The peer's identity comes from the context, not from message content. Responsibility is looked
// up on each call, so a changed node list takes effect at once.
Result<void> Host::Authorize(const Context& ctx, const std::string& space_id) {
  const p2p::PeerInfo* peer = p2p::PeerFromContext(ctx);
  if (peer == nullptr) return Error::Plain(kNoPeerInContext);
  if (!runtime_->nodes->Nodes().IsResponsible(space_id, peer->peer_id)) {
    return Error::Plain(kUntrustedPeer);
  }
  return Ok();
}

// The peer_id argument is ignored; the sender is the peer in ctx.
Result<void> Host::HandleMessage(const Context& ctx, const std::string&, const std::string& bytes) {
  OW_ASSIGN_OR_RETURN(sp::ObjectSyncMessage m, sp::DecodeObjectSync(Bytes(bytes)));
  // Subscriptions are a node's business; everything about a tree is ours.
  if (m.kind == sp::ObjectSyncMessage::Kind::kSubscribe ||
      m.kind == sp::ObjectSyncMessage::Kind::kUnsubscribe || m.space_id.empty()) {
    return Error::Plain(kUnexpectedMessage);
  }
  OW_RETURN_IF_ERROR(Authorize(ctx, m.space_id));
  OW_ASSIGN_OR_RETURN(sp::Space * space, Lookup(ctx, m.space_id));
  // The dereference relies on Authorize above, which fails when the context has no peer.
  OW_RETURN_IF_ERROR(space->HandleMessage(*p2p::PeerFromContext(ctx), m));
  // Runs only after the space has accepted the message, so heads from a refused one do not hold
  // back CaughtUp.
  NoteAnnounced(m);
  return Ok();
}

void Host::NoteAnnounced(const sp::ObjectSyncMessage& m) {
  using Kind = sp::ObjectSyncMessage::Kind;
  if (m.kind != Kind::kFullSyncResponse && m.kind != Kind::kHeadUpdate) return;
  std::lock_guard lock(announced_mu_);
  // Heads accumulate over messages. An update naming h1 followed by a full response naming h1 and
  // h2 leaves {h1, h2} with answered set; the update alone would leave answered false. Heads
  // already stored are added as well, and CaughtUp removes them.
  Announced& a = announced_[m.space_id + "/" + m.tree_id];
  if (m.kind == Kind::kFullSyncResponse) a.answered = true;
  a.heads.insert(m.heads.begin(), m.heads.end());
}

// Works in three steps: copy the announced heads, test them against the tree, then erase the
// stored ones. announced_mu_ is released in between because it is a leaf lock and must not be held
// while GetTree or the tree's mutex is taken.
bool Host::CaughtUp(const std::string& space_id, const std::string& tree_id) {
  const std::string key = space_id + "/" + tree_id;
  std::vector<std::string> named;
  {
    std::lock_guard lock(announced_mu_);
    auto it = announced_.find(key);
    if (it == announced_.end() || !it->second.answered) return false;
    named.assign(it->second.heads.begin(), it->second.heads.end());
  }
  Result<sp::SyncTree*> tree = GetTree(Context::Background(), space_id, tree_id);
  if (!tree.ok() || (*tree)->Tree() == nullptr) return false;
  objecttree::ObjectTree* object_tree = (*tree)->Tree();
  std::vector<std::string> held;
  {
    std::lock_guard lock(object_tree->mutex());
    for (const std::string& id : named) {
      if (object_tree->HasChanges({id})) held.push_back(id);
    }
  }
  std::lock_guard lock(announced_mu_);
  // Reads the live set again, so a head announced during the check still counts as missing. For
  // example, with {a, b} announced and only b stored, b is erased and the result is false; once a
  // arrives, the next call erases it and returns true.
  std::set<std::string>& heads = announced_[key].heads;
  for (const std::string& id : held) heads.erase(id);
  return heads.empty();
}

void Host::RequestStreamRecovery() {
  // After Close has cancelled ctx_, streams that are ending must not ask for new ones.
  if (ctx_.Done()) return;
  recovery_->Request(ctx_);
}

// Renews the subscription, then compares heads with each responsible node. One completed
// comparison makes the whole sync a success, and the errors of other nodes are then dropped.
Result<void> Host::SyncSpace(const Context& ctx, const std::string& space_id) {
  OW_ASSIGN_OR_RETURN(sp::Space * space, Lookup(ctx, space_id));
  KeepAlive(ctx, space_id);
  auto peer_service = runtime_->app->Get<PeerService>(kPeerServiceName);
  if (!peer_service) return Error::Plain("peer service is not registered");
  std::vector<Error> errors;
  bool synced = false;
  for (const std::string& node : Responsible(space_id)) {
    Result<PeerService::Rpc> rpc = peer_service->Dial(ctx, node);
    if (!rpc.ok()) {
      errors.push_back(std::move(rpc).error());
      continue;
    }
    // Read again for each node, since syncing with the previous one may have changed the space. A
    // failure here is local, so it ends the whole sync and not just this node's turn.
    OW_ASSIGN_OR_RETURN(auto elements, space->Elements());
    sp::SpaceSyncClient client(*rpc->client);
    Result<std::vector<sp::Difference>> diffs = client.HeadSync(ctx, space_id, *elements);
    if (!diffs.ok()) {
      errors.push_back(std::move(diffs).error());
      continue;
    }
    synced = true;
    if (!diffs->empty()) space->SyncDifferences(node, *diffs);
  }
  if (synced) return Ok();
  if (errors.empty()) return Error::Plain(kNoSpacePeers);
  return JoinOrFirst(std::move(errors));
}

Result<void> Host::Reconnect(const Context& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // The ids are copied because SyncSpace takes mu_ again through Lookup, and std::mutex is not
    // recursive.
    for (const auto& [id, entry] : spaces_) ids.push_back(id);
  }
  std::vector<Error> errors;
  for (const std::string& id : ids) {
    if (auto r = SyncSpace(ctx, id); !r.ok()) errors.push_back(std::move(r).error());
  }
  if (errors.empty()) return Ok();
  return JoinOrFirst(std::move(errors));
}

}  // namespace ow::privatenetwork
