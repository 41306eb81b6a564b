/*
 * Converts object-sync messages between the plain struct and their protobuf form. Encoding writes
 * the fields that belong to the message's kind and checks nothing, so the limits bind at the
 * receiver. Decoding goes from cheap to specific: total size, protobuf parse, the lists of the
 * kind found, then the space and tree ids. A message comes out whole or not at all, since a failed
 * check drops the partly filled struct.
 */
#include "p2p/space/object_sync.h"

#include "objecttree/access_list.h"
#include "space.pb.h"

namespace ow::p2p::space {
namespace {

void PutChanges(const std::vector<objecttree::RawChangeWithId>& changes,
                google::protobuf::RepeatedPtrField<pb::RawTreeChange>* out) {
  for (const auto& c : changes) {
    pb::RawTreeChange* pc = out->Add();
    pc->set_raw(c.raw_change.data(), c.raw_change.size());
    pc->set_id(c.id);
  }
}

// The count is checked before anything is copied. An empty list passes, and on failure `out` may
// hold the ids read so far, so callers must discard it.
bool GetIds(const google::protobuf::RepeatedPtrField<std::string>& in, size_t max,
            std::vector<std::string>* out) {
  if (size_t(in.size()) > max) return false;
  for (const std::string& id : in) {
    if (!IsContentId(id)) return false;
    out->push_back(id);
  }
  return true;
}

bool GetChanges(const google::protobuf::RepeatedPtrField<pb::RawTreeChange>& in,
                std::vector<objecttree::RawChangeWithId>* out) {
  if (size_t(in.size()) > kMaxChanges) return false;
  for (const pb::RawTreeChange& c : in) {
    // Checks form only, not that the id matches the bytes.
    if (!IsContentId(c.id()) || c.raw().empty()) return false;
    out->push_back({{c.raw().begin(), c.raw().end()}, c.id()});
  }
  return true;
}

}  // namespace

// Upper-case digits are refused, so an id has one spelling. Space relies on this to tell tree ids
// from its other element ids: "acl" is too short, and "kv/..." fails at the 'k' whatever its
// length.
bool IsContentId(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string EncodeObjectSync(const ObjectSyncMessage& m) {
  pb::ObjectSyncMessage p;
  p.set_space_id(m.space_id);
  // Written for subscriptions as well, yet the decoder refuses a subscription with a tree id, so
  // callers must leave it empty there.
  p.set_tree_id(m.tree_id);
  switch (m.kind) {
    case ObjectSyncMessage::Kind::kHeadUpdate: {
      auto* u = p.mutable_head_update();
      for (const auto& h : m.heads) u->add_heads(h);
      PutChanges(m.changes, u->mutable_changes());
      break;
    }
    case ObjectSyncMessage::Kind::kFullSyncRequest: {
      // Calling the mutable accessor selects the content case even if no head is added, so a
      // request without heads keeps its kind on the wire.
      auto* r = p.mutable_full_sync_request();
      for (const auto& h : m.heads) r->add_heads(h);
      break;
    }
    case ObjectSyncMessage::Kind::kFullSyncResponse: {
      auto* r = p.mutable_full_sync_response();
      for (const auto& h : m.heads) r->add_heads(h);
      PutChanges(m.changes, r->mutable_changes());
      break;
    }
    case ObjectSyncMessage::Kind::kSubscribe:
    case ObjectSyncMessage::Kind::kUnsubscribe: {
      auto* s = p.mutable_subscription();
      for (const auto& id : m.space_ids) s->add_space_ids(id);
      s->set_action(m.kind == ObjectSyncMessage::Kind::kSubscribe ? pb::Subscription::SUBSCRIBE
                                                                  : pb::Subscription::UNSUBSCRIBE);
      break;
    }
  }
  return p.SerializeAsString();
}

Result<ObjectSyncMessage> DecodeObjectSync(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxObjectSyncBytes) return Error::Plain("object sync message too large");
  pb::ObjectSyncMessage p;
  if (!p.ParseFromArray(bytes.data(), int(bytes.size()))) return Error::Plain(kMalformedObjectSync);
  ObjectSyncMessage m;
  m.space_id = p.space_id();
  m.tree_id = p.tree_id();
  bool ok = true;
  switch (p.content_case()) {
    case pb::ObjectSyncMessage::kHeadUpdate:
      m.kind = ObjectSyncMessage::Kind::kHeadUpdate;
      // A head update must name a head. Requests and responses may have none: a request without
      // heads comes from a peer that does not hold the tree.
      ok = GetIds(p.head_update().heads(), kMaxHeads, &m.heads) && !m.heads.empty() &&
           GetChanges(p.head_update().changes(), &m.changes);
      break;
    case pb::ObjectSyncMessage::kFullSyncRequest:
      m.kind = ObjectSyncMessage::Kind::kFullSyncRequest;
      ok = GetIds(p.full_sync_request().heads(), kMaxHeads, &m.heads);
      break;
    case pb::ObjectSyncMessage::kFullSyncResponse:
      m.kind = ObjectSyncMessage::Kind::kFullSyncResponse;
      ok = GetIds(p.full_sync_response().heads(), kMaxHeads, &m.heads) &&
           GetChanges(p.full_sync_response().changes(), &m.changes);
      break;
    case pb::ObjectSyncMessage::kSubscription: {
      const auto& s = p.subscription();
      m.kind = s.action() == pb::Subscription::SUBSCRIBE ? ObjectSyncMessage::Kind::kSubscribe
                                                         : ObjectSyncMessage::Kind::kUnsubscribe;
      // An action other than these two was mapped to kUnsubscribe just above, so it has to be
      // refused here.
      if (s.action() != pb::Subscription::SUBSCRIBE &&
          s.action() != pb::Subscription::UNSUBSCRIBE) {
        ok = false;
      }
      ok = ok && GetIds(s.space_ids(), kMaxSubscriptions, &m.space_ids) && m.tree_id.empty();
      break;
    }
    default:
      // Also reached by empty input, which parses as a message without content.
      ok = false;
  }
  if (!ok) return Error::Plain(kMalformedObjectSync);
  // Tree messages need both ids. A subscription may leave space_id empty, because its spaces are
  // in space_ids.
  if (m.kind != ObjectSyncMessage::Kind::kSubscribe &&
      m.kind != ObjectSyncMessage::Kind::kUnsubscribe) {
    if (!IsContentId(m.space_id) || !IsContentId(m.tree_id)) {
      return Error::Plain(kMalformedObjectSync);
    }
  } else if (!m.space_id.empty() && !IsContentId(m.space_id)) {
    return Error::Plain(kMalformedObjectSync);
  }
  return m;
}

}  // namespace ow::p2p::space
