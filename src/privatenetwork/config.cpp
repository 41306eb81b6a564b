/*
 * Turns a configuration document into a checked NodeConfig and holds a file store to one network.
 * GetLast and SaveLast both go through Check, which feeds the configuration back through
 * ParseConfig, so documents and stored configurations meet the same rules.
 */
#include "privatenetwork/config.h"

#include "objecttree/account_keys.h"

namespace ow::privatenetwork {

namespace nc = p2p::nodeconf;

ParsedConfig ParseConfig(std::string_view bytes, std::string_view network_id) {
  ParsedConfig out;
  if (!objecttree::DecodeNetworkId(network_id).ok()) {
    out.status = Error::Plain("a valid private network identity is required");
    return out;
  }
  Result<nc::NodeConfig> decoded = nc::DecodeNodeConfig(bytes);
  if (!decoded.ok()) {
    out.status = std::move(decoded).error();
    return out;
  }
  // Filled before validation, so a caller can still read a configuration that fails it; the
  // earlier returns leave `config` at its default.
  out.config = std::move(*decoded);
  out.status = nc::ValidateNodeConfig(out.config, network_id);
  return out;
}

Result<void> PinnedStore::Check(const nc::NodeConfig& config) const {
  return ParseConfig(nc::EncodeNodeConfig(config), network_id_).status;
}

Result<void> PinnedStore::Init() {
  OW_RETURN_IF_ERROR(store_->Init());
  Result<nc::NodeConfig> last = GetLast(Context::Background(), network_id_);
  // A missing configuration is recognised by its message text alone, so a store that worded it
  // differently would make Init fail on a new device.
  if (!last.ok() && last.error().message() != nc::kConfigNotFound) return std::move(last).error();
  return Ok();
}

Result<nc::NodeConfig> PinnedStore::GetLast(const Context& ctx, std::string_view network_id) {
  OW_RETURN_IF_ERROR(ctx.Err());
  // Compared before the store is touched, so a request for another network reads nothing.
  if (network_id != network_id_) return Error::Plain(kIdentityMismatch);
  OW_ASSIGN_OR_RETURN(nc::NodeConfig config, store_->GetLast(network_id));
  OW_RETURN_IF_ERROR(Check(config));
  return config;
}

Result<void> PinnedStore::SaveLast(const Context& ctx, const nc::NodeConfig& config) {
  OW_RETURN_IF_ERROR(ctx.Err());
  OW_RETURN_IF_ERROR(Check(config));
  return store_->SaveLast(config);
}

Result<std::vector<uint64_t>> PinnedStore::Generations(std::string_view network_id) {
  return store_->Generations(network_id);
}

Result<nc::NodeConfig> PinnedStore::ReadGeneration(std::string_view network_id, uint64_t epoch) {
  return store_->ReadGeneration(network_id, epoch);
}

}  // namespace ow::privatenetwork
