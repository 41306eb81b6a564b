// The device's reading of the private network's configuration document, and
// the store that pins the device to one network.
//
// ParseConfig checks a document the service handed out against the network
// the device was provisioned for. PinnedStore wraps the file store of
// configurations: every configuration it reads or writes passes the same
// checks for the pinned network, so that no configuration of another network,
// and none that lacks a coordinator, a consensus or a tree node, is ever used
// or kept (including newer ones the coordinator hands out later).
//
// The messages are plain errors without codes:
//   "a valid private network identity is required"
//   "invalid private network configuration: <why>"
//   "expected exactly one network configuration"
//   "private network identity mismatch"
//   "invalid or duplicate private network peer"
//   "private network peer has no address"
//   "invalid private network transport address"
//   "private network address requires a host and valid port"
//   "private network is missing a <role> peer"
//
// ParseConfig is pure; PinnedStore is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p/nodeconf/config_store.h"
#include "p2p/nodeconf/node_config.h"

namespace ow::privatenetwork {

inline constexpr char kIdentityMismatch[] = "private network identity mismatch";

// The decoded document (as far as it decoded) and the first failed check.
struct ParsedConfig {
  p2p::nodeconf::NodeConfig config;
  Result<void> status = Ok();
};

ParsedConfig ParseConfig(std::string_view bytes, std::string_view network_id);

class PinnedStore {
 public:
  PinnedStore(std::string network_id, p2p::nodeconf::FileConfigStore* store)
      : network_id_(std::move(network_id)), store_(store) {}

  // Initialises the wrapped store, then reads the pinned network's last
  // configuration: none stored is fine; one that fails the checks fails Init.
  Result<void> Init();
  // "private network identity mismatch" for another network; otherwise the
  // stored configuration, checked.
  Result<p2p::nodeconf::NodeConfig> GetLast(const Context& ctx, std::string_view network_id);
  // Checks `config` for the pinned network; only then stores it.
  Result<void> SaveLast(const Context& ctx, const p2p::nodeconf::NodeConfig& config);
  // Passed through unchanged.
  Result<std::vector<uint64_t>> Generations(std::string_view network_id);
  Result<p2p::nodeconf::NodeConfig> ReadGeneration(std::string_view network_id, uint64_t epoch);

  const std::string& network_id() const { return network_id_; }

 private:
  // Encodes `config` and parses the text again for the pinned network.
  Result<void> Check(const p2p::nodeconf::NodeConfig& config) const;

  std::string network_id_;
  p2p::nodeconf::FileConfigStore* store_;
};

}  // namespace ow::privatenetwork
