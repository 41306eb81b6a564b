// Built when the appclient module is not part of the build: the program then
// refuses to start rather than pretend to synchronise.
#include "helper/transport.h"

namespace ow::helper {

Transport DefaultTransport() {
  Transport t;
  t.open = [](const std::filesystem::path&,
              const synccore::Config&) -> Result<std::shared_ptr<SyncClient>> {
    return Error::Plain("sync transport unavailable in this build");
  };
  return t;
}

}  // namespace ow::helper
