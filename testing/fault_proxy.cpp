/*
 * Relays loopback TCP connections in one poll loop that owns every link, while callers on other
 * threads set flags under a mutex and wake the loop through an eventfd. A connection is a pair of
 * one-way queues: a read turns bytes into a chunk stamped with a release time, and a write sends
 * the chunk once that time has come, unless a stall holds it or the link's byte budget runs out.
 * Start binds the listener before the thread exists, and Close joins the thread before closing the
 * descriptors that the loop polls.
 */
#include "testing/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ow::testing {

using SteadyClock = std::chrono::steady_clock;

// Both ends are inclusive: a max_delay of 5 ms draws from 0 to 5,000 microseconds. With no delay
// nothing is drawn, so the generator does not advance and later cut points do not shift.
std::chrono::microseconds FaultPlan::NextDelay(const ProxyFaults& f) {
  if (f.max_delay.count() <= 0) return std::chrono::microseconds(0);
  std::uniform_int_distribution<int64_t> pick(
      0, std::chrono::duration_cast<std::chrono::microseconds>(f.max_delay).count());
  return std::chrono::microseconds(pick(rng_));
}

// The lower bound is raised to 1 because a result of 0 means never cut: min 0 and max 10 draw from
// 1 to 10. A max below min is lifted to min, since the distribution needs ordered bounds.
uint64_t FaultPlan::NextCut(const ProxyFaults& f) {
  if (f.cut_after_min == 0 && f.cut_after_max == 0) return 0;
  std::uniform_int_distribution<uint64_t> pick(std::max<uint64_t>(f.cut_after_min, 1),
                                               std::max(f.cut_after_min, f.cut_after_max));
  return pick(rng_);
}

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Bytes queued in one direction before the proxy stops reading that side.
constexpr size_t kQueueCap = 1024 * 1024;

struct Chunk {
  SteadyClock::time_point release;
  std::string bytes;
  size_t off = 0;
};

// One direction of a connection.
struct Pipe {
  int from = -1, to = -1;
  std::deque<Chunk> queue;
  // Unsent bytes over all chunks; it falls with each send, not when a chunk is popped.
  size_t queued = 0;
  bool eof = false;   // `from` ended its side
  bool shut = false;  // and `to` was told so
  // The cap is checked before a read is asked for, not during it, so one read can carry the queue
  // past it.
  bool Readable() const { return !eof && queued < kQueueCap; }
  // The front chunk is enough to look at, because Read never gives a chunk an earlier release than
  // the one before it.
  bool Ready(SteadyClock::time_point now) const {
    return !queue.empty() && queue.front().release <= now;
  }
};

struct Link {
  int client = -1, server = -1;
  Pipe up, down;  // client to server, server to client
  // Both directions add to this one count: 600 bytes up and 400 down use up a budget of 1,000.
  uint64_t forwarded = 0;
  uint64_t budget = 0;  // 0: never cut
  // A dead link stays in the vector until the next pass of Run, so that indexes keep matching the
  // polled descriptors.
  bool dead = false;
};

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The peer sees ECONNRESET instead of an orderly end, and data the kernel has not sent yet is
// dropped.
void Reset(int fd) {
  if (fd < 0) return;
  linger l{1, 0};  // close with RST
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

struct FaultProxy::Impl {
  int listener = -1;
  int wake = -1;
  uint16_t port = 0;
  uint16_t target = 0;
  // Drawn from on the proxy thread only, so it needs no lock; Start replaces it before that thread
  // exists.
  FaultPlan plan{0};
  std::thread thread;
  std::atomic<uint64_t> accepted{0}, cuts{0};

  std::mutex mu;
  ProxyFaults faults;     // GUARDED_BY(mu)
  bool stall = false;     // GUARDED_BY(mu)
  bool cut_all = false;   // GUARDED_BY(mu)
  bool stopping = false;  // GUARDED_BY(mu)
  bool closed = false;    // GUARDED_BY(mu)

  std::vector<std::unique_ptr<Link>> links;  // the proxy thread's only

  // Adding to the eventfd's counter makes it readable, which ends a poll that has no time-out.
  // Several wakes before the loop reads it merge into one.
  void Wake() {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  // The `dead` check makes a second call harmless, so a link is closed and counted once. `counted`
  // is false for socket errors and for the final clean-up, which are not injected cuts.
  void Kill(Link& l, bool counted) {
    if (l.dead) return;
    if (counted) ++cuts;  // before the peers can see it
    Reset(l.client);
    Reset(l.server);
    l.client = l.server = -1;
    l.dead = true;
  }

  void Accept(const ProxyFaults& f) {
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted;
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(target);
      // The connect blocks, so its result is known here. If it fails, the client sees a reset; the
      // connection counts as accepted but not as cut, and draws no budget.
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Reset(c);
        close(s);
        continue;
      }
      SetNonBlocking(s);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto l = std::make_unique<Link>();
      l->client = c;
      l->server = s;
      l->up.from = l->down.to = c;
      l->up.to = l->down.from = s;
      l->budget = plan.NextCut(f);
      links.push_back(std::move(l));
    }
  }

  // Reads what `p.from` has into the queue.
  void Read(Link& l, Pipe& p, const ProxyFaults& f, SteadyClock::time_point now) {
    char buf[kReadSize];
    ssize_t n = read(p.from, buf, sizeof buf);
    // The end is only noted here. Write passes it on after the queue has drained, so delayed bytes
    // still arrive before it.
    if (n == 0) {
      p.eof = true;
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Kill(l, false);
      return;
    }
    Chunk c;
    c.release = now + plan.NextDelay(f);
    // If the chunk before is due in 20 ms and this one drew 5 ms, both leave at 20 ms.
    if (!p.queue.empty()) c.release = std::max(c.release, p.queue.back().release);
    c.bytes.assign(buf, size_t(n));
    p.queued += c.bytes.size();
    p.queue.push_back(std::move(c));
  }

  // Writes the chunks of `p` that are due, cutting the link at its budget.
  void Write(Link& l, Pipe& p, SteadyClock::time_point now) {
    while (!l.dead && p.Ready(now)) {
      Chunk& c = p.queue.front();
      size_t want = c.bytes.size() - c.off;
      bool cut = false;
      // Trims the send to land exactly on the budget: with a budget of 1,000, 600 forwarded and
      // 600 waiting, `want` becomes 400.
      if (l.budget != 0 && l.forwarded + want >= l.budget) {
        want = size_t(l.budget - l.forwarded);
        cut = true;
      }
      ssize_t n = want == 0 ? 0 : send(p.to, c.bytes.data() + c.off, want, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Kill(l, false);
        return;
      }
      l.forwarded += uint64_t(n);
      c.off += size_t(n);
      p.queued -= size_t(n);
      // A short send can stop before the budget; the link then lives on and a later pass makes the
      // cut.
      if (cut && l.forwarded >= l.budget) {
        Kill(l, true);
        return;
      }
      if (size_t(n) < want) return;  // the socket is full
      if (c.off == c.bytes.size()) p.queue.pop_front();
    }
    // Only this direction is closed. The other may still carry data, so both descriptors stay open
    // until each pipe is shut.
    if (!l.dead && p.eof && p.queue.empty() && !p.shut) {
      shutdown(p.to, SHUT_WR);
      p.shut = true;
    }
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      ProxyFaults f;
      bool stalled, cut;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        f = faults;
        stalled = stall;
        cut = cut_all;
        // Cleared under the same lock that read it, so a CutAll arriving later is kept for the
        // next pass.
        cut_all = false;
      }
      if (cut) {
        for (auto& l : links) Kill(*l, true);
      }
      for (auto& l : links) {
        if (!l->dead && l->up.shut && l->down.shut) {  // both sides ended cleanly
          close(l->client);
          close(l->server);
          l->dead = true;
        }
      }
      std::erase_if(links, [](const std::unique_ptr<Link>& l) { return l->dead; });
      auto now = SteadyClock::now();
      fds.clear();
      fds.push_back({listener, POLLIN, 0});
      fds.push_back({wake, POLLIN, 0});
      int timeout = -1;
      auto due = [&](const Pipe& p) {
        // A stalled pipe sets no time-out; ending the stall wakes the loop through the eventfd.
        if (stalled || p.queue.empty()) return;
        // Rounding up keeps poll from returning early: 300 microseconds become 1 ms, where
        // truncating to 0 would spin until the release.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(p.queue.front().release - now);
        int ms = int(std::max<int64_t>(0, wait.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      };
      for (auto& l : links) {
        short c = 0, s = 0;
        if (l->up.Readable()) c |= POLLIN;
        if (l->down.Readable()) s |= POLLIN;
        // Asked for only when a chunk is due, since an idle socket is nearly always writable and
        // would end every poll at once.
        if (!stalled && l->down.Ready(now)) c |= POLLOUT;
        if (!stalled && l->up.Ready(now)) s |= POLLOUT;
        due(l->up);
        due(l->down);
        fds.push_back({l->client, c, 0});
        fds.push_back({l->server, s, 0});
      }
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake, &n, sizeof n);
      }
      {
        // Faults asked for while polling apply to what the poll brought in.
        std::lock_guard lock(mu);
        f = faults;
        stalled = stall;
      }
      if (fds[0].revents & POLLIN) Accept(f);
      // Taken again because poll may have slept until a release; by the old time that chunk would
      // not look due.
      now = SteadyClock::now();
      // Accept may just have appended links without poll entries, so only the polled ones are
      // visited: 6 entries less the listener and the eventfd make 2 links.
      const size_t existing = (fds.size() - 2) / 2;
      for (size_t i = 0; i < existing; ++i) {
        Link& l = *links[i];
        const short cr = fds[2 + 2 * i].revents, sr = fds[3 + 2 * i].revents;
        if (!l.dead && (cr & (POLLIN | POLLHUP | POLLERR))) Read(l, l.up, f, now);
        if (!l.dead && (sr & (POLLIN | POLLHUP | POLLERR))) Read(l, l.down, f, now);
        // Tried whatever poll reported: a full socket just gives EAGAIN, and a chunk read above
        // without delay leaves in this same pass.
        if (!stalled) {
          if (!l.dead) Write(l, l.up, now);
          if (!l.dead) Write(l, l.down, now);
        }
      }
    }
    for (auto& l : links) Kill(*l, false);
    links.clear();
  }
};

Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(uint16_t target_port, uint64_t seed,
                                                      uint16_t listen_port) {
  auto impl = std::make_unique<Impl>();
  impl->target = target_port;
  impl->plan = FaultPlan(seed);
  impl->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(listen_port);
  if (bind(impl->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(impl->listener, 128) != 0) {
    close(impl->listener);
    return Error::Plain("fault proxy: cannot listen");
  }
  socklen_t len = sizeof a;
  // With a listen port of 0 the kernel picks one, so the real number has to be read back.
  getsockname(impl->listener, reinterpret_cast<sockaddr*>(&a), &len);
  impl->port = ntohs(a.sin_port);
  impl->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The Impl stays at its heap address when the unique_ptr moves into the FaultProxy, so this
  // pointer holds until the destructor has joined the thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<FaultProxy>(new FaultProxy(std::move(impl)));
}

FaultProxy::FaultProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaultProxy::~FaultProxy() { Close(); }

uint16_t FaultProxy::port() const { return impl_->port; }

void FaultProxy::SetFaults(const ProxyFaults& faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = faults;
  impl_->Wake();
}

void FaultProxy::Stall(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = on;
  impl_->Wake();
}

void FaultProxy::CutAll() {
  std::lock_guard lock(impl_->mu);
  impl_->cut_all = true;
  impl_->Wake();
}

uint64_t FaultProxy::accepted() const { return impl_->accepted; }
uint64_t FaultProxy::cuts() const { return impl_->cuts; }

// The lock is released before the join, because the loop takes the same mutex to see `stopping`;
// holding it here would deadlock.
void FaultProxy::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->stopping = true;
    impl_->Wake();
  }
  impl_->thread.join();
  close(impl_->listener);
  close(impl_->wake);
}

}  // namespace ow::testing
