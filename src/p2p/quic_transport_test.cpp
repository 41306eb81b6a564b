#include "p2p/quic_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "objecttree/account_keys.h"
#include "testing/matchers.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using namespace std::chrono_literals;

std::span<const std::byte> Bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

Result<void> WriteAll(Stream& s, const std::string& text) {
  return s.Write(Context::Background(), Bytes(text));
}

// Reads until end of stream.
Result<std::string> ReadAll(Stream& s, const Context& ctx = Context::Background()) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    OW_ASSIGN_OR_RETURN(size_t n, s.Read(ctx, buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

Result<std::string> ReadN(Stream& s, size_t n) {
  std::string out;
  std::byte buf[16384];
  while (out.size() < n) {
    OW_ASSIGN_OR_RETURN(size_t got, s.Read(Context::Background(),
                                           std::span(buf, std::min(sizeof buf, n - out.size()))));
    if (got == 0) return Error::Plain("early end");
    out.append(reinterpret_cast<const char*>(buf), got);
  }
  return out;
}

// Stand-in credential exchange: each side sends its peer id and expects the
// one TLS proved.
QuicCredentialExchange Exchange(std::string own_id) {
  return
      [own_id](const Context& ctx, Stream& s, bool, const std::string& remote) -> Result<PeerInfo> {
        std::string msg = std::string(1, static_cast<char>(own_id.size())) + own_id;
        OW_RETURN_IF_ERROR(s.Write(ctx, Bytes(msg)));
        std::string got;
        std::byte buf[256];
        while (got.empty() || got.size() < 1u + static_cast<uint8_t>(got[0])) {
          OW_ASSIGN_OR_RETURN(size_t n, s.Read(ctx, buf));
          if (n == 0) return Error::Plain("handshake cut short");
          got.append(reinterpret_cast<const char*>(buf), n);
        }
        if (got.substr(1) != remote) return Error::Plain("credential mismatch");
        PeerInfo info;
        info.peer_id = remote;
        info.protocol_version = 1;
        return info;
      };
}

struct Node {
  explicit Node(QuicConfig config = {}) {
    identity.peer_key = objecttree::PrivKey::Generate();
    identity.account_key = identity.peer_key;
    identity.versions = {1};
    id = objecttree::PeerIdFromKey(identity.peer_key.GetPublic());
    transport = std::make_unique<QuicTransport>(identity, config, Exchange(id));
  }
  Identity identity;
  std::string id;
  std::unique_ptr<QuicTransport> transport;
};

Address Quic(uint16_t port) { return Address{Address::Scheme::kQuic, "127.0.0.1", port}; }

// A listener that queues the connections it accepts.
class QuicPair : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(QuicConfig config) {
    server_ = std::make_unique<Node>(config);
    client_ = std::make_unique<Node>(config);
    Result<uint16_t> port =
        server_->transport->Listen(Quic(0), [this](std::shared_ptr<MuxedConn> c) {
          std::lock_guard lock(mu_);
          accepted_.push_back(std::move(c));
          cv_.notify_all();
        });
    ASSERT_THAT(port, IsOk());
    port_ = *port;
  }

  std::shared_ptr<MuxedConn> NextAccepted() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !accepted_.empty(); })) return nullptr;
    auto c = accepted_.front();
    accepted_.pop_front();
    return c;
  }

  // Dials and waits for the server's side.
  void Connect() {
    Result<std::shared_ptr<MuxedConn>> c =
        client_->transport->Dial(Context::Background(), Quic(port_), server_->id);
    ASSERT_THAT(c, IsOk());
    cconn_ = *c;
    sconn_ = NextAccepted();
    ASSERT_NE(sconn_, nullptr);
  }

  std::unique_ptr<Node> server_, client_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<MuxedConn>> accepted_;
  std::shared_ptr<MuxedConn> cconn_, sconn_;
};

TEST_F(QuicPair, DialsAndBothSidesKnowTheirPeer) {
  Connect();
  EXPECT_EQ(cconn_->Peer().peer_id, server_->id);
  EXPECT_EQ(sconn_->Peer().peer_id, client_->id);
  EXPECT_EQ(cconn_->Peer().remote_address, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(sconn_->Peer().protocol_version, 1u);
}

TEST_F(QuicPair, StreamsBothWaysCarryDataAndHalfClose) {
  Connect();
  // Client to server.
  auto a = cconn_->OpenStream(Context::Background());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(WriteAll(**a, "ping"), IsOk());
  ASSERT_THAT((*a)->CloseWrite(), IsOk());
  auto b = sconn_->AcceptStream(Context::Background());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(ReadAll(**b).value(), "ping");
  ASSERT_THAT(WriteAll(**b, "pong"), IsOk());
  ASSERT_THAT((*b)->CloseWrite(), IsOk());
  EXPECT_EQ(ReadAll(**a).value(), "pong");
  // Server to client.
  auto c = sconn_->OpenStream(Context::Background());
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(WriteAll(**c, "hello"), IsOk());
  auto d = cconn_->AcceptStream(Context::Background());
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(ReadN(**d, 5).value(), "hello");
  EXPECT_EQ((*d)->Id() % 4, 1u);  // a server-initiated bidirectional stream
}

}  // namespace
}  // namespace ow::p2p
