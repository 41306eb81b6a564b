/*
 * Turns transport address text into a scheme, host and port, and back into one canonical spelling.
 * ParseAddress peels the text from the left: scheme, then forbidden characters, then a bracketed
 * or plain host, then the port. The first rule broken decides which of the two fixed errors is
 * returned.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "p2p/address_errors.h"
#include "p2p/transport.h"

namespace ow::p2p {
namespace {

// The cast matters: isalnum is undefined for negative values, which a byte above 127 gives where
// char is signed.
bool HostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

Error BadAddress() { return Error::Plain(kInvalidAddress); }
Error BadHostPort() { return Error::Plain(kAddressNeedsHostPort); }

}  // namespace

std::string Address::ToString() const {
  std::string out = scheme == Scheme::kQuic ? "quic://" : "yamux://";
  // ParseAddress lets a colon into the host only from inside brackets, so a colon here means IPv6
  // and the brackets go back on.
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  return out + ":" + std::to_string(port);
}

Result<Address> ParseAddress(std::string_view text) {
  Address a;
  std::string_view rest = text;
  // Text without "://" keeps the scheme that a new Address starts with. An empty scheme, as in
  // "://host:1", matches neither name and is refused.
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    std::string scheme(text.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (scheme == "yamux") {
      a.scheme = Address::Scheme::kYamux;
    } else if (scheme == "quic") {
      a.scheme = Address::Scheme::kQuic;
    } else {
      return BadAddress();
    }
    rest = text.substr(sep + 3);
  }
  // User information, a path, a query or a fragment.
  if (rest.find_first_of("@/?#") != std::string_view::npos) return BadAddress();

  std::string_view host, port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return BadAddress();
    host = rest.substr(1, close - 1);
    // inet_pton needs a terminated string, which a view into the text is not.
    std::string h(host);
    in6_addr v6;
    if (host.empty() || inet_pton(AF_INET6, h.c_str(), &v6) != 1) return BadAddress();
    std::string_view after = rest.substr(close + 1);
    if (after.empty() || after[0] != ':') return BadHostPort();
    port = after.substr(1);
  } else {
    // Splitting at the last colon turns "::1:80" into host "::1" and port "80"; the colon left in
    // the host then gives it away as unbracketed IPv6.
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return BadHostPort();
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return BadHostPort();  // IPv6 needs brackets
    if (!std::all_of(host.begin(), host.end(), HostNameChar)) return BadAddress();
  }
  // These checks keep stoul from throwing: at most five digits gives at most 99999, and signs or
  // spaces, which stoul would accept, are refused. Leading zeros pass, so "0080" becomes 80.
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return BadHostPort();
  }
  unsigned long n = std::stoul(std::string(port));
  if (n < 1 || n > 65535) return BadHostPort();
  a.host = std::string(host);
  a.port = static_cast<uint16_t>(n);
  return a;
}

}  // namespace ow::p2p
