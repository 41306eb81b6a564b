// The helper's line protocol on standard input and output: one compact JSON
// object a line. Requests come in; responses and unsolicited events go out.
//
// Pure codec and a bounded line reader: no threads, no locks. The reader
// pulls bytes through an injected function so tests need no pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"
#include "helper/error_codes.h"
#include "json/bind.h"

namespace ow::helper {

// One request line. Every member is optional; absent means empty.
struct Request {
  std::string id;
  std::string method;
  std::string origin;  // "connect"
  std::string code;    // "connect"
  std::string locale;  // "locale"
};

// The helper's state as the companion sees it.
struct Status {
  bool authenticated = false;
  std::string workspace;
  std::string origin;
  bool confirmed = false;
  int64_t last_success_at = 0;  // Unix ms of the last confirmed sync; 0 when never
  bool busy = false;            // a sync task is running
  std::string error;            // the helper's failure code; left out when empty
  int64_t tasks = 0;            // tasks in the current snapshot

  bool operator==(const Status&) const = default;
};

// One output line: a response (with the request's id) or an event.
struct Response {
  std::string id;
  std::string event;
  std::optional<Status> status;
  std::string error;
};

// Decodes one line (without its line end). Member names match without regard
// to case; unknown members are ignored; the last repeat wins; the literal
// null is a request without members. An empty line, malformed JSON or a
// member of the wrong type is an error.
Result<Request> DecodeRequest(std::string_view line);

// The line for `r`, members in protocol order, ending in a line feed.
std::string EncodeResponse(const Response& r);

// The longest line the reader accepts, without its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

// Reads lines through `read` (which fills up to n bytes and returns how many,
// 0 at end of input) with a fixed buffer of kMaxLineBytes + 1 bytes. A line
// ends at "\n"; a "\r" before it is dropped; a last line without "\n" is
// still returned. A longer line is the error "request line too long"; a read
// failure is returned as it came. Thread-compatible.
class LineReader {
 public:
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
  explicit LineReader(ReadFn read);

  // The next line, nullopt at end of input. The view lives until the next
  // call.
  Result<std::optional<std::string_view>> Next();

 private:
  ReadFn read_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the current line
  size_t end_ = 0;    // end of the bytes read so far
  bool eof_ = false;
};

}  // namespace ow::helper

template <>
struct ow::json::Binding<ow::helper::Request> {
  using T = ow::helper::Request;
  static constexpr auto fields = std::make_tuple(
      Member("id", &T::id), Member("method", &T::method), Member("origin", &T::origin),
      Member("code", &T::code), Member("locale", &T::locale));
};
