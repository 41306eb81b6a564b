/*
 * Builds the keys, access list, header and root of a test space, and simulates a network without
 * threads or locks. A sender obtained from the bus encodes each message into one queue. Pump takes
 * envelopes from the front, decodes them and calls the receiving space, whose replies join the end
 * of the same queue. Nothing arrives until Pump runs, so a test makes its changes first and pumps
 * afterwards.
 */
#include "p2p/space/space_test_support.h"

#include <cstdlib>

namespace ow::p2p::space::testing {

SpaceFixture SpaceFixture::Make() {
  SpaceFixture f;
  auto root = objecttree::BuildAclRoot(f.owner);
  if (!root.ok()) std::abort();
  auto store = objecttree::AclRecordStore::FromRecords({*root});
  auto list = objecttree::AclList::BuildForIdentity(*store, f.owner);
  auto add =
      (*list)->BuildAddMembers(f.owner, {{f.writer.GetPublic(), objecttree::Permission::kWriter},
                                         {f.reader.GetPublic(), objecttree::Permission::kReader}});
  if (!add.ok()) std::abort();
  // Order matters: the second record was built on a list that held only the first.
  f.acl = {*root, *add};
  f.header = *BuildSpaceHeader(f.owner, "ostrelo.workspace", 1797379200000);
  objecttree::RootArgs args;
  args.creator = f.owner;
  // SyncTree::ForRawTree refuses a root whose acl_id is not the id of the list it is given.
  args.acl_id = root->id;
  args.change_type = "studio.zarvik.ostrelo.task.v1";
  args.space_id = f.header.id;
  f.root = *objecttree::BuildRoot(args);
  return f;
}

class Bus::PeerSender final : public SyncSender {
 public:
  PeerSender(Bus* bus, std::string id) : bus_(bus), id_(std::move(id)) {}
  void Broadcast(const ObjectSyncMessage& m) override { bus_->BroadcastFrom(id_, m); }
  void Send(std::string_view peer, const ObjectSyncMessage& m) override {
    bus_->Enqueue(id_, std::string(peer), m);
  }

 private:
  Bus* bus_;
  std::string id_;
};

// The constructor and destructor are defined here because senders_ owns PeerSender objects, and
// that type is complete only in this file.
Bus::Bus() = default;
Bus::~Bus() = default;

SyncSender* Bus::Sender(const std::string& peer_id) {
  // Made on first request and then kept, so the pointer stays valid as long as the bus.
  auto& s = senders_[peer_id];
  if (!s) s = std::make_unique<PeerSender>(this, peer_id);
  return s.get();
}

void Bus::Attach(const std::string& peer_id, const std::string& account, bool node, Space* space) {
  peers_[peer_id] = Peer{peer_id, account, node, space, true};
}

void Bus::SetOnline(const std::string& peer_id, bool online) { peers_[peer_id].online = online; }

void Bus::Enqueue(const std::string& from, const std::string& to, const ObjectSyncMessage& m) {
  auto f = peers_.find(from);
  // The sender's state counts when a message is queued, the receiver's when it is delivered.
  if (f != peers_.end() && !f->second.online) return;
  queue_.push_back({from, to, EncodeObjectSync(m)});
}

void Bus::BroadcastFrom(const std::string& from, const ObjectSyncMessage& m) {
  bool from_node = peers_[from].node;
  for (const auto& [id, p] : peers_) {
    if (id == from) continue;
    if (!from_node && !p.node) continue;  // devices talk to nodes only
    Enqueue(from, id, m);
  }
}

Result<void> Bus::Pump(int max_messages) {
  Result<void> first;
  // The limit counts dropped envelopes too and stops peers that keep answering each other; what is
  // left stays queued.
  while (!queue_.empty() && max_messages-- > 0) {
    Envelope e = std::move(queue_.front());
    queue_.pop_front();
    auto to = peers_.find(e.to);
    if (to == peers_.end() || !to->second.online || !to->second.space) continue;
    auto m = DecodeObjectSync({reinterpret_cast<const uint8_t*>(e.bytes.data()), e.bytes.size()});
    // Undecodable bytes end the run at once, while a handler's error is remembered and delivery
    // goes on.
    if (!m.ok()) return std::move(m).error();
    ++delivered_;
    bytes_ += e.bytes.size();
    PeerInfo from;
    from.peer_id = e.from;
    from.account = peers_[e.from].account;
    auto r = to->second.space->HandleMessage(from, *m);
    if (!r.ok() && first.ok()) first = std::move(r).error();
  }
  return first;
}

}  // namespace ow::p2p::space::testing
