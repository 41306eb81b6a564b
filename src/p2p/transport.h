// Transport addresses, local identities and the Transport interface that the
// yamux (TLS over TCP) and QUIC transports implement.
//
// A transport turns an address into an authenticated MuxedConn: it dials (or
// accepts), runs the secure channel, checks the peer identifier and runs the
// credential handshake. What comes out has PeerInfo filled in.
//
// Transports are thread-safe; Close is idempotent and ends every listener and
// every connection the transport made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "objecttree/keys.h"
#include "p2p/stream.h"

namespace ow::p2p {

struct Address {
  enum class Scheme { kYamux, kQuic };
  Scheme scheme = Scheme::kYamux;
  std::string host;  // name, IPv4, or IPv6 without brackets
  uint16_t port = 0;

  // "yamux://host:port" or "quic://host:port" (IPv6 hosts in brackets).
  std::string ToString() const;
};

// "yamux://host:port", "quic://host:port", or a bare "host:port" (yamux).
// Refuses other schemes, user information, paths, queries, fragments, an
// empty host and ports outside 1..65535.
Result<Address> ParseAddress(std::string_view text);

// What this side proves to its peers.
struct Identity {
  objecttree::PrivKey peer_key;     // its public half is carried in our TLS certificates
  objecttree::PrivKey account_key;  // signs the credential handshake; may equal peer_key
  // Protocol versions this side speaks; the highest common one wins.
  std::vector<uint32_t> versions;
  // Refuse peers that prove no account (nodes require it of everyone).
  bool require_account = true;
};

class Transport {
 public:
  using ConnHandler = std::function<void(std::shared_ptr<MuxedConn>)>;
  virtual ~Transport() = default;

  // Dials `address`; the peer must prove `expected_peer_id`, otherwise the
  // connection is refused and closed.
  virtual Result<std::shared_ptr<MuxedConn>> Dial(const Context& ctx, const Address& address,
                                                  std::string_view expected_peer_id) = 0;
  // Listens on `address` (port 0: any free port) and hands every
  // authenticated connection to `on_conn`, on the transport's own threads.
  // Returns the bound port.
  virtual Result<uint16_t> Listen(const Address& address, ConnHandler on_conn) = 0;
  virtual void Close() = 0;
};

}  // namespace ow::p2p
