// Request lines: the line reader over arbitrary bytes (fed in pieces), each
// line decoded, and every decoded request's fields written back in a
// response line, which must be one line of valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "helper/protocol.h"
#include "json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  size_t piece = size > 0 ? (data[0] % 61) + 1 : 1;
  ow::helper::LineReader reader([&](char* buf, size_t n) -> ow::Result<size_t> {
    size_t k = std::min({n, piece, input.size() - pos});
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return k;
  });
  while (true) {
    auto line = reader.Next();
    if (!line.ok() || !line->has_value()) break;
    auto request = ow::helper::DecodeRequest(**line);
    if (!request.ok()) continue;
    ow::helper::Status status;
    status.workspace = request->code;
    status.origin = request->origin;
    status.error = request->locale;
    std::string out = ow::helper::EncodeResponse(
        ow::helper::Response{request->id, request->method, status, request->method});
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) std::abort();
    if (!ow::json::Value::Parse(std::string_view(out).substr(0, out.size() - 1)).ok()) {
      std::abort();
    }
  }
  return 0;
}
