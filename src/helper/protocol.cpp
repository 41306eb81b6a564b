/*
 * Turns one request line into a Request, a Response into one output line, and a byte stream into
 * lines. Matching JSON members to request fields is left to the Binding in the header. LineReader
 * keeps its unread bytes between start_ and end_ of one fixed buffer, so Next first serves what is
 * already buffered and reads more only when that holds no line end.
 */
#include "helper/protocol.h"

#include <cstring>

#include "json/writer.h"

namespace ow::helper {

Result<Request> DecodeRequest(std::string_view line) {
  Request r;
  OW_RETURN_IF_ERROR(json::DecodeInto(line, &r));
  return r;
}

std::string EncodeResponse(const Response& r) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  if (!r.id.empty()) {
    w.Key("id");
    w.String(r.id);
  }
  if (!r.event.empty()) {
    w.Key("event");
    w.String(r.event);
  }
  if (r.status) {
    const Status& s = *r.status;
    w.Key("status");
    w.BeginObject();
    w.Key("authenticated");
    w.Bool(s.authenticated);
    w.Key("workspace");
    w.String(s.workspace);
    w.Key("origin");
    w.String(s.origin);
    w.Key("confirmed");
    w.Bool(s.confirmed);
    w.Key("lastSuccessAt");
    w.Int(s.last_success_at);
    w.Key("busy");
    w.Bool(s.busy);
    if (!s.error.empty()) {
      w.Key("error");
      w.String(s.error);
    }
    w.Key("tasks");
    w.Int(s.tasks);
    w.EndObject();
  }
  if (!r.error.empty()) {
    w.Key("error");
    w.String(r.error);
  }
  w.EndObject();
  out.push_back('\n');
  return out;
}

// The extra byte holds the line feed, so a line of exactly 65535 bytes still fits together with
// its end.
LineReader::LineReader(ReadFn read) : read_(std::move(read)), buf_(kMaxLineBytes + 1, '\0') {}

Result<std::optional<std::string_view>> LineReader::Next() {
  // No line feed lies between start_ and scanned, so a line that arrives in many pieces is not
  // searched from its start again after every read.
  size_t scanned = start_;
  while (true) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      size_t pos = static_cast<const char*>(nl) - base;
      std::string_view line(base + start_, pos - start_);
      start_ = pos + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    scanned = end_;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(base + start_, end_ - start_);
      start_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    // Make room: move the partial line to the front; a full buffer without a
    // line end means the line is too long.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    // This check must come before the read: with no room left the read would ask for zero bytes,
    // and a returned 0 would pass for end of input.
    if (end_ == buf_.size()) return Error::Plain("request line too long");
    OW_ASSIGN_OR_RETURN(size_t n, read_(buf_.data() + end_, buf_.size() - end_));
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += n;
    }
  }
}

}  // namespace ow::helper
