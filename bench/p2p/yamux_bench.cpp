// P1: yamux bulk throughput over loopback, against the same connection
// without yamux, measured in the same run, over plain TCP and over our TLS
// 1.3 secure channel:
//
//   raw        1 GiB written on the bare connection (the floor)
//   yamux/1    1 GiB on one yamux stream over such a connection
//   yamux/64   1 GiB spread over 64 streams (16 MiB each, 64 writers and
//              64 readers at once) over such a connection
//
// Each figure is the median of five runs after one warm-up, the figures of
// one connection kind taken in turns; every run opens a fresh connection.
// Timed from the first byte written to the last byte read. One extra,
// untimed run per figure checks that every byte arrived intact.
// Run pinned to one core: taskset -c <core> bench_p2p_yamux [--only raw|1|64]
// [--max-window BYTES] (--max-window 262144 keeps every window at 256 KiB:
// the check that the figures see yamux's flow control).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "objecttree/account_keys.h"
#include "objecttree/keys.h"
#include "p2p/tcp_conn.h"
#include "p2p/tcp_socket.h"
#include "p2p/tls_conn.h"
#include "p2p/yamux_conn.h"

namespace {

using namespace ow;
using namespace ow::p2p;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kChunk = 1 << 20;  // one application write
constexpr size_t kReadBuf = 256 * 1024;
const Context kBg = Context::Background();

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_p2p_yamux: %s\n", what.c_str());
  std::exit(1);
}

template <typename R>
auto Must(R r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(r).value();
}

// The bytes of a run: a fixed 1 MiB pattern, shifted by the stream's number.
const std::vector<std::byte>& Pattern() {
  static const std::vector<std::byte> p = [] {
    std::vector<std::byte> v(kChunk + 256);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = std::byte(static_cast<uint8_t>(i * 131 + i / 4099));
    return v;
  }();
  return p;
}

std::span<const std::byte> ChunkOf(size_t stream) {
  return std::span(Pattern()).subspan(stream % 256, kChunk);
}

// Checks `got` (bytes [offset, offset+n) of stream `stream`) against the pattern.
void Verify(size_t stream, size_t offset, std::span<const std::byte> got) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != ChunkOf(stream)[(offset + i) % kChunk]) Die("corrupted byte");
  }
}

using ConnPair = std::pair<std::unique_ptr<ByteConn>, std::unique_ptr<ByteConn>>;
using PairMaker = ConnPair (*)();

ConnPair TcpPair() {
  static auto listener = Must(TcpListener::Listen("127.0.0.1", 0), "listen");
  auto accepted = std::async(std::launch::async, [] { return listener->Accept(kBg); });
  auto dialled = Must(DialTcp(kBg, "127.0.0.1", listener->port(), 5s), "dial");
  return {std::move(dialled), Must(accepted.get(), "accept")};
}

Identity MakeIdentity() {
  Identity id;
  id.peer_key = objecttree::PrivKey::Generate();
  id.account_key = objecttree::PrivKey::Generate();
  id.versions = {1};
  return id;
}

// Both ends of a TLS 1.3 connection of our secure channel.
ConnPair TlsPair() {
  static const Identity client_id = MakeIdentity(), server_id = MakeIdentity();
  static const std::string server_peer = objecttree::PeerIdFromKey(server_id.peer_key.GetPublic());
  static const int listener = Must(tcp::Listen("127.0.0.1", 0), "listen");
  const uint16_t port = Must(tcp::LocalPort(listener), "port");
  auto accepted = std::async(std::launch::async, [] {
    int fd = Must(tcp::Accept(listener), "accept");
    return Must(TlsServer(fd, server_id, kBg), "tls server");
  });
  int fd = Must(tcp::Dial("127.0.0.1", port, Clock::now() + 10s, kBg), "dial");
  auto client = Must(TlsClient(fd, client_id, server_peer, kBg), "tls client");
  auto server = accepted.get();
  return {std::move(client.conn), std::move(server.conn)};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bare TCP: one writer, one reader.
double RunRaw(PairMaker make, bool verify) {
  auto [a, b] = make();
  auto start = Clock::now();
  std::thread writer([&, conn = a.get()] {
    for (size_t sent = 0; sent < kTotal; sent += kChunk)
      Must(conn->WriteAll(ChunkOf(0), 0ms), "write");
  });
  std::vector<std::byte> buf(kReadBuf);
  for (size_t got = 0; got < kTotal;) {
    size_t n = Must(b->ReadSome(buf), "read");
    if (n == 0) Die("early end");
    if (verify) Verify(0, got, std::span(buf).first(n));
    got += n;
  }
  auto elapsed = Clock::now() - start;
  writer.join();
  return Seconds(elapsed);
}

// yamux: `streams` streams of kTotal/streams bytes each, all at once.
double RunYamux(PairMaker make, size_t streams, const YamuxOptions& opts, bool verify) {
  auto [a, b] = make();
  auto client = YamuxConn::Start(std::move(a), yamux::Role::kClient, PeerInfo{}, opts);
  auto server = YamuxConn::Start(std::move(b), yamux::Role::kServer, PeerInfo{}, opts);
  const size_t per = kTotal / streams;
  std::vector<std::unique_ptr<Stream>> out;
  for (size_t i = 0; i < streams; ++i) out.push_back(Must(client->OpenStream(kBg), "open"));
  std::vector<std::unique_ptr<Stream>> in;
  for (size_t i = 0; i < streams; ++i) in.push_back(Must(server->AcceptStream(kBg), "accept"));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      for (size_t sent = 0; sent < per; sent += kChunk) {
        Must(out[i]->Write(kBg, ChunkOf(i).first(std::min(kChunk, per - sent))), "write");
      }
    });
    threads.emplace_back([&, i] {
      std::vector<std::byte> buf(kReadBuf);
      // Streams are accepted in the order they were opened: in[i] is out[i]'s peer.
      for (size_t got = 0; got < per;) {
        size_t n = Must(in[i]->Read(kBg, buf), "read");
        if (n == 0) Die("early end");
        if (verify) Verify(i, got, std::span(buf).first(n));
        got += n;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto elapsed = Clock::now() - start;
  client->Close();
  server->Close();
  return Seconds(elapsed);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of the figures' runs, taken in turns (one warm-up round, then five
// measured rounds of every figure) so that a change in the machine's load
// meets them all alike; then one untimed run each that checks the content.
std::vector<double> MeasureInTurns(const std::vector<std::function<double(bool)>>& runs) {
  std::vector<std::vector<double>> times(runs.size());
  for (int round = 0; round < 6; ++round) {
    for (size_t i = 0; i < runs.size(); ++i) {
      const double t = runs[i](false);
      if (round > 0) times[i].push_back(t);
    }
  }
  std::vector<double> medians;
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i](true);
    medians.push_back(Median(times[i]));
  }
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  YamuxOptions opts;
  opts.config.keepalive = 0ms;
  std::string only;
  std::string over = "tcp,tls";
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-window")
      opts.config.max_window = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (arg == "--only") only = argv[i + 1];
    if (arg == "--over") over = argv[i + 1];
  }
  const double gib = static_cast<double>(kTotal) / (1 << 30);
  auto want = [&](const char* f) { return only.empty() || only == f; };
  std::printf("P1 yamux (windows %u up to %u bytes), 1 GiB, median of 5\n",
              opts.config.initial_window, opts.config.max_window);
  std::printf("| connection | figure | throughput | ratio to the bare connection | budget |\n");
  std::printf("|---|---|---|---|---|\n");
  for (auto [name, make] : {std::pair<const char*, PairMaker>{"tcp", TcpPair},
                            std::pair<const char*, PairMaker>{"tls", TlsPair}}) {
    if (over.find(name) == std::string::npos) continue;
    auto skip = [](bool) { return 1.0; };
    auto m = MeasureInTurns({
        want("raw") ? std::function<double(bool)>([&](bool v) { return RunRaw(make, v); }) : skip,
        want("1") ? std::function<double(bool)>([&](bool v) { return RunYamux(make, 1, opts, v); })
                  : skip,
        want("64")
            ? std::function<double(bool)>([&](bool v) { return RunYamux(make, 64, opts, v); })
            : skip,
    });
    const double raw = m[0], one = m[1], many = m[2];
    std::printf("| %s | bare (floor) | %.2f GiB/s | 1.00 | |\n", name, gib / raw);
    std::printf("| %s | yamux, 1 stream | %.2f GiB/s | %.2f | 0.85 |\n", name, gib / one,
                raw / one);
    std::printf("| %s | yamux, 64 streams | %.2f GiB/s | %.2f | 0.80 |\n", name, gib / many,
                raw / many);
    std::fflush(stdout);
  }
  return 0;
}
