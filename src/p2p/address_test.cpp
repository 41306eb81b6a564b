/*
 * Checks ParseAddress and Address::ToString through two tables, one of accepted texts and one of
 * refused texts. Accepted rows are compared field by field and then parsed again from their
 * canonical form. Refused rows are told apart by the exact error message, which pins the order of
 * the parser's checks as well as its rules.
 */
#include <gtest/gtest.h>

#include "p2p/address_errors.h"
#include "p2p/transport.h"

namespace ow::p2p {
namespace {

TEST(AddressTest, ParsesTheAcceptedForms) {
  struct Case {
    const char* text;
    Address::Scheme scheme;
    const char* host;
    uint16_t port;
    const char* canonical;
  };
  using S = Address::Scheme;
  // The rows without a scheme expect yamux. "QUIC" and port "0080" show that the canonical text
  // can differ from the input: the scheme comes back in lower case and the port without its zeros.
  const Case cases[] = {
      {"yamux://127.0.0.1:4430", S::kYamux, "127.0.0.1", 4430, "yamux://127.0.0.1:4430"},
      {"quic://node.example:1", S::kQuic, "node.example", 1, "quic://node.example:1"},
      {"127.0.0.1:65535", S::kYamux, "127.0.0.1", 65535, "yamux://127.0.0.1:65535"},
      {"QUIC://a:2", S::kQuic, "a", 2, "quic://a:2"},
      {"yamux://[::1]:80", S::kYamux, "::1", 80, "yamux://[::1]:80"},
      {"[2001:db8::7]:443", S::kYamux, "2001:db8::7", 443, "yamux://[2001:db8::7]:443"},
      {"quic://my_node-1.lan:0080", S::kQuic, "my_node-1.lan", 80, "quic://my_node-1.lan:80"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->scheme, c.scheme) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->ToString(), c.canonical) << c.text;
    // The canonical form must be a fixed point: parsing it and printing it again changes nothing.
    auto again = ParseAddress(a->ToString());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->ToString(), c.canonical);
  }
}

TEST(AddressTest, RefusesEachBrokenRule) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:1", kInvalidAddress},
      {"://127.0.0.1:1", kInvalidAddress},
      {"yamux://user@host:1", kInvalidAddress},
      {"yamux://host:1/path", kInvalidAddress},
      {"yamux://host:1/", kInvalidAddress},
      {"yamux://host:1?q=1", kInvalidAddress},
      {"yamux://host:1#f", kInvalidAddress},
      {"yamux://ho st:1", kInvalidAddress},
      {"yamux://[::1:80", kInvalidAddress},
      {"yamux://[not-v6]:80", kInvalidAddress},
      {"yamux://[]:80", kInvalidAddress},
      {"quic://host", kAddressNeedsHostPort},
      {"quic://host:", kAddressNeedsHostPort},
      {"quic://host:0", kAddressNeedsHostPort},
      {"quic://host:65536", kAddressNeedsHostPort},
      {"quic://host:100000", kAddressNeedsHostPort},
      {"quic://host:-1", kAddressNeedsHostPort},
      {"quic://host:+1", kAddressNeedsHostPort},
      {"quic://host:http", kAddressNeedsHostPort},
      {"quic://:1", kAddressNeedsHostPort},
      {"", kAddressNeedsHostPort},
      {"::1:80", kAddressNeedsHostPort},
      {"yamux://[::1]", kAddressNeedsHostPort},
      {"yamux://[::1]80", kAddressNeedsHostPort},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ow::p2p
