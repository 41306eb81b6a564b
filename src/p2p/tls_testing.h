// Test support for the secure channel: identities, connected TCP pairs on
// 127.0.0.1, a TLS pair, and the count of open descriptors.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "p2p/tls_conn.h"
#include "p2p/transport.h"

namespace ow::p2p::testing {

// A fresh peer key and account key, speaking `versions`.
Identity MakeIdentity(std::vector<uint32_t> versions = {1});
std::string PeerIdOf(const Identity& id);
// A connected pair of TCP sockets (client, server) on 127.0.0.1.
std::pair<int, int> TcpPair();
// Open descriptors of this process.
int OpenFds();

struct TlsPair {
  Result<TlsSession> client = Error::Plain("not run");
  Result<TlsSession> server = Error::Plain("not run");
};
// Runs both sides of a TLS handshake over a TcpPair. When the client finished
// but the server refused it, the client's first read (where TLS 1.3 delivers
// the refusal) replaces its result.
TlsPair MakeTlsPair(const Identity& client_id, std::string_view expected, const Identity& server_id,
                    const TlsOptions& client_opts = {}, const TlsOptions& server_opts = {});

}  // namespace ow::p2p::testing
