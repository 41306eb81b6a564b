/*
 * Translates status codes to names and back through one table, and builds errors from statuses and
 * statuses from errors. An error keeps its code when that is a known name; otherwise its text
 * decides between the two context errors and unknown.
 */
#include "p2p/rpc_status.h"

#include <array>

#include "base/context.h"

namespace ow::p2p {
namespace {

// Indexed by the numeric code, so the order must match RpcCode: entry 8 is "resource_exhausted". A
// missing entry would still compile and leave an empty name at the end.
constexpr std::array<std::string_view, kMaxRpcCode + 1> kNames = {
    "ok",
    "cancelled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

}  // namespace

std::string_view RpcCodeName(RpcCode code) {
  auto i = static_cast<uint32_t>(code);
  return i <= kMaxRpcCode ? kNames[i] : "unknown";
}

std::optional<RpcCode> RpcCodeFromName(std::string_view name) {
  for (uint32_t i = 0; i <= kMaxRpcCode; ++i) {
    if (kNames[i] == name) return static_cast<RpcCode>(i);
  }
  return std::nullopt;
}

Error RpcError(RpcCode code, std::string message) {
  return Error::Coded(std::string(RpcCodeName(code)), Error::Plain(std::move(message)));
}

RpcStatus StatusFromError(const Error& e) {
  if (const Error* coded = FirstCoded(e)) {
    // "ok" is excluded so that a failed handler never reports success; such an error is judged by
    // its text below.
    if (auto code = RpcCodeFromName(coded->code()); code && *code != RpcCode::kOk) {
      return {*code, coded->cause() ? coded->cause()->message() : coded->code()};
    }
  }
  std::string message = e.message();
  if (message == kDeadlineExceeded) return {RpcCode::kDeadlineExceeded, std::move(message)};
  if (message == kContextCanceled) return {RpcCode::kCancelled, std::move(message)};
  return {RpcCode::kUnknown, std::move(message)};
}

}  // namespace ow::p2p
