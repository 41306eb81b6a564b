// NetworkDialer: the server's way to a node of the private network, as one
// identity (the server's peer key, proving one workspace owner's account).
//
// Dial tries the node's addresses in the order the network configuration
// lists them, over the transport each names (yamux over TCP, or QUIC), and
// returns the first connection that answers. The transports are made on
// first use and kept until Close, so connections dialled through them stay
// usable as long as the dialer lives.
//
// Thread-safe. Close is idempotent; the destructor calls it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "objecttree/keys.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/quic_transport.h"
#include "p2p/rpc_client.h"
#include "p2p/yamux_transport.h"

namespace ow::server {

class NetworkDialer {
 public:
  NetworkDialer(const objecttree::PrivKey& peer_key, const objecttree::PrivKey& account);
  ~NetworkDialer();
  NetworkDialer(const NetworkDialer&) = delete;
  NetworkDialer& operator=(const NetworkDialer&) = delete;

  // A connection to `peer_id` at the first of its addresses that answers.
  Result<std::shared_ptr<p2p::MuxedConn>> Dial(const Context& ctx,
                                               const p2p::nodeconf::Nodes& nodes,
                                               const std::string& peer_id);
  // The same, as an RPC client.
  Result<std::unique_ptr<p2p::RpcClient>> Rpc(const Context& ctx, const p2p::nodeconf::Nodes& nodes,
                                              const std::string& peer_id);
  void Close();

 private:
  p2p::Transport* TransportFor(p2p::Address::Scheme scheme);

  p2p::Identity identity_;
  std::mutex mu_;
  std::unique_ptr<p2p::YamuxTransport> yamux_;  // GUARDED_BY(mu_)
  std::unique_ptr<p2p::QuicTransport> quic_;    // GUARDED_BY(mu_)
  bool closed_ = false;                         // GUARDED_BY(mu_)
};

}  // namespace ow::server
