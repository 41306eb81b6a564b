// The network configuration document: which nodes make up a private network,
// where they listen and which roles they play.
//
// The document is one YAML document with the keys "id", "networkId",
// "fileNetworkId" (optional, unused here), "nodes", "creationTime" and "epoch"
// (optional); a node entry has "peerId", "addresses" and "types" (optional).
// Unknown keys, repeated keys and a second document are refused; absent keys
// leave their member empty. DecodeNodeConfig only reads the document;
// ValidateNodeConfig checks what the network relies on (peer ids, addresses,
// the three roles); ParseNodeConfig does both in the order the device checks
// them. EncodeNodeConfig writes a document that decodes to the same value.
//
// Pure functions over plain values; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ow::p2p::nodeconf {

inline constexpr char kRoleCoordinator[] = "coordinator";
inline constexpr char kRoleConsensus[] = "consensus";
inline constexpr char kRoleTree[] = "tree";

struct NodeEntry {
  std::string peer_id;                 // "peerId"
  std::vector<std::string> addresses;  // "addresses", as written
  std::vector<std::string> types;      // "types": roles

  bool HasRole(std::string_view role) const;
  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

struct NodeConfig {
  std::string id;               // "id"
  std::string network_id;       // "networkId"
  std::string file_network_id;  // "fileNetworkId"
  std::vector<NodeEntry> nodes;
  // "creationTime"; the epoch of the clock when absent.
  std::chrono::system_clock::time_point creation_time{};
  std::optional<uint64_t> epoch;  // "epoch"

  // The generation, 0 when the document names none.
  uint64_t Generation() const { return epoch.value_or(0); }
  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

// Reads the document. Fails "invalid private network configuration: <why>"
// (not YAML, wrong types, unknown or repeated keys) or "expected exactly one
// network configuration".
Result<NodeConfig> DecodeNodeConfig(std::string_view yaml);

// Checks the decoded document against the network `network_id`, first
// failure first: "private network identity mismatch", "invalid or duplicate
// private network peer", "private network peer has no address", "invalid
// private network transport address", "private network address requires a
// host and valid port", "private network is missing a <role> peer" (checked
// for coordinator, consensus and tree, in this order).
Result<void> ValidateNodeConfig(const NodeConfig& config, std::string_view network_id);

// "a valid private network identity is required" for an undecodable
// `network_id`, then DecodeNodeConfig, then ValidateNodeConfig.
Result<NodeConfig> ParseNodeConfig(std::string_view yaml, std::string_view network_id);

// The YAML text of `config` (optional members left out when empty).
std::string EncodeNodeConfig(const NodeConfig& config);

// RFC 3339 / YAML timestamps: "2026-12-16", "2026-12-16T10:00:00Z",
// "2026-12-16 10:00:00.5 +01:00". Fails "invalid timestamp".
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);
// "2026-12-16T10:00:00Z", with a fraction only when there is one.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace ow::p2p::nodeconf
