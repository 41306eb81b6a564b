// The catalogue of the codes the sync server answers with, each with its HTTP
// status: the server's own codes and the engine's schema codes it passes on
// for an offered packet. A code missing here would be answered as a 500
// with its message hidden; error_codes_test.cpp checks that every code the
// server's sources name is here.
#pragma once

#include <string_view>

#include "synccore/errors.h"

namespace ow::server {

struct CodeStatus {
  std::string_view code;
  int status;
  // Answered on the sync API, so that a sync client (and the companion, to
  // which the helper passes it on) may meet it; false for the admin API's.
  bool sync_api = true;
};

inline constexpr CodeStatus kErrorCodes[] = {
    {"invalid_request", 400},
    {"invalid_packet", 400},
    {synccore::kNamespaceMismatch, 400},
    {synccore::kInvalidOperation, 400},
    {synccore::kInvalidValue, 400},
    {synccore::kInvalidSource, 400},
    {synccore::kInvalidTask, 400},
    {synccore::kInvalidIdentity, 400},
    {"sign_in_required", 401},
    {"invalid_code", 401},
    {"unauthorized", 401, false},
    {"forbidden", 403, false},
    {"not_found", 404},
    {"unknown_workspace", 404, false},
    {"unknown_user", 404},
    {"method_not_allowed", 405},
    {"payload_too_large", 413},
    {"server_error", 500},
    {"server_busy", 503},
    {"network_unavailable", 503},
};

// The HTTP status of `code`; 500 for a code the catalogue does not hold.
constexpr int StatusForCode(std::string_view code) {
  for (const CodeStatus& c : kErrorCodes) {
    if (c.code == code) return c.status;
  }
  return 500;
}

}  // namespace ow::server
