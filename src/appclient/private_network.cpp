/*
 * Adapts privateclient::Client to the NativeNetwork and NativeTransport interfaces. Checking an
 * offer and opening a transport both start by decoding the signed workspace JSON, so malformed
 * text fails before the client code is reached. An opened client is owned by a PrivateTransport,
 * which forwards calls to it and keeps no state of its own.
 */
#include "appclient/private_network.h"

#include "privateclient/client.h"
#include "synccore/errors.h"

namespace ow::appclient {

namespace {

// Only the JSON shape is checked here, not the signature. The decoder's error becomes the cause of
// the coded one, so "[1]" yields "invalid_workspace: json: cannot decode array into object".
Result<privateclient::SignedConnection> DecodeWorkspace(const json::RawJSON& raw) {
  auto decoded = json::Decode<privateclient::SignedConnection>(raw.text);
  if (!decoded.ok()) return Error::Coded(synccore::kInvalidWorkspace, decoded.error());
  return decoded;
}

class PrivateTransport final : public NativeTransport {
 public:
  explicit PrivateTransport(std::unique_ptr<privateclient::Client> client)
      : client_(std::move(client)) {}
  // The background context has no deadline, so destruction waits as long as the client's Close
  // takes, and its error is dropped. A caller that needs a time limit or the result must call
  // Close first.
  ~PrivateTransport() override { (void)client_->Close(Context::Background()); }

  Result<std::vector<synccore::Record>> Records() override {
    OW_ASSIGN_OR_RETURN(synccore::View view, client_->View());
    // A member of a local is not moved implicitly on return; without std::move the whole vector
    // would be copied.
    return std::move(view.records);
  }
  Result<void> WithRecords(const RecordsVisitor& visit) override {
    // Replaces the copying default: the visitor sees the view's own records, and the journal
    // pointer is never null here.
    return client_->WithView(
        [&](const synccore::View& view, const synccore::ChangeJournal& journal) {
          visit(view.records, &journal);
        });
  }
  Result<std::string> Digest() override { return client_->Digest(); }
  Result<void> Apply(const Context& ctx,
                     const std::vector<synccore::Operation>& operations) override {
    return client_->Apply(ctx, operations);
  }
  Result<void> Reconnect(const Context& ctx) override { return client_->Reconnect(ctx); }
  Result<void> VerifyLegacy(synccore::Engine& snapshot) override {
    return client_->VerifyLegacy(snapshot);
  }
  Signal& Changes() override { return client_->Changes(); }
  Result<void> Close(const Context& ctx) override { return client_->Close(ctx); }

 private:
  std::unique_ptr<privateclient::Client> client_;
};

}  // namespace

Result<void> PrivateNetwork::Verify(const Provision& provision, std::string_view ns) {
  OW_ASSIGN_OR_RETURN(privateclient::SignedConnection workspace,
                      DecodeWorkspace(provision.workspace));
  return privateclient::Verify(workspace, ns, provision.network_id, provision.owner);
}

Result<std::unique_ptr<NativeTransport>> PrivateNetwork::Open(
    const Context& ctx, const std::filesystem::path& directory, const Provision& provision,
    NativeOptions options) {
  // The workspace and owner come from `options`, the network id and configuration from
  // `provision`; the caller must fill both from the same offer.
  OW_ASSIGN_OR_RETURN(privateclient::SignedConnection workspace,
                      DecodeWorkspace(options.workspace));
  privateclient::Options o;
  o.configuration = std::move(options.config);
  o.owner = std::move(options.owner);
  o.keys = std::move(options.keys);
  o.workspace = std::move(workspace);
  // Copied rather than moved, so this PrivateNetwork can open further transports.
  o.host.fetch = options_.fetch;
  o.clock = options_.clock;
  // Views the provision's bytes without copying them; the explicit size means no terminator is
  // needed.
  std::string_view config(reinterpret_cast<const char*>(provision.network_config.data()),
                          provision.network_config.size());
  OW_ASSIGN_OR_RETURN(
      std::unique_ptr<privateclient::Client> client,
      privateclient::Client::Open(ctx, directory, config, provision.network_id, std::move(o)));
  return std::unique_ptr<NativeTransport>(std::make_unique<PrivateTransport>(std::move(client)));
}

}  // namespace ow::appclient
