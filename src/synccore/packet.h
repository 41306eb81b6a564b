// Packet: a batch of changes of one workspace tree on the wire.
//
// JSON (canonical writer, members in this order):
//   {"rootId": text, "heads": [change ids], "changes": [{"rawChange", "id"}...]}
// A packet carries at most 200 changes and names at most 1000 heads; the
// engine checks both when it merges one. Plain value; thread-compatible.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "json/bind.h"
#include "objecttree/raw_change.h"

namespace ow::synccore {

struct Packet {
  std::string root_id;                               // the workspace's root change id
  std::vector<std::string> heads;                    // the sender's heads
  std::vector<objecttree::RawChangeWithId> changes;  // raw changes with their ids
};

// Most changes in one packet, and most heads it may name.
inline constexpr size_t kMaxPacketChanges = 200;
inline constexpr size_t kMaxPacketHeads = 1000;

}  // namespace ow::synccore

template <>
struct ow::json::Binding<ow::synccore::Packet> {
  using T = ow::synccore::Packet;
  static constexpr auto fields = std::make_tuple(
      Member("rootId", &T::root_id), Member("heads", &T::heads), Member("changes", &T::changes));
};
