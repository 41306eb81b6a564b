// Test support for spaces: a space's keys, access list, header and root, and
// an in-memory network that carries object-sync messages between spaces
// through their wire form.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "objecttree/access_list.h"
#include "objecttree/account_keys.h"
#include "objecttree/raw_change.h"
#include "p2p/space/space.h"

namespace ow::p2p::space::testing {

inline SpaceOptions Options(SpaceRole role, const objecttree::PrivKey& key,
                            SyncSender* sender = nullptr) {
  SpaceOptions o;
  o.role = role;
  o.local_key = key;
  o.sender = sender;
  return o;
}

struct SpaceFixture {
  objecttree::PrivKey owner = objecttree::PrivKey::Generate();
  objecttree::PrivKey writer = objecttree::PrivKey::Generate();
  objecttree::PrivKey reader = objecttree::PrivKey::Generate();
  objecttree::PrivKey outsider = objecttree::PrivKey::Generate();
  std::vector<objecttree::RawAclRecordWithId> acl;
  RawSpaceHeaderWithId header;
  objecttree::RawChangeWithId root;

  // Owner, a writer and a reader; a root change naming the space.
  static SpaceFixture Make();
};

// Carries messages between the spaces attached to it. A device's broadcast
// goes to the nodes, a node's to every other peer. Offline peers neither
// send nor receive.
class Bus {
 public:
  struct Peer {
    std::string peer_id;
    std::string account;
    bool node = false;
    Space* space = nullptr;
    bool online = true;
  };

  Bus();
  ~Bus();
  // The sender for peer `peer_id`, to pass in SpaceOptions.
  SyncSender* Sender(const std::string& peer_id);
  void Attach(const std::string& peer_id, const std::string& account, bool node, Space* space);
  void SetOnline(const std::string& peer_id, bool online);
  // Delivers until nothing is queued; returns the first handler error.
  Result<void> Pump(int max_messages = 100000);
  int delivered() const { return delivered_; }
  size_t bytes() const { return bytes_; }

 private:
  class PeerSender;
  struct Envelope {
    std::string from, to, bytes;
  };
  void Enqueue(const std::string& from, const std::string& to, const ObjectSyncMessage& m);
  void BroadcastFrom(const std::string& from, const ObjectSyncMessage& m);

  std::map<std::string, Peer> peers_;
  std::map<std::string, std::unique_ptr<PeerSender>> senders_;
  std::deque<Envelope> queue_;
  int delivered_ = 0;
  size_t bytes_ = 0;
};

}  // namespace ow::p2p::space::testing
