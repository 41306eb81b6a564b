/*
 * Finds the origin to sync with by asking a web origin for a small JSON document at a fixed path.
 * Discover follows redirects itself through ResolveLocation, cuts the first JSON value out of the
 * body with FirstJSONValue, decodes it, and accepts the result only if HttpsOrigin does. When a
 * step fails it returns the web origin it was given, so a caller cannot tell a failed lookup from
 * a document naming that same origin.
 */
#include "helper/discover.h"

#include <chrono>

#include "json/bind.h"
#include "synccore/http.h"

namespace ow::helper {

// The discovery document.
struct Discovery {
  // Raw text from the server; Discover passes it through HttpsOrigin before using it.
  std::string sync_origin;
};

}  // namespace ow::helper

template <>
struct ow::json::Binding<ow::helper::Discovery> {
  using T = ow::helper::Discovery;
  static constexpr auto fields = std::make_tuple(Member("syncOrigin", &T::sync_origin));
};

namespace ow::helper {
namespace {

constexpr size_t kMaxDiscoveryBody = 4096;
// Counts redirects, not requests: the loop runs from hop 0 to hop 10, so up to 11 requests are
// made.
constexpr int kMaxRedirects = 10;
constexpr auto kDiscoveryTimeout = std::chrono::seconds(10);

// ASCII only and independent of the locale: 'A' (65) becomes 'a' (97).
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The target of a redirect answer relative to `url`, or empty.
std::string ResolveLocation(const std::string& url, const std::string& location) {
  if (location.rfind("https://", 0) == 0 || location.rfind("http://", 0) == 0) return location;
  // Only paths from the root are resolved. An empty location, a relative path or one starting with
  // "//" gives the empty string, which ends the lookup.
  if (location.empty() || location[0] != '/' || location.rfind("//", 0) == 0) return "";
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  // For an https url the separator is at 5, so the search starts at 8, past both slashes, and
  // finds the one that begins the path. If there is none, npos makes substr keep the whole url.
  size_t path_start = url.find('/', scheme_end + 3);
  return url.substr(0, path_start) + location;
}

}  // namespace

// Accepts an https scheme, a host and an optional port, with at most a lone "/" after them. The
// result has the scheme in lower case and no trailing slash; host and port are kept as written.
std::optional<std::string> HttpsOrigin(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(Lower(c));
  }
  if (scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // Tested before the split at "/", since a query or fragment may follow the host directly and
  // would otherwise be taken for part of it.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path != "" && path != "/") return std::nullopt;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  // A bracketed IPv6 address contains colons itself, so the port is looked for only after the
  // closing bracket.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) {
      for (char c : after.substr(1)) {
        if (!IsDigit(c)) return std::nullopt;
      }
    }
    // The bracket at index 1 means "[]", an empty address.
    if (close <= 1) return std::nullopt;
  } else {
    size_t port = host.rfind(':');
    if (port != std::string_view::npos) {
      for (char c : host.substr(port + 1)) {
        if (!IsDigit(c)) return std::nullopt;
      }
      // For "host:8443" the colon is at 4: the digits after it have been checked and "host"
      // remains.
      host = host.substr(0, port);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      // Where char is signed, bytes from 0x80 up are negative and would count as control
      // characters without the cast.
      if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '\\' || c == '"' || c == '<' ||
          c == '>' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
        return std::nullopt;
      }
    }
  }
  return scheme + "://" + std::string(authority);
}

// The result is a view into the text and must not outlive it. Whatever follows the value is
// ignored: {"a":1} followed by more text gives just {"a":1}. Only the extent is found here;
// validity is left to the decoder.
std::optional<std::string_view> FirstJSONValue(std::string_view text) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  const size_t start = i;
  char first = text[i];
  if (first == '{' || first == '[') {
    // Braces and brackets share one counter, so whether they pair up correctly is for the decoder
    // to judge.
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        // Skips the escaped character, so that \" does not end the string.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // In {"a":"}"} the brace inside the string is not counted; depth reaches 0 at index 8 and
        // all 9 characters are returned.
        if (--depth == 0) return text.substr(start, i + 1 - start);
      }
    }
    // The text ended inside the value, as happens when the body was cut at its size limit.
    return std::nullopt;
  }
  if (first == '"') {
    for (i = start + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return text.substr(start, i + 1 - start);
      }
    }
    return std::nullopt;
  }
  // A literal or a number ends at a delimiter; at the end of the text it may
  // be cut short, which the caller's parse then judges.
  while (i < text.size() && !space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         text[i] != '{' && text[i] != '[' && text[i] != '"') {
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  return text.substr(start, i - start);
}

std::string Discover(const Context& ctx, const std::string& web_origin) {
  std::string base = web_origin;
  // Keeps the request path from starting with a double slash.
  if (!base.empty() && base.back() == '/') base.pop_back();
  // Made once before the loop, so all redirects share one 10-second deadline instead of each
  // starting a new one.
  auto [dctx, cancel] = Context::WithTimeout(ctx, kDiscoveryTimeout);
  synccore::HttpOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDiscoveryTimeout);
  options.connect_timeout = options.timeout;
  synccore::CurlClient http(options);

  std::string url = base + "/.well-known/ostrelo-sync";
  std::string body;
  bool ok = false;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    synccore::HttpRequest req;
    req.method = "GET";
    req.url = url;
    // Every hop starts with an empty body, so bytes of an earlier answer cannot mix with the
    // document.
    body.clear();
    long status = 0;
    std::string location;
    Result<synccore::HttpResponse> r = http.Stream(
        dctx, req,
        [&](const synccore::HttpResponse& head) {
          status = head.status;
          location = head.Header("Location");
          return status == 200;
        },
        [&](std::string_view bytes) {
          // The body never exceeds the limit, so the subtraction cannot wrap. With 4000 bytes held
          // there is room for 96 more, and the rest of the chunk is dropped.
          size_t room = kMaxDiscoveryBody - body.size();
          body.append(bytes.substr(0, room));
          return body.size() < kMaxDiscoveryBody;
        });
    if (!r.ok()) break;
    status = r->status;
    if (status == 200) {
      ok = true;
      break;
    }
    // Any other status ends the lookup with ok still false.
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) break;
    url = ResolveLocation(url, r->Header("Location"));
    if (url.empty()) break;
  }
  cancel();
  http.Close();
  if (!ok) return web_origin;
  std::optional<std::string_view> value = FirstJSONValue(body);
  if (!value) return web_origin;
  Result<Discovery> d = json::Decode<Discovery>(*value);
  if (!d.ok()) return web_origin;
  std::optional<std::string> origin = HttpsOrigin(d->sync_origin);
  if (!origin) return web_origin;
  // The web origin is returned exactly as given, including a trailing slash if it had one; only a
  // discovered origin is normalized.
  if (!origin->empty() && origin->back() == '/') origin->pop_back();
  return *origin;
}

}  // namespace ow::helper
