/*
 * Runs yamux sessions directly over TCP, either as a connected pair inside one process or through
 * a transport that dials and listens. Each Listen call starts a thread that accepts connections,
 * records them weakly and hands them to the handler. The mutex mu_ guards the listeners, threads
 * and recorded sessions, and is released before joining threads or closing sessions.
 */
#include "p2p/yamux_loopback_testing.h"

#include "p2p/yamux_conn.h"

namespace ow::p2p {

Result<std::pair<std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedConn>>> MakeYamuxLoopbackPair(
    PeerInfo client_peer, PeerInfo server_peer) {
  OW_ASSIGN_OR_RETURN(auto listener, TcpListener::Listen("127.0.0.1", 0));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  // Dialling before accepting works on one thread because the kernel completes the TCP handshake
  // for a listening socket.
  OW_ASSIGN_OR_RETURN(auto dialled,
                      DialTcp(ctx, "127.0.0.1", listener->port(), std::chrono::seconds(10)));
  OW_ASSIGN_OR_RETURN(auto accepted, listener->Accept(ctx));
  cancel();
  // Each end is given the description of the opposite one, hence server_peer for the client.
  std::shared_ptr<MuxedConn> client =
      YamuxConn::Start(std::move(dialled), yamux::Role::kClient, std::move(server_peer));
  std::shared_ptr<MuxedConn> server =
      YamuxConn::Start(std::move(accepted), yamux::Role::kServer, std::move(client_peer));
  return std::make_pair(client, server);
}

PlainYamuxTransport::~PlainYamuxTransport() { Close(); }

Result<std::shared_ptr<MuxedConn>> PlainYamuxTransport::Dial(const Context& ctx,
                                                             const Address& address,
                                                             std::string_view expected_peer_id) {
  OW_ASSIGN_OR_RETURN(auto tcp, DialTcp(ctx, address.host, address.port, std::chrono::seconds(10)));
  PeerInfo peer;
  peer.peer_id = std::string(expected_peer_id);
  peer.remote_address = tcp->RemoteAddress();
  return std::shared_ptr<MuxedConn>(
      YamuxConn::Start(std::move(tcp), yamux::Role::kClient, std::move(peer)));
}

Result<uint16_t> PlainYamuxTransport::Listen(const Address& address, ConnHandler on_conn) {
  OW_ASSIGN_OR_RETURN(auto listener, TcpListener::Listen(address.host, address.port));
  uint16_t port = listener->port();
  // Held until the thread is stored, so Close() sees the listener and its thread together or
  // neither.
  std::lock_guard lock(mu_);
  TcpListener* raw = listener.get();
  listeners_.push_back(std::move(listener));
  accept_threads_.emplace_back([this, raw, on_conn = std::move(on_conn)] {
    for (;;) {
      auto tcp = raw->Accept(Context::Background());
      if (!tcp.ok()) return;
      PeerInfo peer = self_;
      peer.remote_address = (*tcp)->RemoteAddress();
      std::shared_ptr<MuxedConn> conn =
          YamuxConn::Start(std::move(*tcp), yamux::Role::kServer, std::move(peer));
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(conn);
      }
      // Called without mu_, so the handler may use DropAccepted(). It must not call Close(), which
      // would join this very thread.
      on_conn(conn);
    }
  });
  return port;
}

void PlainYamuxTransport::DropAccepted() {
  std::vector<std::shared_ptr<MuxedConn>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& w : accepted_) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    accepted_.clear();
  }
  // Only sessions still alive were collected; they are closed after mu_ is released.
  for (auto& c : conns) c->Close();
}

void PlainYamuxTransport::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& l : listeners_) l->Close();
    threads.swap(accept_threads_);
  }
  // Joining under mu_ could deadlock with an accept thread recording its connection. Once joined,
  // no thread can add sessions or use its raw listener pointer, so both lists can be emptied.
  for (auto& t : threads) t.join();
  DropAccepted();
  std::lock_guard lock(mu_);
  listeners_.clear();
}

}  // namespace ow::p2p
