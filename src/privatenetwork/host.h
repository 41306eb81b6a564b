// Host: the device's keeper of private spaces, and the space's network side
// (who is responsible for a space, the object-sync streams to those nodes,
// the RPC service the nodes call, the recovery of subscriptions).
//
// AttachSpaces registers, after the runtime's components: the storage
// provider, the host (under the tree-manager name), the peer provider, the
// credential provider, the stream handler and the stream pool. The runtime's
// container starts them (Init, then Run: the recovery task) and closes them
// in reverse order.
//
// Trust: only the nodes that the configuration names as responsible for a
// space may talk about it; the device only dials. Streams and messages live
// under the host's own context, so they end when the host closes, not when
// a caller's request does.
//
// Plain errors:
//   "runtime and private space directory are required"
//   "space host already attached"
//   "space identity is required"
//   "private space host is closed"
//   "space storage missing" / "space storage exists" (storage_provider.h)
//   "space tree builder is not ready"
//   "tree does not support upstream synchronization"
//   "no private space peers"
//   "peer is not responsible for private space"
//   "unexpected private space message"
//   "untrusted private space peer"
//   "peer id not found in context"
//
// Thread-safe. Lock order: mu_, then an entry's trees_mu. mu_ is never held
// across waiting, space creation or tree building.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p/app.h"
#include "p2p/space/object_sync.h"
#include "p2p/space/space.h"
#include "p2p/stream_pool.h"
#include "platform/clock.h"
#include "privatenetwork/recovery.h"
#include "privatenetwork/runtime.h"
#include "privatenetwork/storage_provider.h"

namespace ow::privatenetwork {

inline constexpr char kTreeManagerName[] = "p2p.tree_manager";
inline constexpr char kPeerManagerName[] = "p2p.peer_manager";
inline constexpr char kCredentialProviderName[] = "p2p.credential_provider";
inline constexpr char kStreamHandlerName[] = "p2p.stream_handler";
inline constexpr char kStreamPoolName[] = "p2p.stream_pool";
// The object-sync stream of the space-sync service: a bidirectional call
// whose messages are object-sync messages.
inline constexpr char kObjectSyncStreamMethod[] = "ObjectSyncStream";

inline constexpr char kHostArgsRequired[] = "runtime and private space directory are required";
inline constexpr char kHostAttached[] = "space host already attached";
inline constexpr char kSpaceIdRequired[] = "space identity is required";
inline constexpr char kHostClosed[] = "private space host is closed";
inline constexpr char kBuilderNotReady[] = "space tree builder is not ready";
inline constexpr char kNoUpstream[] = "tree does not support upstream synchronization";
inline constexpr char kNoSpacePeers[] = "no private space peers";
inline constexpr char kPeerNotResponsible[] = "peer is not responsible for private space";
inline constexpr char kUnexpectedMessage[] = "unexpected private space message";
inline constexpr char kUntrustedPeer[] = "untrusted private space peer";
inline constexpr char kNoPeerInContext[] = "peer id not found in context";

// Fetches a space the device has never stored (its header and access list)
// from the network; empty: such a space cannot be opened ("space storage
// missing").
using SpaceFetcher = std::function<Result<SpacePayload>(const Context&, const std::string&)>;

struct HostOptions {
  platform::Clock* clock = nullptr;  // null: the system clock (recovery waits)
  SpaceFetcher fetch;
};

class Host;

// One per space: the space's sender (its peers are the responsible nodes)
// and the tree syncer that the space's trees are synchronised through.
class SpacePeers final : public p2p::space::SyncSender {
 public:
  SpacePeers(Host* host, std::string space_id) : host_(host), space_id_(std::move(space_id)) {}
  void Broadcast(const p2p::space::ObjectSyncMessage& message) override;
  void Send(std::string_view peer_id, const p2p::space::ObjectSyncMessage& message) override;

 private:
  Host* host_;
  std::string space_id_;
};

class Host final : public p2p::Component,
                   public p2p::Runnable,
                   public std::enable_shared_from_this<Host> {
 public:
  ~Host() override;

  std::string Name() const override { return kTreeManagerName; }
  // Registers the space-sync service with the runtime's RPC server.
  Result<void> Init(p2p::App& app) override;
  // Starts the stream-recovery task; returns at once.
  Result<void> Run(const Context& ctx) override;
  // Idempotent: cancels the host's context, waits for the recovery task,
  // closes every space and the storage. Errors joined.
  Result<void> Close(const Context& ctx) override;

  // Opens (once, shared between concurrent callers) the space `space_id`.
  Result<p2p::space::Space*> OpenSpace(const Context& ctx, const std::string& space_id);
  Result<p2p::space::SyncTree*> GetTree(const Context& ctx, const std::string& space_id,
                                        const std::string& tree_id);
  Result<void> MarkTreeDeleted(const Context&, const std::string&, const std::string&) {
    return Ok();
  }
  // Head sync of every open space with its responsible nodes now, and their
  // subscriptions renewed; one failing space does not stop the others.
  Result<void> Reconnect(const Context& ctx);
  // SyncAll of the space's tree syncer: the missing trees, then the
  // existing ones, synchronised with `peer_id`.
  Result<void> SyncAll(const Context& ctx, const std::string& space_id, const std::string& peer_id,
                       const std::vector<std::string>& existing,
                       const std::vector<std::string>& missing);

  // Space peers and streams.
  Result<std::vector<std::string>> GetResponsiblePeers(const Context& ctx,
                                                       const std::string& space_id);
  Result<void> BroadcastMessage(const Context& ctx, const p2p::space::ObjectSyncMessage& m);
  Result<void> SendMessage(const Context& ctx, std::string_view peer_id,
                           const p2p::space::ObjectSyncMessage& m);
  // Sends the space's subscription to its responsible nodes.
  void KeepAlive(const Context& ctx, const std::string& space_id);
  // The stream pool's opener.
  Result<p2p::PoolStream> OpenStream(const Context& ctx, const std::string& peer_id);
  // One incoming object-sync message, from the peer in `ctx`.
  Result<void> HandleMessage(const Context& ctx, const std::string& peer_id,
                             const std::string& bytes);
  // The peer in `ctx` must be responsible for `space_id`.
  Result<void> Authorize(const Context& ctx, const std::string& space_id);
  void RequestStreamRecovery();
  // The recovery task's passes so far.
  int RecoveryPasses() const { return recovery_->passes(); }
  // Whether the tree holds what the space's nodes told us of: a node has
  // answered a full sync of it, and every head that the nodes' answers and
  // updates named is stored here. A tree that is still arriving in pieces is
  // not caught up.
  bool CaughtUp(const std::string& space_id, const std::string& tree_id);

  const std::shared_ptr<StorageProvider>& storage() const { return storage_; }
  p2p::StreamPool& streams() { return *streams_; }

 private:
  friend Result<std::shared_ptr<Host>> AttachSpaces(Runtime* runtime,
                                                    const std::filesystem::path& dir,
                                                    HostOptions options);
  struct Entry {
    std::mutex ready_mu;
    std::condition_variable_any ready_cv;
    bool ready = false;
    p2p::space::Space* space = nullptr;
    Result<void> err = Ok();
    std::unique_ptr<SpacePeers> peers;
    std::mutex trees_mu;
    p2p::space::Space* builder = nullptr;                // GUARDED_BY(trees_mu)
    std::map<std::string, p2p::space::SyncTree*> trees;  // GUARDED_BY(trees_mu)
  };

  Host(Runtime* runtime, std::shared_ptr<StorageProvider> storage, HostOptions options);
  Result<p2p::space::Space*> Wait(const Context& ctx, const std::shared_ptr<Entry>& entry);
  Result<p2p::space::Space*> Lookup(const Context& ctx, const std::string& space_id);
  Result<std::shared_ptr<Entry>> TreeEntry(const std::string& space_id);
  Result<p2p::space::Space*> Create(const Context& ctx, const std::string& space_id, Entry& entry);
  // The header and access list of a space this device never stored, from its
  // responsible nodes.
  Result<SpacePayload> PullSpace(const Context& ctx, const std::string& space_id);
  Result<void> SyncSpace(const Context& ctx, const std::string& space_id);
  std::vector<std::string> Responsible(const std::string& space_id) const;
  p2p::space::SpaceOptions SpaceOptionsFor(Entry& entry);

  Runtime* runtime_;
  std::shared_ptr<StorageProvider> storage_;
  std::unique_ptr<p2p::StreamPool> streams_;
  HostOptions options_;
  objecttree::PrivKey sign_key_;

  // What the nodes told us of a tree ("space/tree"): whether a full sync was
  // answered, and the heads they named that were not yet stored here.
  struct Announced {
    bool answered = false;
    std::set<std::string> heads;
  };
  void NoteAnnounced(const p2p::space::ObjectSyncMessage& m);

  std::mutex announced_mu_;                     // a leaf lock
  std::map<std::string, Announced> announced_;  // GUARDED_BY(announced_mu_)

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> spaces_;  // GUARDED_BY(mu_)
  bool closed_ = false;                                   // GUARDED_BY(mu_)

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::unique_ptr<StreamRecovery> recovery_;
  std::thread recovery_thread_;
};

// The stream pool as a component, closed before the host.
class StreamPoolComponent final : public p2p::Component, public p2p::Runnable {
 public:
  explicit StreamPoolComponent(Host* host) : host_(host) {}
  std::string Name() const override { return kStreamPoolName; }
  Result<void> Init(p2p::App&) override { return Ok(); }
  Result<void> Run(const Context&) override { return Ok(); }
  Result<void> Close(const Context& ctx) override { return host_->streams().Close(ctx); }

 private:
  Host* host_;
};

// The credential provider: the coordinator's signed receipt for a space.
class Credentials final : public p2p::Component {
 public:
  explicit Credentials(Runtime* runtime) : runtime_(runtime) {}
  std::string Name() const override { return kCredentialProviderName; }
  Result<void> Init(p2p::App&) override { return Ok(); }
  Result<std::vector<uint8_t>> GetCredential(const Context& ctx,
                                             const p2p::space::RawSpaceHeaderWithId& header) {
    return runtime_->coordinator->SignSpace(ctx, header);
  }

 private:
  Runtime* runtime_;
};

// Names under which the host's other faces are registered.
class HostFace final : public p2p::Component {
 public:
  HostFace(std::string name, std::shared_ptr<Host> host)
      : name_(std::move(name)), host_(std::move(host)) {}
  std::string Name() const override { return name_; }
  Result<void> Init(p2p::App&) override { return Ok(); }
  Host& host() { return *host_; }

 private:
  std::string name_;
  std::shared_ptr<Host> host_;
};

Result<std::shared_ptr<Host>> AttachSpaces(Runtime* runtime, const std::filesystem::path& dir,
                                           HostOptions options = {});

}  // namespace ow::privatenetwork
