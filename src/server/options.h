// The command line of ostrelo-sync-server and the listen-address syntax.
//
//   ostrelo-sync-server --listen 127.0.0.1:8080 --admin-listen 127.0.0.1:8081
//       --db /var/lib/ostrelo/sync.sqlite --sync-origin https://sync.example.com
//       --admin-token-file /etc/ostrelo/admin-token
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ow::server {

// "host:port" or "[v6-host]:port"; the port may be 0 (any free port).
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

// Fails "invalid_request" with the reason as cause.
Result<ListenAddress> ParseListenAddress(std::string_view text);
// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

struct CommandLine {
  std::string listen = "127.0.0.1:8080";
  std::string admin_listen;      // empty: no admin listener
  std::string db;                // required
  std::string sync_origin;       // empty: discovery answers 404
  std::string admin_token_file;  // else the environment's OSTRELO_ADMIN_TOKEN
  int keep_alive_seconds = 15;
  std::string network_config;  // the private network's configuration; empty: no network
  std::string peer_key;        // the server's peer key file; required with a network
  bool help = false;
};

// Parses argv[1..]. Flags take their value as the next argument or after
// "=". Fails "invalid_request" (cause: what is wrong) for unknown flags,
// missing values, a missing --db, an unparsable address, a non-loopback
// admin address, --network-config without --peer-key (or the reverse), or a sync origin that the
// clients' origin check refuses (kept in its normalised form).
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace ow::server
