// One call of the HTTP sync API: "POST <origin>/api/v1/<name>" with a
// canonical JSON body, answered by status 200 and a JSON body.
//
// Every failure carries the code its caller acts on:
//   "offline" (cause: why)     the request could not be sent or the answer
//                              could not be read, the context ended included;
//   "response_too_large"       the answer's body passed 8388608 bytes (judged
//                              before the status);
//   the server's own code      a status other than 200 whose body is
//                              {"code": "<non-empty text>"};
//   "sign_in_required"         401 or 403 without a code;
//   "not_found"                404 without a code;
//   "rate_limited"             429 without a code;
//   "server_error"             any other status without a code (a redirect
//                              included: redirects are never followed);
//   "invalid_response" (cause) a 200 answer whose body does not decode into
//                              the destination.
//
// Thread-safe as far as the CurlClient is (it is).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "json/bind.h"
#include "synccore/http.h"

namespace ow::synccore {

// Where and as whom a call is made.
struct ApiTarget {
  std::string origin;  // normalised origin (validOrigin), no trailing "/"
  std::string token;   // bearer token; empty sends no "Authorization" header
  std::string ns;      // the config's namespace, sent as "X-Sync-Namespace"
};

// Decodes a 200 answer's body into the caller's destination.
using ResponseDecoder = std::function<Result<void>(std::string_view body)>;

// The call with an already encoded body (canonical JSON) and a decoder.
Result<void> requestEncoded(const Context& ctx, CurlClient& http, const ApiTarget& target,
                            std::string_view name, std::string_view body,
                            const ResponseDecoder& decode);

// The call: encodes `body` as canonical JSON and decodes a 200 answer into
// *destination with the lenient rules (json/bind.h).
template <typename Body, typename Destination>
Result<void> request(const Context& ctx, CurlClient& http, const ApiTarget& target,
                     std::string_view name, const Body& body, Destination* destination) {
  return requestEncoded(
      ctx, http, target, name, json::Encode(body),
      [destination](std::string_view text) { return json::DecodeInto(text, destination); });
}

}  // namespace ow::synccore
