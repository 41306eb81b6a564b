// Our yamux against yamux-js (an independent implementation of the public
// yamux protocol, run with node), over plain TCP on 127.0.0.1, with
// node dialling us and with us dialling node. interop/interop.js runs the
// other half of the same steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "p2p/tcp_conn.h"
#include "p2p/yamux_conn.h"
#include "testing/matchers.h"

extern char** environ;

namespace ow::p2p {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

const Context kBg = Context::Background();

std::vector<std::byte> Pattern(size_t n, uint8_t seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(i * 31 + seed + i / 977));
  return v;
}

std::vector<std::byte> Xor(std::vector<std::byte> v, uint8_t k) {
  for (auto& b : v) b ^= std::byte(k);
  return v;
}

std::vector<std::byte> Text(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}

Result<std::vector<std::byte>> ReadExactly(Stream& s, size_t n) {
  std::vector<std::byte> out(n);
  size_t got = 0;
  while (got < n) {
    OW_ASSIGN_OR_RETURN(size_t k, s.Read(kBg, std::span(out).subspan(got)));
    if (k == 0) return Error::Plain("early end of stream");
    got += k;
  }
  return out;
}

Result<std::vector<std::byte>> ReadToEnd(Stream& s) {
  std::vector<std::byte> out, buf(64 * 1024);
  for (;;) {
    OW_ASSIGN_OR_RETURN(size_t n, s.Read(kBg, buf));
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

// node running interop.js; stdout is a pipe.
class NodeProcess {
 public:
  static Result<NodeProcess> Spawn(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return Error::Plain("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all = {OW_NODE, std::string(OW_INTEROP_DIR) + "/interop.js"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, OW_NODE, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      return Error::Plain("cannot start node");
    }
    return NodeProcess(pid, out[0]);
  }
  NodeProcess(NodeProcess&& o) noexcept : pid_(o.pid_), out_(o.out_) { o.pid_ = 0, o.out_ = -1; }
  ~NodeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // One line of node's standard output.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Waits for node to end (at most `limit`); its exit status, -1 on time-out.
  int Wait(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

 private:
  NodeProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_;
  int out_;
};

// Our half of interop.js's steps.
void RunSteps(YamuxConn& conn) {
  // 1: node opens A and sends 600 KiB, half-closed; we answer xor 0x5a.
  auto a = conn.AcceptStream(kBg);
  ASSERT_THAT(a, IsOk());
  auto up = ReadToEnd(**a);
  ASSERT_THAT(up, IsOk());
  ASSERT_TRUE(*up == Pattern(600 * 1024, 1)) << "stream A: " << up->size() << " bytes";
  ASSERT_THAT((*a)->Write(kBg, Xor(*up, 0x5a)), IsOk());
  ASSERT_THAT((*a)->CloseWrite(), IsOk());

  // 2: we open B and send 1 MiB in one write; node answers xor 0x33 and half-closes.
  auto b = conn.OpenStream(kBg);
  ASSERT_THAT(b, IsOk());
  const auto down = Pattern(1024 * 1024, 2);
  ASSERT_THAT((*b)->Write(kBg, down), IsOk());
  auto back = ReadToEnd(**b);
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(*back == Xor(down, 0x33)) << "stream B: " << back->size() << " bytes";
  (*b)->Close();

  // 3: we open C, node answers, we reset C and open D; node sees the reset.
  auto c = conn.OpenStream(kBg);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Write(kBg, Text("reset me")), IsOk());
  auto ok = ReadExactly(**c, 2);
  ASSERT_THAT(ok, IsOk());
  EXPECT_TRUE(*ok == Text("ok"));
  (*c)->Reset();
  auto d = conn.OpenStream(kBg);
  ASSERT_THAT(d, IsOk());
  ASSERT_THAT((*d)->Write(kBg, Text("after reset")), IsOk());
  auto seen = ReadToEnd(**d);
  ASSERT_THAT(seen, IsOk());
  EXPECT_TRUE(*seen == Text("reset seen"));

  // 4: node opens E, sends a byte and resets it.
  auto e = conn.AcceptStream(kBg);
  ASSERT_THAT(e, IsOk());
  // A reset drops what was not read yet, so the byte may or may not be seen.
  std::vector<std::byte> buf(16);
  auto first = (*e)->Read(kBg, buf);
  if (first.ok()) {
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(buf[0], std::byte('E'));
    first = (*e)->Read(kBg, buf);
  }
  EXPECT_THAT(first, HasMessage(yamux::kStreamReset));

  // 5: we open F; node answers; we close the session (GoAway, then the connection).
  auto f = conn.OpenStream(kBg);
  ASSERT_THAT(f, IsOk());
  ASSERT_THAT((*f)->Write(kBg, Text("F done")), IsOk());
  auto bye = ReadExactly(**f, 3);
  ASSERT_THAT(bye, IsOk());
  EXPECT_TRUE(*bye == Text("bye"));
  EXPECT_GE(conn.PongsReceived(), 1u) << "node never answered our keep-alive";
  EXPECT_FALSE(conn.IsClosed());
}

class YamuxInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(std::string(OW_INTEROP_DIR) + "/node_modules/yamux-js"))
        << "yamux-js is not installed: run `npm ci` in " << OW_INTEROP_DIR
        << " (./dev test does it)";
    options_.config.keepalive = 50ms;  // so that node answers a few of our pings
  }
  YamuxOptions options_;
};

TEST_F(YamuxInteropTest, NodeDialsUs) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_THAT(listener, IsOk());
  auto node = NodeProcess::Spawn({"client", std::to_string((*listener)->port())});
  ASSERT_THAT(node, IsOk());
  auto [ctx, cancel] = Context::WithTimeout(kBg, 20s);
  auto tcp = (*listener)->Accept(ctx);
  ASSERT_THAT(tcp, IsOk());
  auto conn = YamuxConn::Start(std::move(*tcp), yamux::Role::kServer, PeerInfo{}, options_);
  RunSteps(*conn);
  conn->Close();
  EXPECT_EQ(node->Wait(30s), 0);
}

TEST_F(YamuxInteropTest, WeDialNode) {
  auto node = NodeProcess::Spawn({"server"});
  ASSERT_THAT(node, IsOk());
  std::string line = node->ReadLine();
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  auto tcp = DialTcp(kBg, "127.0.0.1", static_cast<uint16_t>(std::stoi(line.substr(5))), 10s);
  ASSERT_THAT(tcp, IsOk());
  auto conn = YamuxConn::Start(std::move(*tcp), yamux::Role::kClient, PeerInfo{}, options_);
  RunSteps(*conn);
  conn->Close();
  EXPECT_EQ(node->Wait(30s), 0);
}

}  // namespace
}  // namespace ow::p2p
