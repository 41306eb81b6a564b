// PrivateNetwork: the private-network transport of the transport client,
// over privateclient::Client (the signed workspace connection, the network
// runtime and the space host).
//
// Verify decodes the provision's signed workspace and checks it against the
// namespace, the provision's network identifier and its owner
// ("invalid_workspace" for a workspace that does not decode). Open brings
// the private client up in the directory given.
//
// Thread-safe.
#pragma once

#include <memory>

#include "appclient/native.h"
#include "privatenetwork/host.h"

namespace ow::appclient {

struct PrivateNetworkOptions {
  // How a space the device has never stored reaches it; empty: such a space
  // cannot be opened.
  privatenetwork::SpaceFetcher fetch;
  platform::Clock* clock = nullptr;  // null: the system clock
};

class PrivateNetwork final : public NativeNetwork {
 public:
  explicit PrivateNetwork(PrivateNetworkOptions options = {}) : options_(std::move(options)) {}
  Result<void> Verify(const Provision& provision, std::string_view ns) override;
  Result<std::unique_ptr<NativeTransport>> Open(const Context& ctx,
                                                const std::filesystem::path& directory,
                                                const Provision& provision,
                                                NativeOptions options) override;

 private:
  PrivateNetworkOptions options_;
};

}  // namespace ow::appclient
