// The fixed messages of ParseAddress's plain errors (transport.h), so that
// callers can tell a malformed address from a bad host or port.
#pragma once

namespace ow::p2p {

// Another scheme, user information, a path, a query, a fragment, or
// characters no host name has.
inline constexpr char kInvalidAddress[] = "invalid transport address";
// No host, no port, a port that is not a decimal number from 1 to 65535, or
// an IPv6 host without brackets.
inline constexpr char kAddressNeedsHostPort[] = "address requires a host and valid port";

}  // namespace ow::p2p
