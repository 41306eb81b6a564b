#include "synccore/origin.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "json/utf8.h"
#include "synccore/errors.h"

namespace ow::synccore {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The part's text, or nullopt when the URL has none.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // A part that is present but empty comes back as an empty string, so callers can tell it from an
  // absent one.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Result<std::string> validOrigin(std::string_view text) {
  auto invalid = [] { return Error::Coded(kInvalidOrigin); };
  // libcurl drops an empty query or fragment and accepts "scheme:///host";
  // neither is a bare origin.
  if (text.find_first_of(std::string_view("?#\0", 3)) != std::string_view::npos) return invalid();
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || text.substr(sep + 3).starts_with("/")) return invalid();
  // libcurl decodes percent signs in the host once: "%2541" would become
  // "%41" here and "A" when checked again, and "%e5" a host that is not
  // UTF-8. No host needs one; only an IPv6 zone ("[fe80::1%25eth0]") has a
  // "%25", followed by a plain zone name.
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (size_t pct = authority.find('%'); pct != std::string_view::npos) {
    size_t close = authority.find(']');
    if (!authority.starts_with("[") || close == std::string_view::npos || pct > close ||
        authority.substr(pct, 3) != "%25") {
      return invalid();
    }
    for (char c : authority.substr(pct + 3, close - pct - 3)) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-' || c == '~';
      if (!plain) return invalid();
    }
  }

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return invalid();
  std::string input(text);
  if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return invalid();
  }
  std::optional<std::string> host = Part(url.get(), CURLUPART_HOST);
  if (!host || host->empty() || !json::ValidUTF8(*host)) return invalid();
  if (Part(url.get(), CURLUPART_USER) || Part(url.get(), CURLUPART_PASSWORD) ||
      Part(url.get(), CURLUPART_OPTIONS) || Part(url.get(), CURLUPART_QUERY) ||
      Part(url.get(), CURLUPART_FRAGMENT)) {
    return invalid();
  }
  std::optional<std::string> path = Part(url.get(), CURLUPART_PATH);
  if (path && !path->empty() && *path != "/") return invalid();

  std::string scheme = Lower(Part(url.get(), CURLUPART_SCHEME).value_or(""));
  std::string name = Lower(*host);
  std::string bare = name;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  bool loopback = bare == "localhost" || bare == "127.0.0.1" || bare == "::1";
  if (scheme != "https" && !(scheme == "http" && loopback)) return Error::Coded(kHttpsRequired);

  if (std::optional<std::string> zone = Part(url.get(), CURLUPART_ZONEID);
      zone && name.ends_with("]")) {
    name.insert(name.size() - 1, "%25" + *zone);
  }
  std::string origin = scheme + "://" + name;
  if (std::optional<std::string> port = Part(url.get(), CURLUPART_PORT)) origin += ":" + *port;
  return origin;
}

}  // namespace ow::synccore
