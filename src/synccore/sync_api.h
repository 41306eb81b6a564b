// The JSON bodies of the HTTP sync API under "/api/v1/", one definition for
// the client (client.h) and the sync server (server/wire.h). Every body is
// written with the canonical writer and read with the lenient rules
// (json/bind.h). Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/bind.h"
#include "synccore/bundle.h"
#include "synccore/packet.h"

namespace ow::synccore {

struct LoginRequest {
  std::string code;
};
struct LoginResponse {
  std::string token;
  bool native = false;
  Bundle bundle;
};
struct SyncRequest {
  Packet packet;                                 // local changes offered
  uint64_t cursor = 0;                           // the stored cursor
  std::optional<std::vector<std::string>> need;  // changes asked for, or null
};
struct SyncResponse {
  Packet packet;                  // changes for the client and the server's heads
  uint64_t cursor = 0;            // the new cursor
  bool more = false;              // the server has more for this cursor
  std::vector<std::string> ack;   // offered changes the server now holds
  std::vector<std::string> need;  // changes the server wants, with their ancestors
};
struct CheckpointRequest {
  std::string nonce;
};
struct CheckpointResponse {
  std::string nonce;
  std::string ns;         // "namespace"
  std::string workspace;  // the workspace's root change identifier
  std::string digest;     // RecordsDigest of the server's records, 64 hex digits
};

}  // namespace ow::synccore

template <>
struct ow::json::Binding<ow::synccore::LoginRequest> {
  using T = ow::synccore::LoginRequest;
  static constexpr auto fields = std::make_tuple(Member("code", &T::code));
};

template <>
struct ow::json::Binding<ow::synccore::LoginResponse> {
  using T = ow::synccore::LoginResponse;
  static constexpr auto fields = std::make_tuple(
      Member("token", &T::token), Member("native", &T::native), Member("bundle", &T::bundle));
};

template <>
struct ow::json::Binding<ow::synccore::SyncRequest> {
  using T = ow::synccore::SyncRequest;
  static constexpr auto fields = std::make_tuple(
      Member("packet", &T::packet), Member("cursor", &T::cursor), Member("need", &T::need));
};

template <>
struct ow::json::Binding<ow::synccore::SyncResponse> {
  using T = ow::synccore::SyncResponse;
  static constexpr auto fields =
      std::make_tuple(Member("packet", &T::packet), Member("cursor", &T::cursor),
                      Member("more", &T::more), Member("ack", &T::ack), Member("need", &T::need));
};

template <>
struct ow::json::Binding<ow::synccore::CheckpointRequest> {
  using T = ow::synccore::CheckpointRequest;
  static constexpr auto fields = std::make_tuple(Member("nonce", &T::nonce));
};

template <>
struct ow::json::Binding<ow::synccore::CheckpointResponse> {
  using T = ow::synccore::CheckpointResponse;
  static constexpr auto fields =
      std::make_tuple(Member("nonce", &T::nonce), Member("namespace", &T::ns),
                      Member("workspace", &T::workspace), Member("digest", &T::digest));
};
