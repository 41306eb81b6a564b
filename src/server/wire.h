// The JSON bodies the sync server reads and writes: the sync API under
// "/api/v1/" (defined once with the client, synccore/sync_api.h), the
// discovery document and the admin API under "/admin/v1/".
//
// Every body is written with the canonical writer and read with the lenient
// rules (json/bind.h). Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/bind.h"
#include "synccore/bundle.h"
#include "synccore/model.h"
#include "synccore/packet.h"
#include "synccore/sync_api.h"

namespace ow::server {

// Every failure answer: {"code": snake_case, "message": detail}. Clients act
// on "code"; "message" is for people and logs (left out when empty).
struct ErrorBody {
  std::string code;
  std::string message;
};

// GET /.well-known/ostrelo-sync
struct Discovery {
  std::string sync_origin;
};

// The sync API's bodies, shared with the client.
using synccore::CheckpointRequest;
using synccore::CheckpointResponse;
using synccore::LoginRequest;
using synccore::LoginResponse;
using synccore::SyncRequest;
using synccore::SyncResponse;

// --- admin API ---

struct CreateWorkspaceRequest {
  std::vector<std::string> users;  // at least one; distinct, 1 to 64 bytes, no control characters
};

struct AdminUser {
  std::string user;
  std::string account;      // the signing key every device of this user gets
  std::string web_account;  // the server-side web device that admin writes sign with
};

struct CreateWorkspaceResponse {
  std::string workspace;
  std::string ns;
  std::vector<AdminUser> users;
};

struct IssueCodeRequest {
  std::string workspace;
  std::string user;
  int64_t ttl_seconds = 0;  // 0: the server's default
};

struct IssueCodeResponse {
  std::string code;
  int64_t expires_at = 0;  // Unix milliseconds
};

// Either a token, or a workspace and user whose tokens all end.
struct RevokeRequest {
  std::string token;
  std::string workspace;
  std::string user;
};

struct RevokeResponse {
  int64_t revoked = 0;
};

struct WriteRequest {
  std::string workspace;
  std::string user;
  std::vector<synccore::Operation> operations;
};

struct WriteResponse {
  std::string change;   // the new change's id; empty when nothing was new
  uint64_t cursor = 0;  // the feed position after the write
};

struct RecordsRequest {
  std::string workspace;
};

// The admin "workspace" call: whether the workspace lives in a space and
// whether that space was provisioned on the network.
struct WorkspaceStatus {
  std::string workspace;
  std::string space_id;        // empty: the root names no space
  bool provisioned = false;    // a provisioning call succeeded
  int64_t provisioned_at = 0;  // Unix ms of the first one; 0 when never
};

struct RecordsResponse {
  std::string workspace;
  std::vector<synccore::Record> records;
  std::string digest;
  std::vector<std::string> heads;
  uint64_t cursor = 0;
};

}  // namespace ow::server

#define OW_SERVER_BIND(Type, ...)                                \
  template <>                                                    \
  struct ow::json::Binding<ow::server::Type> {                   \
    using T = ow::server::Type;                                  \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

OW_SERVER_BIND(ErrorBody, Member("code", &T::code), Member("message", &T::message, kOmitEmpty));
OW_SERVER_BIND(Discovery, Member("syncOrigin", &T::sync_origin));
OW_SERVER_BIND(CreateWorkspaceRequest, Member("users", &T::users));
OW_SERVER_BIND(AdminUser, Member("user", &T::user), Member("account", &T::account),
               Member("webAccount", &T::web_account));
OW_SERVER_BIND(CreateWorkspaceResponse, Member("workspace", &T::workspace),
               Member("namespace", &T::ns), Member("users", &T::users));
OW_SERVER_BIND(IssueCodeRequest, Member("workspace", &T::workspace), Member("user", &T::user),
               Member("ttlSeconds", &T::ttl_seconds));
OW_SERVER_BIND(IssueCodeResponse, Member("code", &T::code), Member("expiresAt", &T::expires_at));
OW_SERVER_BIND(RevokeRequest, Member("token", &T::token, kOmitEmpty),
               Member("workspace", &T::workspace, kOmitEmpty),
               Member("user", &T::user, kOmitEmpty));
OW_SERVER_BIND(RevokeResponse, Member("revoked", &T::revoked));
OW_SERVER_BIND(WriteRequest, Member("workspace", &T::workspace), Member("user", &T::user),
               Member("operations", &T::operations));
OW_SERVER_BIND(WriteResponse, Member("change", &T::change), Member("cursor", &T::cursor));
OW_SERVER_BIND(RecordsRequest, Member("workspace", &T::workspace));
OW_SERVER_BIND(RecordsResponse, Member("workspace", &T::workspace), Member("records", &T::records),
               Member("digest", &T::digest), Member("heads", &T::heads),
               Member("cursor", &T::cursor));
OW_SERVER_BIND(WorkspaceStatus, Member("workspace", &T::workspace), Member("spaceId", &T::space_id),
               Member("provisioned", &T::provisioned), Member("provisionedAt", &T::provisioned_at));

#undef OW_SERVER_BIND
