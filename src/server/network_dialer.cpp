/*
 * Turns a peer id into a connection by walking the node's addresses and dialling each over a
 * transport created on demand. Rpc wraps what Dial returns. The mutex covers only the transport
 * pointers and the closed flag, so a slow dial does not block other callers.
 */
#include "server/network_dialer.h"

namespace ow::server {

NetworkDialer::NetworkDialer(const objecttree::PrivKey& peer_key,
                             const objecttree::PrivKey& account) {
  identity_.peer_key = peer_key;
  identity_.account_key = account;
  identity_.require_account = true;
}

NetworkDialer::~NetworkDialer() { Close(); }

// The dialer keeps ownership of the returned transport. Null means that Close has run; a scheme
// other than QUIC gets yamux.
p2p::Transport* NetworkDialer::TransportFor(p2p::Address::Scheme scheme) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  if (scheme == p2p::Address::Scheme::kQuic) {
    if (!quic_) quic_ = std::make_unique<p2p::QuicTransport>(identity_, p2p::QuicConfig{});
    return quic_.get();
  }
  if (!yamux_) {
    yamux_ = std::make_unique<p2p::YamuxTransport>(identity_, p2p::YamuxTransportConfig{});
  }
  return yamux_.get();
}

Result<std::shared_ptr<p2p::MuxedConn>> NetworkDialer::Dial(const Context& ctx,
                                                            const p2p::nodeconf::Nodes& nodes,
                                                            const std::string& peer_id) {
  OW_ASSIGN_OR_RETURN(std::vector<p2p::Address> addresses, nodes.Resolve(peer_id));
  Error last = Error::Plain("node " + peer_id + " has no address");
  for (const p2p::Address& a : addresses) {
    // Checked before each address, so a cancelled or timed-out call reports that and does not go
    // through the rest of the list.
    if (!ctx.Err().ok()) return ctx.Err().error();
    p2p::Transport* transport = TransportFor(a.scheme);
    if (!transport) return Error::Plain("the dialer is closed");
    auto conn = transport->Dial(ctx, a, peer_id);
    if (conn.ok()) return conn;
    // Only the last address's failure reaches the caller; earlier ones are overwritten.
    last = Error::Plain("cannot reach node " + peer_id + " at " + a.ToString(),
                        std::move(conn).error());
  }
  return last;
}

Result<std::unique_ptr<p2p::RpcClient>> NetworkDialer::Rpc(const Context& ctx,
                                                           const p2p::nodeconf::Nodes& nodes,
                                                           const std::string& peer_id) {
  OW_ASSIGN_OR_RETURN(auto conn, Dial(ctx, nodes, peer_id));
  return std::make_unique<p2p::RpcClient>(std::move(conn));
}

void NetworkDialer::Close() {
  std::unique_ptr<p2p::YamuxTransport> yamux;
  std::unique_ptr<p2p::QuicTransport> quic;
  {
    // Setting the flag and taking the transports under one lock means none can be created
    // afterwards. They are closed outside it, so other callers are not held up meanwhile.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    yamux.swap(yamux_);
    quic.swap(quic_);
  }
  if (yamux) yamux->Close();
  if (quic) quic->Close();
}

}  // namespace ow::server
