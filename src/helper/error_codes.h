// The catalogue of the codes the helper program makes itself, each listed
// once with where it goes, and of its exit statuses.
//
// Codes the companion meets come back on the protocol: in the Error member of
// one response (a method's failure) or in the status (the helper's failure
// code). Any other code the helper reports is passed on as it was found in a
// failure's chain (the sync core's synccore::kAllCodes, the sync server's,
// the credential store's). error_codes_test.cpp checks that the helper's
// sources name no code missing here; the companion's tests check that every
// code shown there has its texts.
#pragma once

#include <string_view>

namespace ow::helper {

// A line that does not decode as a request (then without id and status), or
// an unknown method.
inline constexpr char kInvalidRequest[] = "invalid_request";
// "locale" with a value other than "en" or "fr".
inline constexpr char kInvalidLocale[] = "invalid_locale";
// "connect" with an origin failing the prefix test (the sync core uses the
// same code for an origin it cannot parse).
inline constexpr char kInvalidOrigin[] = "invalid_origin";
// "disconnect" could not close, delete or reopen.
inline constexpr char kDisconnectFailed[] = "disconnect_failed";
// Any failure that carries no code of its own.
inline constexpr char kSyncFailed[] = "sync_failed";
// The snapshot file could not be written.
inline constexpr char kWidgetWriteFailed[] = "widget_write_failed";

// Refusals of a widget command file: the file is set aside as rejected and
// nothing is applied; the code stays inside the helper.
//
// The task is missing, not a task, or deleted.
inline constexpr char kTaskNotFound[] = "task_not_found";
// A recurring task whose next occurrence cannot be computed.
inline constexpr char kInvalidRecurrence[] = "invalidRecurrence";

struct HelperCode {
  std::string_view code;
  // Sent to the companion (in a response or the status), which shows it.
  bool shown;
};

inline constexpr HelperCode kHelperCodes[] = {
    {kInvalidRequest, true},   {kInvalidLocale, true},      {kInvalidOrigin, true},
    {kDisconnectFailed, true}, {kSyncFailed, true},         {kWidgetWriteFailed, true},
    {kTaskNotFound, false},    {kInvalidRecurrence, false},
};

// Exit statuses of ostrelo-widget-helper besides 0.
//
// Start-up (directory, lock, client) or serving failed; the reason went to
// standard error.
inline constexpr int kExitFailure = 1;
// A malformed command line; the usage went to standard error.
inline constexpr int kExitUsage = 2;

}  // namespace ow::helper
