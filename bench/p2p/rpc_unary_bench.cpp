// P2: a unary RPC with a 1 KiB request and a 1 KiB answer, against a raw
// echo of the same bytes on the same connection kind, round trip p50/p99.
//
// Connection kinds: yamux over TCP on 127.0.0.1 (no TLS: the secure channel
// is measured by the transport benchmarks) and the in-memory pair. For each:
//   raw echo, one stream   1 KiB written on a long-lived stream, echoed back
//   raw echo, new stream   the same on a fresh stream per round trip (what
//                          one call per stream costs the transport)
//   rpc unary              RpcClient::Call -> RpcServer -> handler -> reply
// One warm-up and five measured runs of --calls round trips each; per run the
// p50 and p99; printed: the median over runs, and rpc / raw-one-stream.
//
//   taskset -c 3 build/bench/bench_p2p_rpc [--calls=N] [--slow-us=N]
// --slow-us adds a busy wait of N µs to the handler: a deliberately slower
// build, to check that the figure sees the RPC path.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/memory_conn.h"
#include "p2p/rpc_client.h"
#include "p2p/rpc_server.h"
#include "p2p/rpc_worker_pool.h"
#include "p2p/yamux_loopback_testing.h"
#include "rpc_test.pb.h"

namespace {

using namespace ow;
using namespace ow::p2p;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_p2p_rpc: %s\n", what.c_str());
  std::exit(1);
}

template <typename R>
auto Must(R r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(r).value();
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};

Figures Percentiles(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Runs `once` (one round trip) `calls` times per run; 1 warm-up, 5 runs.
Figures Measure(size_t calls, const std::function<void()>& once) {
  std::vector<double> p50s, p99s;
  for (int run = 0; run < 6; ++run) {
    std::vector<double> us;
    us.reserve(calls);
    for (size_t i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      once();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (run == 0) continue;
    Figures f = Percentiles(us);
    p50s.push_back(f.p50_us);
    p99s.push_back(f.p99_us);
  }
  std::sort(p50s.begin(), p50s.end());
  std::sort(p99s.begin(), p99s.end());
  return {p50s[p50s.size() / 2], p99s[p99s.size() / 2]};
}

void ReadExactly(Stream& s, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = Must(s.Read(Context::Background(), buf.subspan(got)), "read");
    if (n == 0) Die("early end of stream");
    got += n;
  }
}

// Echoes every stream the connection accepts until it closes; each stream on
// a pooled worker, as the RPC server runs its calls.
void EchoServer(std::shared_ptr<MuxedConn> conn) {
  RpcWorkerPool workers;
  for (;;) {
    auto s = conn->AcceptStream(Context::Background());
    if (!s.ok()) break;
    workers.Submit([s = std::shared_ptr<Stream>(std::move(*s))] {
      std::array<std::byte, 16 * 1024> buf;
      for (;;) {
        auto n = s->Read(Context::Background(), buf);
        if (!n.ok() || *n == 0) break;
        if (!s->Write(Context::Background(), std::span(buf.data(), *n)).ok()) break;
      }
      (void)s->CloseWrite();
    });
  }
  (void)workers.Close(Context::Background());
}

struct Row {
  std::string kind;
  Figures raw_one, raw_new, rpc;
};

Row RunKind(const std::string& kind, size_t calls, int slow_us) {
  PeerInfo client_peer, server_peer;
  client_peer.peer_id = "bench-client";
  server_peer.peer_id = "bench-server";
  auto make = [&] {
    if (kind == "yamux") return Must(MakeYamuxLoopbackPair(client_peer, server_peer), "pair");
    return MakeMemoryConnPair(client_peer, server_peer);
  };
  Row row{kind, {}, {}, {}};
  std::string payload(kPayload, 'p');
  auto bytes = std::as_bytes(std::span(payload.data(), payload.size()));
  std::array<std::byte, kPayload> back;

  {  // raw echo on a separate connection of the same kind
    auto [client, server] = make();
    std::thread echo(EchoServer, server);
    auto one = Must(client->OpenStream(Context::Background()), "open");
    row.raw_one = Measure(calls, [&] {
      Must(one->Write(Context::Background(), bytes), "write");
      ReadExactly(*one, back);
    });
    one->Close();
    row.raw_new = Measure(calls, [&] {
      auto s = Must(client->OpenStream(Context::Background()), "open");
      Must(s->Write(Context::Background(), bytes), "write");
      Must(s->CloseWrite(), "close write");
      ReadExactly(*s, back);
      std::array<std::byte, 1> end;
      if (Must(s->Read(Context::Background(), end), "read end") != 0) Die("echo sent too much");
      s->Close();
    });
    client->Close();
    server->Close();
    echo.join();
  }
  {
    auto [client, server] = make();
    RpcServer rpc;
    RpcMethods methods;
    methods["Echo"] = UnaryHandler<testpb::Echo, testpb::Echo>(
        [slow_us](const Context&, const testpb::Echo& req) {
          if (slow_us > 0) {
            auto until = Clock::now() + std::chrono::microseconds(slow_us);
            while (Clock::now() < until) {
            }
          }
          return Result<testpb::Echo>(req);
        });
    Must(rpc.Register("bench", std::move(methods)), "register");
    rpc.Serve(server);
    RpcClient rpc_client(client);
    testpb::Echo req, reply;
    req.set_data(payload.substr(0, kPayload - 3));  // 1,024 bytes serialized
    if (req.ByteSizeLong() != kPayload) Die("request is not 1 KiB");
    row.rpc = Measure(calls, [&] {
      Must(rpc_client.Call(Context::Background(), "bench", "Echo", req, &reply), "call");
      if (reply.data().size() != req.data().size()) Die("wrong reply");
    });
    (void)rpc.Close(Context::Background());
    client->Close();
    server->Close();
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  size_t calls = 2000;
  int slow_us = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::strtoul(argv[i] + 8, nullptr, 10);
    if (std::strncmp(argv[i], "--slow-us=", 10) == 0) slow_us = std::atoi(argv[i] + 10);
  }
  std::printf("P2 RPC unary, 1 KiB each way, %zu round trips x 5 runs (median of runs)%s\n\n",
              calls,
              slow_us ? (" [handler slowed by " + std::to_string(slow_us) + " us]").c_str() : "");
  std::printf(
      "| connection | raw echo, one stream p50/p99 (us) | raw echo, stream per trip "
      "p50/p99 (us) | rpc unary p50/p99 (us) | rpc / raw one stream p50, p99 |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const char* kind : {"yamux", "memory"}) {
    Row r = RunKind(kind, calls, slow_us);
    std::printf("| %s | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %.2fx, %.2fx |\n", kind,
                r.raw_one.p50_us, r.raw_one.p99_us, r.raw_new.p50_us, r.raw_new.p99_us,
                r.rpc.p50_us, r.rpc.p99_us, r.rpc.p50_us / r.raw_one.p50_us,
                r.rpc.p99_us / r.raw_one.p99_us);
    std::fflush(stdout);
  }
  return 0;
}
