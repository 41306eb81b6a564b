#include "json/ids.h"

#include <openssl/evp.h>
#include <sys/random.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ow::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr auto kBase64Decode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return t;
}();

// Two characters for each 12 bits: three bytes take two look-ups.
constexpr auto kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 63]};
  return t;
}();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

void Digest(const EVP_MD* md, std::string_view data, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    Die("message digest failed");
  }
}

// Vector forms of the base64 loops for CPUs with AVX2, chosen at run time.
// Each handles whole blocks (24 bytes to 32 characters) and leaves the tail,
// the padding and the error's message to the scalar code.
#if defined(__x86_64__)

bool& Base64SimdOn() {
  static bool on = __builtin_cpu_supports("avx2");
  return on;
}

// Encodes blocks of 24 bytes while 28 can be read (the upper lane is loaded
// from byte 12 on); returns the bytes consumed.
__attribute__((target("avx2"))) size_t EncodeBlocks(const uint8_t* in, size_t n, char* out) {
  // Per lane: bytes [b0 b1 b2] of each group as [b1 b0 b2 b1], so that the
  // four 6-bit values can be moved into place with 16-bit multiplies.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offset from a 6-bit value to its character, indexed by the value's range.
  const __m256i shift = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63,
      'A', 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    const __m256i a =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                           _mm256_set1_epi32(0x04000040));
    const __m256i b =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                           _mm256_set1_epi32(0x01000010));
    const __m256i six = _mm256_or_si256(a, b);  // one 6-bit value per byte
    // 0..25 -> 13, 26..51 -> 0, 52..63 -> 1..12: the row of `shift`.
    __m256i row = _mm256_subs_epu8(six, _mm256_set1_epi8(51));
    row = _mm256_or_si256(
        row, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), six), _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(six, _mm256_shuffle_epi8(shift, row));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// Decodes blocks of 32 characters while 32 bytes may be written; returns the
// characters consumed, or SIZE_MAX when a block holds a character outside the
// alphabet (padding included).
__attribute__((target("avx2"))) size_t DecodeBlocks(const unsigned char* in, size_t n,
                                                    uint8_t* out, size_t room) {
  // A character is in the alphabet when the bits that its low and its high
  // nibble select have nothing in common.
  const __m256i by_low = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11,
                                          0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                          0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i by_high = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                           0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10);
  // Offset from a character to its value by high nibble; '/' (high nibble 2,
  // shared with '+') takes the row before.
  const __m256i offset = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  // Per lane, the three bytes of each 32-bit group in order, then the lanes'
  // twelve bytes side by side.
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  for (; i + 32 <= n && room >= 32; i += 32, out += 24, room -= 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble);
    const __m256i low = _mm256_and_si256(c, nibble);
    const __m256i bad =
        _mm256_and_si256(_mm256_shuffle_epi8(by_low, low), _mm256_shuffle_epi8(by_high, high));
    // A byte with its top bit set has a high nibble of 8-15, whose bit meets
    // every row of `by_low`.
    if (!_mm256_testz_si256(bad, bad)) return SIZE_MAX;
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i six = _mm256_add_epi8(c, _mm256_shuffle_epi8(offset, _mm256_add_epi8(high, slash)));
    const __m256i twelve = _mm256_maddubs_epi16(six, _mm256_set1_epi32(0x01400140));
    const __m256i bytes = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }
  return i;
}

#else

bool& Base64SimdOn() {
  static bool on = false;
  return on;
}
size_t EncodeBlocks(const uint8_t*, size_t, char*) { return 0; }
size_t DecodeBlocks(const unsigned char*, size_t, uint8_t*, size_t) { return 0; }

#endif

}  // namespace

namespace internal {
bool SetBase64Simd(bool on) {
  static const bool supported = Base64SimdOn();
  const bool was = Base64SimdOn();
  Base64SimdOn() = on && supported;
  return was;
}
}  // namespace internal

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

Result<std::vector<uint8_t>> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return Error::Plain("invalid hexadecimal text");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::Plain("invalid hexadecimal text");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void AppendBase64(std::string* out, std::span<const uint8_t> b) {
  const size_t start = out->size();
  out->resize(start + (b.size() + 2) / 3 * 4);
  char* p = out->data() + start;
  size_t i = 0;
  if (Base64SimdOn()) {
    i = EncodeBlocks(b.data(), b.size(), p);
    p += i / 3 * 4;
  }
  for (; i + 3 <= b.size(); i += 3, p += 4) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    std::memcpy(p, kBase64Pairs[v >> 12].data(), 2);
    std::memcpy(p + 2, kBase64Pairs[v & 4095].data(), 2);
  }
  const size_t rest = b.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{b[i]} << 16;
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8;
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[(v >> 12) & 63];
    *p++ = kBase64Alphabet[(v >> 6) & 63];
    *p++ = '=';
  }
}

std::string Base64(std::span<const uint8_t> bytes) {
  std::string out;
  AppendBase64(&out, bytes);
  return out;
}

Result<std::vector<uint8_t>> Unbase64(std::string_view text) {
  auto bad = [] { return Error::Plain("invalid base64 text"); };
  if (text.size() % 4 != 0) return bad();
  if (text.empty()) return std::vector<uint8_t>{};
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t quads = text.size() / 4;
  const size_t pad = in[text.size() - 1] != '=' ? 0 : in[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out(quads * 3 - pad);
  uint8_t* o = out.data();
  // Every quad but the last holds four significant characters; a character
  // outside the alphabet (padding included) decodes to -1.
  size_t q = 0;
  if (Base64SimdOn()) {
    const size_t used = DecodeBlocks(in, text.size() - 4, o, out.size());
    if (used == SIZE_MAX) return bad();
    q = used / 4;
    in += used;
    o += used / 4 * 3;
  }
  for (; q + 1 < quads; ++q, in += 4, o += 3) {
    const int a = kBase64Decode[in[0]], b = kBase64Decode[in[1]], c = kBase64Decode[in[2]],
              d = kBase64Decode[in[3]];
    if ((a | b | c | d) < 0) return bad();
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  const size_t n = 4 - pad;  // significant characters of the last quad
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = 0;
    if (k < n) {
      d = kBase64Decode[in[k]];
      if (d < 0) return bad();
    }
    v = v << 6 | static_cast<uint32_t>(d);
  }
  // Bits beyond the last byte must be zero.
  if ((n == 2 && (v & 0xFFFF) != 0) || (n == 3 && (v & 0xFF) != 0)) return bad();
  o[0] = static_cast<uint8_t>(v >> 16);
  if (n >= 3) o[1] = static_cast<uint8_t>(v >> 8);
  if (n == 4) o[2] = static_cast<uint8_t>(v);
  return out;
}

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("system random source failed");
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
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[b[i] >> 4]);
    out.push_back(kHexDigits[b[i] & 0xF]);
  }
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
  std::array<uint8_t, 16> b;
  Digest(EVP_md5(), name, b.data());
  b[6] = (b[6] & 0x0f) | 0x30;
  b[8] = (b[8] & 0x3f) | 0x80;
  return FormatUUID(b);
}

const EVP_MD* Sha256Method() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out;
  Digest(Sha256Method(), data, out.data());
  return out;
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

}  // namespace ow::json
