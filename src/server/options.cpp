/*
 * Turns the server's argument list into a CommandLine, so that a bad setting ends in an
 * "invalid_request" error before anything is opened. ParseCommandLine first walks the arguments
 * and stores their values, converting only the keep-alive number on the way. Once all are read it
 * checks what depends on a syntax or on another flag, with ParseListenAddress and IsLoopbackHost
 * for the addresses and the sync core's check for the origin. No state is kept between calls.
 */
#include "server/options.h"

#include <cctype>
#include <charconv>

#include "synccore/errors.h"
#include "synccore/origin.h"

namespace ow::server {
namespace {

Error Bad(std::string detail) {
  return Error::Coded("invalid_request", Error::Plain(std::move(detail)));
}

// Accepts only digits that fill the whole text: from_chars takes no leading space or sign here,
// and comparing the end pointer refuses "8x", of which it reads just the 8. A false result may
// still have changed *out.
bool ParseUint(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size() && *out <= max;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  // Brackets keep the colons of a v6 host apart from the one before the port. In "[::1]:65535" the
  // bracket closes at index 4, so the host is the three characters from 1 and the port starts at
  // 6.
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    // The length is tested before text[close + 1] is read, so text ending in "]" is never indexed
    // past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Bad("listen address must be [host]:port");
    }
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    // The first and last colon must be the same one; "::1:80" is refused because its host and port
    // cannot be told apart.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return Bad("listen address must be host:port");
    }
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  uint64_t p = 0;
  // Port 0 passes. The limit of 65535 is what makes the cast to uint16_t below lossless.
  if (out.host.empty() || !ParseUint(port, 65535, &p)) return Bad("invalid listen address");
  out.port = uint16_t(p);
  return out;
}

// Compares text and resolves nothing. "::1" is expected without brackets, as ParseListenAddress
// leaves it.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so a value may itself contain one. has_value tells "--db=" (an
    // empty value) from "--db" with the value to follow.
    if (size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    if (flag == "-h" || flag == "--help") {
      cl.help = true;
      continue;
    }
    // Advances i past a value taken from the next argument, so the loop does not read it as a
    // flag; call it once per flag.
    auto take = [&]() -> Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return Bad(flag + " needs a value");
      return args[++i];
    };
    if (flag == "--listen") {
      OW_ASSIGN_OR_RETURN(cl.listen, take());
    } else if (flag == "--admin-listen") {
      OW_ASSIGN_OR_RETURN(cl.admin_listen, take());
    } else if (flag == "--db") {
      OW_ASSIGN_OR_RETURN(cl.db, take());
    } else if (flag == "--sync-origin") {
      OW_ASSIGN_OR_RETURN(cl.sync_origin, take());
    } else if (flag == "--admin-token-file") {
      OW_ASSIGN_OR_RETURN(cl.admin_token_file, take());
    } else if (flag == "--network-config") {
      OW_ASSIGN_OR_RETURN(cl.network_config, take());
    } else if (flag == "--peer-key") {
      OW_ASSIGN_OR_RETURN(cl.peer_key, take());
    } else if (flag == "--keep-alive-seconds") {
      OW_ASSIGN_OR_RETURN(std::string v, take());
      uint64_t n = 0;
      // ParseUint has only an upper bound, so 0 is refused here.
      if (!ParseUint(v, 3600, &n) || n == 0) return Bad("--keep-alive-seconds must be 1 to 3600");
      cl.keep_alive_seconds = int(n);
    } else {
      return Bad("unknown flag " + flag);
    }
  }
  // Help returns before the checks below, so "--help" alone succeeds without --db.
  if (cl.help) return cl;
  if (cl.db.empty()) return Bad("--db is required");
  OW_RETURN_IF_ERROR(ParseListenAddress(cl.listen));
  if (!cl.admin_listen.empty()) {
    OW_ASSIGN_OR_RETURN(ListenAddress admin, ParseListenAddress(cl.admin_listen));
    if (!IsLoopbackHost(admin.host)) return Bad("--admin-listen must be a loopback address");
  }
  if (cl.network_config.empty() != cl.peer_key.empty()) {
    return Bad("--network-config and --peer-key go together");
  }
  if (!cl.sync_origin.empty()) {
    // Checked as every client checks what discovery names: an origin they
    // would refuse must not be announced.
    Result<std::string> origin = synccore::validOrigin(cl.sync_origin);
    if (!origin.ok()) {
      std::string scheme = cl.sync_origin.substr(0, 7);
      for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (origin.error().code() == synccore::kHttpsRequired && scheme == "http://") {
        return Bad("--sync-origin must use https unless its host is loopback");
      }
      return Bad("--sync-origin must be a bare http(s) origin");
    }
    cl.sync_origin = std::move(origin).value();
  }
  return cl;
}

// The defaults quoted here repeat the initialisers in CommandLine; change both together.
std::string UsageText() {
  return "usage: ostrelo-sync-server --db PATH [--listen HOST:PORT] [--admin-listen HOST:PORT]\n"
         "         [--sync-origin URL] [--admin-token-file PATH] [--keep-alive-seconds N]\n"
         "         [--network-config PATH --peer-key PATH]\n"
         "\n"
         "  --db PATH               SQLite database (created 0600 when missing)\n"
         "  --listen HOST:PORT      sync API and event stream (default 127.0.0.1:8080; port 0\n"
         "                          picks a free port)\n"
         "  --admin-listen H:P      admin API, loopback addresses only (off when not given)\n"
         "  --sync-origin URL       origin named by /.well-known/ostrelo-sync\n"
         "  --admin-token-file PATH admin bearer token (else $OSTRELO_ADMIN_TOKEN); required\n"
         "                          with --admin-listen\n"
         "  --keep-alive-seconds N  comment interval on idle event streams (default 15)\n"
         "  --network-config PATH   the private network's configuration document; enables\n"
         "                          provisioning of workspaces (POST /api/v1/native)\n"
         "  --peer-key PATH         the server's peer key on that network (made 0600 when\n"
         "                          missing)\n"
         "\n"
         "Prints \"listen <port>\" and \"admin <port>\" on standard output once listening;\n"
         "logs to standard error; SIGINT or SIGTERM shuts down gracefully.\n";
}

}  // namespace ow::server
