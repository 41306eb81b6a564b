/*
 * Checks the command-line parsers on plain strings, with no server started and no file opened, so
 * paths such as /tmp/x.sqlite need not exist. Most cases sit in tables that pair an input with the
 * expected parts or the expected error text. A new rule in the parser usually needs just one more
 * row.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ow::server {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

TEST(ParseListenAddressTest, AcceptsHostPortForms) {
  struct Case {
    std::string text, host;
    uint16_t port;
  };
  // The rows include both ends of the port range, 0 and 65535, and a v6 host whose brackets must
  // be gone from the result.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:0", "127.0.0.1", 0},
                                         {"0.0.0.0:8080", "0.0.0.0", 8080},
                                         {"[::1]:65535", "::1", 65535},
                                         {"localhost:1", "localhost", 1}}) {
    auto a = ParseListenAddress(c.text);
    // Fatal, because the next lines dereference the result; the streamed text names the row that
    // failed.
    ASSERT_THAT(a, IsOk()) << c.text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

// The inputs fail at different steps: no colon at all, an empty host, an empty port, 65536 as one
// above the limit, a sign, trailing text, a v6 host without brackets, and a bracket not followed
// by a colon.
TEST(ParseListenAddressTest, RejectsMalformedAddresses) {
  for (std::string text : {"", "127.0.0.1", ":80", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                           "127.0.0.1:8x", "::1:80", "[::1]80", "[::1]:"}) {
    EXPECT_THAT(ParseListenAddress(text), HasCode("invalid_request")) << text;
  }
}

// Mixes "--flag value" with "--flag=value", so both ways of taking a value are run, also in the
// middle of the list, where a wrong step of the index would misread the next flag.
TEST(ParseCommandLineTest, ReadsEveryFlag) {
  auto cl = ParseCommandLine({"--listen", "127.0.0.1:0", "--admin-listen=127.0.0.1:0", "--db",
                              "/tmp/x.sqlite", "--sync-origin", "https://sync.example.com",
                              "--admin-token-file", "/tmp/t", "--keep-alive-seconds", "5",
                              "--network-config", "/tmp/n.yaml", "--peer-key=/tmp/p.key"});
  ASSERT_THAT(cl, IsOk());
  EXPECT_EQ(cl->listen, "127.0.0.1:0");
  EXPECT_EQ(cl->admin_listen, "127.0.0.1:0");
  EXPECT_EQ(cl->db, "/tmp/x.sqlite");
  EXPECT_EQ(cl->sync_origin, "https://sync.example.com");
  EXPECT_EQ(cl->admin_token_file, "/tmp/t");
  EXPECT_EQ(cl->keep_alive_seconds, 5);
  EXPECT_EQ(cl->network_config, "/tmp/n.yaml");
  EXPECT_EQ(cl->peer_key, "/tmp/p.key");
}

// The origin discovery names is the normalised one the clients keep.
TEST(ParseCommandLineTest, SyncOriginIsNormalised) {
  // The scheme and host are lowered, a closing slash is dropped and the port is kept. The two http
  // rows pass because their hosts are loopback.
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {"HTTPS://Sync.Example.com/", "https://sync.example.com"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"http://localhost:9/", "http://localhost:9"}}) {
    auto cl = ParseCommandLine({"--db", "x", "--sync-origin", given});
    ASSERT_THAT(cl, IsOk()) << given;
    EXPECT_EQ(cl->sync_origin, kept);
  }
}

TEST(ParseCommandLineTest, RejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty list fails in the check after the loop, a lone "--db" inside the loop, hence the two
  // different messages. The other rows pass "--db x" so that they get beyond the required check to
  // the rule they are about.
  const std::vector<Case> cases = {
      {{}, "invalid_request: --db is required"},
      {{"--db"}, "invalid_request: --db needs a value"},
      {{"--db", "x", "--bogus"}, "invalid_request: unknown flag --bogus"},
      {{"--db", "x", "--admin-listen", "0.0.0.0:9"},
       "invalid_request: --admin-listen must be a loopback address"},
      {{"--db", "x", "--listen", "nowhere"}, "invalid_request: listen address must be host:port"},
      {{"--db", "x", "--sync-origin", "ftp://x"},
       "invalid_request: --sync-origin must be a bare http(s) origin"},
      {{"--db", "x", "--sync-origin", "https://x/path"},
       "invalid_request: --sync-origin must be a bare http(s) origin"},
      {{"--db", "x", "--sync-origin", "https://host:notaport"},
       "invalid_request: --sync-origin must be a bare http(s) origin"},
      {{"--db", "x", "--sync-origin", "https://[zz"},
       "invalid_request: --sync-origin must be a bare http(s) origin"},
      {{"--db", "x", "--sync-origin", "http://host:80:80"},
       "invalid_request: --sync-origin must be a bare http(s) origin"},
      {{"--db", "x", "--sync-origin", "https://%2541.com"},
       "invalid_request: --sync-origin must be a bare http(s) origin"},
      {{"--db", "x", "--sync-origin", "http://host"},
       "invalid_request: --sync-origin must use https unless its host is loopback"},
      {{"--db", "x", "--network-config", "n.yaml"},
       "invalid_request: --network-config and --peer-key go together"},
      {{"--db", "x", "--peer-key", "k"},
       "invalid_request: --network-config and --peer-key go together"},
      {{"--db", "x", "--keep-alive-seconds", "0"},
       "invalid_request: --keep-alive-seconds must be 1 to 3600"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ParseCommandLine(c.args), HasMessage(c.message));
  }
}

TEST(IsLoopbackHostTest, KnowsTheLoopbackNames) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("::"));
}

}  // namespace
}  // namespace ow::server
