// Object-sync messages: how peers of a space tell each other about trees.
//
//   head update         space, tree, the sender's heads and, when small, the
//                       changes that made them;
//   full sync request   space, tree, the requester's heads;
//   full sync response  space, tree, the responder's heads and the changes
//                       the requester lacks, parents first;
//   subscribe /         a list of spaces whose head updates the sender wants
//   unsubscribe         (or no longer wants) pushed to it.
//
// Wire form: the protobuf ObjectSyncMessage. The decoder is pure and bounded:
// it refuses input above kMaxObjectSyncBytes, more than kMaxHeads heads,
// kMaxChanges changes or kMaxSubscriptions spaces, and ids that are not
// content ids (64 lower-case hex digits) where one is required.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "objecttree/raw_change.h"

namespace ow::p2p::space {

inline constexpr size_t kMaxObjectSyncBytes = 4 << 20;
inline constexpr size_t kMaxHeads = 1024;
inline constexpr size_t kMaxChanges = 65536;
inline constexpr size_t kMaxSubscriptions = 4096;
inline constexpr char kMalformedObjectSync[] = "malformed object sync message";

struct ObjectSyncMessage {
  enum class Kind { kHeadUpdate, kFullSyncRequest, kFullSyncResponse, kSubscribe, kUnsubscribe };
  Kind kind = Kind::kHeadUpdate;
  std::string space_id;
  std::string tree_id;                               // not for subscriptions
  std::vector<std::string> heads;                    // not for subscriptions
  std::vector<objecttree::RawChangeWithId> changes;  // head update and response
  std::vector<std::string> space_ids;                // subscriptions
};

std::string EncodeObjectSync(const ObjectSyncMessage& message);
// Fails kMalformedObjectSync or "object sync message too large".
Result<ObjectSyncMessage> DecodeObjectSync(std::span<const uint8_t> bytes);

// Whether `id` has the form of a content id.
bool IsContentId(std::string_view id);

}  // namespace ow::p2p::space
