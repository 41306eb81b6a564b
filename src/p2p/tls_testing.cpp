/*
 * Builds throwaway identities and runs a TLS client and server against each other over a loopback
 * socket pair. MakeTlsPair takes its sockets from TcpPair and needs two threads, because each side
 * of the handshake waits for the other.
 */
#include "p2p/tls_testing.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "objecttree/account_keys.h"
#include "p2p/tcp_socket.h"

namespace ow::p2p::testing {

Identity MakeIdentity(std::vector<uint32_t> versions) {
  Identity id;
  id.peer_key = objecttree::PrivKey::Generate();
  id.account_key = objecttree::PrivKey::Generate();
  id.versions = std::move(versions);
  return id;
}

std::string PeerIdOf(const Identity& id) {
  return objecttree::PeerIdFromKey(id.peer_key.GetPublic());
}

int OpenFds() {
  int n = 0;
  // The count takes in the "." and ".." entries and the descriptor that opendir itself holds, so
  // compare two counts rather than reading one as an exact number.
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

std::pair<int, int> TcpPair() {
  auto listener = tcp::Listen("127.0.0.1", 0);
  EXPECT_TRUE(listener.ok());
  // Owns only the listening socket; the two connected descriptors are returned raw, and the caller
  // must close them.
  tcp::Fd l(*listener);
  auto port = tcp::LocalPort(l.get());
  auto client =
      tcp::Dial("127.0.0.1", *port, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                Context::Background());
  EXPECT_TRUE(client.ok());
  auto server = tcp::Accept(l.get());
  EXPECT_TRUE(server.ok());
  return {*client, *server};
}

TlsPair MakeTlsPair(const Identity& client_id, std::string_view expected, const Identity& server_id,
                    const TlsOptions& client_opts, const TlsOptions& server_opts) {
  auto [c, s] = TcpPair();
  TlsPair out;
  std::thread server(
      [&, s = s] { out.server = TlsServer(s, server_id, Context::Background(), server_opts); });
  out.client = TlsClient(c, client_id, expected, Context::Background(), client_opts);
  // The join must come before out.server is read, since the server thread writes it.
  server.join();
  if (out.client.ok() && !out.server.ok()) {
    std::byte b[1];
    auto r = out.client->conn->ReadSome(b);
    out.client = r.ok() ? Error::Plain("read did not fail") : r.error();
  }
  return out;
}

}  // namespace ow::p2p::testing
