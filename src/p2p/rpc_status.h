// RPC status codes and their mapping onto Error.
//
// Codes follow the gRPC numbering. A call that fails with a status reaches
// its caller as Error::Coded(<snake_case name>, Error::Plain(<message>)), for
// example Coded("unimplemented", Plain("Unimplemented")); a handler that wants
// a particular status returns such an error (RpcError builds it). Errors
// without one of these codes become status 2 (unknown) with their message,
// except the context's own errors, which become 1 (cancelled) and 4 (deadline
// exceeded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ow::p2p {

enum class RpcCode : uint32_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};
inline constexpr uint32_t kMaxRpcCode = 16;

struct RpcStatus {
  RpcCode code = RpcCode::kOk;
  std::string message;
};

// "ok", "cancelled", ..., "unauthenticated".
std::string_view RpcCodeName(RpcCode code);
// The code named `name`, if it is one.
std::optional<RpcCode> RpcCodeFromName(std::string_view name);

// The error a caller sees for a status (kOk is not an error: do not pass it).
Error RpcError(RpcCode code, std::string message);
// The status a handler's error is answered with.
RpcStatus StatusFromError(const Error& e);

// The fixed texts of the statuses this layer produces itself.
inline constexpr char kUnimplementedMessage[] = "Unimplemented";
inline constexpr char kTooLargeMessage[] = "message larger than 4194304 bytes";

}  // namespace ow::p2p
