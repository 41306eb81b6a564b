// FileConfigStore: the network configurations a peer has learnt, kept by
// network id and generation (epoch) under one directory.
//
// Layout: <dir>/<network id>/<epoch, 20 decimal digits>.yaml, each file the
// document as EncodeNodeConfig writes it. Directories are 0700, files 0600,
// every file is replaced by an atomic, synced rename, so a crash leaves the
// old or the new generation, never a torn one. The last configuration is the
// highest generation stored. The store only decodes what it reads; checking a
// configuration against a network is the caller's business (see
// ValidateNodeConfig).
//
// Thread-safe (the file layer is; SaveLast of one network is serialised).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p/nodeconf/node_config.h"
#include "platform/files.h"

namespace ow::p2p::nodeconf {

// The store's not-found answer (GetLast of a network without configurations,
// ReadGeneration of a generation that is not stored).
inline constexpr char kConfigNotFound[] = "node configuration not found";
inline constexpr char kConfigOlder[] = "node configuration is older than the stored one";

class FileConfigStore {
 public:
  explicit FileConfigStore(std::filesystem::path dir,
                           platform::Files& files = platform::PosixFiles());

  // Creates the directory (0700).
  Result<void> Init();
  // The highest generation of `network_id`; fails kConfigNotFound.
  Result<NodeConfig> GetLast(std::string_view network_id);
  // Stores `config` as a generation of its network. A generation below the
  // last stored one fails kConfigOlder; the same generation is replaced.
  Result<void> SaveLast(const NodeConfig& config);
  // The stored generations of `network_id`, ascending (empty when none).
  Result<std::vector<uint64_t>> Generations(std::string_view network_id);
  // Generation `epoch` of `network_id`; fails kConfigNotFound.
  Result<NodeConfig> ReadGeneration(std::string_view network_id, uint64_t epoch);

 private:
  // The network's directory; fails "invalid network identifier" for text
  // that is not a network id (it never becomes a path).
  Result<std::filesystem::path> NetworkDir(std::string_view network_id) const;

  std::filesystem::path dir_;
  platform::Files& files_;
  std::mutex save_mu_;
};

}  // namespace ow::p2p::nodeconf
