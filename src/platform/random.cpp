/*
 * Supplies random bytes from two sources behind one interface and formats them as text.
 * KernelRandom keeps no state of its own, while SeededRandom advances a 64-bit state by one step
 * per eight bytes. RandomHex works with either, since it depends only on Fill.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ow::platform {
namespace {

class KernelRandom final : public Random {
 public:
  void Fill(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      // getrandom may return fewer bytes than asked for, so each pass requests just the part still
      // unfilled.
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Identifiers and keys made from weak bytes would be worse than
        // stopping: there is no safe way to go on.
        std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
        std::abort();
      }
      done += static_cast<size_t>(n);
    }
  }
};

}  // namespace

Random& SystemRandom() {
  // Created on first use and not deleted, so it stays usable while other static objects are being
  // destroyed.
  static KernelRandom* random = new KernelRandom();
  return *random;
}

std::string RandomHex(Random& random, size_t nbytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes(nbytes, '\0');
  random.Fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), nbytes));
  std::string out(2 * nbytes, '\0');
  for (size_t i = 0; i < nbytes; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    // For the byte 0x1f this writes '1' here and 'f' on the next line.
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

uint64_t SeededRandom::Next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void SeededRandom::Fill(std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size()) {
    uint64_t v = Next();
    // Bytes leave each word lowest first. A 13-byte fill takes two words and drops the last three
    // bytes, so the next fill starts with a fresh word.
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) {
      out[i] = static_cast<uint8_t>(v >> (8 * k));
    }
  }
}

}  // namespace ow::platform
