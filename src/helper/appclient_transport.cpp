// The shipped transport: appclient::Client over the helper's "sync-v1"
// directory, secrets in the desktop's Secret Service.
#include <chrono>

#include "appclient/client.h"
#if OW_PRIVATE_NETWORK
#include "appclient/private_network.h"
#endif
#include "helper/transport.h"
#include "platform/credentials.h"
#include "synccore/client.h"

namespace ow::helper {
namespace {

class AppClientTransport final : public SyncClient {
 public:
  explicit AppClientTransport(std::unique_ptr<appclient::Client> client)
      : client_(std::move(client)) {}
  // A destructor cannot report failure, so the result of closing is dropped.
  ~AppClientTransport() override { (void)client_->Close(); }

  Result<void> Connect(const Context& ctx, const std::string& origin,
                       const std::string& code) override {
    // Signed in is connected: a refused upgrade leaves the helper on HTTP,
    // and the synchronisation that follows the connect reports the refusal.
    bool signed_in = false;
    Result<void> connected = client_->Connect(ctx, origin, code, &signed_in);
    if (!connected.ok() && signed_in) return Ok();
    return connected;
  }
  Result<synccore::ClientState> View() override { return client_->View(); }
  Result<synccore::ClientState> Status() override { return client_->Status(); }
  Result<void> WithView(const ViewVisitor& visit) override { return client_->WithView(visit); }
  Result<void> WithViewJournal(const JournalVisitor& visit) override {
    return client_->WithViewJournal(visit);
  }
  Result<void> Apply(const Context& ctx,
                     const std::vector<synccore::Operation>& operations) override {
    return client_->Apply(ctx, operations);
  }
  Result<void> Check(const Context& ctx) override { return client_->Check(ctx); }
  Result<void> Sync(const Context& ctx) override { return client_->Sync(ctx); }
  // The change queue is closed when the client's Close begins, so one
  // blocking wait covers both: an idle helper does not wake.
  bool WaitChange(const Context& ctx) override { return client_->Changes().Wait(ctx); }
  Result<void> Close() override { return client_->Close(); }

 private:
  std::unique_ptr<appclient::Client> client_;
};

}  // namespace

Transport DefaultTransport() {
  Transport t;
  t.open = [](const std::filesystem::path& directory,
              const synccore::Config& config) -> Result<std::shared_ptr<SyncClient>> {
    appclient::ClientOptions options;
#if OW_PRIVATE_NETWORK
    options.native = std::make_shared<appclient::PrivateNetwork>();
#endif
    OW_ASSIGN_OR_RETURN(std::unique_ptr<appclient::Client> client,
                        appclient::Client::New(directory, config, std::move(options)));
    return std::shared_ptr<SyncClient>(std::make_shared<AppClientTransport>(std::move(client)));
  };
  t.forget = [](const std::filesystem::path& directory) -> Result<void> {
    std::unique_ptr<platform::CredentialStore> store = platform::SecretServiceStore();
    return synccore::ForgetCredentials(directory, *store);
  };
  return t;
}

}  // namespace ow::helper
