// Test support: yamux over plain TCP on 127.0.0.1, without the secure
// channel, for the tests and benchmarks of the layers above the transports.
//
// MakeYamuxLoopbackPair() connects two YamuxConns through a real socket.
// PlainYamuxTransport dials and listens "yamux://127.0.0.1:port" addresses;
// the dialled peer's identifier is taken on trust (there is no TLS here), so
// it must never be used outside tests.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/stream.h"
#include "p2p/tcp_conn.h"
#include "p2p/transport.h"

namespace ow::p2p {

// The dialling end first; its Peer() is `server_peer`, the other's `client_peer`.
Result<std::pair<std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedConn>>> MakeYamuxLoopbackPair(
    PeerInfo client_peer, PeerInfo server_peer);

class PlainYamuxTransport final : public Transport {
 public:
  // `self` is what the accepting side reports as the dialler.
  explicit PlainYamuxTransport(PeerInfo self) : self_(std::move(self)) {}
  ~PlainYamuxTransport() override;

  Result<std::shared_ptr<MuxedConn>> Dial(const Context& ctx, const Address& address,
                                          std::string_view expected_peer_id) override;
  Result<uint16_t> Listen(const Address& address, ConnHandler on_conn) override;
  void Close() override;

  // Closes every connection this transport accepted (the peer "dies").
  void DropAccepted();

 private:
  PeerInfo self_;
  std::mutex mu_;
  std::vector<std::unique_ptr<TcpListener>> listeners_;  // GUARDED_BY(mu_)
  std::vector<std::thread> accept_threads_;              // GUARDED_BY(mu_)
  std::vector<std::weak_ptr<MuxedConn>> accepted_;       // GUARDED_BY(mu_)
};

}  // namespace ow::p2p
