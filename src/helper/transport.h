// The sync transport the shipped program uses: the transport client of the
// appclient module over the helper's "sync-v1" directory, with the user's
// credential store for the secrets it keeps outside that directory.
#pragma once

#include "helper/sync_client.h"

namespace ow::helper {

Transport DefaultTransport();

}  // namespace ow::helper
