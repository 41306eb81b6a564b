// QUIC transport benchmarks, each against a baseline measured in the same run:
//   bulk    one stream carrying 256 MiB, against TLS 1.3 over TCP (GnuTLS, the
//           same certificates) carrying the same bytes;
//   rpc     a 1 KiB request and a 1 KiB answer on a new stream per call (as
//           the RPC layer does), and on one long stream, against a 1 KiB echo
//           over the same TLS connection kind and over plain UDP.
// Diagnostics: QUIC_BENCH_GAP_MS=N prints the time of single calls made N ms
// apart (QUIC_BENCH_CALLS of them, 20 by default; QUIC_BENCH_SIZE=B sends B
// bytes one way instead of the echo), to see delays that only show after a
// pause; QUIC_BENCH_ECHO_ONLY runs 20,000 long-stream echoes (for strace -c).
// Every figure is the median of five runs after one warm-up. Run pinned to
// one core (bench/run does: taskset -c 0); client, server and both event
// loops then share it.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "objecttree/account_keys.h"
#include "p2p/certificate.h"
#include "p2p/quic_transport.h"

namespace ow::p2p {
namespace {

using Clock = std::chrono::steady_clock;

// The bulk loops send 64 KiB chunks until this total is reached, 4096 writes in all. The TLS sink
// reads exactly this many bytes before it answers, so the total has to stay a multiple of the
// chunk size.
constexpr size_t kBulkBytes = 256u << 20;
// The UDP echoes receive into 2048-byte buffers, so a message must stay below that or its datagram
// would be cut short.
constexpr size_t kMessage = 1024;
constexpr int kCalls = 2000;

// std::exit runs no destructors of local objects, so a failure ends the process at once, without
// joining the server threads or closing connections.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
  std::exit(1);
}

// Takes the Result by value so that a move-only value, such as a stream's unique_ptr, can be moved
// out to the caller.
template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}
void Must(Result<void> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().message());
}

// Sorts its own copy, so the caller's order is kept. With five runs the answer is index 2, the
// third smallest; an even count would give the upper of the two middle values. The vector must not
// be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// For 2000 samples and p = 0.99 the index is 1980, which leaves 19 slower samples above it. The
// min keeps p = 1 on the last element; an empty vector is not allowed, since size() - 1 would
// wrap.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One warm-up and five measured runs; the median.
double Measure(const std::function<double()>& run) {
  // The warm-up result is dropped; the run matters only for the state it leaves behind.
  run();
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(run());
  return Median(runs);
}

struct Latency {
  double p50 = 0, p99 = 0;
};
// Five measured runs of kCalls calls each after a warm-up; medians of the
// runs' p50 and p99.
Latency MeasureLatency(const std::function<void()>& call) {
  std::vector<double> p50s, p99s;
  // Six rounds, of which round 0 is the warm-up that the continue below throws away.
  for (int run = 0; run < 6; ++run) {
    std::vector<double> us;
    us.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = Clock::now();
      call();
      us.push_back(Us(Clock::now() - t0));
    }
    if (run == 0) continue;
    p50s.push_back(Percentile(us, 0.50));
    p99s.push_back(Percentile(us, 0.99));
  }
  // The two medians are taken independently, so p50 and p99 may come from different runs.
  return {Median(p50s), Median(p99s)};
}

// ---- QUIC ----

std::span<const std::byte> AsBytes(const std::vector<uint8_t>& v) {
  // This is a view, not a copy: the vector must outlive the span and must not be resized while it
  // is in use.
  return std::as_bytes(std::span(v.data(), v.size()));
}

// Reads until the buffer is full or the stream ends. A count below buf.size() therefore means the
// end was reached, while an error is returned without the count of bytes read before it.
Result<size_t> ReadFull(Stream& s, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    OW_ASSIGN_OR_RETURN(size_t n, s.Read(Context::Background(), buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Peer and account share one key here, so an identity costs a single key generation.
Identity NewIdentity() {
  Identity id;
  id.peer_key = objecttree::PrivKey::Generate();
  id.account_key = id.peer_key;
  id.versions = {1};
  return id;
}

// Server streams: the first byte says what the stream is: 'b' bulk sink
// (answers one byte at the end), 'e' one echo per call, 'l' echo until end.
void ServeStream(std::unique_ptr<Stream> s) {
  std::byte kind;
  if (!ReadFull(*s, std::span(&kind, 1)).ok()) return;
  std::vector<std::byte> buf(64 * 1024);
  // The sink has no length to go by: it reads until the sender ends its side, so the client must
  // call CloseWrite before it waits for the answer.
  if (kind == std::byte{'b'}) {
    for (;;) {
      Result<size_t> n = s->Read(Context::Background(), buf);
      if (!n.ok() || *n == 0) break;
    }
    // The byte's value is whatever the buffer holds; the client checks only that one byte arrived.
    Result<void> w = s->Write(Context::Background(), std::span(buf.data(), 1));
    if (!w.ok()) std::fprintf(stderr, "ack write: %s\n", w.error().message().c_str());
  } else if (kind == std::byte{'e'}) {
    // Asks for one byte more than a request has left. Of the 1025 bytes sent, the kind byte is
    // already gone and 1024 remain, so this read can finish only at the end of the stream. The
    // echo thus starts after the client's CloseWrite has arrived.
    Result<size_t> n = ReadFull(*s, std::span(buf.data(), kMessage + 1));
    if (n.ok()) (void)s->Write(Context::Background(), std::span(buf.data(), *n));
  } else {
    for (;;) {
      // Here messages are framed by count alone, so the client can keep its side open between
      // them. A partial message at the end is dropped and ends the loop. Every kind other than 'b'
      // and 'e' lands here.
      Result<size_t> n = ReadFull(*s, std::span(buf.data(), kMessage));
      if (!n.ok() || *n < kMessage) break;
      if (!s->Write(Context::Background(), std::span(buf.data(), kMessage)).ok()) break;
    }
  }
  s->Close();
}

// Members are built in declaration order: server_id has to come before server, which is
// constructed from it, and its public key later gives the peer ID that the client dials.
struct QuicSetup {
  QuicSetup()
      : server_id(NewIdentity()),
        server(server_id, QuicConfig{}),
        client(NewIdentity(), QuicConfig{}) {
    uint16_t port = Must(server.Listen(Address{Address::Scheme::kQuic, "127.0.0.1", 0},
                                       [this](std::shared_ptr<MuxedConn> c) {
                                         // One thread per accepted connection, serving its streams
                                         // strictly one after another. A second stream waits until
                                         // the first has been served, so a long echo stream must
                                         // be closed before another stream can get an answer. The
                                         // captured shared_ptr keeps the connection alive until
                                         // AcceptStream fails; as the thread is detached, nobody
                                         // joins it.
                                         std::thread([c] {
                                           for (;;) {
                                             auto s = c->AcceptStream(Context::Background());
                                             if (!s.ok()) return;
                                             ServeStream(std::move(*s));
                                           }
                                         }).detach();
                                       }),
                         "listen");
    conn =
        Must(client.Dial(Context::Background(), Address{Address::Scheme::kQuic, "127.0.0.1", port},
                         objecttree::PeerIdFromKey(server_id.peer_key.GetPublic())),
             "dial");
  }
  ~QuicSetup() {
    conn->Close();
    client.Close();
    server.Close();
  }
  Identity server_id;
  QuicTransport server, client;
  std::shared_ptr<MuxedConn> conn;
};

// Opening the stream stays outside the timing. The clock stops at the server's one-byte answer,
// which is sent after the sink has read to the end, so the figure covers delivery and not just
// handing bytes to the sender's buffers.
double QuicBulkMiBs(QuicSetup& q) {
  auto s = Must(q.conn->OpenStream(Context::Background()), "open");
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  // The kind byte takes the place of the first payload byte, so the total written is still exactly
  // kBulkBytes.
  chunk[0] = 'b';
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
    Must(s->Write(Context::Background(), AsBytes(chunk)), "bulk write");
    chunk[0] = 0x5a;
  }
  // Without this the sink would go on waiting for data and the answer would not come.
  Must(s->CloseWrite(), "bulk close");
  std::byte ack;
  if (Must(ReadFull(*s, std::span(&ack, 1)), "bulk ack") != 1) Die("bulk: no ack");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  s->Close();
  // Bytes per second divided by 2^20: 256 MiB in 2 s gives 128 MiB/s.
  return kBulkBytes / secs / (1 << 20);
}

// One call in the manner of the RPC layer: open a stream, send, end the sending side, read the
// whole answer. The request is built once, on the first call, which falls into the warm-up round
// when called from MeasureLatency.
void QuicCall(QuicSetup& q) {
  static std::vector<uint8_t> req = [] {
    std::vector<uint8_t> v(kMessage + 1, 0x33);
    v[0] = 'e';
    return v;
  }();
  auto s = Must(q.conn->OpenStream(Context::Background()), "open");
  Must(s->Write(Context::Background(), AsBytes(req)), "call write");
  Must(s->CloseWrite(), "call close");
  // The spare room makes the read run on to the end of the stream instead of stopping at a full
  // buffer. The call time therefore includes the server ending its side, and an answer longer than
  // 1024 bytes is noticed.
  std::byte buf[kMessage + 2];
  if (Must(ReadFull(*s, buf), "call read") != kMessage) Die("call: short answer");
  s->Close();
}

// ---- TLS 1.3 over TCP, the same library and certificates ----

struct Tls {
  // The empty values let the destructor run on an object whose Start was not called or did not get
  // far.
  int fd = -1;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;

  // Takes ownership of the socket, which the destructor closes. The handshake blocks until the
  // other end takes part, so the two ends must call this on different threads.
  void Start(int sock, bool server) {
    fd = sock;
    int one = 1;
    // Turns off Nagle's algorithm, which could hold back a small record until earlier data is
    // acknowledged and so distort the echo times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    CertifiedKey cert = Must(MakeCertificate(objecttree::PrivKey::Generate()), "certificate");
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_datum_t c{cert.cert_der.data(), static_cast<unsigned>(cert.cert_der.size())};
    gnutls_datum_t k{cert.key_der.data(), static_cast<unsigned>(cert.key_der.size())};
    if (gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0) < 0) {
      Die("tls key");
    }
    gnutls_init(&session, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
    // Removes every protocol version and adds back TLS 1.3 alone, so the handshake fails rather
    // than settling on an older one.
    gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    // The client has to present a certificate too, so both ends sign during the handshake.
    if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    gnutls_transport_set_int(session, fd);
    int rv;
    // Non-fatal codes, such as an interrupted call, mean the handshake has to be called again to
    // continue.
    do rv = gnutls_handshake(session);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) Die(std::string("tls handshake: ") + gnutls_strerror(rv));
  }
  ~Tls() {
    // The session refers to the credentials, so it is released before them; the socket it uses
    // goes last.
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }
  void WriteAll(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
      // One call sends at most one record, and a TLS 1.3 record carries no more than 16 KiB of
      // plaintext. A 64 KiB chunk thus takes at least four rounds. After a non-fatal error the
      // same pointer and length are passed again, as GnuTLS requires.
      ssize_t w = gnutls_record_send(session, b, n);
      if (w < 0 && !gnutls_error_is_fatal(w)) continue;
      if (w < 0) Die("tls write");
      b += w;
      n -= static_cast<size_t>(w);
    }
  }
  // Returns fewer than n bytes once the peer is gone. An orderly end (0) and a fatal error both
  // stop the loop, so a connection shut down without a TLS closing alert simply reads as a short
  // count.
  size_t ReadFull(void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    size_t got = 0;
    while (got < n) {
      ssize_t r = gnutls_record_recv(session, b + got, n - got);
      if (r < 0 && !gnutls_error_is_fatal(r)) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
};

// A TCP listener whose one connection runs `serve` on its own thread.
struct TlsSetup {
  // The socket listens before the thread starts, so the connect below succeeds even if accept has
  // not been reached yet. Port 0 lets the kernel choose, and getsockname fetches the choice into
  // the address used for connecting. The constructor returns after the client's handshake, which
  // keeps set-up out of the callers' timing.
  explicit TlsSetup(std::function<void(Tls&)> serve) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) {
      Die("tcp listen");
    }
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    // Copies the descriptor and the function, because the constructor's own variables are gone
    // while the thread still runs.
    server = std::thread([l, serve] {
      Tls t;
      t.Start(::accept(l, nullptr, nullptr), true);
      ::close(l);
      serve(t);
    });
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("tcp connect");
    client.Start(c, false);
  }
  ~TlsSetup() {
    ::shutdown(client.fd, SHUT_RDWR);
    // The shutdown has to come first: it ends the server's blocking read. The client's descriptor
    // is closed only when the member is destroyed, after this body, so joining without the
    // shutdown could wait forever on an echo server.
    server.join();
  }
  Tls client;
  std::thread server;
};

// Each run makes a new connection, with its handshake done before the clock starts. The sender
// does not end its side here, so the sink counts bytes to know when to answer.
double TlsBulkMiBs() {
  TlsSetup t([](Tls& s) {
    std::vector<uint8_t> buf(64 * 1024);
    size_t total = 0;
    while (total < kBulkBytes) {
      size_t n = s.ReadFull(buf.data(), std::min(buf.size(), kBulkBytes - total));
      // If the connection ends early no answer is sent, and the client then stops the benchmark
      // for lack of it.
      if (n == 0) return;
      total += n;
    }
    s.WriteAll("a", 1);
  });
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size())
    t.client.WriteAll(chunk.data(), chunk.size());
  char ack;
  if (t.client.ReadFull(&ack, 1) != 1) Die("tls bulk ack");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return kBulkBytes / secs / (1 << 20);
}

// Held by pointer so that the caller can end the connection and its thread at a chosen moment with
// reset(). The echo loop leaves on the first short read.
std::unique_ptr<TlsSetup> TlsEcho() {
  return std::make_unique<TlsSetup>([](Tls& s) {
    uint8_t buf[kMessage];
    while (s.ReadFull(buf, kMessage) == kMessage) s.WriteAll(buf, kMessage);
  });
}

// ---- plain UDP echo ----

struct UdpEcho {
  UdpEcho() {
    server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread = std::thread([this] {
      uint8_t buf[2048];
      for (;;) {
        sockaddr_storage from;
        // recvfrom overwrites the length with the size of the sender's address, so it is set anew
        // for each datagram.
        socklen_t flen = sizeof from;
        ssize_t n =
            ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // The first byte doubles as the stop signal. Call fills its messages with 0x33, which is
        // not 'q', so payload cannot end the loop.
        if (n <= 0 || buf[0] == 'q') return;
        ::sendto(server, buf, n, 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    // The thread sits in a blocking receive on the server socket; this datagram wakes it, and the
    // sockets are closed only after it has left.
    uint8_t q = 'q';
    ::send(client, &q, 1, 0);
    thread.join();
    ::close(server);
    ::close(client);
  }
  void Call() {
    uint8_t buf[kMessage];
    std::memset(buf, 0x33, sizeof buf);
    ::send(client, buf, sizeof buf, 0);
    if (::recv(client, buf, sizeof buf, 0) != static_cast<ssize_t>(kMessage)) Die("udp echo");
  }
  int server = -1, client = -1;
  std::thread thread;
};

// The thread structure of the QUIC transport without QUIC: on each side the
// datagram goes through an event-loop thread that hands it to the caller's
// thread with a condition variable (and the caller hands its answer back).
// What any design with one loop thread per transport pays on one core.
struct HandedUdpEcho {
  // A mailbox with a single slot: a second Put before Take replaces the first message. That
  // suffices because Call waits for its answer before another message is sent.
  struct Hand {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> msg;
    bool full = false;
    void Put(const uint8_t* p, size_t n) {
      std::lock_guard lock(mu);
      msg.assign(p, p + n);
      full = true;
      cv.notify_one();
    }
    std::vector<uint8_t> Take() {
      std::unique_lock lock(mu);
      // Testing the flag, not just the signal, means a Put that happens before Take starts waiting
      // is not lost.
      cv.wait(lock, [&] { return full; });
      full = false;
      // The message is a member, so without the move it would be copied.
      return std::move(msg);
    }
  };
  HandedUdpEcho() {
    server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The client's own port is known only now, after its connect. With it the server socket is
    // connected back, so both sides can use plain send and recv.
    getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    auto loop = [](int fd, Hand* to) {
      uint8_t buf[2048];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || buf[0] == 'q') return;
        to->Put(buf, static_cast<size_t>(n));
      }
    };
    // The threads hold pointers into this object, so it must stay in place until the destructor
    // has joined them.
    server_loop = std::thread(loop, server, &at_server);
    client_loop = std::thread(loop, client, &at_client);
    handler = std::thread([this] {
      for (;;) {
        std::vector<uint8_t> m = at_server.Take();
        // The loops forward only datagrams with at least one byte, so an empty message can only be
        // the destructor's stop signal.
        if (m.empty()) return;
        ::send(server, m.data(), m.size(), 0);
      }
    });
  }
  ~HandedUdpEcho() {
    uint8_t q = 'q';
    ::send(client, &q, 1, 0);
    ::send(server, &q, 1, 0);
    server_loop.join();
    client_loop.join();
    // Sent after both loops have ended, so no late datagram can replace the empty message in the
    // slot.
    at_server.Put(nullptr, 0);
    handler.join();
    ::close(server);
    ::close(client);
  }
  void Call() {
    uint8_t buf[kMessage];
    std::memset(buf, 0x33, sizeof buf);
    ::send(client, buf, sizeof buf, 0);
    // The message passes from the server's loop to the handler, and its echo from the client's
    // loop to this thread: two hand-overs per round trip on top of what UdpEcho does.
    if (at_client.Take().size() != kMessage) Die("handed udp echo");
  }
  int server = -1, client = -1;
  Hand at_server, at_client;
  std::thread server_loop, client_loop, handler;
};

// The second number in statm is the resident set in pages; with 4 KiB pages, 1000 pages give 4000
// KiB. Returns 0 if the file cannot be opened or parsed.
long RssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// Idle connections from one transport to one listener, both ends in this
// process: resident memory per connection (both ends together), after one
// stream round trip on each.
double KiBPerIdleConnection(int count, double& heap_kib) {
  Identity server_id = NewIdentity();
  QuicTransport server(server_id, QuicConfig{}), client(NewIdentity(), QuicConfig{});
  std::mutex mu;
  std::vector<std::shared_ptr<MuxedConn>> accepted;
  uint16_t port = Must(server.Listen(Address{Address::Scheme::kQuic, "127.0.0.1", 0},
                                     [&](std::shared_ptr<MuxedConn> c) {
                                       // The accepted ends are kept so that their memory stays in
                                       // use while it is measured; the lock guards the vector
                                       // against callbacks on other threads.
                                       std::lock_guard lock(mu);
                                       accepted.push_back(std::move(c));
                                     }),
                       "listen");
  std::string id = objecttree::PeerIdFromKey(server_id.peer_key.GetPublic());
  std::vector<std::shared_ptr<MuxedConn>> conns;
  auto dial = [&] {
    conns.push_back(Must(
        client.Dial(Context::Background(), Address{Address::Scheme::kQuic, "127.0.0.1", port}, id),
        "dial"));
  };
  // These 20 connections stay open and appear in both readings, so the difference covers only the
  // count dialled afterwards.
  for (int i = 0; i < 20; ++i) dial();  // warm the allocator
  long before = RssKiB();
  size_t heap_before = mallinfo2().uordblks;
  for (int i = 0; i < count; ++i) dial();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Hands free heap pages back to the system, so that memory already released is not counted as
  // resident.
  malloc_trim(0);
  long after = RssKiB();
  // Growth of the bytes in use by malloc, shared out: 51,200,000 bytes over 500 connections is 100
  // KiB each.
  heap_kib = (mallinfo2().uordblks - heap_before) / 1024.0 / count;
  for (auto& c : conns) c->Close();
  return static_cast<double>(after - before) / count;
}

int Main() {
  std::printf("QUIC transport (ngtcp2 %s, GnuTLS %s); medians of 5 runs after a warm-up\n\n",
              "0.12", gnutls_check_version(nullptr));

  // All QUIC figures except the idle-connection one share this one connection, so its handshake is
  // in none of them.
  QuicSetup quic;
  if (std::getenv("QUIC_BENCH_ECHO_ONLY") != nullptr) {
    auto st = Must(quic.conn->OpenStream(Context::Background()), "open");
    std::vector<uint8_t> kind(1, 'l'), m(kMessage, 0x33);
    std::vector<std::byte> ans(kMessage);
    Must(st->Write(Context::Background(), AsBytes(kind)), "write");
    for (int i = 0; i < 20000; ++i) {
      Must(st->Write(Context::Background(), AsBytes(m)), "echo write");
      if (Must(ReadFull(*st, ans), "echo read") != kMessage) Die("echo: short");
    }
    return 0;
  }
  if (const char* gap = std::getenv("QUIC_BENCH_GAP_MS")) {
    const int calls =
        std::getenv("QUIC_BENCH_CALLS") ? std::atoi(std::getenv("QUIC_BENCH_CALLS")) : 20;
    for (int i = 0; i < calls; ++i) {
      // A value that is not a number reads as 0, which means no pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(gap)));
      auto t0 = Clock::now();
      size_t size = std::getenv("QUIC_BENCH_SIZE") ? std::atoi(std::getenv("QUIC_BENCH_SIZE")) : 0;
      if (size == 0) {
        QuicCall(quic);
      } else {
        auto s = Must(quic.conn->OpenStream(Context::Background()), "open");
        std::vector<uint8_t> big(size, 0x5a);
        // Index 0 exists because a size of 0 took the other branch.
        big[0] = 'b';
        Must(s->Write(Context::Background(), AsBytes(big)), "w");
        Must(s->CloseWrite(), "c");
        std::byte ack;
        Must(ReadFull(*s, std::span(&ack, 1)), "a");
        s->Close();
      }
      std::printf("%.1f\n", Us(Clock::now() - t0));
    }
    return 0;
  }
  double quic_bulk = Measure([&] { return QuicBulkMiBs(quic); });
  double tls_bulk = Measure([] { return TlsBulkMiBs(); });
  std::printf(
      "bulk, one stream, 256 MiB        QUIC %8.1f MiB/s   TLS/TCP %8.1f MiB/s   ratio %.2f\n",
      quic_bulk, tls_bulk, quic_bulk / tls_bulk);

  Latency quic_call = MeasureLatency([&] { QuicCall(quic); });
  auto long_stream = Must(quic.conn->OpenStream(Context::Background()), "open");
  {
    std::vector<uint8_t> kind(1, 'l');
    // The kind byte goes out once, before timing, so every measured round trip is exactly 1024
    // bytes each way.
    Must(long_stream->Write(Context::Background(), AsBytes(kind)), "write");
  }
  std::vector<uint8_t> msg(kMessage, 0x33);
  std::vector<std::byte> answer(kMessage);
  Latency quic_echo = MeasureLatency([&] {
    Must(long_stream->Write(Context::Background(), AsBytes(msg)), "echo write");
    if (Must(ReadFull(*long_stream, answer), "echo read") != kMessage) Die("echo: short");
  });
  // Lets the server's loop leave this stream and accept the next one.
  long_stream->Close();
  auto tls = TlsEcho();
  Latency tls_echo = MeasureLatency([&] {
    tls->client.WriteAll(msg.data(), kMessage);
    if (tls->client.ReadFull(answer.data(), kMessage) != kMessage) Die("tls echo: short");
  });
  // Joins the TLS server thread before the UDP figures are taken.
  tls.reset();
  UdpEcho udp;
  Latency udp_echo = MeasureLatency([&] { udp.Call(); });
  HandedUdpEcho handed;
  Latency handed_echo = MeasureLatency([&] { handed.Call(); });

  std::printf("\n1 KiB round trip (us)              p50      p99    p50/TLS  p99/TLS  p50/UDP\n");
  // Ratios above 1 mean slower than the baseline: a p50 of 60 us against 40 for TLS and 20 for UDP
  // prints 1.50 and 3.00. The last column compares p50 only.
  auto row = [&](const char* name, Latency l) {
    std::printf("%-32s %7.1f  %7.1f   %6.2f   %6.2f   %6.2f\n", name, l.p50, l.p99,
                l.p50 / tls_echo.p50, l.p99 / tls_echo.p99, l.p50 / udp_echo.p50);
  };
  row("QUIC, a new stream per call", quic_call);
  row("QUIC, one long stream", quic_echo);
  row("TLS 1.3 over TCP, one connection", tls_echo);
  row("plain UDP", udp_echo);
  row("UDP through a loop thread a side", handed_echo);

  const int idle = 500;
  double heap_kib = 0;
  // Kept as its own statement because it also fills heap_kib; inside the printf arguments the
  // order of evaluation would not be fixed.
  double rss_kib = KiBPerIdleConnection(idle, heap_kib);
  std::printf(
      "\n%d idle connections, both ends together: %.1f KiB resident, %.1f KiB of heap"
      " in use per connection\n",
      idle, rss_kib, heap_kib);
  return 0;
}

}  // namespace
}  // namespace ow::p2p

int main() { return ow::p2p::Main(); }
