/*
 * Keeps network configurations as one YAML file per generation, in a directory per network. A
 * network id is decoded before it becomes a path, and the generation number is encoded in the file
 * name, so the directory listing itself is the index. Reading the last configuration lists the
 * generations and opens the highest; saving makes the same listing under a lock to refuse older
 * ones.
 */
#include "p2p/nodeconf/config_store.h"

#include <cstdio>
#include <string>

#include "objecttree/account_keys.h"

namespace ow::p2p::nodeconf {
namespace {

constexpr char kSuffix[] = ".yaml";

// Twenty digits hold the largest uint64_t, so names sort as their numbers do: 10 becomes
// "00000000000000000010.yaml".
std::string FileName(uint64_t epoch) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(epoch));
  return std::string(buf) + kSuffix;
}

// The generation a file name stands for, or false for other files (such as
// an atomic writer's temporary file).
bool ParseFileName(const std::string& name, uint64_t* epoch) {
  if (name.size() != 20 + sizeof(kSuffix) - 1 || name.substr(20) != kSuffix) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    uint64_t digit = uint64_t(name[i] - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and digit 6, against a limit of 1844674407370955160, so the name is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *epoch = v;
  return true;
}

}  // namespace

FileConfigStore::FileConfigStore(std::filesystem::path dir, platform::Files& files)
    : dir_(std::move(dir)), files_(files) {}

Result<void> FileConfigStore::Init() { return platform::MakeDirs(files_, dir_, 0700); }

Result<std::filesystem::path> FileConfigStore::NetworkDir(std::string_view network_id) const {
  OW_RETURN_IF_ERROR(objecttree::DecodeNetworkId(network_id));
  return dir_ / std::string(network_id);
}

Result<std::vector<uint64_t>> FileConfigStore::Generations(std::string_view network_id) {
  OW_ASSIGN_OR_RETURN(auto dir, NetworkDir(network_id));
  OW_ASSIGN_OR_RETURN(auto info, files_.Stat(dir));
  std::vector<uint64_t> out;
  // A network without a directory has no generations; that is not an error.
  if (!info) return out;
  OW_ASSIGN_OR_RETURN(auto names, files_.ListDir(dir));
  for (const std::string& name : names) {
    uint64_t epoch;
    if (ParseFileName(name, &epoch)) out.push_back(epoch);
  }
  // Zero-padded names list in numeric order already.
  return out;
}

Result<NodeConfig> FileConfigStore::ReadGeneration(std::string_view network_id, uint64_t epoch) {
  OW_ASSIGN_OR_RETURN(auto dir, NetworkDir(network_id));
  auto path = dir / FileName(epoch);
  OW_ASSIGN_OR_RETURN(auto info, files_.Stat(path));
  // The Stat separates a missing generation, reported as kConfigNotFound, from a failing read.
  if (!info) return Error::Plain(kConfigNotFound);
  OW_ASSIGN_OR_RETURN(std::string text, files_.ReadFile(path));
  auto config = DecodeNodeConfig(text);
  if (!config.ok()) {
    return Error::Plain("stored node configuration is unreadable", std::move(config).error());
  }
  return config;
}

Result<NodeConfig> FileConfigStore::GetLast(std::string_view network_id) {
  OW_ASSIGN_OR_RETURN(auto generations, Generations(network_id));
  if (generations.empty()) return Error::Plain(kConfigNotFound);
  // Relies on Generations being ascending.
  return ReadGeneration(network_id, generations.back());
}

Result<void> FileConfigStore::SaveLast(const NodeConfig& config) {
  OW_ASSIGN_OR_RETURN(auto dir, NetworkDir(config.network_id));
  // Held across both the check and the write; otherwise two saves could pass against the same last
  // generation and the older could be written after the newer.
  std::lock_guard lock(save_mu_);
  OW_ASSIGN_OR_RETURN(auto generations, Generations(config.network_id));
  if (!generations.empty() && config.Generation() < generations.back()) {
    return Error::Plain(kConfigOlder);
  }
  OW_RETURN_IF_ERROR(platform::MakeDirs(files_, dir, 0700));
  return platform::WriteAtomicSynced(files_, dir / FileName(config.Generation()),
                                     EncodeNodeConfig(config));
}

}  // namespace ow::p2p::nodeconf
