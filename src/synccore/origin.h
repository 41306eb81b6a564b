// The origin check of the sync API: what a user may type as the service's
// address, and its normalised form under which the sign-in state is kept.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ow::synccore {

// Returns the normalised origin of `text`: "scheme://host[:port]" with the
// scheme and host in lower case and no trailing "/".
//
// Fails "invalid_origin" when the text does not parse as a URL, has no host,
// has user information, a query or a fragment (even an empty one), a path
// other than "" or "/", or a percent sign in the host (but for the "%25"
// before a plain IPv6 zone name). The result is a fixed point: checked
// again, it comes back unchanged. Then fails "https_required" unless the scheme is
// https, or http to a loopback host ("localhost", "127.0.0.1" or "::1").
// Thread-safe.
Result<std::string> validOrigin(std::string_view text);

}  // namespace ow::synccore
