/*
 * Ranks tree peers for a space by hash, and answers questions about roles, responsibility and
 * addresses from the current configuration. MakeState derives the tree peer list once per
 * configuration, the constructor and Update install the result, and queries fetch it through
 * Snapshot. The mutex guards the pointer to the state; the state itself is not modified once
 * installed.
 */
#include "p2p/nodeconf/nodes.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace ow::p2p::nodeconf {
namespace {

// The space id is the same prefix for every peer in one ranking, so different peer ids always hash
// different inputs. Changing the order of the parts would reassign spaces.
std::array<uint8_t, 32> Score(std::string_view space_id, std::string_view peer_id) {
  std::string input;
  input.reserve(space_id.size() + peer_id.size());
  input.append(space_id).append(peer_id);
  std::array<uint8_t, 32> out;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data());
  return out;
}

}  // namespace

std::vector<std::string> Responsible(std::string_view space_id,
                                     const std::vector<std::string>& tree_peers,
                                     size_t replication) {
  std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scored;
  scored.reserve(tree_peers.size());
  for (const std::string& p : tree_peers) scored.emplace_back(Score(space_id, p), p);
  // Highest score first; the peer id breaks (practically impossible) ties so
  // that the answer never depends on the input order.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    // Arrays compare byte by byte from the front, so a score starting 0x80 beats one starting
    // 0x7f.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // Equal ids have equal scores, so sorting has made repeats adjacent and one pass removes them.
  // This must precede the cut below, or a repeated peer would use up two places.
  scored.erase(std::unique(scored.begin(), scored.end(),
                           [](const auto& a, const auto& b) { return a.second == b.second; }),
               scored.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < replication; ++i) out.push_back(scored[i].second);
  return out;
}

Nodes::Nodes(NodeConfig config) : state_(MakeState(std::move(config))) {}

std::shared_ptr<const Nodes::State> Nodes::MakeState(NodeConfig config) {
  auto state = std::make_shared<State>();
  for (const NodeEntry& n : config.nodes) {
    if (n.HasRole(kRoleTree)) state->tree_peers.push_back(n.peer_id);
  }
  // Moved only after the loop above has read the nodes.
  state->config = std::move(config);
  return state;
}

void Nodes::Update(NodeConfig config) {
  // Built before locking, so readers do not wait for the role scan.
  auto next = MakeState(std::move(config));
  std::lock_guard lock(mu_);
  state_ = std::move(next);
}

std::shared_ptr<const Nodes::State> Nodes::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

NodeConfig Nodes::Config() const { return Snapshot()->config; }

std::vector<std::string> Nodes::ResponsibleTreeNodes(std::string_view space_id) const {
  return Responsible(space_id, Snapshot()->tree_peers);
}

bool Nodes::IsResponsible(std::string_view space_id, std::string_view peer_id) const {
  // A peer without the tree role is never in this list, so the answer for it is false.
  auto peers = ResponsibleTreeNodes(space_id);
  return std::find(peers.begin(), peers.end(), peer_id) != peers.end();
}

std::vector<std::string> Nodes::PeersWithRole(std::string_view role) const {
  std::vector<std::string> out;
  for (const NodeEntry& n : Snapshot()->config.nodes) {
    if (n.HasRole(role)) out.push_back(n.peer_id);
  }
  return out;
}

bool Nodes::HasRole(std::string_view peer_id, std::string_view role) const {
  for (const NodeEntry& n : Snapshot()->config.nodes) {
    // The first entry with this id decides, even if a later one repeats it.
    if (n.peer_id == peer_id) return n.HasRole(role);
  }
  return false;
}

Result<std::vector<Address>> Nodes::Resolve(std::string_view peer_id) const {
  // Holding the pointer keeps these nodes alive through the loop if Update installs another state.
  auto state = Snapshot();
  for (const NodeEntry& n : state->config.nodes) {
    if (n.peer_id != peer_id) continue;
    std::vector<Address> out;
    for (const std::string& a : n.addresses) {
      // One unparsable address fails the whole call and drops those already parsed. A peer with no
      // addresses yields an empty list, not an error.
      OW_ASSIGN_OR_RETURN(Address addr, ParseAddress(a));
      out.push_back(std::move(addr));
    }
    return out;
  }
  return Error::Plain("unknown private network peer");
}

}  // namespace ow::p2p::nodeconf
