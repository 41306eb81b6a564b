// P1: yamux bulk throughput over loopback, against the same connection
// without yamux, measured in the same run:
//
//   raw        1 GiB written on a bare TCP connection (the floor)
//   yamux/1    1 GiB on one yamux stream over such a connection
//   yamux/64   1 GiB spread over 64 streams (16 MiB each, 64 writers and
//              64 readers at once) over such a connection
//
// Each figure is the median of five runs after one warm-up; every run opens a
// fresh connection. Timed from the first byte written to the last byte read.
// One extra, untimed run per figure checks that every byte arrived intact.
// Run pinned to one core: taskset -c <core> bench_p2p_yamux [--only raw|1|64]
// [--max-window BYTES] (--max-window 262144 keeps every window at 256 KiB:
// the check that the figures see yamux's flow control).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "p2p/tcp_conn.h"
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

std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> TcpPair() {
  static auto listener = Must(TcpListener::Listen("127.0.0.1", 0), "listen");
  auto accepted = std::async(std::launch::async, [] { return listener->Accept(kBg); });
  auto dialled = Must(DialTcp(kBg, "127.0.0.1", listener->port(), 5s), "dial");
  return {std::move(dialled), Must(accepted.get(), "accept")};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bare TCP: one writer, one reader.
double RunRaw(bool verify) {
  auto [a, b] = TcpPair();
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
double RunYamux(size_t streams, const YamuxOptions& opts, bool verify) {
  auto [a, b] = TcpPair();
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

template <typename F>
double Measure(F run) {
  run(false);  // warm-up
  std::vector<double> s;
  for (int i = 0; i < 5; ++i) s.push_back(run(false));
  run(true);  // content check, untimed
  return Median(s);
}

}  // namespace

int main(int argc, char** argv) {
  YamuxOptions opts;
  opts.config.keepalive = 0ms;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--max-window") {
      opts.config.max_window = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    }
  }
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  const double gib = static_cast<double>(kTotal) / (1 << 30);
  auto want = [&](const char* f) { return only.empty() || only == f; };
  const double raw = want("raw") ? Measure([](bool v) { return RunRaw(v); }) : 1;
  const double one = want("1") ? Measure([&](bool v) { return RunYamux(1, opts, v); }) : 1;
  const double many = want("64") ? Measure([&](bool v) { return RunYamux(64, opts, v); }) : 1;
  std::printf("P1 yamux over TCP (windows %u up to %u bytes), 1 GiB, median of 5\n",
              opts.config.initial_window, opts.config.max_window);
  std::printf("| figure | throughput | ratio to raw TCP | budget |\n|---|---|---|---|\n");
  std::printf("| raw TCP (floor) | %.2f GiB/s | 1.00 | |\n", gib / raw);
  std::printf("| yamux, 1 stream | %.2f GiB/s | %.2f | 0.85 |\n", gib / one, raw / one);
  std::printf("| yamux, 64 streams | %.2f GiB/s | %.2f | 0.80 |\n", gib / many, raw / many);
  return 0;
}
