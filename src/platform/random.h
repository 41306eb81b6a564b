// Random: the source of random bytes, injected so tests can make identifiers
// and temporary names reproducible.
//
// SystemRandom() is the kernel's CSPRNG (getrandom(2)); it never fails: when
// the kernel cannot deliver random bytes the process aborts, because every
// identifier and key of the system depends on them. SeededRandom is a
// deterministic generator for tests only; it is not cryptographic.
//
// SystemRandom() is thread-safe; a SeededRandom is thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ow::platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` completely.
  virtual void Fill(std::span<uint8_t> out) = 0;
};

// The process-wide kernel CSPRNG.
Random& SystemRandom();

// `nbytes` random bytes as 2*nbytes lower-case hexadecimal digits (high digit
// first).
std::string RandomHex(Random& random, size_t nbytes);

// Deterministic bytes from a 64-bit seed (splitmix64). Same seed, same bytes.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  void Fill(std::span<uint8_t> out) override;

 private:
  uint64_t Next();
  uint64_t state_;
};

}  // namespace ow::platform
