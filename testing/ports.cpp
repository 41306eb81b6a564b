/*
 * Draws random ports and tries to bind each for TCP and then UDP, up to 1000 times; the probe
 * sockets are closed again, so the port is checked but not reserved.
 */
#include "testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace ow::testing {
namespace {

bool Bindable(int type, uint16_t port) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  // A generator per thread needs no lock, and the random seed keeps parallel test processes from
  // drawing the same sequence.
  static thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);  // below 32768, the ephemeral range
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(rng));
    if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port)) return port;
  }
  std::abort();
}

}  // namespace ow::testing
