// The error codes of the sync core and of the native sync transport.
//
// Callers decide by these codes only (FirstCoded(e)->code()), never by a
// message. Codes listed "with cause" wrap the underlying error; the others
// carry none. A failed HTTP request may also carry a code the sync server
// sent, which is passed on as it came. Failures inside the projection and the
// change engine are plain errors with fixed messages and no code.
#pragma once

namespace ow::synccore {

// Config::Validate(): the namespace is blank, or the operation hook is unset.
inline constexpr char kInvalidConfig[] = "invalid_config";
// Config::ValidateOperation(): an operation or record identifier outside 16 to
// 128 bytes, or more than 1000 replaced versions.
inline constexpr char kInvalidOperation[] = "invalid_operation";
// Config::ValidateOperation(): a value longer than 128000 bytes or not UTF-8.
inline constexpr char kInvalidValue[] = "invalid_value";
// Config::ValidateOperation(): a present source with an unknown platform, an
// identifier outside 16 to 128 bytes, or a blank, over-long, non-UTF-8 or
// control-character name.
inline constexpr char kInvalidSource[] = "invalid_source";
// The task schema hooks: any violation of the task or tag rules.
inline constexpr char kInvalidTask[] = "invalid_task";
// Opening an engine or attaching a replica: the root change cannot be read or
// its change type is not the configured namespace.
inline constexpr char kNamespaceMismatch[] = "namespace_mismatch";
// Opening, cloning or attaching: the key's account is not a member under the
// given user name, another root or member list, or tree, keys or user missing.
inline constexpr char kInvalidIdentity[] = "invalid_identity";
// Client operations: no workspace connected or no token; HTTP 401 or 403
// without a code; the event stream answered 401 or 403.
inline constexpr char kSignInRequired[] = "sign_in_required";
// Connecting to another origin, or a login that returns another workspace,
// user or key; also raised by the native transport.
inline constexpr char kIdentityMismatch[] = "identity_mismatch";
// A response body that does not decode (with cause), a login answer without a
// token, or a checkpoint answer that does not match its request (with cause
// when the digest is not hexadecimal).
inline constexpr char kInvalidResponse[] = "invalid_response";
// A request that could not be sent or whose body could not be read (with
// cause).
inline constexpr char kOffline[] = "offline";
// A response body longer than 8388608 bytes.
inline constexpr char kResponseTooLarge[] = "response_too_large";
// HTTP 404 without a code in the body.
inline constexpr char kNotFound[] = "not_found";
// HTTP 429 without a code in the body.
inline constexpr char kRateLimited[] = "rate_limited";
// Any other HTTP status than 200 without a code in the body.
inline constexpr char kServerError[] = "server_error";
// The server asked for ancestors and none could be listed.
inline constexpr char kInvalidAncestor[] = "invalid_ancestor";
// The server acknowledged a change that was not sent in that round.
inline constexpr char kInvalidAck[] = "invalid_ack";
// Fetching ancestors nested deeper than 1000 levels.
inline constexpr char kHistoryLimit[] = "history_limit";
// 1000 sync rounds without finishing, or the native replica lacks an operation
// of the HTTP replica.
inline constexpr char kSyncIncomplete[] = "sync_incomplete";
// An origin with a scheme other than https, except http to a loopback host.
inline constexpr char kHttpsRequired[] = "https_required";
// An origin that does not parse, or is not a bare origin.
inline constexpr char kInvalidOrigin[] = "invalid_origin";
// The native transport: a private workspace connection with a wrong version,
// a blank namespace, no space or tree, a bad member list (the owner missing,
// none or more than 100), or an undecodable network identifier (with cause).
inline constexpr char kInvalidWorkspace[] = "invalid_workspace";

// Every code above: a program that shows the sync core's errors holds a text
// for each (its tests check that it does).
inline constexpr const char* kAllCodes[] = {
    kInvalidConfig,     kInvalidOperation, kInvalidValue,   kInvalidSource,    kInvalidTask,
    kNamespaceMismatch, kInvalidIdentity,  kSignInRequired, kIdentityMismatch, kInvalidResponse,
    kOffline,           kResponseTooLarge, kNotFound,       kRateLimited,      kServerError,
    kInvalidAncestor,   kInvalidAck,       kHistoryLimit,   kSyncIncomplete,   kHttpsRequired,
    kInvalidOrigin,     kInvalidWorkspace,
};

}  // namespace ow::synccore
