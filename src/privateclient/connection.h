// Connection and SignedConnection: the service's description of a private
// workspace (which network, space and tree hold it, who owns it, who its
// members are) and the owner's Ed25519 signature over it.
//
// The signed bytes are the canonical JSON of the Connection: members in the
// order below, member keys sorted bytewise, no white space. The verifying key
// is the one the owner's account text decodes to; nothing is built in. The
// server that provisions a workspace signs with Sign, devices check with
// Verify.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/bind.h"
#include "objecttree/keys.h"

namespace ow::privateclient {

// Limits of a connection's member list.
inline constexpr size_t kMaxMembers = 100;
inline constexpr size_t kMaxMemberNameBytes = 256;

struct Connection {
  int64_t version = 0;                         // must be 1
  std::string ns;                              // the sync namespace; not blank
  std::string network_id;                      // network identifier text
  std::string space_id;                        // the space holding the workspace
  std::string tree_id;                         // the workspace tree in that space
  std::string owner;                           // account text of the owner
  std::map<std::string, std::string> members;  // account text -> member name
};

struct SignedConnection {
  Connection connection;
  json::Bytes signature;  // by the owner's account key over CanonicalJSON(connection)
};

// The bytes the owner signs.
std::string CanonicalJSON(const Connection& connection);

// The connection signed by `owner_key`.
SignedConnection Sign(const Connection& connection, const objecttree::PrivKey& owner_key);

// Checks the connection's own rules: "invalid_workspace" for the version,
// blank namespace, empty space or tree, 0 or more than 100 members, an owner
// without a member name, or an undecodable network identifier (with the
// decoding error as cause); "invalid_identity" for a member key that is no
// account text (with its cause) or a member name that is blank or longer
// than 256 bytes.
Result<void> validate(const Connection& connection);

// Checks that `signed_connection` describes the expected workspace and that
// its owner signed it: "identity_mismatch" when the namespace, network or
// owner differ from the expected ones (an empty expected network or owner
// never matches); the errors of validate; "invalid_identity" for an owner
// text that does not decode or a signature that does not verify.
Result<void> Verify(const SignedConnection& signed_connection, std::string_view ns,
                    std::string_view network_id, std::string_view owner);

}  // namespace ow::privateclient

template <>
struct ow::json::Binding<ow::privateclient::Connection> {
  using T = ow::privateclient::Connection;
  static constexpr auto fields = std::make_tuple(
      Member("version", &T::version), Member("namespace", &T::ns),
      Member("networkId", &T::network_id), Member("spaceId", &T::space_id),
      Member("treeId", &T::tree_id), Member("owner", &T::owner), Member("members", &T::members));
};

template <>
struct ow::json::Binding<ow::privateclient::SignedConnection> {
  using T = ow::privateclient::SignedConnection;
  static constexpr auto fields =
      std::make_tuple(Member("connection", &T::connection), Member("signature", &T::signature));
};
