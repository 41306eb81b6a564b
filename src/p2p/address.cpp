// Transport address text forms: "yamux://host:port", "quic://host:port", or a
// bare "host:port" read as yamux. IPv6 hosts are written in brackets.
#include <charconv>
#include <string>
#include <string_view>

#include "p2p/transport.h"

namespace ow::p2p {
namespace {

constexpr char kInvalidAddress[] = "invalid private network transport address";
constexpr char kHostPort[] = "private network address requires a host and valid port";

}  // namespace

std::string Address::ToString() const {
  std::string out = scheme == Scheme::kQuic ? "quic://" : "yamux://";
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  out += ":" + std::to_string(port);
  return out;
}

Result<Address> ParseAddress(std::string_view text) {
  Address addr;
  std::string_view rest = text;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    addr.scheme = Address::Scheme::kYamux;
  } else {
    std::string_view scheme = text.substr(0, sep);
    if (scheme == "yamux") {
      addr.scheme = Address::Scheme::kYamux;
    } else if (scheme == "quic") {
      addr.scheme = Address::Scheme::kQuic;
    } else {
      return Error::Plain(kInvalidAddress);
    }
    rest = text.substr(sep + 3);
  }
  // No user information, path, query or fragment; nothing but host and port.
  if (rest.find_first_of("@/?#") != std::string_view::npos) return Error::Plain(kInvalidAddress);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return Error::Plain(kInvalidAddress);
    }
  }
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error::Plain(kInvalidAddress);
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (after.empty()) return Error::Plain(kHostPort);
    if (after.front() != ':') return Error::Plain(kInvalidAddress);
    port = after.substr(1);
    if (host.find_first_of("[]") != std::string_view::npos) return Error::Plain(kInvalidAddress);
  } else {
    if (rest.find_first_of("[]") != std::string_view::npos) return Error::Plain(kInvalidAddress);
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Error::Plain(kHostPort);
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // An unbracketed IPv6 literal is ambiguous.
    if (host.find(':') != std::string_view::npos) return Error::Plain(kInvalidAddress);
  }
  if (host.empty() || port.empty() || port.size() > 5) return Error::Plain(kHostPort);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return Error::Plain(kHostPort);
  }
  addr.host = std::string(host);
  addr.port = static_cast<uint16_t>(value);
  return addr;
}

}  // namespace ow::p2p
