/*
 * Sends one POST and reduces its outcome to success or a coded error. The checks run in a fixed
 * order: transport failure, then status 200 through the caller's decoder, then any other status,
 * where a code in the body takes precedence over the status.
 */
#include "synccore/request.h"

#include <tuple>

#include "synccore/errors.h"

namespace ow::synccore {
namespace {

// The body of a failed call, when the server says why.
struct FailureBody {
  std::string code;
};

}  // namespace
}  // namespace ow::synccore

// Stands outside ow::synccore because a specialisation must be declared in a namespace enclosing
// its template, and before DecodeInto first needs it.
template <>
struct ow::json::Binding<ow::synccore::FailureBody> {
  static constexpr auto fields = std::make_tuple(Member("code", &ow::synccore::FailureBody::code));
};

namespace ow::synccore {

Result<void> requestEncoded(const Context& ctx, CurlClient& http, const ApiTarget& target,
                            std::string_view name, std::string_view body,
                            const ResponseDecoder& decode) {
  HttpRequest req;
  req.method = "POST";
  req.url = target.origin + "/api/v1/" + std::string(name);
  req.headers = {{"Content-Type", "application/json"}, {"X-Sync-Namespace", target.ns}};
  if (!target.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + target.token);
  req.body = std::string(body);

  Result<HttpResponse> answer = http.Do(ctx, req);
  if (!answer.ok()) {
    // Passed on as it is; wrapping it like the other failures would report an oversized answer as
    // offline.
    if (answer.error().code() == kResponseTooLarge) return std::move(answer).error();
    return Error::Coded(kOffline, std::move(answer).error());
  }
  if (answer->status == 200) {
    Result<void> decoded = decode(answer->body);
    if (!decoded.ok()) return Error::Coded(kInvalidResponse, std::move(decoded).error());
    return Ok();
  }
  FailureBody failure;
  // Both tests are needed: a body such as {"code":""} decodes, yet must fall through to the status
  // mapping.
  if (json::DecodeInto(answer->body, &failure).ok() && !failure.code.empty()) {
    return Error::Coded(failure.code);
  }
  switch (answer->status) {
    case 401:
    case 403:
      return Error::Coded(kSignInRequired);
    case 404:
      return Error::Coded(kNotFound);
    case 429:
      return Error::Coded(kRateLimited);
    default:
      return Error::Coded(kServerError);
  }
}

}  // namespace ow::synccore
