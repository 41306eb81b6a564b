/*
 * Converts bytes to hexadecimal and base64 text and back. Encoding sizes the output first and
 * fills it in place, with OpenSSL producing the base64 blocks. Decoding looks up each character
 * here and returns an error instead of a partial result. The functions share only constant tables,
 * so they can be called in any order.
 */
#include "json/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace ow::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character's byte value to its six bits, or to -1 outside the alphabet. The loop stops at
// 64 so that the literal's closing NUL is not taken as a character.
constexpr auto kBase64Decode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return t;
}();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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
  // EVP_EncodeBlock takes an int length and writes a NUL after the text: the
  // bytes go through in pieces of whole blocks, into room with one byte to
  // spare.
  constexpr size_t kPiece = size_t{3} << 28;
  // Rounds up to whole blocks: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, plus one for the NUL.
  // Text already in the string stays in front.
  out->resize(start + (b.size() + 2) / 3 * 4 + 1);
  auto* p = reinterpret_cast<unsigned char*>(out->data() + start);
  for (size_t at = 0; at < b.size(); at += kPiece) {
    const size_t n = std::min(kPiece, b.size() - at);
    // The returned count leaves out the NUL, so the next piece overwrites it and pop_back removes
    // the last one.
    p += EVP_EncodeBlock(p, b.data() + at, static_cast<int>(n));
  }
  out->pop_back();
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
  // "Zg==" has pad 2, hence one byte of output. Excess padding is left for the lookups to reject,
  // as in "Z===", whose second character is '='.
  const size_t pad = in[text.size() - 1] != '=' ? 0 : in[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out(quads * 3 - pad);
  uint8_t* o = out.data();
  // Every quad but the last holds four significant characters; a character
  // outside the alphabet (padding included) decodes to -1.
  for (size_t q = 0; q + 1 < quads; ++q, in += 4, o += 3) {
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

}  // namespace ow::json
