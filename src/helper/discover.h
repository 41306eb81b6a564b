// Discovery of the sync origin that serves a web app origin: the web app
// names it at "/.well-known/ostrelo-sync" as {"syncOrigin": "https://..."}.
// Anything short of a clean https origin there leaves the web origin itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace ow::helper {

// The sync origin for `web_origin`; never fails (10 s at most).
std::string Discover(const Context& ctx, const std::string& web_origin);

// The normalised form of `text` when it is a bare https origin (a host,
// perhaps a port, no user information, path "" or "/", no query or
// fragment): the text with the scheme in lower case and no trailing "/".
std::optional<std::string> HttpsOrigin(std::string_view text);

// The first JSON value of `text` (after leading white space), or nullopt
// when it does not end within the text.
std::optional<std::string_view> FirstJSONValue(std::string_view text);

}  // namespace ow::helper
