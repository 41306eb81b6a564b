/*
 * Builds a node from its files, wires the services of its roles to one connection pool and one RPC
 * server, and runs the background work. Start loads options, key and network and then calls Serve,
 * which registers the handlers before it opens a listener. Two loops share one mutex and one
 * condition variable: handlers set sync_wanted_ or queue a record under mu_, and SyncLoop or
 * NotifyLoop does the slow network work with mu_ released. That work runs under contexts derived
 * from Services::ctx, so Close can cut it short with one cancel, join the threads and then close
 * the services they used.
 */
#include "node/node.h"

#include <algorithm>

#include "node/node_spaces.h"
#include "objecttree/account_keys.h"
#include "p2p/connection_pool.h"
#include "p2p/key_file.h"
#include "p2p/nodeconf/config_store.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/quic_transport.h"
#include "p2p/rpc_server.h"
#include "p2p/space/consensus_log.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_rpc.h"
#include "p2p/space/stream_sync.h"
#include "p2p/stream_pool.h"
#include "p2p/yamux_transport.h"
#include "platform/clock.h"

namespace ow::node {

namespace fs = std::filesystem;
namespace nc = p2p::nodeconf;
namespace sp = p2p::space;
using namespace std::chrono_literals;

namespace {

// Peer addresses from the network configuration.
class ConfigResolver final : public p2p::PeerResolver {
 public:
  explicit ConfigResolver(const nc::Nodes* nodes) : nodes_(nodes) {}
  // Answers from the loaded configuration without any lookup over the network, so the context is
  // not needed.
  Result<std::vector<p2p::Address>> PeerAddresses(const Context&,
                                                  std::string_view peer_id) override {
    return nodes_->Resolve(peer_id);
  }

 private:
  // Not owned: it points into Services::nodes, which must outlive the connection pool that holds
  // this resolver.
  const nc::Nodes* nodes_;
};

}  // namespace

// Declared in the order they are built; torn down by Close in reverse.
struct Node::Services {
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Declared ahead of conns, spaces and rpc, which are given raw pointers to it. Members are
  // destroyed in reverse order, so it goes after them.
  std::unique_ptr<nc::Nodes> nodes;
  std::shared_ptr<p2p::Identity> identity;
  std::shared_ptr<p2p::YamuxTransport> yamux;
  std::shared_ptr<p2p::QuicTransport> quic;
  std::unique_ptr<p2p::ConnectionPool> conns;
  sp::Subscriptions subscriptions;
  std::unique_ptr<p2p::StreamPool> streams;
  // Null unless the node has the tree role, as are streams above; config_store and consensus
  // depend on their roles in the same way. Code that runs for every role must test these before
  // use.
  std::unique_ptr<NodeSpaces> spaces;
  std::unique_ptr<nc::FileConfigStore> config_store;
  std::unique_ptr<sp::ConsensusLog> consensus;
  // Declared last and so destroyed first, because its handlers keep raw pointers to the members
  // above.
  std::unique_ptr<p2p::RpcServer> rpc;
};

Result<std::unique_ptr<Node>> Node::Start(platform::Files& files, const fs::path& config_path,
                                          const platform::Logger& log, NodeRunOptions run) {
  Result<std::string> text = files.ReadFile(config_path);
  if (!text.ok())
    return Error::Plain("cannot read the node configuration", std::move(text).error());
  // The path is made absolute before its parent is taken, since a bare "node.yaml" has an empty
  // parent. With "/etc/ow/node.yaml" the base is "/etc/ow", and a key file given as "node.key"
  // becomes "/etc/ow/node.key".
  OW_ASSIGN_OR_RETURN(NodeOptions options,
                      ParseNodeOptions(*text, fs::absolute(config_path).parent_path()));

  // The constructor is private, so std::make_unique cannot reach it. From here on each early
  // return destroys the node, whose Close copes with services_ still being null.
  std::unique_ptr<Node> node(new Node());
  node->log_ = log;
  Result<objecttree::PrivKey> key = p2p::LoadOrCreateKeyFile(files, options.key_file);
  if (!key.ok()) return Error::Plain("node key", std::move(key).error());
  node->key_ = *key;
  node->peer_id_ = objecttree::PeerIdFromKey(key->GetPublic());

  Result<std::string> network_text = files.ReadFile(options.network);
  if (!network_text.ok()) {
    return Error::Plain("cannot read the network configuration", std::move(network_text).error());
  }
  OW_ASSIGN_OR_RETURN(nc::NodeConfig network, nc::DecodeNodeConfig(*network_text));
  OW_RETURN_IF_ERROR(nc::ValidateNodeConfig(network, network.network_id));
  auto self = std::find_if(network.nodes.begin(), network.nodes.end(),
                           [&](const nc::NodeEntry& e) { return e.peer_id == node->peer_id_; });
  // The peer id comes from the key, so a key file made just now, or swapped for another, ends the
  // start here until the network configuration lists its peer id.
  if (self == network.nodes.end()) {
    return Error::Plain("this node (" + node->peer_id_ + ") is not in the network configuration");
  }
  node->roles_ = self->types;
  OW_RETURN_IF_ERROR(platform::MakeDirs(files, options.data_dir, 0700));
  node->network_ = std::move(network);
  node->options_ = std::move(options);

  std::string roles;
  for (const std::string& r : node->roles_) roles += (roles.empty() ? "" : ",") + r;
  log.Info("node " + node->peer_id_ + " of network " + node->network_.network_id + ", roles " +
           roles);
  // Serve may fail halfway, with threads running or listeners open. Close undoes whatever part was
  // built, and the caller gets the error from Serve, not the one from closing.
  if (auto served = node->Serve(std::move(run)); !served.ok()) {
    (void)node->Close();
    return served.error();
  }
  return node;
}

Result<void> Node::Serve(NodeRunOptions run) {
  services_ = std::make_unique<Services>();
  Services& s = *services_;
  std::tie(s.ctx, s.cancel) = Context::WithCancel(Context::Background());
  s.nodes = std::make_unique<nc::Nodes>(network_);
  s.identity = std::make_shared<p2p::Identity>();
  // One key plays both parts: the node is its own account as well as its own peer.
  s.identity->peer_key = key_;
  s.identity->account_key = key_;
  s.identity->require_account = true;
  s.yamux =
      std::make_shared<p2p::YamuxTransport>(*s.identity, p2p::YamuxTransportConfig{}, run.sink);
  s.quic = std::make_shared<p2p::QuicTransport>(*s.identity, p2p::QuicConfig{}, run.sink);
  s.conns = std::make_unique<p2p::ConnectionPool>(
      std::make_shared<ConfigResolver>(s.nodes.get()), platform::SystemClock(),
      p2p::ConnectionPoolOptions{}, log_.WithCategory("pool"));
  s.conns->AddTransport(p2p::Address::Scheme::kYamux, s.yamux);
  s.conns->AddTransport(p2p::Address::Scheme::kQuic, s.quic);
  OW_RETURN_IF_ERROR(s.conns->Run(s.ctx));
  s.rpc = std::make_unique<p2p::RpcServer>(log_.WithCategory("rpc"));

  if (HasRole(nc::kRoleTree)) {
    // Looks up services_->spaces when it is called, not now. The stream pool needs this lookup and
    // NodeSpaces needs the stream pool, so the pool is built first, while spaces is still null.
    sp::SpaceLookup lookup = [this](const std::string& id) -> Result<sp::Space*> {
      return services_->spaces->Get(id);
    };
    s.streams = std::make_unique<p2p::StreamPool>(
        [this](const Context& ctx, const std::string& peer_id) -> Result<p2p::PoolStream> {
          Services& s = *services_;
          s.conns->SetIdleLifetime(peer_id, 24h);
          OW_ASSIGN_OR_RETURN(auto conn, s.conns->Get(ctx, peer_id));
          // The connection is fetched under the caller's ctx, but the stream is opened under
          // s.ctx: it has to outlive the call that asked for it and ends when Close cancels the
          // node's context.
          return sp::OpenObjectSyncStream(s.ctx, std::make_shared<p2p::RpcClient>(conn));
        },
        sp::SpaceStreamHandler(lookup, &s.subscriptions, log_.WithCategory("object-sync")),
        p2p::StreamPoolOptions{}, log_.WithCategory("streams"));
    OW_RETURN_IF_ERROR(
        platform::MakeDirs(platform::PosixFiles(), options_.data_dir / "spaces", 0700));
    s.spaces = std::make_unique<NodeSpaces>(
        options_.data_dir / "spaces", key_, peer_id_, s.nodes.get(), s.streams.get(),
        &s.subscriptions, [this](const std::string& space_id, const std::string& after_id) {
          return AclRecords(space_id, after_id);
        });
    p2p::RpcMethods extra;
    sp::SpacePushOptions push;
    push.self_peer_id = peer_id_;
    push.network_id = network_.network_id;
    push.nodes = s.nodes.get();
    // A space that was just created is synced at once instead of at the next period. The flag is
    // set under mu_, and it stays set if SyncLoop is busy with a pass, so the request is not lost.
    push.create = [this](const sp::RawSpaceHeaderWithId& header,
                         const std::vector<objecttree::RawAclRecordWithId>& acl) {
      auto created = services_->spaces->Create(header, acl);
      if (created.ok()) {
        log_.Info("space " + header.id + " pushed");
        std::lock_guard lock(mu_);
        sync_wanted_ = true;
        wake_.notify_all();
      }
      return created;
    };
    extra[sp::kSpacePush] = sp::SpacePushHandler(std::move(push));
    extra[sp::kObjectSyncStream] = sp::ObjectSyncStreamHandler(
        s.streams.get(),
        [this](const std::string& peer_id) { services_->subscriptions.Drop(peer_id); });
    extra[sp::kObjectSyncRequestStream] = sp::ObjectSyncRequestStreamHandler(lookup);
    extra[sp::kSpacePull] = sp::SpacePullHandler(lookup);
    extra[sp::kAclAddRecord] = sp::AclAddRecordHandler(
        s.nodes.get(),
        [this](const std::string& space_id, const objecttree::RawAclRecordWithId& record) {
          return services_->spaces->TakeAclRecord(space_id, record);
        });
    OW_RETURN_IF_ERROR(sp::RegisterSpaceSync(*s.rpc, lookup, std::move(extra)));
  }
  if (HasRole(nc::kRoleCoordinator)) {
    s.config_store = std::make_unique<nc::FileConfigStore>(options_.data_dir / "network");
    OW_RETURN_IF_ERROR(s.config_store->Init());
    // A refusal with the kConfigOlder message does not stop the start, while any other failure to
    // save does.
    if (auto saved = s.config_store->SaveLast(network_);
        !saved.ok() && saved.error().message() != nc::kConfigOlder) {
      return saved.error();
    }
    OW_RETURN_IF_ERROR(sp::RegisterCoordinator(
        *s.rpc, {key_, network_.network_id, s.config_store.get(), std::chrono::hours(24)}));
  }
  if (HasRole(nc::kRoleConsensus)) {
    OW_ASSIGN_OR_RETURN(s.consensus,
                        sp::ConsensusLog::Open(options_.data_dir / "consensus.sqlite"));
    sp::ConsensusOptions consensus{s.consensus.get(), s.nodes.get(), network_.network_id};
    // Only queues the record, so the call that added it does not wait for the tree nodes.
    // notify_all is needed because SyncLoop sleeps on the same condition variable, and notify_one
    // could wake that loop instead of NotifyLoop.
    consensus.on_added = [this](const std::string& space_id,
                                const objecttree::RawAclRecordWithId& record) {
      std::lock_guard lock(mu_);
      acl_out_.emplace_back(space_id, record);
      wake_.notify_all();
    };
    OW_RETURN_IF_ERROR(sp::RegisterConsensus(*s.rpc, std::move(consensus)));
    notifier_ = std::thread([this] { NotifyLoop(); });
  }

  auto on_conn = [this](std::shared_ptr<p2p::MuxedConn> conn) {
    Services& s = *services_;
    const p2p::PeerInfo& peer = conn->Peer();
    // The connection is passed as a copy of the shared pointer, which keeps the local one, and
    // with it the peer reference used below, valid.
    s.rpc->Serve(conn);
    if (s.nodes->HasRole(peer.peer_id, nc::kRoleTree)) {
      std::lock_guard lock(mu_);
      sync_wanted_ = true;
      wake_.notify_all();
    }
  };
  // Listening comes after the RPC methods of every role are registered, so the first connection
  // already finds them. An empty list opens no listener, and the node then works only through
  // connections it dials itself.
  for (const p2p::Address& a : options_.listen) {
    // Both arms are cast to the base class because the conditional operator finds no common type
    // for two sibling classes.
    p2p::Transport& t = a.scheme == p2p::Address::Scheme::kQuic
                            ? static_cast<p2p::Transport&>(*s.quic)
                            : static_cast<p2p::Transport&>(*s.yamux);
    auto port = t.Listen(a, on_conn);
    if (!port.ok()) return Error::Plain("cannot listen on " + a.ToString(), port.error());
    log_.Info("listening on " + a.ToString());
  }
  if (HasRole(nc::kRoleTree)) {
    {
      std::lock_guard lock(mu_);
      // Makes the first pass start right away instead of one period after the start.
      sync_wanted_ = true;
    }
    syncer_ = std::thread([this, period = run.head_sync_period] { SyncLoop(period); });
  }
  return Ok();
}

// The wait starts anew after each pass, so the period is the pause between passes: with 5 s and a
// pass of 2 s, passes start about 7 s apart. Requests that arrive during a pass merge, so three
// new connections lead to one further pass.
void Node::SyncLoop(std::chrono::milliseconds period) {
  std::unique_lock lock(mu_);
  while (!closed_) {
    wake_.wait_for(lock, period, [this] { return closed_ || sync_wanted_; });
    if (closed_) return;
    // Cleared before the pass, not after it: a request made while the pass runs sets the flag
    // again and leads to another pass.
    sync_wanted_ = false;
    // The pass can take many seconds, and holding mu_ would block the connection callback, the
    // handlers that set the flag, and Close.
    lock.unlock();
    (void)HeadSyncPass();
    lock.lock();
  }
}

void Node::NotifyLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    wake_.wait(lock, [this] { return closed_ || !acl_out_.empty(); });
    // Checked before the queue, so records still waiting at shutdown are dropped; tree nodes can
    // read them from the consensus log later.
    if (closed_) return;
    // Moved into locals before pop_front, since the front element is destroyed there and the
    // record is used after the lock is released.
    auto [space_id, record] = std::move(acl_out_.front());
    acl_out_.pop_front();
    lock.unlock();
    NotifyTreeNodes(space_id, record);
    lock.lock();
  }
}

void Node::NotifyTreeNodes(const std::string& space_id,
                           const objecttree::RawAclRecordWithId& record) {
  Services& s = *services_;
  // One limit of 10 s covers all the calls together, which run side by side, so a peer that is
  // down delays the next queued record by about that long at most.
  auto [ctx, cancel] = Context::WithTimeout(s.ctx, 10s);
  // The context is copied in by name because a C++17 lambda cannot capture a structured binding.
  // The rest is held by reference, which is sound only because the threads are joined before this
  // method returns.
  auto notify = [&, ctx = ctx](const std::string& peer) {
    Result<void> r = Ok();
    // This node is handed the record directly, with no connection to itself.
    if (peer == peer_id_) {
      if (s.spaces) r = s.spaces->TakeAclRecord(space_id, record);
    } else if (auto conn = s.conns->Get(ctx, peer); !conn.ok()) {
      r = conn.error();
    } else {
      p2p::RpcClient rpc(*conn);
      r = sp::SpaceSyncClient(rpc).AclAddRecord(ctx, space_id, record);
    }
    // A node that missed it fetches it from the log when it needs it.
    if (!r.ok()) {
      log_.Notice("access record " + record.id + " of " + space_id + " not taken by " + peer +
                  ": " + r.error().message());
    }
  };
  // At once to each: one that is down holds its dial for the whole limit.
  std::vector<std::thread> calls;
  for (const std::string& peer : s.nodes->ResponsibleTreeNodes(space_id)) {
    calls.emplace_back(notify, peer);
  }
  // Destroying a std::thread that is still joinable ends the process, so each one is joined here,
  // whatever its call returned.
  for (std::thread& t : calls) t.join();
}

Result<std::vector<objecttree::RawAclRecordWithId>> Node::AclRecords(const std::string& space_id,
                                                                     const std::string& after_id) {
  Services& s = *services_;
  if (s.consensus) return s.consensus->RecordsForNode(space_id, after_id);
  auto [ctx, cancel] = Context::WithTimeout(s.ctx, 10s);
  // Returned as it stands when no peer has the consensus role; otherwise each failed peer replaces
  // it, and the caller sees the last failure.
  Error last = Error::Plain("the network has no consensus node");
  // Peers are tried one after another under the same 10 s, so time spent on one is taken from
  // those that follow.
  for (const std::string& peer : s.nodes->PeersWithRole(nc::kRoleConsensus)) {
    auto conn = s.conns->Get(ctx, peer);
    if (!conn.ok()) {
      last = std::move(conn).error();
      continue;
    }
    p2p::RpcClient rpc(*conn);
    auto records = sp::ConsensusClient(rpc).GetRecords(ctx, space_id, after_id);
    if (records.ok()) return records;
    last = std::move(records).error();
  }
  return last;
}

Result<void> Node::HeadSyncPass() {
  if (!services_ || !services_->spaces) return Ok();
  Services& s = *services_;
  Result<void> first = Ok();
  // Logs each failure but keeps only the first as the result, so one bad space or peer does not
  // stop the others.
  auto note = [&](const std::string& what, const Error& e) {
    log_.Notice(what + ": " + e.message());
    if (first.ok()) first = e;
  };
  auto [ctx, cancel] = Context::WithTimeout(s.ctx, 30s);
  for (const std::string& id : s.spaces->Ids()) {
    auto space = s.spaces->Get(id);
    if (!space.ok()) {
      note("space " + id, space.error());
      continue;
    }
    for (const std::string& peer : s.spaces->PeerNodes(id)) {
      // Ends the pass once its 30 s are used up or Close has cancelled s.ctx. The result is then
      // the first failure noted so far, or Ok if there was none.
      if (!ctx.Err().ok()) return first;
      const std::string what = "head sync of " + id + " with " + peer;
      auto conn = s.conns->Get(ctx, peer);
      if (!conn.ok()) {
        note(what, conn.error());
        continue;
      }
      p2p::RpcClient rpc(*conn);
      sp::SpaceSyncClient client(rpc);
      // Asked for again for each peer, so that changes made while syncing with the previous one
      // can be counted.
      auto elements = (*space)->Elements();
      if (!elements.ok()) {
        note(what, elements.error());
        continue;
      }
      auto diffs = client.HeadSync(ctx, id, **elements);
      if (!diffs.ok() && CodeOr(diffs.error(), "") == "not_found") {
        // The peer missed the space's push: hand it on, then sync.
        auto acl = (*space)->Storage().AclRecords();
        if (!acl.ok()) {
          note(what, acl.error());
          continue;
        }
        auto pushed = sp::PushSpace(ctx, rpc, (*space)->Storage().Header(), *acl, {});
        if (!pushed.ok()) {
          note(what, pushed.error());
          continue;
        }
        log_.Info("space " + id + " handed on to " + peer);
        // Repeats the comparison once after the push; if it fails again, the check below notes it
        // and moves on to the next peer.
        diffs = client.HeadSync(ctx, id, **elements);
      }
      if (!diffs.ok()) {
        note(what, diffs.error());
        continue;
      }
      (*space)->SyncDifferences(peer, *diffs);

      // The key-value store: take theirs, give ours.
      auto kv = (*space)->Kv().Elements();
      if (!kv.ok()) {
        note(what, kv.error());
        continue;
      }
      auto kv_diffs = client.StoreDiff(ctx, id, sp::ElementSet(std::move(*kv)));
      if (!kv_diffs.ok()) {
        note(what, kv_diffs.error());
        continue;
      }
      std::vector<std::string> theirs, mine;
      // An id that differs on both sides goes into both lists. If a is only here, b only there and
      // c differs, theirs is {b, c} and mine is {a, c}.
      for (const sp::Difference& d : *kv_diffs) {
        if (d.kind != sp::Difference::Kind::kMineOnly) theirs.push_back(d.id);
        if (d.kind != sp::Difference::Kind::kTheirsOnly) mine.push_back(d.id);
      }
      if (!theirs.empty()) {
        auto entries = client.StoreElements(ctx, id, theirs);
        if (!entries.ok()) {
          note(what, entries.error());
        } else if (auto applied = (*space)->Kv().Apply(*entries); !applied.ok()) {
          note(what, applied.error());
        }
      }
      if (!mine.empty()) {
        // Read after their entries were applied, so for an id in both lists the peer is sent what
        // the store holds after that merge. A failure to take theirs does not keep ours from being
        // offered.
        auto entries = (*space)->Kv().Entries(mine);
        if (!entries.ok()) {
          note(what, entries.error());
        } else if (auto applied = client.StoreApply(ctx, id, *entries); !applied.ok()) {
          note(what, applied.error());
        }
      }
    }
  }
  return first;
}

// Defined in this file because destroying the unique_ptr to Services needs the complete type.
Node::~Node() { (void)Close(); }

bool Node::HasRole(std::string_view role) const {
  return std::find(roles_.begin(), roles_.end(), role) != roles_.end();
}

Result<void> Node::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    // Set under mu_, so that a loop cannot test its condition, miss this change and then sleep
    // through the wake-up.
    closed_ = true;
    wake_.notify_all();
  }
  // Cancelling comes before the joins: a pass or a notification in progress would otherwise hold
  // them up until its own time limit. The joins come before any service is closed, because both
  // threads use them.
  if (services_ && services_->cancel) services_->cancel();
  if (syncer_.joinable()) syncer_.join();
  if (notifier_.joinable()) notifier_.join();
  if (!services_) return Ok();
  Services& s = *services_;
  // Built on a fresh background context, since s.ctx is already cancelled and would leave the
  // closing steps no time. The 10 s are shared by the steps below, and the first failure becomes
  // the result.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  Result<void> result = Ok();
  // Stop taking connections and calls, then end streams, then storage.
  if (s.yamux) s.yamux->Close();
  if (s.quic) s.quic->Close();
  // The null checks matter after a failed Serve, which may have stopped before this member was
  // built.
  if (s.rpc) {
    if (auto r = s.rpc->Close(ctx); !r.ok() && result.ok()) result = r;
  }
  if (s.streams) {
    if (auto r = s.streams->Close(ctx); !r.ok() && result.ok()) result = r;
  }
  if (s.conns) {
    if (auto r = s.conns->Close(ctx); !r.ok() && result.ok()) result = r;
  }
  if (s.spaces) s.spaces->Close();
  if (s.consensus) (void)s.consensus->Close();
  log_.Info("stopped");
  return result;
}

}  // namespace ow::node
