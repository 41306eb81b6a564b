/*
 * Both kinds of UUID end in FormatUUID and differ only in where their 16 bytes come from,
 * RandomBytes or an MD5 digest, and in the version digit stamped on them.
 */
#include "json/ids.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "json/digest.h"
#include "json/encoding.h"

namespace ow::json {

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each round resumes at done.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string RandomHexID(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  RandomBytes(b);
  return Hex(b);
}

std::string FormatUUID(std::span<const uint8_t, 16> b) {
  std::string out = Hex(b);
  // Each position counts the hyphens already inserted (8, 12+1, 16+2, 20+3), so the order must
  // stay ascending.
  for (size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

std::string NewUUID() {
  std::array<uint8_t, 16> b;
  RandomBytes(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return FormatUUID(b);
}

std::string NameUUID(std::string_view name) {
  std::array<uint8_t, 16> b = Md5(name);
  b[6] = (b[6] & 0x0f) | 0x30;
  b[8] = (b[8] & 0x3f) | 0x80;
  return FormatUUID(b);
}

}  // namespace ow::json
